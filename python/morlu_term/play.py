"""Showing pictures, and playing animations and videos in place, redrawing
only what changed.

Memory stays bounded whatever the file: frames are decoded as they are
needed, rendered a little ahead into a queue bounded in bytes, and kept for
replay only when looping and only up to REPLAY_BUDGET.
"""

from __future__ import annotations

import os
import signal
import sys
import time

import morlu

from .geometry import fit, rows_for
from .pacer import Pacer, PlayStats
from .sources import Input, MissingDependency, Picture, open_picture, read_input

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Callable, Iterator, List, Optional, Tuple

    from .screen import Painter

    Box = Tuple[Optional[int], Optional[int]]

__all__ = ["play_animation", "play_video", "show_still", "PlayStats", "Terminal"]

HIDE_CURSOR = b"\x1b[?25l"
SHOW_CURSOR = b"\x1b[?25h"
RESET = b"\x1b[0m"
CLEAR_SCREEN = b"\x1b[H\x1b[2J"

# Rendered frames waiting to be shown, with the decoded pictures they came
# from, take at most this many bytes (and at least one frame is let in).
AHEAD_BUDGET = 32 << 20
# A looping animation keeps its rendered frames for the next loops while
# they take at most this many bytes; a longer one is rendered again.
REPLAY_BUDGET = 64 << 20
# After the first frame, frames are rendered up to this many (and cells, and
# as many as decode within BATCH_SECONDS) at a time, in one call that the
# module spreads over its threads.
BATCH_FRAMES = 64
BATCH_CELLS = 262144
BATCH_SECONDS = 0.05
# Bytes a rendered cell takes in a morlu.Frame and its arrays, roughly.
CELL_BYTES = 16


class Terminal:
    """While frames play in place: the cursor hidden once a second frame is
    on its way, keys not echoed, and on every way out (the end, an error,
    Ctrl-C, a signal) the colours reset and the cursor shown again. Ctrl-Z
    restores the terminal before the process stops and asks for a whole
    redraw when it continues; a resize asks for a refit. Inactive for a file,
    which gets only the frames' own text."""

    def __init__(self, out: IO[bytes], active: bool) -> None:
        self.out = out
        self.active = active
        self.hidden = False
        self.redraw = False  # the screen may not show what was written
        self.resized = False
        self.writing = False
        self._stop_pending = False
        self._keyboard: Optional[Tuple[int, Any]] = None
        self._handlers: List[Tuple[int, Any]] = []
        self._stopped_at: Optional[float] = None
        self.paused = 0.0  # seconds spent stopped, for the clock to skip

    def __enter__(self) -> "Terminal":
        if self.active:
            self._install()
        return self

    def __exit__(self, *exc: object) -> None:
        self._restore()
        for number, previous in self._handlers:
            try:
                signal.signal(number, previous)
            except (ValueError, OSError, TypeError):
                pass
        self._handlers = []

    def hide_cursor(self) -> None:
        if self.active and not self.hidden:
            self._quiet_keyboard()
            self._raw_write(HIDE_CURSOR)
            self.hidden = True

    def write(self, text: bytes) -> None:
        """Writes and flushes; a Ctrl-Z that came meanwhile is served after."""
        self.writing = True
        try:
            self.out.write(text)
            self.out.flush()
        finally:
            self.writing = False
        if self._stop_pending:
            self._stop_pending = False
            self._stop_now()

    def _raw_write(self, text: bytes) -> None:
        self.out.write(text)
        self.out.flush()

    def _install(self) -> None:
        def on_stop(_signum: int, _frame: object) -> None:
            if self.writing:
                self._stop_pending = True
            else:
                self._stop_now()

        def on_continue(_signum: int, _frame: object) -> None:
            self.redraw = True

        def on_resize(_signum: int, _frame: object) -> None:
            self.resized = True

        for name, handler in (("SIGTSTP", on_stop), ("SIGCONT", on_continue),
                              ("SIGWINCH", on_resize)):
            number = getattr(signal, name, None)
            if number is None:
                continue
            try:
                self._handlers.append((number, signal.signal(number, handler)))
            except (ValueError, OSError):
                pass

    def _stop_now(self) -> None:
        """Ctrl-Z: the terminal as the shell expects it, then stop; on
        continuing, the cursor hidden again and a whole redraw asked for."""
        was_hidden = self.hidden
        self._restore()
        stopped = time.monotonic()
        previous = signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        try:
            os.kill(os.getpid(), signal.SIGTSTP)
        finally:
            signal.signal(signal.SIGTSTP, previous)
        self.paused += time.monotonic() - stopped
        self.redraw = True
        if was_hidden:
            try:
                self.hide_cursor()
            except (BrokenPipeError, ValueError):
                pass

    def _quiet_keyboard(self) -> None:
        """Keys typed while frames play are not echoed into the picture;
        Ctrl-C and Ctrl-Z still work."""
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

    def _restore(self) -> None:
        if self.hidden:
            self.hidden = False
            try:
                self.out.write(RESET + SHOW_CURSOR)
                self.out.flush()
            except (OSError, ValueError):
                pass
        if self._keyboard is not None:
            import termios

            fd, saved = self._keyboard
            self._keyboard = None
            try:
                termios.tcsetattr(fd, termios.TCSADRAIN, saved)
            except (ValueError, OSError):
                pass


