"""Hostile and damaged inputs, made on the spot: tiny files that decode to
huge canvases, many frames, cut-off files."""

from __future__ import annotations

import io
import struct
import zlib


def _gif_header(width: int, height: int, loop: int | None = 0) -> bytes:
    # Global colour table of 2 entries: black and yellow.
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0)
    head += b"\x00\x00\x00\xff\xd0\x00"
    if loop is not None:
        head += b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", loop) + b"\x00"
    return head


def _gif_pixel_frame(x: int, y: int, delay_cs: int) -> bytes:
    """A 1x1 frame of colour 1 at (x, y): clear, 1, end in 3-bit codes."""
    control = b"\x21\xf9\x04\x00" + struct.pack("<H", delay_cs) + b"\x00\x00"
    descriptor = b"\x2c" + struct.pack("<HHHHB", x, y, 1, 1, 0)
    return control + descriptor + b"\x02\x02\x4c\x01\x00"


def huge_canvas_gif(width: int = 4000, height: int = 4000, frames: int = 400,
                    delay_cs: int = 2) -> bytes:
    """A few kilobytes: `frames` one-pixel frames on a width x height canvas."""
    body = b"".join(_gif_pixel_frame((17 * i) % width, (29 * i) % height, delay_cs)
                    for i in range(frames))
    return _gif_header(width, height) + body + b"\x3b"


def many_frames_gif(frames: int = 20000, size: int = 64, delay_cs: int = 0) -> bytes:
    return huge_canvas_gif(size, size, frames, delay_cs)


def _chunk(kind: bytes, data: bytes) -> bytes:
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def bomb_png(width: int = 24000, height: int = 24000) -> bytes:
    """A 1-bit grey PNG of zeros: some 100 KB that decode to width x height."""
    row = b"\x00" * (1 + (width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", data)
            + _chunk(b"IEND", b""))


def bomb_gif(width: int = 65535, height: int = 65535) -> bytes:
    """A hundred bytes that ask for a 65535x65535 canvas."""
    return huge_canvas_gif(width, height, 1)


def photo(width: int = 320, height: int = 200):
    """A smooth, colourful Pillow picture."""
    from PIL import Image

    gradient = Image.linear_gradient("L").resize((width, height))
    return Image.merge("RGB", (gradient, gradient.transpose(Image.Transpose.ROTATE_90)
                               .resize((width, height)),
                               Image.new("L", (width, height), 90)))


def encoded(picture, format: str, **options) -> bytes:
    out = io.BytesIO()
    picture.save(out, format, **options)
    return out.getvalue()


def truncated(data: bytes, keep: float = 0.6) -> bytes:
    return data[:max(16, int(len(data) * keep))]
