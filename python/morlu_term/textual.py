"""Pictures, animations and video as a Textual widget.

    from morlu_term.textual import Image

    class Viewer(App):
        def compose(self):
            yield Image("parrot.gif")

The widget fills the region the layout gives it and keeps the picture's
aspect: centred inside the region (`fit="contain"`, the default) or filling
it and cropped (`fit="cover"`). Everything slow happens on one render thread
per widget, a Textual thread worker, so the app keeps answering keys: reading
the source, rendering each frame for the current size, rendering the next
frames of an animation ahead of time. The module renders with the interpreter
lock released, so that thread runs in parallel with the app.

Sizes: rendered frames are cached per size, and only the newest size is
rendered (a drag through many sizes renders the last one). Frames of an
animation are decoded once and kept while they fit a memory budget; beyond
it, the file is read again from the start when a frame is needed again.
Video is read by ffmpeg and rendered a few frames ahead, never cached whole.

A source that cannot be read posts `Image.RenderError` and shows its message
in the widget; the app keeps running. Each new picture on screen (a new
source, a new size) posts `Image.Rendered` with the time it took.
"""

from __future__ import annotations

import os
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Callable, Dict, Iterator, List, Literal, Optional, Tuple, Union

import morlu

from .geometry import MAX_FRAME_CELLS, fit as fit_columns, rows_for
from .sources import MissingDependency, Source

try:
    from rich.color import Color, ColorType
    from rich.color_triplet import ColorTriplet
    from rich.segment import Segment
    from rich.style import Style
    from textual import events
    from textual.message import Message
    from textual.strip import Strip
    from textual.widget import Widget
    from textual.worker import get_current_worker
except ImportError:
    raise MissingDependency(
        "morlu_term.textual needs Textual: pip install 'morlu[textual]'") from None

from .rich_image import row_segments

__all__ = ["Image", "VIDEO_SUFFIXES"]

Fit = Literal["contain", "cover"]
FrameItem = Tuple["morlu.Image", float]

VIDEO_SUFFIXES = (".mp4", ".mkv", ".webm", ".mov", ".avi", ".m4v", ".mpg", ".mpeg", ".ogv",
                  ".wmv", ".flv", ".ts")

# Decoded frames of one animation kept in memory (RGBA bytes).
SOURCE_BUDGET = 256 << 20
# Frames rendered ahead of the one on screen while playing.
AHEAD = 6
# Sizes whose rendered frames are kept.
SIZES_KEPT = 3
# Video is decoded at most this wide (in pixels); the renderer scales it.
VIDEO_MAX_WIDTH = 640
# How often a playing widget that is out of view looks whether it is back.
LOOK_AGAIN = 0.25
# A frame shown without a delay of its own (a still) or a timer that fires
# early: the player never waits less than this.
MIN_DELAY = 0.005


class _Frames:
    """Random access over a stream of (image, seconds): frames 0..k-1 are
    kept while they fit the budget, the last few read are kept too, and a
    frame neither holds is read again from the start of the stream."""

    RECENT = AHEAD + 4

    def __init__(self, open_stream: Callable[[], Iterator[FrameItem]], budget: int) -> None:
        self._open = open_stream
        self._budget = budget
        self._kept: List[FrameItem] = []
        self._kept_bytes = 0
        self._full = False
        self._recent: "OrderedDict[int, FrameItem]" = OrderedDict()
        self._stream: Optional[Iterator[FrameItem]] = None
        self._next = 0
        self.count: Optional[int] = None  # known once the end is reached

    def get(self, index: int) -> Optional[FrameItem]:
        """Frame `index`, or None past the end."""
        if index < len(self._kept):
            return self._kept[index]
        found = self._recent.get(index)
        if found is not None:
            return found
        if self.count is not None and index >= self.count:
            return None
        if self._stream is None or self._next > index:
            self.close()
            self._stream = self._open()
            self._next = 0
        while True:
            try:
                item = next(self._stream)
            except StopIteration:
                self.count = self._next
                self.close()
                return None
            except Exception:
                if self._next == 0:
                    raise
                # A file cut short or damaged after some frames: those frames
                # are the animation, as browsers show it.
                self.count = self._next
                self.close()
                return None
            at = self._next
            self._next += 1
            if at == len(self._kept) and not self._full:
                size = item[0].width * item[0].height * 4
                if self._kept_bytes + size <= self._budget:
                    self._kept.append(item)
                    self._kept_bytes += size
                else:
                    self._full = True
            self._recent[at] = item
            while len(self._recent) > self.RECENT:
                self._recent.popitem(last=False)
            if at == index:
                return item

    def close(self) -> None:
        stream, self._stream = self._stream, None
        close = getattr(stream, "close", None)
        if close is not None:
            close()


