#!/usr/bin/env python3
"""The first picture of the `morlu` command against the same job written as
a plain script, as whole processes run alternately.

The plain script imports morlu and Pillow, opens and converts the photo,
makes a morlu.Image with from_rgba, renders, calls to_ansi and writes the
text; the command is `python -m morlu_term --size 200x67 PHOTO`. Both write
to /dev/null and use the auto backend. The photo is a 451x300 JPEG made from
the test data (the size of a typical web photo).

Also: `python -X importtime -m morlu_term --version` against `import morlu`
(the cumulative microseconds of the top-level imports, median of runs).

Usage: bench/startup.py [--build build] [--python DIR] [--runs 40]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PLAIN = """
import sys
import morlu
from PIL import Image
picture = Image.open(sys.argv[1]).convert("RGBA")
image = morlu.Image.from_rgba(picture.width, picture.height, picture.tobytes())
frame = morlu.Renderer("auto").render(image, int(sys.argv[2]))
sys.stdout.buffer.write(frame.to_ansi())
"""


def run(command, env):
    start = time.perf_counter()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def import_total(command, env):
    """Cumulative import time (s) of the top-level imports of a process."""
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    total = 0
    for line in done.stderr.splitlines():
        found = re.match(r"import time:\s+\d+ \|\s+(\d+) \|( *)(\S+)", line)
        if found and len(found.group(2)) == 1:  # top level only
            total += int(found.group(1))
    return total / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--python", default=str(ROOT / "python"),
                        help="where morlu_term is (another checkout's, for a before figure)")
    options = parser.parse_args()
    env = dict(os.environ)
    # Compiled modules, as an installed package has them, kept out of the tree.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    cache = tempfile.mkdtemp(prefix="morlu-bench-pycache-")
    env["PYTHONPYCACHEPREFIX"] = cache
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(options.build, "python"),
                                         options.python])
    from PIL import Image

    with tempfile.TemporaryDirectory() as folder:
        photo = os.path.join(folder, "photo.jpg")
        Image.open(ROOT / "tests/data/images/kodim23.png").convert("RGB") \
            .resize((451, 300)).save(photo, quality=90)
        # The plain script renders at the command's column count for 200x67.
        sys.path[:0] = env["PYTHONPATH"].split(os.pathsep)
        import morlu_term
        columns = morlu_term.fit((451, 300), 200, 67)
        plain = [sys.executable, "-c", PLAIN, photo, str(columns)]
        command = [sys.executable, "-m", "morlu_term", "--size", "200x67", photo]
        for _ in range(3):  # warm the page cache
            run(plain, env)
            run(command, env)
        times = {"plain": [], "command": []}
        for _ in range(options.runs):
            times["plain"].append(run(plain, env))
            times["command"].append(run(command, env))
        plain_ms = 1000 * statistics.median(times["plain"])
        command_ms = 1000 * statistics.median(times["command"])
        imports = {"morlu": [], "command": []}
        for _ in range(max(options.runs // 2, 5)):
            imports["morlu"].append(import_total(
                [sys.executable, "-X", "importtime", "-c", "import morlu"], env))
            imports["command"].append(import_total(
                [sys.executable, "-X", "importtime", "-m", "morlu_term", "--version"], env))
        morlu_ms = 1000 * statistics.median(imports["morlu"])
        version_ms = 1000 * statistics.median(imports["command"])
    print(f"| job ({columns} columns, 451x300 JPEG) | median ms | ratio |")
    print("| --- | --- | --- |")
    print(f"| plain script | {plain_ms:.1f} | 1.00 |")
    print(f"| morlu command | {command_ms:.1f} | {command_ms / plain_ms:.2f} |")
    print()
    print(f"imports: `import morlu` {morlu_ms:.1f} ms, "
          f"`-m morlu_term --version` {version_ms:.1f} ms "
          f"(+{version_ms - morlu_ms:.1f} ms)")


if __name__ == "__main__":
    main()
