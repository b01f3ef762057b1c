#!/usr/bin/env python3
"""Whole-job benchmark: one process decodes a PNG, renders it on the CPU and
writes the ANSI text to a file; compared in the same run, at the same number of
cells, with the terminal-graphics program chafa in its exhaustive mode and in
its default mode (installed by this script from Debian when missing; it is not
a dependency of morlu).

Usage: bench/job.py [--build build] [--image PATH] [--repeat N] [COLUMNS...]
Prints a Markdown table of median wall-clock times and ratios."""
import argparse
import os
import shutil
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


def ensure_chafa() -> str:
    path = shutil.which("chafa")
    if path:
        return path
    subprocess.run(["apt-get", "install", "-y", "-qq", "chafa"], check=True,
                   env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"}, stdout=subprocess.DEVNULL)
    return shutil.which("chafa")


def median_seconds(command, repeat, env=None):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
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

    chafa = ensure_chafa()
    out = Path(tempfile.mkdtemp()) / "out.ansi"
    print(f"image {args.image}, median of {args.repeat} runs, {os.cpu_count()} cores, morlu job under {args.python}\n")
    print("| columns x rows | cells | morlu cpu (s) | chafa exhaustive (s) | chafa default (s) | exhaustive / morlu | default / morlu |")
    print("|---|---|---|---|---|---|---|")
    for columns in args.columns:
        frame = morlu.Renderer("cpu").render(morlu.Image.open(args.image), columns)
        size = f"{frame.columns}x{frame.rows}"
        ours = median_seconds([args.python, "-c", MORLU_JOB, args.image, str(columns), str(out)], args.repeat, env)
        exhaustive = median_seconds(
            ["sh", "-c", f'"{chafa}" -f symbols -c full --symbols all --work 9 --stretch --size {size} "{args.image}" > "{out}"'],
            args.repeat)
        default = median_seconds(
            ["sh", "-c", f'"{chafa}" -f symbols --stretch --size {size} "{args.image}" > "{out}"'], args.repeat)
        print(f"| {size} | {frame.columns * frame.rows} | {ours:.3f} | {exhaustive:.3f} | {default:.3f} | "
              f"{exhaustive / ours:.1f}x | {default / ours:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