def _video_stream(path: str) -> Tuple[Callable[[], Iterator[FrameItem]], Tuple[int, int]]:
    """Frames of a video through the command's ffmpeg reader."""
    from .video import VideoReader, probe

    info = probe(path)
    width, height = info.width, info.height
    if width > VIDEO_MAX_WIDTH:
        height = max(2, round(height * VIDEO_MAX_WIDTH / width))
        width = VIDEO_MAX_WIDTH
    width -= width % 2
    height -= height % 2
    width, height = max(width, 2), max(height, 2)
    rate: Fraction = info.rate
    seconds = float(1 / rate)

    def stream() -> Iterator[FrameItem]:
        reader = VideoReader(path, width, height, rate)
        finished = False
        try:
            while True:
                got = reader.get()
                if got is None:
                    finished = True
                    break
                yield morlu.Image.from_rgba(width, height, got[1]), seconds
        finally:
            failure = reader.close(finished=finished)
            if failure and finished:
                raise ValueError(f"{path}: {failure}")

    return stream, (width, height)


def _open_source(source: Source) -> Tuple[_Frames, bool]:
    """The frames of `source` and whether it is a video. Raises ValueError,
    TypeError or MissingDependency with a one-line message."""
    from . import frames

    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if not os.path.exists(path):
            raise ValueError(f"{path}: No such file or directory")
        if os.path.isdir(path):
            raise ValueError(f"{path}: is a folder, not a picture")
        if path.lower().endswith(VIDEO_SUFFIXES):
            stream, _ = _video_stream(path)
            return _Frames(stream, 0), True
    opened = _Frames(lambda: frames(source), SOURCE_BUDGET)
    try:
        if opened.get(0) is None:
            raise ValueError("the source has no frames")
    except ValueError as not_a_picture:
        if not isinstance(source, (str, os.PathLike)):
            raise
        # Perhaps a video without a video's file name; if not, the picture
        # reader's message says best what is wrong.
        try:
            stream, _ = _video_stream(os.fspath(source))
        except (ValueError, MissingDependency):
            raise not_a_picture from None
        return _Frames(stream, 0), True
    return opened, False


@dataclass
class _Rendered:
    """One frame at one size: its lines padded or cropped to the region, and
    those lines as drawn on the widget's background (`base`)."""
    lines: List[Strip]
    seconds: float
    columns: int
    rows: int
    render_seconds: float
    base: Optional[Style] = None
    drawn: Dict[int, Strip] = field(default_factory=dict)


def _fill(line: Strip, base: Style) -> Strip:
    """The line on the widget's background: padding and transparent cells
    take it; opaque cells are left as they are."""
    segments = list(line)
    changed = False
    for i, segment in enumerate(segments):
        style = segment.style
        if style is None or style.bgcolor is None:
            segments[i] = Segment(segment.text, base if style is None else base + style)
            changed = True
    return Strip(segments, line.cell_length) if changed else line


Key = Tuple[int, int, str]  # region width, height, fit


