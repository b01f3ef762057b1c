"""Playing animations and videos in place, redrawing only what changed."""

from __future__ import annotations

import os
import queue
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import IO, Any, Iterator, List, Optional, Tuple

import morlu

from .geometry import fit, rows_for
from .sources import MissingDependency, Source, frames

HIDE_CURSOR = b"\x1b[?25l"
SHOW_CURSOR = b"\x1b[?25h"
RESET = b"\x1b[0m"

# Animations of at most this many cells in all are rendered by one
# render_many call before they start; longer ones are rendered in batches of
# this size while they play.
BATCH_CELLS = 262144

Box = Tuple[Optional[int], Optional[int]]


@dataclass
class PlayStats:
    """What a playback achieved; times in seconds."""

    columns: int = 0
    rows: int = 0
    shown: int = 0
    dropped: int = 0
    started: Optional[float] = None
    ended: Optional[float] = None
    decode: List[float] = field(default_factory=list)
    render: List[float] = field(default_factory=list)
    write: List[float] = field(default_factory=list)
    encode: List[float] = field(default_factory=list)
    cells_rendered: List[int] = field(default_factory=list)
    written: List[int] = field(default_factory=list)
    full: List[int] = field(default_factory=list)

    def frames_per_second(self) -> float:
        if self.started is None or self.ended is None or self.ended <= self.started:
            return 0.0
        return (self.shown - 1) / (self.ended - self.started) if self.shown > 1 else 0.0

    def summary(self) -> str:
        def ms(values: List[float]) -> str:
            return f"{1000 * sum(values) / len(values):.1f}" if values else "-"

        def mean(values: List[int]) -> str:
            return f"{sum(values) / len(values):.0f}" if values else "-"

        encode = f"encode {ms(self.encode)} ms, " if self.encode else ""
        later_written = self.written[1:]
        later_full = self.full[1:]
        return (f"morlu: {self.columns}x{self.rows} cells, {self.shown} frames shown, "
                f"{self.dropped} dropped, {self.frames_per_second():.1f} frames/s; "
                f"per frame: decode {ms(self.decode)} ms, render {ms(self.render)} ms "
                f"({mean(self.cells_rendered)} cells), {encode}write {ms(self.write)} ms; "
                f"bytes per frame after the first: {mean(later_written)} written, "
                f"{mean(later_full)} as whole frames")


class Terminal:
    """While frames play in place: the cursor hidden once a second frame is
    on its way, and on every way out (the end, an error, Ctrl-C) the colours
    reset and the cursor shown again. Inactive for a file, which gets only
    the frames' own text."""

    def __init__(self, out: IO[bytes], active: bool) -> None:
        self.out = out
        self.active = active
        self.hidden = False
        self._keyboard: Optional[Tuple[int, Any]] = None

    def hide_cursor(self) -> None:
        if self.active and not self.hidden:
            self._quiet_keyboard()
            self.out.write(HIDE_CURSOR)
            self.hidden = True

    def _quiet_keyboard(self) -> None:
        """Keys typed while frames play are not echoed into the picture;
        Ctrl-C still interrupts."""
        try:
            import termios

            fd = sys.stdin.fileno()
            if not os.isatty(fd):
                return
            saved = termios.tcgetattr(fd)
            quiet = termios.tcgetattr(fd)
            quiet[3] &= ~(termios.ECHO | termios.ICANON)
            termios.tcsetattr(fd, termios.TCSANOW, quiet)
        except (ImportError, AttributeError, ValueError, OSError):
            return
        self._keyboard = (fd, saved)

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exc: object) -> None:
        if self.hidden:
            try:
                self.out.write(RESET + SHOW_CURSOR)
                self.out.flush()
            except (BrokenPipeError, ValueError):
                pass
        if self._keyboard is not None:
            import termios

            fd, saved = self._keyboard
            self._keyboard = None
            try:
                termios.tcsetattr(fd, termios.TCSADRAIN, saved)
            except (ValueError, OSError):
                pass


