#!/usr/bin/env python3
"""Renders a PNG with morlu and rasterises the resulting frame back into a PNG:
each cell drawn as its glyph's 8x8 bitmap in the cell's colours (transparent
backgrounds as a grey checker). Shows what a terminal would show, without one.

Usage: PYTHONPATH=build/python tools/preview.py IMAGE COLUMNS OUT.png [--backend cpu]"""
import argparse
import re
import struct
import sys
import zlib
from pathlib import Path

import morlu

ROOT = Path(__file__).resolve().parent.parent
ENTRY = re.compile(r"\{0x([0-9a-f]{16}), 0x([0-9a-f]+)\},")


def glyph_masks():
    text = (ROOT / "src" / "glyphs" / "table.cpp").read_text(encoding="utf-8")
    return {int(code, 16): int(mask, 16) for mask, code in ENTRY.findall(text)}


def write_png(path, width, height, rows):
    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image")
    parser.add_argument("columns", type=int)
    parser.add_argument("out")
    parser.add_argument("--backend", default="cpu")
    parser.add_argument("--font-ratio", type=float, default=2.0)
    args = parser.parse_args(argv)

    frame = morlu.Renderer(args.backend).render(morlu.Image.open(args.image), args.columns, args.font_ratio)
    masks = glyph_masks()
    # A cell is 8 pixels wide and 8 * font_ratio pixels high, so the picture
    # keeps the proportions a terminal with that font would give it.
    cell_h = max(1, round(8 * args.font_ratio))
    width, height = 8 * frame.columns, cell_h * frame.rows
    rows = [bytearray(3 * width) for _ in range(height)]
    fg, bg, clear = frame.foreground, frame.background, frame.background_transparent
    for i, code in enumerate(frame.glyphs):
        r, c = divmod(i, frame.columns)
        mask = masks.get(code, 0)
        for y in range(cell_h):
            gy = y * 8 // cell_h
            out = rows[r * cell_h + y]
            for x in range(8):
                px = 8 * c + x
                if mask >> (63 - (8 * gy + x)) & 1:
                    colour = fg[3 * i:3 * i + 3]
                elif clear[i]:
                    colour = b"\xcc\xcc\xcc" if ((px // 4) + (y // 4)) % 2 else b"\x99\x99\x99"
                else:
                    colour = bg[3 * i:3 * i + 3]
                out[3 * px:3 * px + 3] = colour
    write_png(args.out, width, height, rows)
    print(f"{frame.columns}x{frame.rows} cells -> {args.out} ({width}x{height})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
