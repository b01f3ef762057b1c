#!/usr/bin/env python3
"""Figures of the hardening work, for one build of the module:

- exit: child interpreters whose daemon threads render while the main thread
  returns; a run is bad when it exits non-zero or writes to stderr.
- interrupt: SIGINT (as Ctrl-C sends it) one second into render_many of 400
  requests; the delay until KeyboardInterrupt reaches Python, and the time
  the whole call takes without interruption.
- text / truncated: the outcome of an 8 x 8 PNG with 4000 tEXt chunks, and of
  PNGs whose image data ends early, from memory and from a file.

usage: bench/hardening.py --module-dir DIR [--runs 50] [--python PY ...] [--skip-exit]
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

EXIT_CHILD = r"""
import threading, time
import morlu
image = morlu.Image.from_rgba(256, 256, bytes(range(256)) * 1024)
renderer = morlu.Renderer("cpu")
def work():
    while True:
        renderer.render(image, 200)
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""

# The same while finalization waits: an object dropped at teardown sleeps with
# the lock released, so renders in flight ask for the lock back during
# finalization on every run (tests/python/test_interpreter_exit.py).
EXIT_CHILD_LATE = EXIT_CHILD + r"""
class Late:
    def __del__(self, sleep=time.sleep):
        sleep(0.3)
late = Late()
"""

INTERRUPT_CHILD = r"""
import os, signal, sys, threading, time
import morlu
image = morlu.Image.from_rgba(256, 256, bytes(range(256)) * 1024)
renderer = morlu.Renderer("cpu")
requests = [(image, 80)] * 400
if sys.argv[1] == "whole":
    start = time.monotonic()
    renderer.render_many(requests)
    print(time.monotonic() - start)
    sys.exit()
sent = []
def fire():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.0, fire).start()
try:
    renderer.render_many(requests)
    print("no interrupt")
except KeyboardInterrupt:
    print(time.monotonic() - sent[0])
"""


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def sample_files():
    sig = b"\x89PNG\r\n\x1a\n"
    raw = b"".join(b"\0" + bytes(32) for _ in range(8))
    head = sig + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 6, 0, 0, 0))
    text = b"".join(chunk(b"tEXt", b"k\0" + b"v" * 20) for _ in range(4000))
    big = 64
    raw_big = b"".join(b"\0" + bytes(((x * 13) ^ (y * 29)) & 255 for x in range(4 * big)) for y in range(big))
    z = zlib.compress(raw_big, 9)
    head_big = sig + chunk(b"IHDR", struct.pack(">IIBBBBB", big, big, 8, 6, 0, 0, 0))
    return {
        "4000 tEXt chunks": head + text + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""),
        "file cut inside IDAT": (head_big + chunk(b"IDAT", z))[: len(head_big) + 8 + len(z) // 2],
        "zlib stream cut, file ends": head_big + chunk(b"IDAT", z[: len(z) // 2]),
        "zlib stream cut, then IEND": head_big + chunk(b"IDAT", z[: len(z) // 2]) + chunk(b"IEND", b""),
    }


def decode_outcomes(module_dir):
    sys.path.insert(0, module_dir)
    import morlu
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in sample_files().items():
            path = os.path.join(tmp, "case.png")
            with open(path, "wb") as f:
                f.write(data)
            results = []
            for make in (lambda: morlu.Image.from_png(data), lambda: morlu.Image.open(path)):
                try:
                    image = make()
                    results.append(f"image {image.width}x{image.height}")
                except ValueError as error:
                    results.append(f"ValueError: {error}")
            out[name] = (len(data), results)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--python", nargs="*", default=[sys.executable])
    parser.add_argument("--skip-exit", action="store_true")
    parser.add_argument("--interrupt-runs", type=int, default=3)
    args = parser.parse_args()
    module_dir = os.path.abspath(args.module_dir)
    env = dict(os.environ, PYTHONPATH=module_dir)

    if not args.skip_exit:
        for py in args.python:
            version = subprocess.run([py, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"],
                                     capture_output=True, text=True).stdout.strip()
            for label, script in (("plain", EXIT_CHILD), ("finalization waits", EXIT_CHILD_LATE)):
                bad = aborts = segv = 0
                for _ in range(args.runs):
                    done = subprocess.run([py, "-c", script], env=env, capture_output=True, text=True, timeout=120)
                    if done.returncode != 0 or done.stderr:
                        bad += 1
                        aborts += done.returncode == -6
                        segv += done.returncode == -11
                print(f"exit {label}, {version}: {bad}/{args.runs} bad (SIGABRT {aborts}, SIGSEGV {segv})",
                      flush=True)

    whole = float(subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, "whole"], env=env, capture_output=True,
                                 text=True, timeout=600).stdout)
    delays = []
    for _ in range(args.interrupt_runs):
        out = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, "interrupt"], env=env, capture_output=True,
                             text=True, timeout=600).stdout.strip()
        delays.append(out)
    print(f"interrupt: render_many of 400 requests takes {whole:.1f} s; SIGINT at 1 s reaches Python after "
          + ", ".join(d if d == "no interrupt" else f"{float(d):.2f} s" for d in delays), flush=True)

    for name, (size, results) in decode_outcomes(module_dir).items():
        print(f"decode {name} ({size} bytes): from_png -> {results[0]}; open -> {results[1]}")


if __name__ == "__main__":
    main()
