"""Pixels from numpy: anything numpy can view as uint8 H x W (grey),
H x W x 3 (RGB) or H x W x 4 (RGBA), as a morlu.Image.

That covers ndarrays of any layout (strided, Fortran order, read-only),
subclasses such as np.memmap, masked arrays, and objects that only expose
the array interface (`__array_interface__`, `__array_struct__` or
`__array__`). The pixels are viewed, never converted: a float or int16 array
is refused rather than guessed at.
"""

from __future__ import annotations

from typing import Any

import morlu

SHAPES = "expected dtype uint8 and shape HxW, HxWx3 or HxWx4"
_INTERFACES = ("__array_interface__", "__array_struct__", "__array__")


def is_array_like(source: object) -> bool:
    """Whether `source` is something numpy views as an array: an ndarray or a
    subclass of one, or an object exposing the array interface. Callers test
    for paths, bytes and Pillow images first (a Pillow image exposes the
    array interface too)."""
    if any(cls.__module__.startswith("numpy") for cls in type(source).__mro__):
        return True
    return any(hasattr(source, name) for name in _INTERFACES)


def image_from_array(source: Any) -> "morlu.Image":
    """A morlu.Image from an array-like `source`.

    Masked pixels of a masked array are transparent (in a colour array, a
    pixel is masked when any of its channels is); the rest is shown as given.
    Raises ValueError for a dtype other than uint8, any other shape, or no
    pixels.
    """
    import numpy as np

    mask = None
    masked: Any = np.ma  # partly untyped
    if isinstance(source, masked.MaskedArray):
        mask = np.asarray(masked.getmaskarray(source))
        array = np.asarray(masked.getdata(source))
    else:
        try:
            array = np.asarray(source)
        except Exception as error:  # a broken __array__ or interface
            raise ValueError(f"cannot view a {type(source).__name__} as an array "
                             f"({error})") from None
    shape = tuple(array.shape)
    if array.dtype != np.uint8 or not (
            len(shape) == 2 or (len(shape) == 3 and shape[2] in (3, 4))):
        raise ValueError(f"cannot show a {array.dtype} array of shape {shape}: {SHAPES}")
    height, width = shape[0], shape[1]
    if height == 0 or width == 0:
        raise ValueError(f"cannot show an empty array of shape {shape}")

    if len(shape) == 3 and shape[2] == 4 and mask is None:
        # Already RGBA: handed over as it is when contiguous.
        rgba = np.ascontiguousarray(array)
    else:
        rgba = np.empty((height, width, 4), np.uint8)
        rgba[..., :3] = array[..., None] if len(shape) == 2 else array[..., :3]
        rgba[..., 3] = array[..., 3] if shape[-1] == 4 and len(shape) == 3 else 255
        if mask is not None and mask.any():
            hidden = mask if mask.ndim == 2 else mask.any(axis=2)
            rgba[hidden] = 0
    return morlu.Image.from_rgba(width, height, rgba.data)
