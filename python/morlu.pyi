"""Pictures made of text: raster images rendered as character cells.

Every cell of a rendered picture holds one of 1014 Unicode glyphs, a 24-bit
foreground colour and a 24-bit or transparent background colour, chosen by
exhaustive least-squares matching of each glyph against the cell's 8 x 8
resampled pixels, on the CPU or on an NVIDIA GPU with identical results.

Typical use::

    import sys, morlu
    frame = morlu.Renderer().render(morlu.Image.open("photo.png"), 80)
    sys.stdout.buffer.write(frame.to_ansi())
"""

import os
from collections.abc import Sequence
from typing import Final, final

from typing_extensions import Buffer

__all__ = ["__version__", "Image", "Frame", "Renderer"]

__version__: Final[str]
"""The module's version, as set in the project's CMakeLists.txt."""

@final
class Image:
    """A decoded picture: immutable 8-bit RGBA pixels with straight alpha.

    There is no constructor: ``Image(...)`` raises TypeError. Create images
    with ``Image.open``, ``Image.from_png`` or ``Image.from_rgba``. An image is
    never changed after creation and may be rendered from several threads at
    once. Instances cannot be copied or pickled, and the class cannot be
    subclassed.
    """

    @staticmethod
    def open(path: str | os.PathLike[str]) -> Image:
        """Decode the PNG file at ``path``.

        ``path`` is a ``str`` or any path-like object whose ``__fspath__``
        gives a ``str`` (``pathlib.Path``); it is encoded with the file-system
        encoding. The file name's extension chooses the format, and PNG is the
        only one read (``.png`` in any letter case). Every PNG colour type and
        bit depth is converted to 8-bit RGBA; 16-bit samples are rounded to
        8 bits. The decoded picture may use at most 512 MiB.

        Decoding runs with the interpreter lock held.

        Raises:
            TypeError: ``path`` is not path-like, or its path form is
                ``bytes``.
            ValueError: the file cannot be read (the operating system's
                message), has no extension ("The image format could not be
                determined"), names another image format ("The image format
                Jpeg is not supported"), has an unknown extension, is not a
                well-formed PNG ("Format error decoding Png: ..."), ends early
                ("unexpected end of file"), or decodes to more than 512 MiB
                ("Memory limit exceeded").
        """

    @staticmethod
    def from_png(data: Buffer) -> Image:
        """Decode PNG data held in memory.

        ``data`` is any object with the buffer protocol (``bytes``,
        ``bytearray``, ``memoryview``, ``array.array``, ``mmap``, numpy
        arrays); its contents are copied, so changing it afterwards does not
        change the image. Decoding follows the rules of ``Image.open``.

        Raises:
            TypeError: ``data`` does not support the buffer protocol.
            ValueError: the data is not a well-formed PNG ("Format error
                decoding Png: ..."), ends early ("unexpected end of file";
                empty data included), or decodes to more than 512 MiB
                ("Memory limit exceeded").
        """

    @staticmethod
    def from_rgba(width: int, height: int, data: Buffer) -> Image:
        """Make an image from raw 8-bit RGBA pixels.

        ``width`` and ``height`` are in pixels, 0 to 4294967295. ``data``
        holds the pixels row by row from the top, 4 bytes per pixel in the
        order red, green, blue, alpha (straight, not premultiplied alpha); any
        buffer-protocol object is accepted and copied, flattened in C order.
        Bytes beyond ``width * height * 4`` are ignored. An image with a zero
        width or height can be made but not rendered.

        Raises:
            TypeError: ``width`` or ``height`` is not an integer, or ``data``
                does not support the buffer protocol.
            OverflowError: ``width`` or ``height`` is negative or above
                4294967295.
            ValueError: ``data`` is shorter than ``width * height * 4`` bytes
                ("RGBA buffer length does not match {width}x{height}").
        """

    @property
    def width(self) -> int:
        """The image's width in pixels (0 to 4294967295). Read-only."""

    @property
    def height(self) -> int:
        """The image's height in pixels (0 to 4294967295). Read-only."""