def _numpy_available() -> bool:
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


class _FullPainter:
    """Without numpy: every frame after the first is the module's whole text,
    written from the top of the picture."""

    def __init__(self) -> None:
        self.written: List[int] = []
        self.full: List[int] = []

    def first(self, frame: "morlu.Frame") -> bytes:
        text: bytes = frame.to_ansi()
        self.written.append(len(text))
        self.full.append(len(text))
        return text

    def update(self, frame: "morlu.Frame") -> bytes:
        text: bytes = b"\x1b[%dA" % frame.rows + frame.to_ansi()
        self.written.append(len(text))
        self.full.append(len(text))
        return text


def _make_painter(measure: bool) -> Any:
    from .screen import Painter
    return Painter(measure)


def _paint_update(painter: Any, frame: "morlu.Frame") -> bytes:
    text: bytes = painter.update(frame)
    return text


def _render_animation(pictures: Iterator[Tuple["morlu.Image", float]],
                      first: Tuple["morlu.Image", float], columns: int,
                      renderer: "morlu.Renderer", font_ratio: float, threshold: float,
                      rows: int, sink: "queue.Queue[Any]", stats: PlayStats) -> None:
    """Renders the frames in batches of BATCH_CELLS cells into `sink`, then
    None; an exception is passed on as the last item."""
    try:
        batch: List[Tuple["morlu.Image", float]] = []
        started = time.perf_counter()

        def flush() -> None:
            nonlocal started
            if not batch:
                return
            rendered = renderer.render_many([(image, columns) for image, _ in batch],
                                            font_ratio, threshold)
            spent = time.perf_counter() - started
            for frame, (_, seconds) in zip(rendered, batch):
                stats.render.append(spent / len(batch))
                stats.cells_rendered.append(frame.rows * frame.columns)
                sink.put((frame, seconds))
            batch.clear()
            started = time.perf_counter()

        for picture in _chain(first, pictures):
            batch.append(picture)
            if (len(batch) + 1) * columns * rows > BATCH_CELLS:
                flush()
        flush()
        sink.put(None)
    except BaseException as error:  # handed to the player, which raises it
        sink.put(error)


def _chain(first: Tuple["morlu.Image", float],
           rest: Iterator[Tuple["morlu.Image", float]]) -> Iterator[Tuple["morlu.Image", float]]:
    yield first
    yield from rest


def play_animation(source: Source, out: IO[bytes], box: Box, renderer: "morlu.Renderer",
                   font_ratio: float = 2.0, threshold: float = 0.1, loops: int = 1,
                   realtime: bool = True, measure: bool = False) -> PlayStats:
    """Plays the frames of `source` in place, `loops` times (0: until
    interrupted). Without `realtime`, every frame is written once at once
    and nothing is waited for."""
    pictures = frames(source)
    first = next(pictures)
    image = first[0]
    columns = fit(image, box[0], box[1], font_ratio)
    rows = rows_for(image.width, image.height, columns, font_ratio)
    stats = PlayStats(columns=columns, rows=rows)
    sink: "queue.Queue[Any]" = queue.Queue()
    worker = threading.Thread(target=_render_animation, daemon=True,
                              name="morlu-animation-render",
                              args=(pictures, first, columns, renderer, font_ratio,
                                    threshold, rows, sink, stats))
    worker.start()
    cache: List[Tuple["morlu.Frame", float]] = []
    complete = False
    # Made at the second frame, so that a still picture needs no numpy.
    painter: Any = None
    first_frame: Any = None
    first_text = b""
    loop = 0
    with Terminal(out, realtime) as terminal:
        while loops == 0 or loop < loops:
            due = time.monotonic()
            index = 0
            while True:
                if index < len(cache):
                    frame, seconds = cache[index]
                elif complete:
                    break
                else:
                    item = sink.get()
                    if item is None:
                        complete = True
                        break
                    if isinstance(item, BaseException):
                        raise item
                    cache.append(item)
                    frame, seconds = item
                index += 1
                has_next = index < len(cache) or not complete
                if realtime and stats.shown > 0 and has_next and time.monotonic() > due + seconds:
                    stats.dropped += 1  # its successor is already due
                    due += seconds
                    continue
                if realtime:
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                written = time.perf_counter()
                if stats.shown == 0:
                    text = first_text = frame.to_ansi()
                    first_frame = frame
                else:
                    terminal.hide_cursor()
                    if painter is None:
                        painter = _make_painter(measure)
                        painter.first(first_frame)
                    text = _paint_update(painter, frame)
                out.write(text)
                out.flush()
                stats.write.append(time.perf_counter() - written)
                now = time.monotonic()
                if stats.started is None:
                    stats.started = now
                    due = now
                stats.ended = now
                stats.shown += 1
                due += seconds
            if stats.shown <= 1 and complete and len(cache) <= 1:
                break  # a still picture: nothing to repeat
            if realtime:
                remaining = due - time.monotonic()
                if remaining > 0 and (loops == 0 or loop + 1 < loops):
                    time.sleep(remaining)
            loop += 1
            if not realtime:
                break
    stats.written = list(painter.written) if painter else [len(first_text)]
    stats.full = list(painter.full) if painter else [len(first_text)]
    return stats


