"""Grid sizes: how many rows the module gives a picture, and fitting a box."""

from __future__ import annotations

import math
import os
import struct
import sys
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Optional, Tuple

# The module's own limits on one frame.
MAX_FRAME_CELLS = 1 << 20
MAX_EXTENT = (1 << 29) - 1


def _as_single(value: float) -> float:
    """The module narrows font_ratio to single precision before using it."""
    narrowed: float = struct.unpack("f", struct.pack("f", value))[0]
    return narrowed


def rows_for(width: int, height: int, columns: int, font_ratio: float = 2.0) -> int:
    """Rows of a render of a width x height picture at `columns` columns.

    The same arithmetic as the module: columns * height / width / font_ratio in
    double precision with font_ratio narrowed to single precision, rounded
    half away from zero, at least 1.
    """
    if width <= 0 or height <= 0:
        raise ValueError("source image must not be empty")
    if columns <= 0:
        raise ValueError("columns must be greater than zero")
    ratio = _as_single(font_ratio)
    if not (ratio > 0 and math.isfinite(ratio)):
        raise ValueError("font_ratio must be a positive finite number")
    x = float(columns) * float(height) / float(width) / ratio
    whole = math.floor(x)
    # x - floor(x) is exact in binary floating point, so this is round() with
    # halves away from zero, without the error of floor(x + 0.5).
    rows = whole + 1 if x - whole >= 0.5 else whole
    return int(max(rows, 1))


def fit(image: object, max_columns: Optional[int], max_rows: Optional[int],
        font_ratio: float = 2.0) -> int:
    """The largest column count whose render fits max_columns x max_rows.

    `image` is anything with `width` and `height` (a morlu.Image) or a
    (width, height) pair. None for a bound means no bound. Raises ValueError
    when even one column is taller than max_rows.
    """
    width, height = _size_of(image)
    limit = MAX_EXTENT if max_columns is None else min(int(max_columns), MAX_EXTENT)
    if limit < 1:
        raise ValueError(f"the box must be at least 1 column wide, got {max_columns}")
    if max_rows is not None and max_rows < 1:
        raise ValueError(f"the box must be at least 1 row high, got {max_rows}")

    def fits(columns: int) -> bool:
        rows = rows_for(width, height, columns, font_ratio)
        if max_rows is not None and rows > max_rows:
            return False
        return rows <= MAX_EXTENT and rows * columns <= MAX_FRAME_CELLS

    if not fits(1):
        raise ValueError(f"a {width}x{height} picture is taller than {max_rows} rows "
                         "even at one column")
    # Rows never decrease as columns grow: every step of the arithmetic is
    # monotonic in columns, so the columns that fit form a prefix.
    low, high = 1, limit
    while low < high:
        middle = (low + high + 1) // 2
        if fits(middle):
            low = middle
        else:
            high = middle - 1
    return low


def _size_of(image: object) -> Tuple[int, int]:
    if isinstance(image, tuple):
        width, height = image
        return int(width), int(height)
    return int(getattr(image, "width")), int(getattr(image, "height"))


def terminal_size(file: Optional[IO[str]] = None) -> Tuple[int, int]:
    """Columns and lines of the terminal behind `file` (stdout when None),
    then of stdin and stderr; 80 x 24 when none is a terminal."""
    candidates = []
    if file is not None:
        candidates.append(file)
    candidates += [sys.stdout, sys.stderr, sys.stdin]
    for stream in candidates:
        try:
            size = os.get_terminal_size(stream.fileno())
        except (AttributeError, OSError, ValueError):
            continue
        if size.columns > 0 and size.lines > 0:
            return size.columns, size.lines
    return 80, 24
