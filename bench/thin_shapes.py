#!/usr/bin/env python3
"""Cost per source pixel of extreme picture shapes against a square one.

For each shape WxH, random opaque pixels go through
`Renderer("cpu").render(image, 80, ratio)` (ratio 2 for wide pictures,
80 * H / W / 40 for tall ones, about 40 rows); the figure is the process CPU
time of the best of 3 calls, in ns per source pixel and as a multiple of the
square's (4096x4096) per-pixel cost measured in the same process.

With several --build directories (each holding the built `python/` folder),
each round runs one process per build, alternating, and the best of the
rounds is printed side by side.

Usage: bench/thin_shapes.py [--build DIR ...] [--rounds N] [SHAPE ...]
       SHAPE is WxH, e.g. 16777216x1; the default list is below."""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SQUARE = (4096, 4096)
SHAPES = [(16777216, 1), (67108864, 1), (1048576, 1), (1048576, 2), (1048576, 3), (1048576, 4),
          (1048576, 16), (65536, 256), (1, 16777216), (2, 1048576), (3, 1048576), (4, 1048576), (256, 65536)]


def measure(shapes):
    """Best-of-3 CPU seconds per shape, in this process."""
    import morlu
    renderer = morlu.Renderer("cpu")
    out = {}
    for w, h in shapes:
        n = w * h
        data = bytearray(os.urandom(4 * n))
        data[3::4] = b"\xff" * n
        image = morlu.Image.from_rgba(w, h, bytes(data))
        del data
        ratio = 2.0 if w >= h else 80.0 * h / w / 40.0
        best = float("inf")
        for _ in range(3):
            t0 = time.process_time()
            renderer.render(image, 80, ratio)
            best = min(best, time.process_time() - t0)
        out[f"{w}x{h}"] = best
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", help="build directory (default: build)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("shapes", nargs="*")
    args = parser.parse_args()
    shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes] or SHAPES
    if SQUARE not in shapes:
        shapes = [SQUARE] + shapes
    if args.child:
        print(json.dumps(measure(shapes)))
        return
    builds = args.build or [str(ROOT / "build")]
    best = {b: {} for b in builds}
    for _ in range(args.rounds):
        for b in builds:
            env = dict(os.environ, PYTHONPATH=str(Path(b) / "python"))
            res = subprocess.run([sys.executable, __file__, "--child"] + [f"{w}x{h}" for w, h in shapes],
                                 env=env, check=True, capture_output=True, text=True)
            for k, v in json.loads(res.stdout).items():
                best[b][k] = min(best[b].get(k, float("inf")), v)
    key = f"{SQUARE[0]}x{SQUARE[1]}"
    print("| source | " + " | ".join(f"{Path(b).name} s | ns/px (x)" for b in builds) + " |")
    for w, h in shapes:
        k = f"{w}x{h}"
        cells = []
        for b in builds:
            square = best[b][key] / (SQUARE[0] * SQUARE[1])
            per = best[b][k] / (w * h)
            cells.append(f"{best[b][k]:.3f} | {per * 1e9:.1f} ({per / square:.1f})")
        print(f"| {w} x {h} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
