"""Turning pictures of every kind into morlu.Image values."""

from __future__ import annotations

import io
import os
from typing import TYPE_CHECKING, Any, Iterator, Tuple, TypeGuard, Union, cast

import morlu

if TYPE_CHECKING:
    from PIL import Image as PILImage

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# A frame without a usable delay (0 or 10 ms, which many encoders write when
# they mean "as fast as possible") is shown this long, as web browsers do.
DEFAULT_FRAME_SECONDS = 0.1

ACCEPTED = ("a path, PNG bytes, a morlu.Image, a Pillow image, or a uint8 numpy array "
            "of shape HxW, HxWx3 or HxWx4")

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, "morlu.Image", Any]


class MissingDependency(ImportError):
    """An optional dependency is needed for what was asked; the message says
    which one and how to install it."""


def require_pillow(what: str) -> Any:
    try:
        from PIL import Image as PILImage
    except ImportError:
        raise MissingDependency(
            f"{what} needs Pillow: pip install 'morlu[pillow]'") from None
    return PILImage


def load(source: Source) -> "morlu.Image":
    """A morlu.Image from a path, PNG bytes, a Pillow image or a numpy array.

    PNG files and PNG bytes are decoded by the module itself; every other file
    format that Pillow reads goes through Pillow (an animation gives its first
    frame). Raises ValueError or TypeError with a one-line message, and
    MissingDependency when a non-PNG file is given without Pillow installed.
    """
    if isinstance(source, morlu.Image):
        return source
    if isinstance(source, (str, os.PathLike)):
        return _load_path(os.fspath(source))
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _load_bytes(bytes(source))
    if _is_pillow_image(source):
        return from_pillow(source)
    if _is_numpy_array(source):
        return from_array(source)
    raise TypeError(f"cannot show a {type(source).__name__}: expected {ACCEPTED}")


def starts_as_png(path: str) -> bool:
    """Whether the file begins with the PNG signature; a file that cannot be
    read is a one-line ValueError naming it."""
    try:
        with open(path, "rb") as handle:
            return handle.read(len(PNG_SIGNATURE)) == PNG_SIGNATURE
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None


def _load_path(path: str) -> "morlu.Image":
    if path.lower().endswith(".png"):
        return morlu.Image.open(path)
    if starts_as_png(path):
        with open(path, "rb") as handle:
            return morlu.Image.from_png(handle.read())
    pil = require_pillow(f"{os.path.basename(path)}: reading pictures other than PNG")
    try:
        with pil.open(path) as picture:
            return from_pillow(picture)
    except (pil.UnidentifiedImageError, OSError) as error:
        raise ValueError(f"{path}: not a picture that Pillow can read ({error})") from None


def _load_bytes(data: bytes) -> "morlu.Image":
    if data.startswith(PNG_SIGNATURE):
        return morlu.Image.from_png(data)
    pil = require_pillow("decoding pictures other than PNG")
    try:
        with pil.open(io.BytesIO(data)) as picture:
            return from_pillow(picture)
    except (pil.UnidentifiedImageError, OSError) as error:
        raise ValueError(f"not a picture that Pillow can read ({error})") from None


def _is_pillow_image(source: object) -> TypeGuard[PILImage.Image]:
    return any(cls.__module__.startswith("PIL.") and cls.__name__ == "Image"
               for cls in type(source).__mro__)


def _is_numpy_array(source: object) -> bool:
    from .arrays import is_array_like
    return is_array_like(source)


def from_pillow(picture: "PILImage.Image") -> "morlu.Image":
    """A Pillow image of any mode, as RGBA."""
    if picture.mode != "RGBA":
        if picture.mode in ("I", "I;16", "I;16B", "I;16L", "F"):
            # Deep greyscale: Pillow's RGBA conversion clips instead of scaling.
            picture = _deep_grey_to_l(picture)
        elif picture.mode == "La":
            # Pillow converts premultiplied grey only to straight grey.
            picture = picture.convert("LA")
        picture = picture.convert("RGBA")
    return morlu.Image.from_rgba(picture.width, picture.height, picture.tobytes())


def _deep_grey_to_l(picture: "PILImage.Image") -> "PILImage.Image":
    """16-bit and 32-bit greyscale to 8 bits: 16-bit values scale by 1/256,
    floats in [0, 1] by 255; Pillow's own conversion would clip instead."""
    if picture.mode.startswith("I;16"):
        picture = picture.convert("I")
    extrema = cast("tuple[float, float]", picture.getextrema())  # one band
    high = float(extrema[1])
    if picture.mode == "I":
        scale = 1 / 256 if high > 255 else 1.0
    else:
        scale = 255.0 if high <= 1.0 else 1.0
    return picture.point(lambda value: value * scale).convert("L")


def from_array(array: Any) -> "morlu.Image":
    """A uint8 numpy array: H x W (grey), H x W x 3 (RGB) or H x W x 4 (RGBA)."""
    from .arrays import image_from_array
    return image_from_array(array)


def frames(source: Source) -> Iterator[Tuple["morlu.Image", float]]:
    """(image, seconds on screen) for each frame of an animated GIF, PNG or
    WebP; one frame, shown for 0 seconds, for a still picture."""
    if isinstance(source, (str, os.PathLike, bytes, bytearray, memoryview)):
        try:
            pil = require_pillow("")
        except MissingDependency:
            pil = None
        if pil is None:
            # Without Pillow only still pictures (PNG) can be read.
            yield load(source), 0.0
            return
        if isinstance(source, (str, os.PathLike)):
            path = os.fspath(source)
            if not os.path.exists(path):
                raise ValueError(f"{path}: No such file or directory")
            try:
                picture = pil.open(path)
            except (pil.UnidentifiedImageError, OSError) as error:
                if _is_png_file(path):
                    yield load(path), 0.0  # the module's decoder says what is wrong
                    return
                raise ValueError(f"{path}: not a picture that Pillow can read ({error})") \
                    from None
        else:
            try:
                picture = pil.open(io.BytesIO(bytes(source)))
            except (pil.UnidentifiedImageError, OSError) as error:
                raise ValueError(f"not a picture that Pillow can read ({error})") from None
        with picture:
            yield from _pillow_frames(picture)
        return
    if _is_pillow_image(source):
        yield from _pillow_frames(source)
        return
    yield load(source), 0.0


def _is_png_file(path: str) -> bool:
    if path.lower().endswith(".png"):
        return True
    try:
        with open(path, "rb") as handle:
            return handle.read(len(PNG_SIGNATURE)) == PNG_SIGNATURE
    except OSError:
        return False


def frame_count(picture: "PILImage.Image") -> int:
    return int(getattr(picture, "n_frames", 1))


def _pillow_frames(picture: "PILImage.Image") -> Iterator[Tuple["morlu.Image", float]]:
    count = frame_count(picture)
    if count <= 1:
        yield from_pillow(picture), 0.0
        return
    for index in range(count):
        picture.seek(index)
        yield from_pillow(picture), frame_seconds(picture)


def frame_seconds(picture: "PILImage.Image") -> float:
    """The delay of the current frame; Pillow gives it in milliseconds."""
    duration = picture.info.get("duration")
    try:
        milliseconds = float(duration) if duration is not None else 0.0
    except (TypeError, ValueError):
        milliseconds = 0.0
    if milliseconds <= 10.0:
        return DEFAULT_FRAME_SECONDS
    return milliseconds / 1000.0