class _TimedWriter:
    """Writes each frame's text at its due time, in a thread of its own, so
    that the next frame is rendered while this one waits and is written."""

    def __init__(self, out: IO[bytes], stats: PlayStats, realtime: bool) -> None:
        self.out = out
        self.stats = stats
        self.realtime = realtime
        self.error: Optional[BaseException] = None
        self._queue: "queue.Queue[Optional[Tuple[float, bytes]]]" = queue.Queue(1)
        self._thread = threading.Thread(target=self._run, name="morlu-writer", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            item = self._queue.get()
            if item is None:
                return
            due, text = item
            if self.realtime:
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            try:
                started = time.perf_counter()
                self.out.write(text)
                self.out.flush()
                self.stats.write.append(time.perf_counter() - started)
            except BaseException as error:
                self.error = error
                return
            now = time.monotonic()
            if self.stats.started is None:
                self.stats.started = now
            self.stats.ended = now
            self.stats.shown += 1

    def put(self, due: float, text: bytes) -> None:
        if self.error is not None:
            raise self.error
        while self._thread.is_alive():
            try:
                self._queue.put((due, text), timeout=0.1)
                return
            except queue.Full:
                continue
        if self.error is not None:
            raise self.error

    def close(self) -> None:
        """Waits until every frame handed over is written."""
        while self._thread.is_alive():
            try:
                self._queue.put(None, timeout=0.1)
                break
            except queue.Full:
                continue
        self._thread.join()
        if self.error is not None:
            raise self.error


# A frame in which more than this share of the cells changed is rendered
# whole; otherwise only its changed cells are.
RENDER_WHOLE_SHARE = 0.75


def play_video(path: str, out: IO[bytes], box: Box, renderer: "morlu.Renderer",
               font_ratio: float = 2.0, threshold: float = 0.1, loops: int = 1,
               realtime: bool = True, measure: bool = False) -> PlayStats:
    """Plays a video that ffmpeg reads, in real time, dropping frames when
    behind.

    ffmpeg scales every frame to exactly 8 x columns by 8 x rows pixels, and
    frames are rendered at font ratio 1, for which the module's rows come out
    as `rows` and its resampling is the identity: each cell is scored from the
    very 8 x 8 block of pixels that ffmpeg delivered. That is what lets a frame
    be rendered in part: the blocks that differ from the previous frame are
    laid side by side in a strip, one cell each, and rendered alone; cells of
    unchanged blocks cannot change.
    """
    try:
        import numpy as np
    except ImportError:
        raise MissingDependency("playing video needs numpy: pip install 'morlu[numpy]'") \
            from None
    from .screen import Cells
    from .video import VideoReader, probe

    info = probe(path)
    columns = fit((info.width, info.height), box[0], box[1], font_ratio)
    rows = rows_for(info.width, info.height, columns, font_ratio)
    width, height = 8 * columns, 8 * rows
    interval = 1.0 / float(info.rate)
    cell_count = rows * columns
    stats = PlayStats(columns=columns, rows=rows)
    painter = _make_painter(measure)
    cells: Optional[Cells] = None
    previous: Any = None
    loop = 0
    with Terminal(out, realtime) as terminal:
        terminal.hide_cursor()
        writer = _TimedWriter(out, stats, realtime)
        try:
            while loops == 0 or loop < loops:
                reader = VideoReader(path, width, height, info.rate)
                finished = False
                start: Optional[float] = None
                try:
                    while True:
                        item = reader.get()
                        if item is None:
                            finished = True
                            break
                        index, pixels = item
                        if realtime and start is not None:
                            # Skip frames more than a frame late while newer ones wait.
                            while (time.monotonic() > start + (index + 1) * interval
                                   and reader.pending() > 0):
                                newer = reader.get_nowait()
                                if newer is None:
                                    finished = True
                                    break
                                stats.dropped += 1
                                index, pixels = newer
                            if finished:
                                break
                        began = time.perf_counter()
                        blocks = np.frombuffer(pixels, np.uint64).reshape(rows, 8, columns, 4)
                        if previous is None or cells is None:
                            changed = None
                            count = cell_count
                        else:
                            changed = (blocks != previous).any(axis=(1, 3))
                            count = int(np.count_nonzero(changed))
                        if cells is None or changed is None \
                                or count > RENDER_WHOLE_SHARE * cell_count:
                            image = morlu.Image.from_rgba(width, height, pixels)
                            frame = renderer.render(image, columns, 1.0, threshold)
                            fresh = Cells.from_frame(frame)
                        elif count == 0:
                            frame, fresh = None, cells
                        else:
                            frame, fresh = None, _render_changed(
                                renderer, pixels, changed, cells, threshold)
                        previous = blocks
                        stats.cells_rendered.append(count)
                        stats.render.append(time.perf_counter() - began)
                        encoding = time.perf_counter()
                        if cells is None and frame is not None:
                            text = painter.first(frame, fresh)
                        else:
                            text = painter.update(fresh)
                        cells = fresh
                        spent = time.perf_counter() - encoding
                        if start is None:
                            start = time.monotonic() - index * interval
                        stats.encode.append(spent)
                        writer.put(start + index * interval, text)
                finally:
                    failure = reader.close(finished)
                    stats.decode.extend(reader.read_seconds)
                if failure is not None:
                    raise ValueError(f"{path}: {failure}")
                loop += 1
                if not realtime:
                    break
        finally:
            writer.close()
    stats.written = list(painter.written)
    stats.full = list(painter.full)
    return stats


def _render_changed(renderer: "morlu.Renderer", pixels: bytearray, changed: Any,
                    cells: Any, threshold: float) -> Any:
    """`cells` with the cells of the changed blocks rendered anew."""
    import numpy as np

    from .screen import Cells

    rows, columns = changed.shape
    grid_rows, grid_columns = np.nonzero(changed)
    count = len(grid_rows)
    source = np.frombuffer(pixels, np.uint8).reshape(rows, 8, columns, 8, 4)
    # (count, 8, 8, 4) blocks, laid out as one strip 8 pixels high.
    strip = np.ascontiguousarray(source[grid_rows, :, grid_columns].transpose(1, 0, 2, 3))
    image = morlu.Image.from_rgba(8 * count, 8, strip.data)
    part = Cells.from_frame(renderer.render(image, count, 1.0, threshold))
    where = grid_rows * columns + grid_columns
    glyph = cells.glyph.copy()
    foreground = cells.foreground.copy()
    background = cells.background.copy()
    transparent = cells.transparent.copy()
    glyph[where] = part.glyph
    foreground[where] = part.foreground
    background[where] = part.background
    transparent[where] = part.transparent
    return Cells(rows, columns, glyph, foreground, background, transparent)
