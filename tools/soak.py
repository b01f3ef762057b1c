#!/usr/bin/env python3
"""Soak run of the morlu module: worker threads render, create and drop
images and renderers without pause while the main thread samples the
process's resident set once a cycle and, spread over the run, starts child
interpreters that exit while their daemon threads are rendering.

Ends with one line, for example
    soak: PASS, RSS drift +1.2 MiB over 300 cycles, 0/50 bad exits, 41210 renders
FAIL when a worker raised, a child exited badly (non-zero status or anything
on stderr) or the resident set grew by more than --max-drift-mib between the
first and the last fifth of the run (warm-up excluded).

The run fixes glibc's mmap threshold at 128 KiB (MALLOC_MMAP_THRESHOLD_,
unless it is set already or --default-allocator is given): by default glibc
raises the threshold after the first large buffer is freed, and from then on
the cell buffers and frames of varying sizes come from the heaps of many
threads, whose fragments it seldom returns. The resident set then grows for
minutes without any leak, and the drift would measure that, not the module.

usage: tools/soak.py [--module-dir build/python] [--seconds 180] [--exits 50]
"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import threading
import time
import zlib

EXIT_CHILD = r"""
import sys, threading, time
import morlu
image = morlu.Image.from_rgba(120, 120, bytes(range(256)) * 225)
renderer = morlu.Renderer("cpu", max_batch_cells=300)
started = threading.Barrier(4)
def render():
    started.wait()
    while True:
        renderer.render(image, 60)
def render_many():
    started.wait()
    while True:
        renderer.render_many([(image, 16)] * 40)
for target in (render, render, render_many):
    threading.Thread(target=target, daemon=True).start()
started.wait()
time.sleep(float(sys.argv[1]))
"""


def png(width, height, rng):
    raw = b"".join(b"\0" + rng.randbytes(width * 4) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"tEXt", b"soak\0run")
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def worker(morlu, seed, stop, counts, errors):
    rng = random.Random(seed)
    try:
        while not stop.is_set():
            w, h = rng.randint(1, 200), rng.randint(1, 200)
            if rng.random() < 0.5:
                image = morlu.Image.from_rgba(w, h, rng.randbytes(w * h * 4))
            else:
                image = morlu.Image.from_png(png(w, h, rng))
            renderer = morlu.Renderer("cpu", max_batch_cells=rng.choice([1, 500, 262144]))
            frame = renderer.render(image, rng.randint(1, 60), font_ratio=rng.choice([1.0, 2.0]))
            frame.to_ansi()
            _ = frame.glyphs, frame.foreground, frame.background, frame.background_transparent
            frames = renderer.render_many([(image, rng.randint(1, 30)) for _ in range(rng.randint(1, 6))])
            for f in frames:
                f.to_ansi()
            try:
                renderer.render(image, 0)
            except RuntimeError:
                pass
            counts[seed] += 1 + len(frames)
    except BaseException as error:  # noqa: B902 - reported in the verdict
        errors.append(repr(error))
        stop.set()


def exit_child(env):
    done = subprocess.run([sys.executable, "-c", EXIT_CHILD, "0.05"], env=env, capture_output=True, text=True,
                          timeout=120)
    return done.returncode == 0 and not done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module-dir", default="build/python")
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--exits", type=int, default=50)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--max-drift-mib", type=float, default=32.0)
    parser.add_argument("--default-allocator", action="store_true",
                        help="keep glibc's dynamic mmap threshold (the drift then includes heap fragmentation)")
    args = parser.parse_args()
    if not args.default_allocator and "MALLOC_MMAP_THRESHOLD_" not in os.environ:
        os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072"))

    sys.path.insert(0, os.path.abspath(args.module_dir))
    import morlu  # noqa: E402

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(args.module_dir)] + sys.path[1:]))
    stop = threading.Event()
    counts = [0] * args.threads
    errors = []
    threads = [threading.Thread(target=worker, args=(morlu, i, stop, counts, errors)) for i in range(args.threads)]
    for t in threads:
        t.start()

    start = time.monotonic()
    samples = []
    bad_exits = 0
    exits = 0
    exit_interval = args.seconds / max(args.exits, 1)
    next_exit = start
    while not stop.is_set():
        now = time.monotonic()
        if now - start >= args.seconds and exits >= args.exits:
            break
        if exits < args.exits and now >= next_exit:
            exits += 1
            bad_exits += not exit_child(env)
            next_exit += exit_interval
        samples.append(rss_mib())
        time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join()

    cycles = len(samples)
    steady = samples[cycles // 10:] or samples
    fifth = max(len(steady) // 5, 1)
    drift = statistics.median(steady[-fifth:]) - statistics.median(steady[:fifth])
    ok = not errors and bad_exits == 0 and drift <= args.max_drift_mib
    print(f"soak: {'PASS' if ok else 'FAIL'}, RSS drift {drift:+.1f} MiB over {cycles} cycles, "
          f"{bad_exits}/{exits} bad exits, {sum(counts)} renders"
          + (f", worker error: {errors[0]}" if errors else ""))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
