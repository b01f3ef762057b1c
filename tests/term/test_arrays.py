"""numpy inputs beyond the plain ndarray: whatever numpy views as uint8
H x W, H x W x 3 or H x W x 4 gives the same picture as the plain array."""

import morlu
import numpy as np
import pytest
from PIL import Image

from conftest import SAMPLE
from morlu_term import load


def pixels(image, renderer):
    frame = renderer.render(image, 24)
    return (frame.rows, frame.glyphs, frame.foreground, frame.background,
            frame.background_transparent)


def plain(array):
    """The reference: RGBA bytes handed to the module directly."""
    if array.ndim == 2:
        array = np.dstack([array] * 3)
    if array.shape[2] == 3:
        array = np.dstack([array, np.full(array.shape[:2], 255, np.uint8)])
    return morlu.Image.from_rgba(array.shape[1], array.shape[0], array.tobytes())


@pytest.fixture(scope="module")
def rgba():
    array = np.array(Image.open(SAMPLE).convert("RGBA").resize((48, 32)))
    array[4:12, 6:20, 3] = 0
    return array


class Interface:
    """Exposes only __array_interface__, as array libraries other than numpy
    do; keeps the exporter alive so the pointer stays valid."""

    def __init__(self, array):
        self._array = array
        self.__array_interface__ = array.__array_interface__


class ArrayMethod:
    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None, copy=None):
        return self._array


@pytest.mark.parametrize("shape", ["grey", "rgb", "rgba"])
def test_memmap_read_only_and_interface_objects_show_the_arrays_pixels(tmp_path, cpu, rgba, shape):
    array = {"grey": rgba[..., 1], "rgb": rgba[..., :3], "rgba": rgba}[shape].copy()
    want = pixels(plain(array), cpu)

    mapped = np.memmap(tmp_path / "pixels.raw", np.uint8, "w+", shape=array.shape)
    mapped[:] = array
    mapped.flush()
    for mode in ("r+", "r"):  # "r" maps the file read-only
        assert pixels(load(np.memmap(tmp_path / "pixels.raw", np.uint8, mode,
                                     shape=array.shape)), cpu) == want

    frozen = array.copy()
    frozen.flags.writeable = False
    assert pixels(load(frozen), cpu) == want
    assert pixels(load(np.asfortranarray(array)), cpu) == want

    assert pixels(load(Interface(array)), cpu) == want
    assert pixels(load(Interface(np.ascontiguousarray(array[::-1]))), cpu) == \
        pixels(plain(array[::-1].copy()), cpu)
    assert pixels(load(ArrayMethod(array)), cpu) == want


def test_masked_pixels_are_transparent_and_the_rest_is_shown(cpu, rgba):
    rgb = rgba[..., :3].copy()
    mask = np.zeros(rgb.shape, bool)
    mask[10:20, 0:24, 1] = True  # one channel masked hides the whole pixel
    want = np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)])
    want[10:20, 0:24] = 0
    assert pixels(load(np.ma.masked_array(rgb, mask)), cpu) == pixels(plain(want), cpu)

    grey = rgba[..., 0].copy()
    grey_mask = np.zeros(grey.shape, bool)
    grey_mask[:, 30:] = True
    want = plain(grey)
    expected = np.array(np.dstack([grey] * 3 + [np.full(grey.shape, 255, np.uint8)]))
    expected[:, 30:] = 0
    assert pixels(load(np.ma.masked_array(grey, grey_mask)), cpu) == pixels(plain(expected), cpu)
    # Nothing masked: exactly the data.
    assert pixels(load(np.ma.masked_array(rgba)), cpu) == pixels(plain(rgba), cpu)


class Broken:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no pixels here")


@pytest.mark.parametrize("source, why", [
    (Interface(np.zeros((4, 4, 3), np.float32)), "float32"),
    (np.ma.masked_array(np.zeros((4, 4, 2), np.uint8)), r"\(4, 4, 2\)"),
    (np.uint8(7), r"shape \(\)"),
    (Broken(), "no pixels here"),
])
def test_array_likes_that_are_not_pictures_are_refused_in_one_line(source, why):
    with pytest.raises(ValueError, match=why) as raised:
        load(source)
    assert "\n" not in str(raised.value)