def terminal_lines(out: IO[bytes]) -> Optional[int]:
    """Lines of the terminal `out` writes to; None when it is not one."""
    try:
        return os.get_terminal_size(out.fileno()).lines
    except (AttributeError, OSError, ValueError):
        return None


def _make_painter(measure: bool) -> "Painter":
    # screen loads the native encoder: not needed for a still picture.
    from .screen import Painter
    return Painter(measure)


class _Geometry:
    """Columns and rows of a picture in a box; the box of the terminal is
    measured again after a resize."""

    def __init__(self, width: int, height: int, box: Box, font_ratio: float,
                 box_of: Optional[Callable[[], Box]] = None) -> None:
        self.width, self.height = width, height
        self.font_ratio = font_ratio
        self.box_of = box_of
        self.fit(box)

    def fit(self, box: Box) -> None:
        self.columns = fit((self.width, self.height), box[0], box[1], self.font_ratio)
        self.rows = rows_for(self.width, self.height, self.columns, self.font_ratio)

    @property
    def need(self) -> Tuple[int, int]:
        """The pixels the module resamples to: 8 per cell each way."""
        return 8 * self.columns, 8 * self.rows


def _open(source: Any) -> Picture:
    if isinstance(source, Picture):
        return source
    if isinstance(source, Input):
        return open_picture(source)
    if isinstance(source, (bytes, bytearray, memoryview)):
        return open_picture(Input("data", data=bytes(source)))
    return open_picture(read_input(os.fspath(source)))


def show_still(picture: Picture, out: IO[bytes], box: Box, renderer: "morlu.Renderer",
               font_ratio: float = 2.0, threshold: float = 0.1) -> "morlu.Frame":
    """Renders a still picture on the calling thread, decoded at no more
    than the size it is shown at needs, and writes it."""
    geometry = _Geometry(picture.width, picture.height, box, font_ratio)
    image = picture.still(geometry.need)
    columns = fit(image, box[0], box[1], font_ratio)
    frame = renderer.render(image, columns, font_ratio, threshold)
    out.write(frame.to_ansi())
    out.flush()
    return frame