@final
class Frame:
    """One rendered picture: ``rows`` x ``columns`` character cells.

    Frames come only from ``Renderer.render`` and ``Renderer.render_many``;
    ``Frame(...)`` raises TypeError. A frame never changes. Every array
    property is flat and row-major: cell (r, c) is element
    ``r * columns + c`` of ``glyphs`` and ``background_transparent`` and
    bytes ``3 * (r * columns + c)`` to ``3 * (r * columns + c) + 2`` of
    ``foreground`` and ``background``. Each access builds a new object.
    """

    @property
    def columns(self) -> int:
        """Cells per row (at least 1)."""

    @property
    def rows(self) -> int:
        """Number of rows of cells (at least 1)."""

    @property
    def backend(self) -> str:
        """The backend that scored the cells: "cpu" or "cuda"."""

    @property
    def glyphs(self) -> list[int]:
        """The glyph of every cell as a Unicode code point, ``rows * columns``
        entries; ``"".join(map(chr, frame.glyphs))`` gives the cells' text."""

    @property
    def foreground(self) -> bytes:
        """The foreground colour of every cell: red, green, blue, one byte
        each, ``3 * rows * columns`` bytes."""

    @property
    def background(self) -> bytes:
        """The background colour of every cell: red, green, blue, one byte
        each, ``3 * rows * columns`` bytes; 0, 0, 0 for a transparent cell."""

    @property
    def background_transparent(self) -> bytes:
        """One byte per cell: 1 when the cell's background is left
        transparent (the terminal's own background shows), else 0."""

    def to_ansi(self) -> bytes:
        """The frame as UTF-8 text for a truecolour terminal.

        Each row is the cells' glyphs with ECMA-48 SGR sequences that set the
        24-bit foreground (38;2;R;G;B) and background (48;2;R;G;B, or 49 for
        a transparent one) only where they change, followed by a reset
        (ESC "[0m") and a line feed. Write the bytes to a byte stream such
        as ``sys.stdout.buffer``.
        """

@final
class Renderer:
    """Renders images as frames of character cells.

    ``backend`` chooses where cells are scored, in any letter case: "auto"
    (the default) tries the NVIDIA GPU first and, when no usable GPU is found
    or GPU work fails, scores on the CPU from then on and logs the warning
    "CUDA unavailable (...); falling back to CPU" once on the logger "morlu";
    "cpu" scores on every CPU core; "cuda" only on the GPU and fails when
    there is none. ``max_batch_cells`` caps the cells scored in one backend
    call (0 counts as 1, values above 4294967295 as 4294967295); a batch
    needs 256 bytes of memory per cell. Creating a renderer touches no GPU.

    Renderers release the interpreter lock while they render, so several
    threads may render at once, with one renderer or several.

    Raises:
        TypeError: ``backend`` is not a ``str`` or ``max_batch_cells`` is not
            an integer.
        OverflowError: ``max_batch_cells`` is negative or above 2**64 - 1.
        ValueError: ``backend`` is not one of the three names ("backend must
            be auto, cpu, or cuda").
    """

    def __new__(cls, backend: str = "auto", max_batch_cells: int = 262144) -> Renderer: ...
    def render(
        self,
        image: Image,
        columns: int,
        font_ratio: float = 2.0,
        transparent_threshold: float = 0.10,
    ) -> Frame:
        """Render ``image`` ``columns`` cells wide.

        The number of rows follows from the image's shape: ``columns *
        height / width / font_ratio``, rounded half away from zero, at least
        1. ``font_ratio`` is a character cell's height over its width (2.0
        for most terminal fonts). ``transparent_threshold``, from 0 to 1, is
        the penalty for leaving a cell's background transparent, as a fraction
        of the largest error a cell can have: at 0 a background is left
        transparent wherever that matches the pixels better, higher values
        keep more backgrounds opaque. Both are narrowed to single precision. A frame holds at most 1048576 cells.

        Raises:
            TypeError: ``image`` is not an ``Image``, or a number has the
                wrong type.
            OverflowError: ``columns`` is negative or above 4294967295.
            RuntimeError: the render cannot be made ("columns must be greater
                than zero", "font_ratio must be a positive finite number",
                "transparent_threshold must be between 0 and 1", "source image
                must not be empty", "render width is too large", "render height
                is too large", "render exceeds the 1048576-cell frame limit"),
                or a "cuda" renderer's GPU fails.
        """

    def render_many(
        self,
        requests: Sequence[tuple[Image, int]],
        font_ratio: float = 2.0,
        transparent_threshold: float = 0.10,
    ) -> list[Frame]:
        """Render several images at once, one frame per ``(image, columns)``
        pair, in the order of ``requests``.

        ``requests`` is a sequence (a list or tuple, not an iterator) of
        2-tuples. ``font_ratio`` and ``transparent_threshold`` apply to every
        request, as in ``render``. Small images are scored together, so many
        small renders cost less than separate calls. All or nothing: when one
        request fails, no frame is returned. An empty sequence gives an empty
        list.

        Raises:
            TypeError: ``requests`` is a ``str`` or not a sequence, an item is
                not a tuple, or an item holds something other than an
                ``Image`` and an integer.
            ValueError: an item is a tuple whose length is not 2.
            OverflowError: a column count is negative or above 4294967295.
            RuntimeError: any request cannot be rendered, with the messages
                of ``render``.
        """
