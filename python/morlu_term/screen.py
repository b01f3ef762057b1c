"""Keeping a picture on screen up to date with as few bytes as possible.

The first frame of an animation is written as its own ANSI text. Every later
frame is written as the cells that differ from the frame on screen, each run
of them reached by cursor movement, or as the whole frame when that is
shorter. Between frames the cursor rests at the start of the line below the
picture and the colours are reset, so the text of each frame stands on its
own.

The text is made natively (``morlu_term._engine``) by the same writer as
``Frame.to_ansi``, with the same colour rules, in the frame's palette; this
module keeps the frame on screen and the byte counts. numpy is needed only
for ``Cells``, the array form that video playback patches cell by cell.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, List, Optional, Tuple, Union

import morlu

from . import _engine

RESET = b"\x1b[0m"

AnyFrame = Union["morlu.Frame", "_engine.Frame"]


@dataclass(frozen=True)
class Cells:
    """A rendered picture as arrays: one entry per cell, row-major.

    `colors` is the palette the colours come from (None: the palette of the
    frame on screen); `source` is the frame the arrays were read from, if
    they were not changed since.
    """

    rows: int
    columns: int
    glyph: Any  # uint32, n
    foreground: Any  # uint8, n x 3
    background: Any  # uint8, n x 3
    transparent: Any  # bool, n
    colors: Optional[str] = None
    source: Optional[AnyFrame] = field(default=None, compare=False, repr=False)

    @classmethod
    def from_frame(cls, frame: AnyFrame) -> "Cells":
        import numpy as np

        return cls(
            frame.rows, frame.columns,
            np.array(frame.glyphs, dtype=np.uint32),
            np.frombuffer(frame.foreground, np.uint8).reshape(-1, 3),
            np.frombuffer(frame.background, np.uint8).reshape(-1, 3),
            np.frombuffer(frame.background_transparent, np.uint8).astype(bool),
            _colors_of(frame), frame,
        )

    def changed(self, other: "Cells") -> Any:
        """Boolean mask of the cells that differ from `other`."""
        return ((self.glyph != other.glyph)
                | (self.foreground != other.foreground).any(axis=1)
                | (self.background != other.background).any(axis=1)
                | (self.transparent != other.transparent))

    def frame(self, colors: str = "truecolor") -> AnyFrame:
        """The cells as a frame, written in `colors` unless they know their own."""
        if self.source is not None:
            return self.source
        import numpy as np

        return _engine.Frame.from_cells(
            self.rows, self.columns,
            np.ascontiguousarray(self.glyph, dtype=np.uint32),
            np.ascontiguousarray(self.foreground, dtype=np.uint8),
            np.ascontiguousarray(self.background, dtype=np.uint8),
            np.ascontiguousarray(self.transparent, dtype=np.uint8),
            self.colors or colors)


def _colors_of(frame: AnyFrame) -> str:
    colors: str = getattr(frame, "colors", "truecolor")
    return colors


def _frame(picture: Union[AnyFrame, Cells], colors: str = "truecolor") -> AnyFrame:
    return picture.frame(colors) if isinstance(picture, Cells) else picture


def encode_full(picture: Union[AnyFrame, Cells]) -> bytes:
    """The whole picture, written over the one on screen."""
    text: bytes = _engine.encode_full(_frame(picture))
    return text


def full_length(picture: Union[AnyFrame, Cells]) -> int:
    """len(encode_full(picture))."""
    return len(encode_full(picture))


def encode_changes(picture: Union[AnyFrame, Cells], on_screen: Union[AnyFrame, Cells]) -> bytes:
    """Only the cells that differ from `on_screen`."""
    text: bytes = _engine.encode_changes(_frame(picture), _frame(on_screen))
    return text


class Painter:
    """The picture on screen and the text that brings it to the next frame.

    With `measure` set, every frame after the first is also encoded whole, so
    that the bytes of both ways can be reported: `written` holds the bytes
    written for each frame, `full` those of each frame written whole (for a
    frame after the first, only where the whole text was made).
    """

    def __init__(self, measure: bool = False) -> None:
        self.on_screen: Optional[AnyFrame] = None
        self.colors = "truecolor"
        self.measure = measure
        self.written: List[int] = []
        self.full: List[int] = []

    def first(self, frame: AnyFrame) -> bytes:
        """The frame's own text, written where the cursor is."""
        text: bytes = frame.to_ansi()
        self.on_screen = frame
        self.colors = _colors_of(frame)
        self.written.append(len(text))
        self.full.append(len(text))
        return text

    def update(self, picture: Union[AnyFrame, Cells]) -> bytes:
        """The shorter of the changed cells and the whole frame."""
        frame = _frame(picture, self.colors)
        on_screen = self.on_screen
        if on_screen is None or (on_screen.rows, on_screen.columns) != (frame.rows, frame.columns):
            raise ValueError("update needs a first frame of the same size on screen")
        result: Tuple[bytes, Optional[int]] = _engine.redraw(frame, on_screen, self.measure)
        text, whole = result
        if whole is not None:
            self.full.append(whole)
        self.on_screen = frame
        self.written.append(len(text))
        return text