class _Ahead:
    """Renders frames on a thread of its own into a queue bounded in bytes.
    Items are (frame, seconds, image), then None at the end; an exception is
    handed over as the last item."""

    def __init__(self, pictures: Iterator[Tuple["morlu.Image", float]],
                 renderer: "morlu.Renderer", geometry: _Geometry, threshold: float,
                 stats: PlayStats) -> None:
        import collections
        import threading

        self._pictures = pictures
        self._renderer = renderer
        self._geometry = geometry
        self._threshold = threshold
        self._stats = stats
        self._items: Any = collections.deque()
        self._bytes = 0
        self._lock = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="morlu-animation-render",
                                        daemon=True)
        self._thread.start()

    @staticmethod
    def size_of(item: Any) -> int:
        if not isinstance(item, tuple):
            return 0
        frame, _, image = item
        return int(frame.rows * frame.columns * CELL_BYTES + image.width * image.height * 4)

    def _run(self) -> None:
        try:
            batch: List[Tuple["morlu.Image", float]] = []
            began = time.perf_counter()
            for image, seconds in self._pictures:
                if self._stop:
                    return
                if not batch:
                    began = time.perf_counter()
                batch.append((image, seconds))
                # The first frame alone, to be shown soon; later ones as many
                # as decode within BATCH_SECONDS, which the module renders in
                # parallel.
                cells = len(batch) * self._geometry.columns * self._geometry.rows
                first = not self._stats.cells_rendered
                if not first and len(batch) < BATCH_FRAMES and cells < BATCH_CELLS \
                        and time.perf_counter() - began < BATCH_SECONDS:
                    continue
                if not self._render(batch):
                    return
            if batch and not self._render(batch):
                return
            self._put(None)
        except BaseException as error:  # handed to the player, which raises it
            self._put(error)

    def _render(self, batch: List[Tuple["morlu.Image", float]]) -> bool:
        started = time.perf_counter()
        geometry = self._geometry
        rendered = self._renderer.render_many([(image, geometry.columns) for image, _ in batch],
                                              geometry.font_ratio, self._threshold)
        spent = (time.perf_counter() - started) / len(batch)
        items = [(frame, seconds, image) for frame, (image, seconds) in zip(rendered, batch)]
        batch.clear()
        for item in items:
            self._stats.render.append(spent)
            self._stats.cells_rendered.append(item[0].rows * item[0].columns)
            if not self._put(item):
                return False
        return True

    def _put(self, item: Any) -> bool:
        size = self.size_of(item)
        with self._lock:
            while self._items and self._bytes + size > AHEAD_BUDGET and not self._stop:
                self._lock.wait(0.1)
            if self._stop:
                return False
            self._items.append(item)
            self._bytes += size
            self._lock.notify_all()
            return True

    def get(self) -> Any:
        with self._lock:
            while not self._items:
                self._lock.wait(0.05)
            item = self._items.popleft()
            self._bytes -= self.size_of(item)
            self._lock.notify_all()
            return item

    def ready(self) -> bool:
        return bool(self._items)

    def close(self) -> None:
        with self._lock:
            self._stop = True
            self._items.clear()
            self._bytes = 0
            self._lock.notify_all()
        close = getattr(self._pictures, "close", None)
        if close is not None and not self._thread.is_alive():
            close()


def play_animation(source: Any, out: IO[bytes], box: Box, renderer: "morlu.Renderer",
                   font_ratio: float = 2.0, threshold: float = 0.1,
                   loops: Optional[int] = 1, realtime: bool = True,
                   measure: bool = False,
                   box_of: Optional[Callable[[], Box]] = None) -> PlayStats:
    """Plays the frames of `source` (a path, bytes, an Input or an opened
    Picture) `loops` times: None for as often as the file asks, 0 until
    interrupted. Without `realtime`, every frame is written once at once and
    nothing is waited for. In place on a terminal, a picture taller than the
    terminal plays frame after frame instead; with `box_of` (the box comes
    from the terminal) a resize refits it."""
    picture = _open(source)
    try:
        return _Player(picture, out, box, renderer, font_ratio, threshold, loops, realtime,
                       measure, box_of).play()
    finally:
        if picture is not source:
            picture.close()


