#!/usr/bin/env python3
"""The case of video: frames per second of morlu rendering a large RGBA array
in one process, as a player would, frame after frame.

A photo (kodim23.png by default, decoded here in pure Python so that nothing
but morlu is imported) is scaled to WIDTH x HEIGHT RGBA by nearest neighbour;
then, in one process, `Renderer("cpu").render(image, COLUMNS)` runs FRAMES
times on `Image.from_rgba(WIDTH, HEIGHT, data)` and the median time per frame
is reported, alone and with `from_rgba` counted in (a new array every frame).

With several --build directories, each round runs one process per build,
alternating, and the medians over the rounds are printed side by side.

Usage: bench/render_rate.py [--build DIR ...] [--rounds N] [--frames N]
                      [--width 1600] [--height 1072] [--columns 200]"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_IMAGE = ROOT / "tests" / "data" / "images" / "kodim23.png"


def decode_png(path):
    """8-bit RGB or RGBA, non-interlaced PNG -> (width, height, RGBA bytes)."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat = 8, []
    width = height = colour = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError(f"{path}: only 8-bit RGB/RGBA, non-interlaced")
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    prev = bytearray(stride)
    out = bytearray()
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if filt == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif filt == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif filt == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif filt == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if bpp == 3:
            rgba = bytearray(width * 4)
            rgba[0::4], rgba[1::4], rgba[2::4] = line[0::3], line[1::3], line[2::3]
            rgba[3::4] = b"\xff" * width
            out += rgba
        else:
            out += line
    return width, height, bytes(out)


def scale_nearest(width, height, rgba, new_width, new_height):
    columns = [4 * (x * width // new_width) for x in range(new_width)]
    rows = []
    for y in range(new_height):
        src = y * height // new_height
        line = rgba[src * width * 4:(src + 1) * width * 4]
        rows.append(b"".join(line[c:c + 4] for c in columns))
    return b"".join(rows)


def worker(args):
    sys.path.insert(0, str(Path(args.build[0]) / "python"))
    import morlu

    width, height, rgba = decode_png(args.image)
    data = scale_nearest(width, height, rgba, args.width, args.height)
    renderer = morlu.Renderer("cpu")
    image = morlu.Image.from_rgba(args.width, args.height, data)
    frame = renderer.render(image, args.columns)  # warm-up: pool, plans
    render, whole = [], []
    for _ in range(args.frames):
        start = time.perf_counter()
        renderer.render(image, args.columns)
        render.append(time.perf_counter() - start)
        start = time.perf_counter()
        renderer.render(morlu.Image.from_rgba(args.width, args.height, data), args.columns)
        whole.append(time.perf_counter() - start)
    print(json.dumps({"grid": f"{frame.columns}x{frame.rows}", "render": statistics.median(render),
                      "with_from_rgba": statistics.median(whole)}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", help="build directory (default: build); repeat to compare")
    parser.add_argument("--image", default=str(DEFAULT_IMAGE))
    parser.add_argument("--width", type=int, default=1600)
    parser.add_argument("--height", type=int, default=1072)
    parser.add_argument("--columns", type=int, default=200)
    parser.add_argument("--frames", type=int, default=20, help="frames per process")
    parser.add_argument("--rounds", type=int, default=5, help="processes per build")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = args.build or [str(ROOT / "build")]
    if args.worker:
        worker(args)
        return 0

    results = {b: [] for b in args.build}
    for _ in range(args.rounds):
        for build in args.build:
            command = [sys.executable, __file__, "--worker", "--build", build, "--image", args.image,
                       "--width", str(args.width), "--height", str(args.height), "--columns", str(args.columns),
                       "--frames", str(args.frames)]
            out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            results[build].append(json.loads(out.strip().splitlines()[-1]))
    print(f"{args.width}x{args.height} RGBA from {Path(args.image).name}, {args.columns} columns, "
          f"median of {args.rounds} processes x {args.frames} frames, {os.cpu_count()} cores\n")
    print("| build | grid | render (ms) | frames/s | from_rgba + render (ms) | frames/s |")
    print("|---|---|---|---|---|---|")
    for build, runs in results.items():
        render = statistics.median(r["render"] for r in runs)
        whole = statistics.median(r["with_from_rgba"] for r in runs)
        print(f"| {build} | {runs[0]['grid']} | {render * 1e3:.1f} | {1 / render:.1f} | {whole * 1e3:.1f} | "
              f"{1 / whole:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
