"""The command on mutated GIF, APNG, WebP and JPEG files: whatever the
damage, each file ends as pictures shown or as one line `morlu: NAME: ...`,
never a traceback, a crash or a hang.

Runs for MORLU_FUZZ_SECONDS (60 by default; `make fuzz-command` runs it
longer). Files go to the command a batch at a time; a failing batch is
narrowed to its file, which is kept in the test's folder and named in the
failure with the seed that made it."""

import os
import random
import subprocess
import sys
import time

import pytest

import hostile
from conftest import child_env

SECONDS = float(os.environ.get("MORLU_FUZZ_SECONDS", "60"))
BATCH = 24
ADDRESS_SPACE = 3 << 30


def seeds():
    from PIL import Image

    photo = hostile.photo(96, 64)
    frames = [photo.rotate(40 * i) for i in range(4)]
    frames_rgba = [frame.convert("RGBA") for frame in frames]
    frames_rgba[1].putpixel((3, 3), (0, 0, 0, 0))
    grey = photo.convert("L")
    return {
        "gif": hostile.encoded(frames[0], "GIF", save_all=True, append_images=frames[1:],
                               duration=[30, 60, 20, 40], loop=0),
        "apng": hostile.encoded(frames_rgba[0], "PNG", save_all=True,
                                append_images=frames_rgba[1:], duration=30, loop=2),
        "webp": hostile.encoded(frames[0], "WEBP", save_all=True, append_images=frames[1:],
                                duration=30),
        "jpg": hostile.encoded(photo, "JPEG", quality=80),
        "progressive.jpg": hostile.encoded(grey, "JPEG", progressive=True),
        "png": hostile.encoded(Image.new("P", (40, 30)), "PNG"),
    }


def mutate(data: bytes, rng: random.Random) -> bytes:
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 3, 8))):
        kind = rng.randrange(6)
        where = rng.randrange(len(data)) if data else 0
        if kind == 0 and data:  # flip bits
            data[where] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:  # an interesting byte
            data[where] = rng.choice((0, 0xFF, 0x7F, 0x80, 1))
        elif kind == 2:  # cut
            del data[rng.randrange(len(data) + 1):]
        elif kind == 3 and data:  # repeat a piece
            piece = data[where:where + rng.randrange(1, 64)]
            data[where:where] = piece * rng.randrange(1, 4)
        elif kind == 4 and data:  # drop a piece
            del data[where:where + rng.randrange(1, 32)]
        elif data and where + 4 <= len(data):  # a big 16- or 32-bit number
            size = rng.choice((2, 4))
            data[where:where + size] = rng.choice((b"\xff\xff\xff\xff", b"\x7f\xff\xff\xff",
                                                   b"\x00\x00\x00\x00"))[:size]
    return bytes(data)


def run(files, folder):
    command = ["prlimit", f"--as={ADDRESS_SPACE}", "--", sys.executable, "-m", "morlu_term",
               "--size", "40x12", "--loop", "1", "-o", os.devnull, *files]
    try:
        done = subprocess.run(command, cwd=folder, capture_output=True, env=child_env(),
                              stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        return "hung for 120 s"
    stderr = done.stderr.decode("utf-8", "replace")
    if done.returncode not in (0, 1):
        return f"exit status {done.returncode}: {stderr[-2000:]}"
    for line in stderr.splitlines():
        if not line.startswith("morlu: ") or "Traceback" in line or "object at 0x" in line:
            return f"not one line: {stderr[-2000:]}"
    return None


def test_mutated_pictures_never_end_in_a_traceback(tmp_path):
    rng_seed = int(os.environ.get("MORLU_FUZZ_SEED", str(int(time.time()))))
    rng = random.Random(rng_seed)
    originals = seeds()
    deadline = time.monotonic() + SECONDS
    tried = 0
    while time.monotonic() < deadline:
        names = []
        for index in range(BATCH):
            kind = rng.choice(sorted(originals))
            name = f"case{tried + index}.{kind.split('.')[-1]}"
            (tmp_path / name).write_bytes(mutate(originals[kind], rng))
            names.append(name)
        failure = run(names, tmp_path)
        if failure is not None:
            for name in names:  # narrowed to the file
                alone = run([name], tmp_path)
                if alone is not None:
                    pytest.fail(f"{tmp_path / name} (seed {rng_seed}): {alone}")
            pytest.fail(f"batch {names} (seed {rng_seed}): {failure}")
        for name in names:
            (tmp_path / name).unlink()
        tried += BATCH
    print(f"{tried} mutated files, seed {rng_seed}")
    assert tried > 0