class _Player:
    def __init__(self, picture: Picture, out: IO[bytes], box: Box,
                 renderer: "morlu.Renderer", font_ratio: float, threshold: float,
                 loops: Optional[int], realtime: bool, measure: bool,
                 box_of: Optional[Callable[[], Box]]) -> None:
        self.picture = picture
        self.out = out
        self.renderer = renderer
        self.threshold = threshold
        self.loops = picture.loops if loops is None else loops
        self.realtime = realtime
        self.measure = measure
        self.box_of = box_of
        self.geometry = _Geometry(picture.width, picture.height, box, font_ratio)
        self.stats = PlayStats(self.geometry.columns, self.geometry.rows)
        self.pacer = Pacer(self.stats, realtime)
        self.painter: "Optional[Painter]" = None
        self.first_frame: Any = None
        self.first_text = b""
        self.written: List[int] = []
        self.full: List[int] = []
        # Without `realtime` every frame is written once: nothing to replay.
        self.cache: Optional[List[Tuple["morlu.Frame", float]]] = \
            [] if self.loops != 1 and realtime else None
        self.cache_bytes = 0
        self.cache_complete = False
        self.cache_epoch = 0  # counts the times a resize emptied the cache

    def in_place(self) -> bool:
        """Frames overwrite each other only while they fit the terminal with
        a line to spare for the cursor."""
        if not self.realtime:
            return True
        lines = terminal_lines(self.out)
        return lines is None or self.geometry.rows <= lines - 1

    def play(self) -> PlayStats:
        terminal = Terminal(self.out, self.realtime)
        self.terminal = terminal
        # The painter's imports come before anything is shown: a Ctrl-C
        # during an extension module's import can be lost.
        _make_painter(False)
        with terminal:
            offset = 0.0
            loop = 0
            while self.loops == 0 or loop < self.loops:
                offset, count = self._pass(offset)
                if count <= 1 and self.stats.shown <= 1:
                    break  # a still picture: nothing to repeat
                loop += 1
                if not self.realtime:
                    break
            if self.realtime and self.pacer.origin is not None:
                self.pacer.wait(offset)  # the last frame stays its time
        self._collect()
        self.stats.written = self.written or [len(self.first_text)]
        self.stats.full = self.full or [len(self.first_text)]
        return self.stats

    def _collect(self) -> None:
        if self.painter is not None:
            self.written += list(self.painter.written)
            self.full += list(self.painter.full)
            self.painter = None

    def _pass(self, offset: float) -> Tuple[float, int]:
        """One play of every frame from `offset` seconds on the clock."""
        if self.cache is not None and self.cache_complete:
            frames = self.cache
            for index, (frame, seconds) in enumerate(frames):
                ready = index + 1 < len(frames) or self.loops != 1
                if not self.pacer.late(offset + seconds, ready):
                    self._show(frame, offset, None)
                    if not self.cache_complete:
                        # A resize emptied the cache: the rest is rendered anew.
                        return self._render_pass(offset + seconds, index + 1)
                offset += seconds
            return offset, len(frames)
        return self._render_pass(offset, 0)

    def _render_pass(self, offset: float, skip: int) -> Tuple[float, int]:
        need = list(self.geometry.need)
        pictures = self.picture.frames(need)
        ahead = _Ahead(pictures, self.renderer, self.geometry, self.threshold, self.stats)
        count = 0
        epoch = self.cache_epoch
        try:
            while True:
                item = ahead.get()
                if item is None:
                    break
                if isinstance(item, BaseException):
                    raise item
                frame, seconds, image = item
                count += 1
                if count <= skip:
                    continue
                if self.cache is not None and skip == 0 and epoch == self.cache_epoch:
                    self.cache_bytes += frame.rows * frame.columns * CELL_BYTES
                    if self.cache_bytes > REPLAY_BUDGET:
                        self.cache = None  # too long to keep: rendered again each loop
                    else:
                        self.cache.append((frame, seconds))
                ready = ahead.ready() or self.loops != 1
                if not self.pacer.late(offset + seconds, ready):
                    self._show(frame, offset, image)
                    need[:] = self.geometry.need
                offset += seconds
        finally:
            ahead.close()
        if self.cache is not None and skip == 0 and epoch == self.cache_epoch:
            self.cache_complete = True
        for note in self.picture.notes:
            print(f"morlu: {note}", file=sys.stderr)
        self.picture.notes.clear()
        return offset, count

    def _show(self, frame: "morlu.Frame", due: float, image: Optional["morlu.Image"]) -> None:
        terminal = self.terminal
        geometry = self.geometry
        if terminal.resized and self.box_of is not None:
            terminal.resized = False
            geometry.fit(self.box_of())
            self.stats.columns, self.stats.rows = geometry.columns, geometry.rows
            terminal.redraw = True
            self._forget_cache()
        if frame.columns != geometry.columns and image is not None:
            frame = self.renderer.render(image, geometry.columns, geometry.font_ratio,
                                         self.threshold)
        if terminal.paused:
            self.pacer.shift(terminal.paused)
            terminal.paused = 0.0
        self.pacer.wait(due)
        started = time.perf_counter()
        if self.stats.shown == 0:
            text = self.first_text = frame.to_ansi()
            self.first_frame = frame
        elif terminal.redraw:
            # After Ctrl-Z and fg, or a resize: the whole frame, where the
            # cursor is (a resize clears the screen first: the old picture
            # may have been rewrapped anywhere).
            resized = frame.rows != self.first_frame.rows \
                or frame.columns != self.first_frame.columns
            terminal.redraw = False
            self._collect()
            text = (CLEAR_SCREEN if resized else b"") + frame.to_ansi()
            self.first_frame = frame
        elif not self.in_place():
            terminal.hide_cursor()
            text = frame.to_ansi()  # taller than the terminal: one after another
            self.first_frame = frame
            self._collect()
        else:
            terminal.hide_cursor()
            if self.painter is None:
                self.painter = _make_painter(self.measure)
                self.painter.first(self.first_frame)
            text = self.painter.update(frame)
        terminal.write(text)
        self.pacer.shown(time.perf_counter() - started)

    def _forget_cache(self) -> None:
        if self.loops != 1 and self.realtime:
            self.cache = []
            self.cache_bytes = 0
            self.cache_complete = False
            self.cache_epoch += 1


