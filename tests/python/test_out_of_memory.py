"""Running out of memory raises MemoryError and leaves the interpreter
running; Image.from_rgba copies the caller's pixels once.

Each case runs in a child interpreter whose address space is limited
(RLIMIT_AS, as `prlimit --as` sets it) to just above what it uses, so that
the next allocation fails. AddressSanitizer reserves terabytes of address
space and cannot run under such a limit, so sanitized runs skip these."""

import os

import pytest

from conftest import run_python

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="AddressSanitizer cannot run under an address-space limit")

PRELUDE = """
import resource, sys
import morlu

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def limit(extra):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, resource.RLIM_INFINITY))

def unlimited():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

MiB = 1 << 20
width, height = 2048, 8192  # 64 MiB of pixels
"""


def test_from_rgba_copies_once_and_a_failed_copy_is_a_memory_error():
    out = run_python(PRELUDE + """
data = bytearray(width * height * 4)
# Room for one more copy of the pixels, not for two.
limit(len(data) + 24 * MiB)
image = morlu.Image.from_rgba(width, height, data)
assert (image.width, image.height) == (width, height)
del image
for given in (data, memoryview(data)[::2]):
    limit(8 * MiB)
    try:
        morlu.Image.from_rgba(width, height // 2 if given is not data else height, given)
    except MemoryError:
        print("MemoryError")
    unlimited()
small = morlu.Image.from_rgba(2, 1, bytes(8))
print(morlu.Renderer("cpu").render(small, 2).columns)
""")
    assert out.split() == ["MemoryError", "MemoryError", "2"]


def test_a_render_that_cannot_get_its_memory_raises_and_the_next_one_works():
    out = run_python(PRELUDE + """
image = morlu.Image.from_rgba(width, height // 8, bytes(width * height // 2))
renderer = morlu.Renderer("cpu")
renderer.render(image, 16)  # the thread pool is up before the limit
limit(16 * MiB)
try:
    renderer.render(image, 1024, 0.5)  # 256 MiB of cell blocks
except MemoryError:
    print("MemoryError")
unlimited()
print(renderer.render(image, 64).columns)
""")
    assert out.split() == ["MemoryError", "64"]
