#!/usr/bin/env python3
"""Whole-job benchmark: one process decodes a PNG, renders it on the CPU and
writes the ANSI text to a file, interpreter start-up included; and, inside one
process, the time of each step (decode, render, to_ansi).

Usage: bench/job.py [--build build] [--image PATH] [--repeat N] [COLUMNS...]
Prints a Markdown table of median wall-clock times."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_IMAGE = ROOT / "tests" / "data" / "images" / "kodim23.png"

MORLU_JOB = """
import sys, morlu
image = morlu.Image.open(sys.argv[1])
frame = morlu.Renderer("cpu").render(image, int(sys.argv[2]))
with open(sys.argv[3], "wb") as out:
    out.write(frame.to_ansi())
"""


def median_seconds(command, repeat, env=None):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def median_call(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("columns", nargs="*", type=int, default=[80, 200])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--image", default=str(DEFAULT_IMAGE))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--python", default="/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
                        help="interpreter that runs the morlu job (default: the system's)")
    args = parser.parse_args()

    env = {**os.environ, "PYTHONPATH": str(Path(args.build) / "python")}
    sys.path.insert(0, env["PYTHONPATH"])
    import morlu

    out = Path(tempfile.mkdtemp()) / "out.ansi"
    renderer = morlu.Renderer("cpu")
    image = morlu.Image.open(args.image)
    start_up = median_seconds([args.python, "-c", "import morlu"], args.repeat, env)
    decode = median_call(lambda: morlu.Image.open(args.image), args.repeat)
    print(f"image {args.image}, median of {args.repeat} runs, {os.cpu_count()} cores, job under {args.python}")
    print(f"interpreter start-up with import morlu: {start_up * 1e3:.1f} ms; decoding: {decode * 1e3:.1f} ms\n")
    print("| columns x rows | cells | whole process (ms) | render (ms) | to_ansi (ms) |")
    print("|---|---|---|---|---|")
    for columns in args.columns:
        frame = renderer.render(image, columns)
        size = f"{frame.columns}x{frame.rows}"
        whole = median_seconds([args.python, "-c", MORLU_JOB, args.image, str(columns), str(out)], args.repeat, env)
        render = median_call(lambda: renderer.render(image, columns), args.repeat)
        ansi = median_call(frame.to_ansi, args.repeat)
        print(f"| {size} | {frame.columns * frame.rows} | {whole * 1e3:.1f} | {render * 1e3:.1f} | {ansi * 1e3:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
