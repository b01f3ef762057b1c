"""What decodes a picture, and how large a decoded picture may be.

Content decides the decoder, never the name: a still PNG goes to the
module's own decoder, an animated PNG and every other picture format to
Pillow. Every decoder is held to the module's limit on the decoded size, so
that a small file cannot ask for gigabytes.
"""

from __future__ import annotations

import struct

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# The module refuses a PNG whose decoded rows would take more than this; a
# picture that Pillow decodes is held to the same number of RGBA bytes.
MAX_DECODED_BYTES = 512 * 1024 * 1024

# Leading bytes of picture formats that Pillow reads: a file that starts so
# but that Pillow cannot open is a damaged picture, not a video.
PICTURE_SIGNATURES = (
    (b"\xff\xd8\xff", "JPEG"), (b"GIF87a", "GIF"), (b"GIF89a", "GIF"),
    (b"BM", "BMP"), (b"II*\x00", "TIFF"), (b"MM\x00*", "TIFF"),
    (b"\x00\x00\x01\x00", "ICO"), (b"icns", "ICNS"), (b"8BPS", "PSD"),
    (b"qoif", "QOI"), (b"\x00\x00\x00\x0cjP  ", "JPEG 2000"),
)


class TooLarge(ValueError):
    """A picture whose decoded size is over MAX_DECODED_BYTES."""


def is_png(head: bytes) -> bool:
    """Whether data starting with `head` is PNG (the one signature check)."""
    return head[:len(PNG_SIGNATURE)] == PNG_SIGNATURE


def picture_format(head: bytes) -> str | None:
    """The name of the picture format that `head` starts, when it is one
    that is certainly not a video."""
    if is_png(head):
        return "PNG"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP"
    for signature, name in PICTURE_SIGNATURES:
        if head.startswith(signature):
            return name
    return None


def too_large(width: int, height: int) -> TooLarge:
    decoded = width * height * 4
    return TooLarge(f"the picture is too large: {width}x{height} pixels, "
                    f"{_amount(decoded)} as RGBA (the limit is {_amount(MAX_DECODED_BYTES)})")


def check_size(width: int, height: int) -> None:
    """Raises TooLarge when width x height RGBA pixels are over the limit."""
    if width * height * 4 > MAX_DECODED_BYTES:
        raise too_large(width, height)


def _amount(count: int) -> str:
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return f"{count / size:.1f} {unit}".replace(".0 ", " ")
    return f"{count} bytes"


def png_header(data: bytes) -> tuple[int, int] | None:
    """Width and height from the IHDR chunk of PNG data, if it has one."""
    if is_png(data) and len(data) >= 24 and data[12:16] == b"IHDR":
        width, height = struct.unpack(">II", data[16:24])
        return int(width), int(height)
    return None


def png_is_animated(read: "object") -> bool:
    """Whether a PNG has an animation control chunk before its image data.
    `read(n)` returns the next n bytes of the file after the signature."""
    reader = read  # a callable
    for _ in range(4096):
        head = reader(8)  # type: ignore[operator]
        if len(head) < 8:
            return False
        length, kind = struct.unpack(">I4s", head)
        if kind == b"acTL":
            return True
        if kind == b"IDAT":
            return False
        skipped = reader(length + 4)  # type: ignore[operator]
        if len(skipped) < length + 4:
            return False
    return False