def _placement(image_size: Tuple[int, int], width: int, height: int, fit: str,
               font_ratio: float) -> int:
    """Columns of the render for a region of width x height cells."""
    if fit == "cover":
        # The fewest columns at least as wide as the region whose rows reach
        # its height; rows never decrease as columns grow.
        low = max(width, 1)
        if rows_for(*image_size, low, font_ratio) >= height:
            return low
        high = low
        while rows_for(*image_size, high, font_ratio) < height:
            if high * rows_for(*image_size, high, font_ratio) > MAX_FRAME_CELLS:
                return high
            high *= 2
        while low < high:
            middle = (low + high) // 2
            if rows_for(*image_size, middle, font_ratio) >= height:
                high = middle
            else:
                low = middle + 1
        return low
    try:
        return fit_columns(image_size, width, height, font_ratio)
    except ValueError:
        return 1  # taller than the region even at one column: cropped


def _lines(frame: "morlu.Frame", width: int, height: int, styles: _Styles) -> List[Strip]:
    """The frame's cells as `height` lines of `width` cells, centred: padded
    with blank cells where the frame is smaller, cropped where larger.

    Padding has no style and transparent cells no background: the widget's
    own background fills them when the line is drawn."""
    columns, rows = frame.columns, frame.rows
    glyphs = frame.glyphs
    foreground = frame.foreground
    background = frame.background
    transparent = frame.background_transparent
    left = (width - columns) // 2
    top = (height - rows) // 2
    first_column, last_column = max(0, -left), min(columns, width - left)
    pad_left, pad_right = max(0, left), max(0, width - left - columns)
    blank = Strip.blank(width)
    get_style = styles.get
    lines: List[Strip] = []
    for y in range(height):
        row = y - top
        if not 0 <= row < rows:
            lines.append(blank)
            continue
        segments: List[Segment] = []
        if pad_left:
            segments.append(Segment(" " * pad_left))
        base = row * columns
        segments.extend(row_segments(glyphs, foreground, background, transparent,
                                     base + first_column, base + last_column, get_style))
        if pad_right:
            segments.append(Segment(" " * pad_right))
        lines.append(Strip(segments, width))
    return lines


class _Styles:
    """Rich styles of cell colours, made once: a style made anew for each of
    thousands of cells per frame would cost more than rendering them, and a
    style kept also keeps its ANSI codes for Textual's output."""

    LIMIT = 1 << 17

    def __init__(self) -> None:
        self._colors: Dict[bytes, Color] = {}
        self._styles: Dict[Tuple[bytes, Optional[bytes]], Style] = {}

    def get(self, key: Tuple[bytes, Optional[bytes]]) -> Style:
        style = self._styles.get(key)
        if style is None:
            if len(self._styles) > self.LIMIT:
                self._styles.clear()
                self._colors.clear()
            fg, bg = key
            style = self._styles[key] = Style.from_color(
                self._color(fg), None if bg is None else self._color(bg))
        return style

    def _color(self, rgb: bytes) -> Color:
        color = self._colors.get(rgb)
        if color is None:
            # What Color.from_triplet makes, without formatting the name
            # digit by digit.
            color = self._colors[rgb] = Color("#" + rgb.hex(), ColorType.TRUECOLOR, None,
                                              ColorTriplet(*rgb))
        return color


def _renderer(backend: str, glyphs: Any, colors: Any) -> Any:
    """morlu_term's shared renderer for the glyph set and palette; without a
    glyph set, the one the terminal draws well (as the command chooses it)."""
    from . import renderer
    from .terminal import check_glyphs, resolve

    chosen = check_glyphs("auto" if glyphs is None else glyphs)
    if chosen == "auto":
        # Only the environment (and tmux) are asked: Textual owns the
        # terminal's input, so no question is written to it.
        chosen = resolve("auto", colors or "truecolor", 2.0).glyphs
    return renderer(backend, glyphs=chosen, colors=colors or "truecolor")