# ---------------------------------------------------------------- video

class _TimedWriter:
    """Writes each frame's text at its due time, in a thread of its own, so
    that the next frame is rendered while this one waits and is written."""

    def __init__(self, terminal: Terminal, pacer: Pacer) -> None:
        import queue
        import threading

        self.terminal = terminal
        self.pacer = pacer
        self.error: Optional[BaseException] = None
        self._queue: Any = queue.Queue(1)
        self._full = queue.Full
        self._empty = queue.Empty
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="morlu-writer", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while True:
            item = self._queue.get()
            if item is None:
                return
            due, text = item
            try:
                self.pacer.wait(due, self._stop.wait)
                if self._stop.is_set():
                    return
                started = time.perf_counter()
                self.terminal.out.write(text)
                self.terminal.out.flush()
                self.pacer.shown(time.perf_counter() - started)
            except BaseException as error:
                self.error = error
                return

    def put(self, due: float, text: bytes) -> None:
        if self.error is not None:
            raise self.error
        while self._thread.is_alive():
            try:
                self._queue.put((due, text), timeout=0.1)
                return
            except self._full:
                continue
        if self.error is not None:
            raise self.error

    def close(self, wait: bool = True) -> None:
        """Waits until every frame handed over is written; without `wait`
        (stopping), drops what is queued and wakes a writer waiting for a
        frame's time, so that nothing is written after the stop."""
        if not wait:
            self._stop.set()
            try:
                while True:
                    self._queue.get_nowait()
            except self._empty:
                pass
        # Only this thread puts: once drained, the end mark goes in at once.
        while self._thread.is_alive():
            try:
                self._queue.put(None, timeout=0.1)
                break
            except self._full:
                continue
        self._thread.join(timeout=None if wait else 0.3)
        if wait and self.error is not None:
            raise self.error


# A frame in which more than this share of the cells changed is rendered
# whole; otherwise only its changed cells are.
RENDER_WHOLE_SHARE = 0.75


