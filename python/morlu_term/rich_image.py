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

    It takes the width Rich offers (or `width`, when smaller), and at most
    `height` rows when that is given or when Rich sets a height (in a Layout,
    for example). Cells are yielded as styled Segments, so Rich's colour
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

    def _columns(self, max_width: int, max_height: Optional[int]) -> int:
        width = max_width if self.width is None else min(self.width, max_width)
        height = self.height
        if max_height is not None:
            height = max_height if height is None else min(height, max_height)
        return fit(self.image, max(width, 1), height, self.font_ratio)

    def __rich_measure__(self, console: "Console", options: "ConsoleOptions") -> Measurement:
        width = options.max_width if self.width is None else min(self.width, options.max_width)
        return Measurement(1, max(width, 1))

    def __rich_console__(self, console: "Console",
                         options: "ConsoleOptions") -> Iterator[Segment]:
        columns = self._columns(options.max_width, options.height)
        frame = self.renderer.render(self.image, columns, self.font_ratio,
                                     self.transparent_threshold)
        glyphs = frame.glyphs
        foreground = frame.foreground
        background = frame.background
        transparent = frame.background_transparent
        styles: Dict[Tuple[bytes, Optional[bytes]], Style] = {}
        newline = Segment.line()
        for row in range(frame.rows):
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
