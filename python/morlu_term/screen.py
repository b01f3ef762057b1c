"""Keeping a picture on screen up to date with as few bytes as possible.

The first frame of an animation is written as the module's own ANSI text.
Every later frame is written as the cells that differ from the frame on
screen, each run of them reached by cursor movement, or as the whole frame
when that is shorter. Between frames the cursor rests at the start of the
line below the picture and the colours are reset, so the text of each frame
stands on its own. All encoding is done with numpy, a whole frame at a time.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

import morlu
import numpy as np

RESET = b"\x1b[0m"


@dataclass(frozen=True)
class Cells:
    """A rendered picture as arrays: one entry per cell, row-major."""

    rows: int
    columns: int
    glyph: Any  # uint32, n
    foreground: Any  # uint8, n x 3
    background: Any  # uint8, n x 3
    transparent: Any  # bool, n

    @classmethod
    def from_frame(cls, frame: "morlu.Frame") -> "Cells":
        return cls(
            frame.rows, frame.columns,
            np.array(frame.glyphs, dtype=np.uint32),
            np.frombuffer(frame.foreground, np.uint8).reshape(-1, 3),
            np.frombuffer(frame.background, np.uint8).reshape(-1, 3),
            np.frombuffer(frame.background_transparent, np.uint8).astype(bool),
        )

    def changed(self, other: "Cells") -> Any:
        """Boolean mask of the cells that differ from `other`."""
        return ((self.glyph != other.glyph)
                | (self.foreground != other.foreground).any(axis=1)
                | (self.background != other.background).any(axis=1)
                | (self.transparent != other.transparent))


def _decimal(values: Any, width: int) -> Any:
    """ASCII decimal digits of non-negative integers, left-aligned in `width`
    bytes, padded with NUL bytes (which the encoder drops)."""
    values = np.asarray(values, dtype=np.int64)
    digits = np.ones(values.shape, np.int64)
    for power in range(1, width):
        digits += values >= 10 ** power
    out = np.zeros(values.shape + (width,), np.uint8)
    for position in range(width):
        place = digits - 1 - position
        present = place >= 0
        value = (values // (10 ** np.maximum(place, 0))) % 10 + 48
        out[..., position] = np.where(present, value, 0)
    return out


_COLOUR_DIGITS = _decimal(np.arange(256), 3)
_MOVE_DIGITS = 7  # up to 9999999 rows or columns
_MOVE_WIDTH = 2 * (_MOVE_DIGITS + 3)
_TRANSPARENT_FIELD = np.zeros(16, np.uint8)
_TRANSPARENT_FIELD[0:2] = np.frombuffer(b"49", np.uint8)


_UTF8_TABLE_SIZE = 0x20000  # the glyph table's code points are all below this
_utf8_table: Any = None


def _utf8(code: Any) -> Any:
    """UTF-8 bytes of code points, NUL-padded to 4, from a table built once."""
    global _utf8_table
    if _utf8_table is None:
        _utf8_table = _utf8_of(np.arange(_UTF8_TABLE_SIZE, dtype=np.uint32))
    if len(code) and int(code.max()) < _UTF8_TABLE_SIZE:
        return _utf8_table[code]
    return _utf8_of(code)


def _utf8_of(code: Any) -> Any:
    """UTF-8 bytes of code points, NUL-padded to 4; a code point that is not
    a Unicode scalar value becomes a space, as in the module's text."""
    code = code.astype(np.uint32)
    invalid = ((code >= 0xD800) & (code <= 0xDFFF)) | (code > 0x10FFFF)
    code = np.where(invalid, np.uint32(0x20), code)
    out = np.zeros(code.shape + (4,), np.uint8)
    one = code < 0x80
    two = (code >= 0x80) & (code < 0x800)
    three = (code >= 0x800) & (code < 0x10000)
    four = code >= 0x10000

    def cont(shift: int) -> Any:
        return (0x80 | ((code >> shift) & 0x3F)).astype(np.uint8)

    out[one, 0] = code[one]
    out[two, 0] = (0xC0 | (code[two] >> 6))
    out[two, 1] = cont(0)[two]
    out[three, 0] = (0xE0 | (code[three] >> 12))
    out[three, 1] = cont(6)[three]
    out[three, 2] = cont(0)[three]
    out[four, 0] = (0xF0 | (code[four] >> 18))
    out[four, 1] = cont(12)[four]
    out[four, 2] = cont(6)[four]
    out[four, 3] = cont(0)[four]
    return out


def _put(target: Any, rows: Any, column: int, text: bytes) -> None:
    target[rows, column:column + len(text)] = np.frombuffer(text, np.uint8)


