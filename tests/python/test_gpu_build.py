"""The built module carries the GPU backend: the kernel's device name and the
CUDA runtime linked in statically, so that it loads on machines without one."""

import os
import pathlib
import shutil
import subprocess

import pytest

KERNEL_NAME = b"_Z5scorePKhjPKmPKjjmP6Choice"
NOT_BUILT = b"CUDA support was not built into this module"


@pytest.fixture(scope="module")
def module_image():
    path = os.environ.get("MORLU_TEST_MODULE")
    if not path:
        pytest.skip("MORLU_TEST_MODULE is not set")
    data = pathlib.Path(path).read_bytes()
    if NOT_BUILT in data:
        pytest.skip("module built without CUDA support")
    return path, data


def test_module_carries_the_kernel(module_image):
    _, data = module_image
    assert KERNEL_NAME in data


def test_cuda_runtime_is_linked_statically(module_image):
    path, _ = module_image
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf not found")
    dynamic = subprocess.run([readelf, "-d", path], check=True, capture_output=True, text=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    assert not any("libcudart" in line or "libcuda.so" in line for line in needed), needed
