"""Shared helpers for the tests of the morlu module.

The module under test is the one named by MORLU_TEST_MODULE (set by ctest);
without it, the first morlu on sys.path is used.
"""

import os
import pathlib
import struct
import subprocess
import sys
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTDATA = ROOT / "tests" / "data"

MODULE_PATH = os.environ.get("MORLU_TEST_MODULE")
if MODULE_PATH:
    sys.path.insert(0, os.path.dirname(os.path.abspath(MODULE_PATH)))

import morlu  # noqa: E402

HAS_NOTES = sys.version_info >= (3, 11)
FALLBACK_WARNING = "CUDA unavailable (CUDA initialization failed); falling back to CPU"


def note_of(param):
    return f"while processing '{param}'"


def check_note(exc, param):
    """The note naming `param` where notes exist (3.11+), no note on 3.10.
    `param` None means: the exception must carry no note at all."""
    notes = getattr(exc, "__notes__", None)
    if param is None or not HAS_NOTES:
        assert notes is None, notes
    else:
        assert notes == [note_of(param)]


def png_bytes(width, height, pixels, color_type=6, bit_depth=8):
    """A minimal non-interlaced PNG; `pixels` is the raw scanline data
    without filter bytes (filter 0 is added per row)."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[color_type]
    row = width * channels * bit_depth // 8
    assert len(pixels) == row * height
    raw = b"".join(b"\x00" + pixels[y * row:(y + 1) * row] for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def gradient_rgba(width, height, alpha=255):
    """A picture with some structure, so that cells differ from each other."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(((x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1),
                          ((x ^ y) * 37) & 0xFF, alpha))
    return bytes(out)


def frame_state(frame):
    """Everything a Frame shows, for comparing two frames."""
    return (frame.rows, frame.columns, frame.backend, frame.glyphs, frame.foreground,
            frame.background, frame.background_transparent, frame.to_ansi())


def run_python(code):
    """Runs `code` in a fresh interpreter that finds the module under test."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def testdata():
    return TESTDATA


@pytest.fixture
def cpu():
    return morlu.Renderer("cpu")