def encode(cells: Cells, indices: Any, start_row: int) -> bytes:
    """The text that writes the cells at `indices` (ascending flat indices)
    over a picture already on screen.

    The cursor is expected at column 0 of row `start_row` counted from the top
    of the picture, with colours reset; the text leaves it at column 0 of the
    row below the picture, with colours reset.
    """
    return _Text(cells, indices, start_row).bytes()


class _Text:
    """The text of `encode` as a table of one NUL-padded row per cell, so
    that its length is known before its bytes are gathered."""

    def __init__(self, cells: Cells, indices: Any, start_row: int) -> None:
        indices = np.asarray(indices, dtype=np.int64)
        self.table: Any = None
        self.tail = b""
        if len(indices):
            self.table, self.tail = _table(cells, indices, start_row)

    def __len__(self) -> int:
        if self.table is None:
            return 0
        return int(np.count_nonzero(self.table)) + len(self.tail)

    def bytes(self) -> bytes:
        if self.table is None:
            return b""
        flat = self.table.ravel()
        body: bytes = flat[flat != 0].tobytes()
        return body + self.tail


def _table(cells: Cells, indices: Any, start_row: int) -> Tuple[Any, bytes]:
    # Columns are reached with absolute positioning (CHA) and rows with
    # relative moves (CUU, CUD, CR LF): the picture starts at column 0 but at
    # a line only known relative to the cursor. Every glyph is one column wide.
    columns = cells.columns
    count = len(indices)
    row = indices // columns
    column = indices % columns

    # Where the cursor is before each cell: after the previous written cell.
    start = np.ones(count, bool)
    start[1:] = (indices[1:] != indices[:-1] + 1) | (column[1:] == 0)
    cursor_row = np.empty(count, np.int64)
    cursor_row[0] = start_row
    cursor_row[1:] = row[:-1]
    down = row - cursor_row
    newline = start & (down == 1) & (column == 0)

    table = np.zeros((count, _MOVE_WIDTH + 36 + 4), np.uint8)
    move = table[:, :_MOVE_WIDTH]
    vertical = start & ~newline & (down != 0)
    where = np.flatnonzero(vertical)
    _put(move, where, 0, b"\x1b[")
    move[where, 2:2 + _MOVE_DIGITS] = _decimal(np.abs(down[where]), _MOVE_DIGITS)
    move[where, 2 + _MOVE_DIGITS] = np.where(down[where] < 0, ord("A"), ord("B"))
    _put(move, np.flatnonzero(newline), 0, b"\r\n")
    horizontal = _MOVE_DIGITS + 3
    home = start & ~newline & (column == 0)
    _put(move, np.flatnonzero(home), horizontal, b"\r")
    where = np.flatnonzero(start & (column > 0))
    _put(move, where, horizontal, b"\x1b[")
    move[where, horizontal + 2:horizontal + 2 + _MOVE_DIGITS] = _decimal(
        column[where] + 1, _MOVE_DIGITS)
    move[where, horizontal + 2 + _MOVE_DIGITS] = ord("G")

    # Colours: the same rules as the module's text, over the written cells
    # in order, starting from the reset state.
    foreground = cells.foreground[indices]
    background = cells.background[indices]
    transparent = cells.transparent[indices]
    fg_change = np.ones(count, bool)
    fg_change[1:] = (foreground[1:] != foreground[:-1]).any(axis=1)
    bg_change = np.ones(count, bool)
    before = transparent[:-1]
    now = transparent[1:]
    bg_change[1:] = np.where(before, ~now,
                             now | (background[1:] != background[:-1]).any(axis=1))
    any_change = fg_change | bg_change

    # Dense fields for every cell, zeroed where nothing is written: faster
    # than scattering into the rows that change.
    sgr = table[:, _MOVE_WIDTH:_MOVE_WIDTH + 36]
    sgr[:, 0:2] = np.frombuffer(b"\x1b[", np.uint8)
    sgr[:, 2:18] = _colour_field(b"38;2;", foreground)
    sgr[:, 18] = ord(";")
    sgr[:, 19:35] = np.where(transparent[:, None], _TRANSPARENT_FIELD,
                             _colour_field(b"48;2;", background))
    sgr[:, 35] = ord("m")
    np.multiply(sgr[:, 0:2], any_change[:, None], out=sgr[:, 0:2], casting="unsafe")
    np.multiply(sgr[:, 2:18], fg_change[:, None], out=sgr[:, 2:18], casting="unsafe")
    np.multiply(sgr[:, 18], fg_change & bg_change, out=sgr[:, 18], casting="unsafe")
    np.multiply(sgr[:, 19:35], bg_change[:, None], out=sgr[:, 19:35], casting="unsafe")
    np.multiply(sgr[:, 35], any_change, out=sgr[:, 35], casting="unsafe")

    table[:, _MOVE_WIDTH + 36:] = _utf8(cells.glyph[indices])

    below = cells.rows - int(row[-1])
    tail = b"\r\n" if below == 1 else b"\x1b[%dB\r" % below
    return table, tail + RESET


