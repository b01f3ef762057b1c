"""Resampling memory does not grow with the source image.

A PNG of one grey row compresses to a few kilobytes however wide it is, yet
its render once needed about 292 bytes of working memory per source column:
4.8 GiB at 16777216 columns, and more than an 8 GiB address space at
67108864. Each case renders in a fresh interpreter whose address space is
capped at what the interpreter, the module and its thread pool already use
plus the budget; beyond the decoded image (5 bytes a pixel here) and the
frame, the render must fit in a few MiB."""

import struct
import zlib

import pytest

from conftest import run_python

GIB = 1 << 30


def grey_row_png(width, alpha=None):
    """One row of `width` grey pixels of value 128 (8-bit grey, or grey with
    the given alpha), compressed without ever holding the raw row."""
    pixel = bytes([128]) if alpha is None else bytes([128, alpha])
    packer = zlib.compressobj(9)
    parts = [packer.compress(b"\x00")]
    piece = pixel * (1 << 20)
    for _ in range(width >> 20):
        parts.append(packer.compress(piece))
    parts.append(packer.compress(pixel * (width & ((1 << 20) - 1))))
    parts.append(packer.flush())

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, 1, 8, 0 if alpha is None else 4, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"".join(parts))
            + chunk(b"IEND", b""))


CHILD = """
import resource
import morlu

def address_space_peak():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmPeak")

renderer = morlu.Renderer("cpu")
# Starts the thread pool and the scorer before the cap is measured.
renderer.render(morlu.Image.from_rgba(64, 64, bytes(64 * 64 * 4)), 32)
cap = address_space_peak() + {budget}
resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))

image = morlu.Image.open({path!r})
frame = renderer.render(image, 80)
cells = {{(frame.glyphs[i], frame.foreground[3 * i:3 * i + 3], frame.background[3 * i:3 * i + 3],
          frame.background_transparent[i]) for i in range(frame.rows * frame.columns)}}
print(repr((image.width, frame.columns, frame.rows, len(cells), cells.pop())))
"""


@pytest.mark.parametrize("width, alpha, budget", [
    (16777216, None, 1 * GIB),  # opaque path
    (16777216, 100, 1 * GIB),   # translucent path (premultiplied rows)
    (67108864, None, 8 * GIB),
], ids=["16777216x1-opaque", "16777216x1-translucent", "67108864x1-opaque"])
def test_wide_row_renders_in_bounded_memory(tmp_path, width, alpha, budget):
    path = tmp_path / "row.png"
    path.write_bytes(grey_row_png(width, alpha))
    out = run_python(CHILD.format(budget=budget, path=str(path)))
    got_width, columns, rows, distinct, cell = eval(out)
    assert (got_width, columns, rows) == (width, 80, 1)
    # A uniform picture gives 80 equal cells in its own grey.
    assert distinct == 1
    _, foreground, background, _ = cell
    assert b"\x80\x80\x80" in (foreground, background)
