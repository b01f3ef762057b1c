"""The engine with glyph sets and palettes, and the redraw encoder.

Private to morlu_term: built from the same engine and binding code as the
``morlu`` module, and reading ``morlu.Image`` and ``morlu.Frame`` objects as
well as its own. Use ``morlu_term.renderer(backend, glyphs, colors)``.
"""

import os
from collections.abc import Sequence
from typing import Optional, Union, final

from typing_extensions import Buffer

import morlu

AnyImage = Union[morlu.Image, "Image"]
AnyFrame = Union[morlu.Frame, "Frame"]

@final
class Image:
    """morlu.Image under this module's name: the same three constructors."""

    @staticmethod
    def open(path: str | os.PathLike[str]) -> Image: ...
    @staticmethod
    def from_png(data: Buffer) -> Image: ...
    @staticmethod
    def from_rgba(width: int, height: int, data: Buffer) -> Image: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...

@final
class Frame:
    """morlu.Frame's members, the palette the frame is written in, and a
    frame made from cell arrays. ``to_ansi()`` writes colours as the palette
    does: 38;2/48;2 (truecolor), 38;5;N/48;5;N (256), 30-37, 90-97 and
    40-47, 100-107 (16); 49 for a transparent background in every palette."""

    @property
    def columns(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def backend(self) -> str: ...
    @property
    def glyphs(self) -> list[int]: ...
    @property
    def foreground(self) -> bytes: ...
    @property
    def background(self) -> bytes: ...
    @property
    def background_transparent(self) -> bytes: ...
    @property
    def colors(self) -> str:
        """The palette: "truecolor", "256" or "16"."""
    def to_ansi(self) -> bytes: ...
    @staticmethod
    def from_cells(rows: int, columns: int, glyphs: Buffer, foreground: Buffer, background: Buffer,
                   transparent: Buffer, colors: str = "truecolor") -> Frame:
        """A frame of ``rows * columns`` cells: glyphs as native 32-bit code
        points, colours as 3 bytes per cell, one byte per cell for
        transparency (non-zero: transparent). Its backend is "cpu".

        Raises:
            ValueError: a buffer has the wrong length, or ``colors`` is not a
                palette's name.
        """

@final
class Renderer:
    """morlu.Renderer with a glyph set and a palette.

    ``glyphs`` is a set's name ("blocks", "sextants", "mosaic", "all",
    "ascii") or the glyphs themselves as a string; a string of two or more
    ASCII letters and nothing else is read as a name. ``colors`` is
    "truecolor", "256" or "16". With "all" and "truecolor" the frames are
    morlu.Renderer's, bit for bit; other options are scored on the CPU
    ("auto" does not try the GPU for them, and "cuda" refuses them).
    Frames record their palette.

    Raises:
        TypeError: an argument has the wrong type.
        OverflowError: ``max_batch_cells`` is negative or above 2**64 - 1.
        ValueError: an unknown backend, glyph set or palette, a glyph that
            is not in the table (the message names it), or "cuda" with
            options other than the defaults.
    """

    def __new__(cls, backend: str = "auto", max_batch_cells: int = 262144, glyphs: str = "all",
                colors: str = "truecolor") -> Renderer: ...
    def render(self, image: AnyImage, columns: int, font_ratio: float = 2.0,
               transparent_threshold: float = 0.10) -> Frame: ...
    def render_many(self, requests: Sequence[tuple[AnyImage, int]], font_ratio: float = 2.0,
                    transparent_threshold: float = 0.10) -> list[Frame]: ...

def palette_numbers(colors: str) -> dict[bytes, int]:
    """The xterm colour number of every colour of the palette "256" or "16",
    keyed by its R, G, B bytes; empty for "truecolor". ValueError for another
    name."""


def encode_full(frame: AnyFrame) -> bytes:
    """Every cell of ``frame`` written over the picture on screen: the
    cursor is expected at column 0 of the line below the picture with the
    colours reset, and is left there so."""

def encode_changes(frame: AnyFrame, on_screen: AnyFrame) -> bytes:
    """Only the cells that differ from ``on_screen``, each run reached by
    cursor movement; empty when none differs.

    Raises:
        ValueError: the frames differ in size.
    """

def redraw(frame: AnyFrame, on_screen: AnyFrame, measure: bool = False) -> tuple[bytes, Optional[int]]:
    """The shorter of ``encode_changes`` and ``encode_full``, and the length
    of the whole frame's text where it was made (always with ``measure``,
    else only when a quarter of the cells or more changed; None otherwise).

    Raises:
        ValueError: the frames differ in size.
    """
