#!/usr/bin/env python3
"""Video in the terminal: `morlu --stats` plays 8 s clips of 1280 x 720 at
30 frames/s in a real terminal (a tmux window of 201 x 68) and reports the
frames/s it achieved, the milliseconds per frame and the bytes per frame with
and without redrawing only the cells that changed.

Clips, made here with ffmpeg:
  pattern  ffmpeg's test pattern: colour bars and a moving gradient, about a
           sixth of the cells change from frame to frame;
  zoom     a slow zoom into examples/kodim23-small.png: every cell changes.

Usage: bench/video.py [--build build] [--keep DIR]
Needs ffmpeg, tmux, numpy and the built module."""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CLIPS = {
    "pattern": ["-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=8"],
    "zoom": ["-loop", "1", "-i", str(ROOT / "examples" / "kodim23-small.png"), "-vf",
             "scale=2560:-2,zoompan=z='1+0.0015*on':x='iw/2-(iw/zoom/2)':"
             "y='ih/2-(ih/zoom/2)':d=240:s=1280x720:fps=30", "-frames:v", "240"],
}

# 200 x 56 is what a 16:9 clip gets at 200 columns; font ratio 1.68 makes the
# same clip 200 x 67, the cell count of the other benchmarks.
RUNS = [("pattern", ["--size", "200x67"]),
        ("pattern", ["--size", "200x67", "--font-ratio", "1.68"]),
        ("zoom", ["--size", "200x67", "--font-ratio", "1.68"])]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--keep", help="make the clips in this folder and keep them")
    args = parser.parse_args()
    folder = Path(args.keep or tempfile.mkdtemp(prefix="morlu-video-"))
    folder.mkdir(parents=True, exist_ok=True)
    for name, source in CLIPS.items():
        clip = folder / f"{name}.mp4"
        if not clip.exists():
            subprocess.run(["ffmpeg", "-v", "error", "-y", *source, "-pix_fmt", "yuv420p",
                            str(clip)], check=True)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / args.build / "python"), str(ROOT / "python")])
    socket = f"morlu-bench-{uuid.uuid4().hex[:8]}"
    results = []
    try:
        subprocess.run(["tmux", "-L", socket, "new-session", "-d", "-x", "201", "-y", "68",
                        "-s", "b", "sh"], check=True, env=env)
        for name, options in RUNS:
            report = folder / "stats.txt"
            report.unlink(missing_ok=True)
            command = " ".join(shlex.quote(a) for a in [
                sys.executable, "-m", "morlu_term", "--stats", *options,
                str(folder / f"{name}.mp4")])
            subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "b", "-l",
                            f"{command} 2>{report}; echo done >> {report}.done"], check=True)
            subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "b", "Enter"], check=True)
            done = Path(f"{report}.done")
            while not done.exists():
                time.sleep(0.5)
            done.unlink()
            results.append((name, " ".join(options), report.read_text().strip()))
    finally:
        path = subprocess.run(["tmux", "-L", socket, "display-message", "-p", "#{socket_path}"],
                              capture_output=True, text=True).stdout.strip()
        subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
        if path:
            Path(path).unlink(missing_ok=True)
    with open("/proc/loadavg") as handle:
        load = handle.read().split()[:3]
    for name, options, line in results:
        print(f"{name} {options}: {line}")
    print(f"load average after the runs: {' '.join(load)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