class Image(Widget):
    """A picture, animation or video that fills its region.

    `source` is anything `morlu_term.load` accepts, a path to an animated
    GIF, PNG or WebP, or a path to a video (read by ffmpeg); it can be set
    again later. `fit` is "contain" (the whole picture, centred) or "cover"
    (the region filled, the picture cropped). Animations start playing when
    shown (`autoplay`) and loop forever (`loop=True`), once (`loop=False`),
    or `loop=N` times. `glyphs` and `colors` are handed to the renderer when
    it takes them; without `colors`, the colour system of Textual's console
    decides.
    """

    DEFAULT_CSS = """
    Image {
        width: 1fr;
        height: 1fr;
    }
    Image.-error {
        color: $error;
    }
    """

    class RenderError(Message):
        """The source could not be read or rendered; `message` says why."""

        def __init__(self, image: "Image", source: Any, message: str) -> None:
            super().__init__()
            self.image = image
            self.source = source
            self.message = message

        @property
        def control(self) -> "Image":
            return self.image

    class Rendered(Message):
        """A new picture is on screen: a new source or a new size. `seconds`
        is the time from the request (the source set, the region resized) to
        the frame being ready; `render_seconds` the render of that frame."""

        def __init__(self, image: "Image", columns: int, rows: int, seconds: float,
                     render_seconds: float) -> None:
            super().__init__()
            self.image = image
            self.columns = columns
            self.rows = rows
            self.seconds = seconds
            self.render_seconds = render_seconds

        @property
        def control(self) -> "Image":
            return self.image

    class _Ready(Message, bubble=False):
        """From the render thread: a frame it was asked for is ready, or the
        end of the animation was found."""

        def __init__(self, generation: int) -> None:
            super().__init__()
            self.generation = generation

    class _Failed(Message, bubble=False):
        def __init__(self, generation: int, message: str) -> None:
            super().__init__()
            self.generation = generation
            self.message = message

    def __init__(self, source: Optional[Source] = None, *, fit: Fit = "contain",
                 loop: Union[bool, int] = True, autoplay: bool = True,
                 backend: str = "auto", font_ratio: float = 2.0,
                 transparent_threshold: float = 0.1, glyphs: Any = None, colors: Any = None,
                 name: Optional[str] = None, id: Optional[str] = None,
                 classes: Optional[str] = None, disabled: bool = False) -> None:
        super().__init__(name=name, id=id, classes=classes, disabled=disabled)
        if fit not in ("contain", "cover"):
            raise ValueError(f"fit must be 'contain' or 'cover', not {fit!r}")
        self._fit: str = fit
        self.loop: Union[bool, int] = loop
        self.autoplay = autoplay
        self.backend = backend
        self.font_ratio = font_ratio
        self.transparent_threshold = transparent_threshold
        self.glyphs = glyphs
        self.palette = colors
        self._palette: Optional[str] = None
        self._lock = threading.Condition()
        # Shared with the render thread, under the lock.
        self._source: Optional[Source] = source
        self._generation = 0
        self._box: Optional[Tuple[int, int]] = None
        self._cache: "OrderedDict[Key, Dict[int, _Rendered]]" = OrderedDict()
        self._count: Optional[int] = None
        self._is_video = False
        self._shown = 0  # the frame on screen, or the one waited for
        self._wanted: Optional[int] = None  # asked of the render thread
        self._playing = autoplay
        self._visible = True
        self._closing = False
        self._requested_at = time.perf_counter()
        # The event loop's own.
        self._current: Optional[_Rendered] = None
        self._current_key: Optional[Key] = None
        self._error: Optional[str] = None
        self._timer: Any = None
        self._due = 0.0
        self._loops_done = 0
        self._announced: Optional[Tuple[int, Key]] = None
        self.frames_shown = 0  # frames put on screen since the source was set

    # ------------------------------------------------------------ public API

    @property
    def source(self) -> Optional[Source]:
        return self._source

    @source.setter
    def source(self, value: Optional[Source]) -> None:
        self._stop_timer()
        with self._lock:
            self._source = value
            self._generation += 1
            self._cache.clear()
            self._count = None
            self._is_video = False
            self._shown = 0
            self._wanted = None
            self._playing = self.autoplay
            self._requested_at = time.perf_counter()
            self._lock.notify_all()
        self._error = None
        if value is None:
            self._current = None  # otherwise the old picture stays until the new one is ready
        self.remove_class("-error")
        self._loops_done = 0
        self._announced = None
        self.frames_shown = 0
        self.refresh()

    @property
    def fit(self) -> str:
        return self._fit

    @fit.setter
    def fit(self, value: str) -> None:
        if value not in ("contain", "cover"):
            raise ValueError(f"fit must be 'contain' or 'cover', not {value!r}")
        with self._lock:
            self._fit = value
            self._requested_at = time.perf_counter()
            self._lock.notify_all()
        self._show_ready()

    @property
    def playing(self) -> bool:
        return self._playing

    @property
    def frame_index(self) -> int:
        """The frame on screen (or about to be)."""
        return self._shown

    @property
    def frame_count(self) -> Optional[int]:
        """Frames of the animation, once known; None for a video or before
        the end of an animation has been read."""
        return None if self._is_video else self._count

    @property
    def render_size(self) -> Optional[Tuple[int, int]]:
        """Columns and rows of the render on screen."""
        if self._current is None:
            return None
        return self._current.columns, self._current.rows

    @property
    def error(self) -> Optional[str]:
        return self._error

    def play(self) -> None:
        """Plays an animation or video from the frame on screen."""
        if self._playing:
            return
        with self._lock:
            self._playing = True
            if self._count is not None and self._shown >= self._count - 1 and self.loop is False:
                self._shown = 0
            self._lock.notify_all()
        self._loops_done = 0
        self._due = time.perf_counter()
        self._schedule(0)

    def pause(self) -> None:
        """Stops on the frame on screen."""
        with self._lock:
            self._playing = False
            self._lock.notify_all()
        self._stop_timer()

    # -------------------------------------------------------- Textual hooks

    def on_mount(self) -> None:
        self._palette = self._colors()  # read here: the app is the loop's
        self.run_worker(self._work, name="morlu-render", group=f"morlu-{id(self)}",
                        thread=True, exit_on_error=False)

    def on_unmount(self) -> None:
        self._stop_timer()
        with self._lock:
            self._closing = True
            self._lock.notify_all()

    def on_resize(self, event: events.Resize) -> None:
        size = self.content_size
        with self._lock:
            box = (size.width, size.height)
            if box != self._box:
                self._box = box
                self._requested_at = time.perf_counter()
                self._lock.notify_all()
        self._show_ready()

    def on_show(self) -> None:
        with self._lock:
            self._visible = True
            self._lock.notify_all()
        if self._playing and self._timer is None and self._current is not None:
            self._due = time.perf_counter()
            self._schedule(0)

    def on_hide(self) -> None:
        with self._lock:
            self._visible = False
        self._stop_timer()

    def render_line(self, y: int) -> Strip:
        width = self.size.width
        base = self.visual_style.rich_style  # cached by Textual, unlike rich_style
        if self._error is not None:
            return self._error_line(y, width, base)
        current = self._current
        if current is None or y >= len(current.lines):
            return Strip.blank(width, base)
        if current.base is not base:
            current.base, current.drawn = base, {}
        line = current.drawn.get(y)
        if line is None:
            line = current.drawn[y] = _fill(current.lines[y], base)
        if line.cell_length != width:
            line = line.crop_extend(0, width, base)
        return line

    def _error_line(self, y: int, width: int, base: Style) -> Strip:
        from rich.text import Text

        text = Text(self._error or "", style=base + Style(color=self.rich_style.color))
        lines = text.wrap(self.app.console, max(width, 1))
        if y < len(lines):
            return Strip(lines[y].render(self.app.console), lines[y].cell_len) \
                .crop_extend(0, width, base)
        return Strip.blank(width, base)

    # ----------------------------------------------- the event loop's player

    def on_image__ready(self, message: "Image._Ready") -> None:
        message.stop()
        if message.generation == self._generation:
            self._show_ready()

    def on_image__failed(self, message: "Image._Failed") -> None:
        message.stop()
        if message.generation != self._generation:
            return
        self._error = message.message
        self.add_class("-error")
        self._stop_timer()
        with self._lock:
            self._playing = False
        self.post_message(self.RenderError(self, self._source, message.message))
        self.refresh()

    def _key(self) -> Optional[Key]:
        if self._box is None or self._box[0] < 1 or self._box[1] < 1:
            return None
        return self._box[0], self._box[1], self._fit

    def _show_ready(self) -> None:
        """Puts the wanted frame on screen when it is ready; asks the render
        thread for it otherwise."""
        with self._lock:
            key = self._key()
            if key is None:
                return
            if self._count is not None and self._shown >= self._count > 0:
                # The end was found past the last frame shown.
                self._shown = self._count - 1 if self._finish_loop() else 0
            ready = self._cache.get(key, {}).get(self._shown)
            if ready is None:
                self._wanted = self._shown
                self._lock.notify_all()
                return
            self._wanted = None
            requested_at = self._requested_at
            generation = self._generation
            if self._is_video:
                # Video frames are shown once: drop those behind.
                for cached in self._cache.values():
                    for index in [i for i in cached if i < self._shown]:
                        del cached[index]
        changed = ready is not self._current
        self._current = ready
        self._current_key = key
        if changed:
            self.frames_shown += 1
            self.refresh()
        if self._announced != (generation, key):
            self._announced = (generation, key)
            self.post_message(self.Rendered(self, ready.columns, ready.rows,
                                            time.perf_counter() - requested_at,
                                            ready.render_seconds))
        if self._playing and self._timer is None and (self._count is None or self._count > 1):
            self._due = time.perf_counter() + ready.seconds
            self._schedule(ready.seconds)

    def _in_view(self) -> bool:
        """Whether any of the widget is on screen now."""
        if not self.display or not self.visible:
            return False
        try:
            return self.screen.find_widget(self).visible_region.area > 0
        except Exception:  # not in the screen's layout (yet, or any more)
            return False

    def _finish_loop(self) -> bool:
        """Under the lock, at the end of the animation: counts the loop and
        says whether playing stops here."""
        self._loops_done += 1
        if self.loop is True or (self.loop is not False and self._loops_done < int(self.loop)):
            return False
        self._playing = False
        return True

    def _schedule(self, delay: float) -> None:
        self._stop_timer()
        if not self.is_mounted:
            return
        self._timer = self.set_timer(max(delay, MIN_DELAY), self._advance)

    def _stop_timer(self) -> None:
        timer, self._timer = self._timer, None
        if timer is not None:
            timer.stop()

    def _advance(self) -> None:
        """The frame on screen has had its time: on to the next."""
        self._timer = None
        if not self._playing or self._error is not None or self._current is None:
            return
        if not self._in_view():
            # Scrolled out of view or clipped away: nothing is rendered or
            # advanced; a look every so often finds it back.
            with self._lock:
                self._visible = False
            self._timer = self.set_timer(LOOK_AGAIN, self._advance)
            return
        with self._lock:
            if not self._visible:
                self._visible = True
                self._due = time.perf_counter()
                self._lock.notify_all()
            if self._count == 1:
                return  # a still
            following = self._shown + 1
            if self._count is not None and following >= self._count:
                if self._finish_loop():
                    return
                following = 0
            self._shown = following
            key = self._key()
            ready = None if key is None else self._cache.get(key, {}).get(following)
            self._lock.notify_all()
        if ready is None:
            self._show_ready()  # asks for it; _Ready brings it
            return
        self._current = ready
        self.frames_shown += 1
        self.refresh()
        if self._is_video:
            with self._lock:
                for cached in self._cache.values():
                    for index in [i for i in cached if i < following]:
                        del cached[index]
        # Frame times are kept on average: a late frame shortens the next wait.
        now = time.perf_counter()
        self._due = max(self._due + ready.seconds, now)
        self._schedule(self._due - now)

    # ------------------------------------------------- the render thread

    def _next_job(self) -> Optional[Tuple[Key, int]]:
        """Under the lock: the frame to render next, newest size first."""
        key = self._key()
        if key is None or not self._visible or self._source is None:
            return None
        cached = self._cache.get(key, {})
        wanted = self._shown if self._wanted is None else self._wanted
        if wanted not in cached and (self._count is None or wanted < self._count):
            return key, wanted
        if not self._playing or self._count == 1:
            return None
        for step in range(1, AHEAD + 1):
            index = self._shown + step
            if self._count is not None:
                if self._count <= 1:
                    return None
                index %= self._count
            if index not in cached:
                return key, index
        return None

    def _work(self) -> None:
        worker = get_current_worker()
        generation = -1
        frames: Optional[_Frames] = None
        image_size = (1, 1)
        styles = _Styles()
        renderer: Optional["morlu.Renderer"] = None
        try:
            while True:
                with self._lock:
                    while True:
                        if self._closing or worker.is_cancelled:
                            return
                        if self._generation != generation:
                            job: Any = ("open", self._generation, self._source)
                            break
                        found = self._next_job() if frames is not None else None
                        if found is not None:
                            job = ("render", generation, found)
                            break
                        self._lock.wait(0.5)
                if job[0] == "open":
                    _, generation, source = job
                    if frames is not None:
                        _close_soon(frames)
                        frames = None
                    if source is None:
                        continue
                    try:
                        if renderer is None:
                            renderer = _renderer(self.backend, self.glyphs, self._palette)
                        frames, is_video = _open_source(source)
                        first = frames.get(0)
                        assert first is not None
                        image_size = (first[0].width, first[0].height)
                        if not is_video and first[1] == 0.0:
                            frames.get(1)  # a still: its count is known at once
                    except Exception as error:  # any reader's failure is the source's
                        message = _one_line(error)
                        if isinstance(source, (str, os.PathLike)) and \
                                os.fspath(source) not in message:
                            message = f"{os.fspath(source)}: {message}"
                        self.post_message(self._Failed(generation, message))
                        frames = None
                        continue
                    with self._lock:
                        if self._generation == generation:
                            self._is_video = is_video
                            self._count = frames.count
                    continue
                _, job_generation, (key, index) = job
                assert frames is not None and renderer is not None
                try:
                    item = frames.get(index)
                    if item is None:
                        with self._lock:
                            if self._generation == job_generation:
                                self._count = frames.count
                                self._wanted = None
                        if frames.count == 0:
                            raise ValueError("the source has no frames")
                        self.post_message(self._Ready(job_generation))
                        continue
                    picture, seconds = item
                    if (picture.width, picture.height) != image_size:
                        image_size = (picture.width, picture.height)
                    width, height, fit = key
                    columns = _placement(image_size, width, height, fit, self.font_ratio)
                    started = time.perf_counter()
                    frame = renderer.render(picture, columns, self.font_ratio,
                                            self.transparent_threshold)
                    lines = _lines(frame, width, height, styles)
                    rendered = _Rendered(lines, seconds, frame.columns, frame.rows,
                                         time.perf_counter() - started)
                except Exception as error:  # a frame that cannot be read or rendered
                    self.post_message(self._Failed(job_generation, _one_line(error)))
                    with self._lock:
                        if self._generation == job_generation:
                            self._playing = False
                    continue
                with self._lock:
                    if self._generation != job_generation:
                        continue
                    self._count = frames.count if frames.count is not None else self._count
                    cached = self._cache.get(key)
                    if cached is None:
                        cached = self._cache[key] = {}
                        while len(self._cache) > SIZES_KEPT:
                            self._cache.popitem(last=False)
                    self._cache.move_to_end(key)
                    cached[index] = rendered
                    asked = self._wanted == index or (self._wanted is None and self._shown == index)
                if asked:
                    self.post_message(self._Ready(job_generation))
        finally:
            if frames is not None:
                _close_soon(frames)

    def _colors(self) -> Optional[str]:
        """The palette: `colors` when given, else the one for the colour
        system of Textual's console."""
        if self.palette is not None:
            return str(self.palette)
        from .terminal import colors_for_rich

        try:
            system = self.app.console.color_system
        except Exception:  # no app: nothing to follow
            return None
        return colors_for_rich(system)


def _close_soon(frames: _Frames) -> None:
    """Closes a stream on a thread of its own: stopping ffmpeg can take
    seconds, and the next source should not wait for it."""
    threading.Thread(target=frames.close, name="morlu-close", daemon=True).start()


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__
