"""A picture as a Rich renderable."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, Optional, Tuple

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

    `glyphs` and `colors` are those of the `morlu` command ("auto" by
    default): the glyph set the terminal draws well, and the palette of the
    console's colour system, whose colours Rich then writes as they are.
    `font_ratio` None asks the console's terminal for its cell shape (2.0
    when it cannot tell). A `renderer` given is used as it is.
    """

    def __init__(self, source: Source, width: Optional[int] = None,
                 height: Optional[int] = None, font_ratio: Optional[float] = None,
                 transparent_threshold: float = 0.1, backend: str = "auto",
                 renderer: Optional["morlu.Renderer"] = None, glyphs: str = "auto",
                 colors: str = "auto") -> None:
        from .terminal import check_colors, check_glyphs

        self.image = load(source)
        self.width = width
        self.height = height
        self.font_ratio = font_ratio
        self.transparent_threshold = transparent_threshold
        self.backend = backend
        self.glyphs = check_glyphs(glyphs)
        self.colors = check_colors(colors)
        self.renderer = renderer
        self._chosen: Dict[object, Tuple[Any, float, Dict[bytes, int]]] = {}

    def _choice(self, console: "Console") -> Tuple[Any, float, Dict[bytes, int]]:
        """The renderer, font ratio and the xterm numbers of the palette's
        colours for `console`, chosen once per colour system."""
        key = console.color_system
        found = self._chosen.get(key)
        if found is None:
            from . import renderer as shared
            from .terminal import resolve_for_rich

            choice = resolve_for_rich(console, self.glyphs, self.colors, self.font_ratio)
            render: Any = self.renderer
            numbers: Dict[bytes, int] = {}
            if render is None:
                render = shared(self.backend, glyphs=choice.glyphs, colors=choice.colors)
                if choice.colors != "truecolor":
                    from ._engine import palette_numbers

                    numbers = palette_numbers(choice.colors)
            found = self._chosen[key] = (render, choice.font_ratio, numbers)
        return found

    def _box(self, options: "ConsoleOptions") -> Tuple[int, Optional[int]]:
        """The columns and rows the picture may take under `options`."""
        natural = self.image.width if self.width is None else self.width
        columns = min(natural, options.max_width)
        rows = self.height
        for offered in (options.height, getattr(options, "max_height", None)):
            if offered is not None:
                rows = offered if rows is None else min(rows, offered)
        return columns, rows

    def _columns(self, options: "ConsoleOptions", font_ratio: float) -> int:
        """Columns of the render; 0 when nothing can be drawn."""
        columns, rows = self._box(options)
        if columns < 1 or (rows is not None and rows < 1):
            return 0
        try:
            return fit(self.image, columns, rows, font_ratio)
        except ValueError:
            return 1  # taller than the rows even at one column: cut below

    def __rich_measure__(self, console: "Console", options: "ConsoleOptions") -> Measurement:
        columns = self._columns(options, self._choice(console)[1])
        return Measurement(min(columns, 1), columns)

    def __rich_console__(self, console: "Console",
                         options: "ConsoleOptions") -> Iterator[Segment]:
        render, font_ratio, numbers = self._choice(console)
        columns = self._columns(options, font_ratio)
        if columns == 0:
            return
        _, max_rows = self._box(options)
        frame = render.render(self.image, columns, font_ratio, self.transparent_threshold)
        glyphs = frame.glyphs
        foreground = frame.foreground
        background = frame.background
        transparent = frame.background_transparent
        styles: Dict[Tuple[bytes, Optional[bytes]], Style] = {}

        def style_of(key: Tuple[bytes, Optional[bytes]]) -> Style:
            return _style(styles, key, numbers)

        newline = Segment.line()
        for row in range(frame.rows if max_rows is None else min(frame.rows, max_rows)):
            yield from row_segments(glyphs, foreground, background, transparent,
                                    row * columns, (row + 1) * columns, style_of)
            yield newline


CellKey = Tuple[bytes, Optional[bytes]]


def row_segments(glyphs: Any, foreground: bytes, background: bytes, transparent: bytes,
                 start: int, end: int, style_of: Callable[[CellKey], Style]
                 ) -> Iterator[Segment]:
    """Cells `start` to `end` of a frame's arrays as Segments: neighbouring
    cells of one colour pair (foreground, background or None where it is
    transparent) in one Segment, styled by `style_of`; a code that is no
    printable character becomes a space."""
    run: list[str] = []
    run_key: Optional[CellKey] = None
    for cell in range(start, end):
        fg = foreground[3 * cell:3 * cell + 3]
        bg = None if transparent[cell] else background[3 * cell:3 * cell + 3]
        key = (fg, bg)
        if key != run_key:
            if run_key is not None:
                yield Segment("".join(run), style_of(run_key))
            run, run_key = [], key
        code = glyphs[cell]
        run.append(chr(code) if 0x20 <= code <= 0x10FFFF and not 0xD800 <= code <= 0xDFFF
                   else " ")
    if run_key is not None:
        yield Segment("".join(run), style_of(run_key))


def _style(cache: Dict[Tuple[bytes, Optional[bytes]], Style],
           key: Tuple[bytes, Optional[bytes]], numbers: Dict[bytes, int]) -> Style:
    style = cache.get(key)
    if style is None:
        fg, bg = key
        style = cache[key] = Style(color=_color(fg, numbers),
                                   bgcolor=None if bg is None else _color(bg, numbers))
    return style


def _color(rgb: bytes, numbers: Dict[bytes, int]) -> Color:
    """The colour of a cell as Rich should write it: a palette's colour by
    its xterm number, so that Rich does not approximate it again."""
    number = numbers.get(bytes(rgb))
    if number is not None:
        return Color.from_ansi(number)
    return Color.from_rgb(rgb[0], rgb[1], rgb[2])