def _colour_field(prefix: bytes, rgb: Any) -> Any:
    """prefix + "R;G;B" for every colour, 16 bytes each, NUL-padded numbers."""
    field = np.empty((len(rgb), 16), np.uint8)
    field[:, 0:5] = np.frombuffer(prefix, np.uint8)
    field[:, 5:8] = _COLOUR_DIGITS[rgb[:, 0]]
    field[:, 8] = ord(";")
    field[:, 9:12] = _COLOUR_DIGITS[rgb[:, 1]]
    field[:, 12] = ord(";")
    field[:, 13:16] = _COLOUR_DIGITS[rgb[:, 2]]
    return field


def _digit_count(values: Any) -> Any:
    values = np.asarray(values, dtype=np.int64)
    count = np.ones(values.shape, np.int64)
    for power in range(1, _MOVE_DIGITS):
        count += values >= 10 ** power
    return count


_COLOUR_LENGTH = _digit_count(np.arange(256))
_utf8_length_table: Any = None


def full_length(cells: Cells) -> int:
    """len(encode_full(cells)), counted without writing the text."""
    global _utf8_length_table
    if _utf8_length_table is None:
        _utf8_length_table = np.count_nonzero(_utf8(np.arange(_UTF8_TABLE_SIZE,
                                                              dtype=np.uint32)), axis=1)
    glyph = cells.glyph
    if len(glyph) and int(glyph.max()) < _UTF8_TABLE_SIZE:
        total = int(_utf8_length_table[glyph].sum())
    else:
        total = int(np.count_nonzero(_utf8(glyph)))
    foreground, background, transparent = cells.foreground, cells.background, cells.transparent
    fg_change = np.ones(len(glyph), bool)
    fg_change[1:] = (foreground[1:] != foreground[:-1]).any(axis=1)
    bg_change = np.ones(len(glyph), bool)
    bg_change[1:] = np.where(transparent[:-1], ~transparent[1:],
                             transparent[1:] | (background[1:] != background[:-1]).any(axis=1))
    opaque = bg_change & ~transparent
    total += 3 * int(np.count_nonzero(fg_change | bg_change))
    total += int(np.count_nonzero(fg_change & bg_change))
    total += 7 * int(np.count_nonzero(fg_change)) + int(
        _COLOUR_LENGTH[foreground[fg_change]].sum())
    total += 7 * int(np.count_nonzero(opaque)) + int(_COLOUR_LENGTH[background[opaque]].sum())
    total += 2 * int(np.count_nonzero(bg_change & transparent))
    # Up to the first row and back to its start, a line break before every
    # other row and after the last, and the reset.
    total += 3 + int(_digit_count(cells.rows)) + 1
    total += 2 * cells.rows + len(RESET)
    return total


def encode_full(cells: Cells) -> bytes:
    """The whole picture, written over the one on screen."""
    return encode(cells, np.arange(cells.rows * cells.columns), cells.rows)


def encode_changes(cells: Cells, on_screen: Cells) -> bytes:
    """Only the cells that differ from `on_screen`."""
    return encode(cells, np.flatnonzero(cells.changed(on_screen)), cells.rows)


class Painter:
    """The picture on screen and the text that brings it to the next frame.

    With `measure` set, every frame after the first is also encoded whole, so
    that the bytes of both ways can be reported.
    """

    # When this share of the cells changed, the whole frame may be shorter.
    FULL_CANDIDATE_SHARE = 0.25

    def __init__(self, measure: bool = False) -> None:
        self.on_screen: Optional[Cells] = None
        self.measure = measure
        self.written: List[int] = []
        self.full: List[int] = []

    def first(self, frame: "morlu.Frame", cells: Optional[Cells] = None) -> bytes:
        """The module's own text of a frame, written where the cursor is."""
        text: bytes = frame.to_ansi()
        self.on_screen = cells if cells is not None else Cells.from_frame(frame)
        self.written.append(len(text))
        self.full.append(len(text))
        return text

    def update(self, cells: Cells) -> bytes:
        """The shorter of the changed cells and the whole frame."""
        on_screen = self.on_screen
        if on_screen is None or (on_screen.rows, on_screen.columns) != (cells.rows,
                                                                        cells.columns):
            raise ValueError("update needs a first frame of the same size on screen")
        changed = cells.changed(on_screen)
        count = int(changed.sum())
        delta = _Text(cells, np.flatnonzero(changed), cells.rows)
        text: Optional[bytes] = None
        if self.measure or count >= self.FULL_CANDIDATE_SHARE * len(changed):
            whole = full_length(cells)
            self.full.append(whole)
            if whole < len(delta):
                text = encode_full(cells)
        if text is None:
            text = delta.bytes()
        self.on_screen = cells
        self.written.append(len(text))
        return text
