#!/usr/bin/env python3
"""Peak memory and time of the `morlu` command on large inputs: a 4000x4000
JPEG at 80 and 200 columns, and the GIF of a 4000x4000 canvas with 400
one-pixel frames (11 KB) at 80x24. Each case runs under /usr/bin/time -v and
an address-space limit (--limit-gb, default 3), alternately for each
--python folder given (another checkout's python/ for a before figure).

Usage: bench/viewer_memory.py [--build build] [--python DIR]... [--frames 400]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "term"))
import hostile  # noqa: E402


def measure(python_dir, build, args, limit):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(build, "python"), python_dir])
    done = subprocess.run(["/usr/bin/time", "-v", "prlimit", f"--as={limit}", "--",
                           sys.executable, "-m", "morlu_term", *args],
                          env=env, capture_output=True, text=True)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)[1])
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)",
                      done.stderr)[1]
    seconds = sum(float(part) * 60 ** i for i, part in enumerate(reversed(clock.split(":"))))
    failed = "" if "Exit status" not in done.stderr or done.returncode == 0 else \
        f" (exit {done.returncode})"
    if "signal" in done.stderr.split("Command")[-1][:60]:
        failed = " (killed)"
    return peak / 1024, seconds, failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--python", action="append", default=[])
    parser.add_argument("--frames", type=int, default=400)
    parser.add_argument("--limit-gb", type=float, default=3)
    options = parser.parse_args()
    folders = options.python or [str(ROOT / "python")]
    limit = int(options.limit_gb * (1 << 30))
    with tempfile.TemporaryDirectory() as folder:
        jpeg = os.path.join(folder, "big.jpg")
        hostile.photo(4000, 4000).save(jpeg, quality=90)
        gif = os.path.join(folder, "canvas.gif")
        Path(gif).write_bytes(hostile.huge_canvas_gif(frames=options.frames))
        cases = [("4000x4000 JPEG, --width 80", ["--width", "80", "-o", os.devnull, jpeg]),
                 ("4000x4000 JPEG, --width 200", ["--width", "200", "-o", os.devnull, jpeg]),
                 (f"{os.path.getsize(gif) // 1024} KB GIF, 4000x4000 canvas, "
                  f"{options.frames} frames, --size 80x24",
                  ["--size", "80x24", "-o", os.devnull, gif])]
        print("| case | " + " | ".join(f"{Path(f).parent.name}/{Path(f).name}: peak MiB, s"
                                         for f in folders) + " |")
        print("| --- |" + " --- |" * len(folders))
        for name, args in cases:
            cells = []
            for python_dir in folders:
                peak, seconds, failed = measure(python_dir, options.build, args, limit)
                cells.append(f"{peak:.0f}, {seconds:.2f}{failed}")
            print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