def play_video(source: Any, out: IO[bytes], box: Box, renderer: "morlu.Renderer",
               font_ratio: float = 2.0, threshold: float = 0.1, loops: Optional[int] = 1,
               realtime: bool = True, measure: bool = False,
               box_of: Optional[Callable[[], Box]] = None) -> PlayStats:
    """Plays a video that ffmpeg reads (a path, or an Input whose bytes go
    to ffmpeg through a pipe), in real time, dropping frames when behind.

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

    if not isinstance(source, Input):
        source = Input(os.fspath(source), path=os.fspath(source))
    info = probe(source)
    columns = fit((info.width, info.height), box[0], box[1], font_ratio)
    rows = rows_for(info.width, info.height, columns, font_ratio)
    width, height = 8 * columns, 8 * rows
    interval = 1.0 / float(info.rate)
    cell_count = rows * columns
    stats = PlayStats(columns=columns, rows=rows)
    pacer = Pacer(stats, realtime)
    painter = _make_painter(measure)
    written: List[int] = []
    full: List[int] = []
    cells: Optional[Cells] = None
    previous: Any = None
    loop = 0
    loops = 1 if loops is None else loops
    lines = terminal_lines(out) if realtime else None
    tall = lines is not None and rows > lines - 1
    finished_all = False
    start_frame = 0  # where ffmpeg starts: later than 0 after a refit
    clear = False
    with Terminal(out, realtime) as terminal:
        terminal.hide_cursor()
        writer = _TimedWriter(terminal, pacer)
        try:
            while loops == 0 or loop < loops:
                reader = VideoReader(source, width, height, info.rate,
                                     start=start_frame * interval)
                finished = refit = False
                base = loop * (info.duration_frames or 0) + start_frame
                try:
                    while True:
                        item = reader.get()
                        if item is None:
                            finished = True
                            break
                        index, pixels = item
                        if terminal.resized and box_of is not None:
                            # The terminal's size changed: ffmpeg starts
                            # again from here, scaling to the new size.
                            terminal.resized = False
                            fitted = fit((info.width, info.height), *box_of(), font_ratio)
                            if fitted != columns:
                                columns = fitted
                                rows = rows_for(info.width, info.height, columns, font_ratio)
                                width, height = 8 * columns, 8 * rows
                                cell_count = rows * columns
                                stats.columns, stats.rows = columns, rows
                                lines = terminal_lines(out)
                                tall = lines is not None and rows > lines - 1
                                start_frame += index
                                refit = clear = True
                                cells = previous = None
                                break
                        # Drop frames whose successor is ready and already due.
                        while pacer.late((base + index + 1) * interval, reader.pending() > 0):
                            newer = reader.get_nowait()
                            if newer is None:
                                finished = True
                                break
                            index, pixels = newer
                        if finished:
                            break
                        if terminal.paused:
                            pacer.shift(terminal.paused)
                            terminal.paused = 0.0
                        whole = tall or terminal.redraw or clear
                        if terminal.redraw:
                            terminal.redraw = False
                            cells = None
                        began = time.perf_counter()
                        blocks = np.frombuffer(pixels, np.uint64).reshape(rows, 8, columns, 4)
                        if previous is None or cells is None or whole:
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
                        if (cells is None or whole) and frame is not None:
                            if cells is not None or clear:
                                written += list(painter.written)
                                full += list(painter.full)
                                painter = _make_painter(measure)
                            text = painter.first(frame)
                            if clear:
                                text = CLEAR_SCREEN + text
                                clear = False
                        else:
                            text = painter.update(fresh)
                        cells = fresh
                        stats.encode.append(time.perf_counter() - encoding)
                        writer.put((base + index) * interval, text)
                finally:
                    failure = reader.close(finished)
                    stats.decode.extend(reader.read_seconds)
                if refit:
                    continue
                if failure is not None:
                    raise ValueError(f"{source.name}: {failure}")
                if info.duration_frames is None:
                    info.duration_frames = start_frame + reader.frames_read
                start_frame = 0
                loop += 1
                if not realtime:
                    break
            finished_all = True
        finally:
            writer.close(wait=finished_all)
    stats.written = written + list(painter.written)
    stats.full = full + list(painter.full)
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
