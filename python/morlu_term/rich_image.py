"""A picture as a Rich renderable."""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, Iterator, Optional, Tuple

import morlu

from .geometry import fit
from .sources import MissingDependency, Source, load

try:
    from rich.color import Color
    from rich.measure import Measurement
    from rich.segment import Segment
    from rich.style import Style
except ImportError:
    raise MissingDependency("RichImage needs Rich: pip install 'morlu[rich]'") from None

if TYPE_CHECKING:
    from rich.console import Console, ConsoleOptions


class RichImage:
    """A picture that Rich lays out like any other renderable.

    Its natural width is one column per pixel, or `width` when that is
    given; it never takes more than Rich offers. Its height is at most
    `height`, and at most the rows Rich offers: the console's height, or a
    region's (a Layout, a Live display), so the whole picture is drawn
    smaller rather than cut. Tables and columns measure it like any other
    cell. Cells are yielded as styled Segments, so Rich's colour
    downgrading, recording and export apply to them.
    """

    def __init__(self, source: Source, width: Optional[int] = None,
                 height: Optional[int] = None, font_ratio: float = 2.0,
                 transparent_threshold: float = 0.1, backend: str = "auto",
                 renderer: Optional["morlu.Renderer"] = None) -> None:
        self.image = load(source)
        self.width = width
        self.height = height
        self.font_ratio = font_ratio
        self.transparent_threshold = transparent_threshold
        if renderer is None:
            from . import renderer as shared
            renderer = shared(backend)
        self.renderer = renderer

    def _box(self, options: "ConsoleOptions") -> Tuple[int, Optional[int]]:
        """The columns and rows the picture may take under `options`."""
        natural = self.image.width if self.width is None else self.width
        columns = min(natural, options.max_width)
        rows = self.height
        for offered in (options.height, getattr(options, "max_height", None)):
            if offered is not None:
                rows = offered if rows is None else min(rows, offered)
        return columns, rows

    def _columns(self, options: "ConsoleOptions") -> int:
        """Columns of the render; 0 when nothing can be drawn."""
        columns, rows = self._box(options)
        if columns < 1 or (rows is not None and rows < 1):
            return 0
        try:
            return fit(self.image, columns, rows, self.font_ratio)
        except ValueError:
            return 1  # taller than the rows even at one column: cut below

    def __rich_measure__(self, console: "Console", options: "ConsoleOptions") -> Measurement:
        columns = self._columns(options)
        return Measurement(min(columns, 1), columns)

    def __rich_console__(self, console: "Console",
                         options: "ConsoleOptions") -> Iterator[Segment]:
        columns = self._columns(options)
        if columns == 0:
            return
        _, max_rows = self._box(options)
        frame = self.renderer.render(self.image, columns, self.font_ratio,
                                     self.transparent_threshold)
        glyphs = frame.glyphs
        foreground = frame.foreground
        background = frame.background
        transparent = frame.background_transparent
        styles: Dict[Tuple[bytes, Optional[bytes]], Style] = {}
        newline = Segment.line()
        for row in range(frame.rows if max_rows is None else min(frame.rows, max_rows)):
            # Neighbouring cells of one style become one Segment.
            run: list[str] = []
            run_key: Optional[Tuple[bytes, Optional[bytes]]] = None
            for cell in range(row * columns, (row + 1) * columns):
                fg = foreground[3 * cell:3 * cell + 3]
                bg = None if transparent[cell] else background[3 * cell:3 * cell + 3]
                key = (fg, bg)
                if key != run_key:
                    if run_key is not None:
                        yield Segment("".join(run), _style(styles, run_key))
                    run, run_key = [], key
                code = glyphs[cell]
                run.append(chr(code) if 0 < code <= 0x10FFFF and not 0xD800 <= code <= 0xDFFF
                           else " ")
            if run_key is not None:
                yield Segment("".join(run), _style(styles, run_key))
            yield newline


def _style(cache: Dict[Tuple[bytes, Optional[bytes]], Style],
           key: Tuple[bytes, Optional[bytes]]) -> Style:
    style = cache.get(key)
    if style is None:
        fg, bg = key
        style = cache[key] = Style(
            color=Color.from_rgb(fg[0], fg[1], fg[2]),
            bgcolor=None if bg is None else Color.from_rgb(bg[0], bg[1], bg[2]))
    return style
