"""Turning pictures of every kind into morlu.Image values.

Content decides the decoder: a still PNG is decoded by the module, an
animated PNG and every other picture format by Pillow, which is imported only
then. Every decoder is held to the module's limit on the decoded size. Frames
of an animation are decoded one at a time, as they are asked for.
"""

from __future__ import annotations

import io
import os
import stat
import sys

import morlu

from .decoding import (MAX_DECODED_BYTES, PNG_SIGNATURE, TooLarge, check_size, is_png,
                       picture_format, png_header, png_is_animated, too_large)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO, Callable, Iterator, List, Optional, Tuple, Union

    from PIL import Image as PILImage

    Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, "morlu.Image", Any]
    from typing import Sequence

    Need = Optional[Sequence[int]]
else:
    Source = object

__all__ = ["load", "frames", "from_pillow", "from_array", "MissingDependency", "TooLarge",
           "Input", "read_input", "open_picture", "Picture", "NotAPicture", "PNG_SIGNATURE"]

# A frame without a usable delay (0 or 10 ms, which many encoders write when
# they mean "as fast as possible") is shown this long, as web browsers do.
DEFAULT_FRAME_SECONDS = 0.1

ACCEPTED = ("a path, PNG bytes, a morlu.Image, a Pillow image, or a uint8 numpy array "
            "of shape HxW, HxWx3 or HxWx4")

# What Pillow raises from damaged data besides OSError: its plugins use
# SyntaxError for bad structure, and struct, zlib and index errors escape
# from some of them.
DAMAGE = (OSError, SyntaxError, ValueError, IndexError, KeyError, TypeError, EOFError,
          ArithmeticError, AssertionError, RuntimeError)


# Whether Pillow's global settings are left as they are (the command, whose
# process is its own, turns Pillow's pixel limit off in favour of the
# decoded-size limit, and keeps GIF frames as palette images).
PILLOW_LIMIT = True


class MissingDependency(ImportError):
    """An optional dependency is needed for what was asked; the message says
    which one and how to install it."""


class NotAPicture(ValueError):
    """Data that no picture decoder recognises (it may be a video)."""


def require_pillow(what: str) -> Any:
    try:
        from PIL import Image as PILImage
    except ImportError:
        raise MissingDependency(
            f"{what} needs Pillow: pip install 'morlu[pillow]'") from None
    return PILImage


# ---------------------------------------------------------------- input

class Input:
    """A named input: a regular file read by path, or the bytes of a pipe,
    FIFO, device or standard input, read once."""

    __slots__ = ("name", "path", "data")

    def __init__(self, name: str, path: Optional[str] = None,
                 data: Optional[bytes] = None) -> None:
        self.name = name
        self.path = path
        self.data = data

    def head(self, count: int = 64) -> bytes:
        if self.data is not None:
            return self.data[:count]
        assert self.path is not None
        with open(self.path, "rb") as handle:
            return handle.read(count)

    def open(self) -> BinaryIO:
        if self.data is not None:
            return io.BytesIO(self.data)
        assert self.path is not None
        return open(self.path, "rb")

    def read(self) -> bytes:
        if self.data is not None:
            return self.data
        with self.open() as handle:
            return handle.read()


def read_input(name: str, stdin: Optional[BinaryIO] = None) -> Input:
    """The input that `name` names; "-" is standard input. Anything that is
    not a regular file is read once, at most MAX_DECODED_BYTES, into memory.
    Raises ValueError with a one-line message."""
    if name == "-":
        return Input("stdin", data=_read_limited(stdin or sys.stdin.buffer, "stdin"))
    try:
        info = os.stat(name)
    except OSError as error:
        raise ValueError(f"{name}: {error.strerror or error}") from None
    if stat.S_ISDIR(info.st_mode):
        raise ValueError(f"{name}: Is a directory")
    if stat.S_ISREG(info.st_mode):
        return Input(name, path=name)
    try:
        with open(name, "rb", buffering=0) as handle:
            return Input(name, data=_read_limited(handle, name))
    except OSError as error:
        raise ValueError(f"{name}: {error.strerror or error}") from None


def _read_limited(stream: Any, name: str) -> bytes:
    chunks: List[bytes] = []
    total = 0
    while True:
        chunk = stream.read(1 << 20)
        if not chunk:
            break
        total += len(chunk)
        if total > MAX_DECODED_BYTES:
            raise TooLarge(f"{name}: more than {MAX_DECODED_BYTES >> 20} MiB of input")
        chunks.append(chunk)
    return b"".join(chunks)


# ---------------------------------------------------------------- pictures

class Picture:
    """An opened picture. `width` and `height` are as shown (after the EXIF
    orientation); `loops` is how often the file asks to be played (0: until
    interrupted); `notes` collects what the reader had to skip."""

    def __init__(self, source: Input, pillow: Any = None,
                 image: Optional[morlu.Image] = None, salvage: bool = False) -> None:
        self.source = source
        self.name = source.name
        self.salvage = salvage
        self.notes: List[str] = []
        self._image = image
        self._pillow = pillow
        self.animated = False
        self.loops = 1
        self.transpose: Optional[int] = None
        if image is not None:
            self.width, self.height = image.width, image.height
            return
        self.animated = bool(getattr(pillow, "is_animated", False))
        self.transpose = _orientation(pillow)
        width, height = pillow.size
        if self.transpose in _SWAPS:
            width, height = height, width
        self.width, self.height = width, height
        loop = pillow.info.get("loop")
        if self.animated and loop is not None:
            try:
                self.loops = max(int(loop), 0)
            except (TypeError, ValueError):
                self.loops = 1
            # GIF counts repeats after the first play; APNG and WebP count plays.
            if self.loops and pillow.format == "GIF":
                self.loops += 1

    def close(self) -> None:
        if self._pillow is not None:
            self._pillow.close()
            self._pillow = None

    def __enter__(self) -> "Picture":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def still(self, need: Need = None) -> morlu.Image:
        """The picture (an animation's first frame), decoded at no more than
        the `need` (width, height) pixels asks for, when that saves work."""
        if self._image is not None:
            return self._image
        picture = self._pillow
        if need is not None and picture.format == "JPEG":
            wanted = need[::-1] if self.transpose in _SWAPS else need
            picture.draft(picture.mode, (max(wanted[0], 1), max(wanted[1], 1)))
        return self._frame(picture, need, first=True)

    def frames(self, need: Need = None) -> Iterator[Tuple[morlu.Image, float]]:
        """(image, seconds on screen) for each frame, decoded as asked for;
        a still picture is one frame of 0 seconds. Each call starts again from
        the first frame."""
        if not self.animated:
            yield self.still(need), 0.0
            return
        picture = self._pillow
        if picture is None:
            picture = self._pillow = _open_pillow(self.source)
        index = 0
        while True:
            try:
                if index or picture.tell() != 0:
                    picture.seek(index)
                image = self._frame(picture, need, first=index == 0)
            except EOFError:
                return
            except TooLarge:
                raise
            except DAMAGE as error:
                if index == 0:
                    raise _damaged(self.name, error) from None
                self.notes.append(f"{self.name}: the animation is damaged or cut short after "
                                  f"{index} frames; showing those")
                return
            except MemoryError:
                raise ValueError(f"{self.name}: out of memory decoding frame {index + 1}") \
                    from None
            yield image, frame_seconds(picture)
            index += 1

    def _frame(self, picture: Any, need: Need, first: bool) -> morlu.Image:
        check_size(*picture.size)
        try:
            picture.load()
        except OSError as error:
            if not (first and self.salvage and not self.animated
                    and "truncated" in str(error)):
                raise
            # Show what decodes of a cut-off still picture.
            from PIL import ImageFile

            ImageFile.LOAD_TRUNCATED_IMAGES = True
            try:
                picture.load()
            finally:
                ImageFile.LOAD_TRUNCATED_IMAGES = False
            self.notes.append(f"{self.name}: the file is cut short; showing what decodes")
        return _to_image(picture, need, self.transpose)


def open_picture(source: Input, salvage: bool = False) -> Picture:
    """Opens `source` with the decoder its content asks for. Raises
    NotAPicture when no picture decoder knows it, TooLarge, ValueError for a
    damaged picture, MissingDependency without Pillow."""
    head = source.head(64)
    if is_png(head) and not _png_animated(source):
        return Picture(source, image=_decode_png(source))
    known = picture_format(head)
    try:
        pil = require_pillow(f"{source.name}: reading {known or 'pictures other than PNG'}")
    except MissingDependency:
        if known is None:
            raise NotAPicture(f"{source.name}: not a PNG picture") from None
        raise
    try:
        picture = _open_pillow(source)
    except pil.UnidentifiedImageError:
        if known == "PNG":
            # An animated PNG that Pillow refuses: its default image, as
            # the module's decoder reads it (or says what is wrong).
            return Picture(source, image=_decode_png(source))
        if known is not None:
            raise ValueError(f"{source.name}: a damaged or cut-short {known} picture") \
                from None
        raise NotAPicture(f"{source.name}: not a picture") from None
    except TooLarge:
        raise
    except DAMAGE as error:
        raise _damaged(source.name, error) from None
    try:
        return Picture(source, pillow=picture, salvage=salvage)
    except DAMAGE as error:
        picture.close()
        raise _damaged(source.name, error) from None


def _open_pillow(source: Input) -> Any:
    import warnings

    pil = require_pillow(source.name)
    if not PILLOW_LIMIT:
        pil.MAX_IMAGE_PIXELS = None
        # GIF frames that share the palette stay palette images: a quarter
        # of the memory of the RGB canvas Pillow makes by default.
        from PIL import GifImagePlugin

        strategy = getattr(GifImagePlugin, "LoadingStrategy", None)
        if strategy is not None:
            GifImagePlugin.LOADING_STRATEGY = strategy.RGB_AFTER_DIFFERENT_PALETTE_ONLY
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pil.DecompressionBombWarning)
        try:
            picture = pil.open(source.path if source.path is not None
                               else io.BytesIO(source.data or b""))
        except pil.DecompressionBombError as error:
            raise TooLarge(f"{source.name}: the picture is too large ({error})".split(
                ", could be")[0]) from None
    try:
        check_size(*picture.size)
    except TooLarge as error:
        picture.close()
        raise TooLarge(f"{source.name}: {error}") from None
    return picture


def _png_animated(source: Input) -> bool:
    with source.open() as handle:
        handle.read(len(PNG_SIGNATURE))
        return png_is_animated(handle.read)


def _decode_png(source: Input) -> morlu.Image:
    """A still PNG by the module's own decoder; its "Memory limit exceeded"
    becomes the message that says how large the picture is."""
    try:
        if source.path is not None and source.path.lower().endswith(".png"):
            return morlu.Image.open(source.path)
        return morlu.Image.from_png(source.read())
    except MemoryError:
        raise ValueError(f"{source.name}: out of memory decoding the picture") from None
    except ValueError as error:
        if "Memory limit" in str(error):
            size = png_header(source.head(64))
            if size is not None:
                raise TooLarge(f"{source.name}: {too_large(*size)}") from None
        raise ValueError(f"{source.name}: {error}") from None


def _damaged(name: str, error: BaseException) -> ValueError:
    text = " ".join(str(error).split()) or type(error).__name__
    if "object at 0x" in text:
        text = type(error).__name__
    return ValueError(f"{name}: a damaged picture ({text})")


# EXIF orientation (tag 0x0112) to Pillow's transpose methods, as
# ImageOps.exif_transpose uses them.
_ORIENTATION_TAG = 0x0112
_TRANSPOSE = {2: 0, 3: 3, 4: 1, 5: 5, 6: 4, 7: 6, 8: 2}
_SWAPS = {5, 4, 6, 2}  # transposes that swap width and height


def _orientation(picture: Any) -> Optional[int]:
    """Pillow's transpose method for the picture's EXIF orientation."""
    try:
        value = picture.getexif().get(_ORIENTATION_TAG)
    except DAMAGE:
        return None
    try:
        return _TRANSPOSE.get(int(value)) if value is not None else None
    except (TypeError, ValueError):
        return None


def _to_image(picture: Any, need: Need, transpose: Optional[int]) -> morlu.Image:
    """A Pillow frame as a morlu.Image: upright, and reduced by a whole
    factor when it has at least twice the pixels `need` asks for in both
    directions (the module resamples what is left)."""
    if need is not None:
        wanted = need[::-1] if transpose in _SWAPS else need
        factor = min(picture.width // max(wanted[0], 1), picture.height // max(wanted[1], 1))
        if factor >= 2:
            picture = _reduce(picture, factor)
    picture = _rgba(picture)
    if transpose is not None:
        picture = picture.transpose(transpose)
    return morlu.Image.from_rgba(picture.width, picture.height, picture.tobytes())


def _reduce(picture: Any, factor: int) -> Any:
    """The picture as RGBA, shrunk by `factor` each way (Pillow's reduce:
    the mean of each factor x factor block, weighted by alpha), a strip of
    whole blocks at a time, so that no full-size RGBA copy is ever made."""
    from PIL import Image as PILImage

    width, height = picture.size
    reduced = PILImage.new("RGBA", (-(-width // factor), -(-height // factor)))
    step = max(1, (4 << 20) // (4 * width * factor)) * factor
    for top in range(0, height, step):
        strip = _rgba(picture.crop((0, top, width, min(top + step, height))))
        reduced.paste(strip.reduce(factor), (0, top // factor))
    return reduced


def _rgba(picture: Any) -> Any:
    if picture.mode == "RGBA":
        return picture
    if picture.mode in ("I", "I;16", "I;16B", "I;16L", "F"):
        # Deep greyscale: Pillow's RGBA conversion clips instead of scaling.
        picture = _deep_grey_to_l(picture)
    elif picture.mode == "La":
        # Pillow converts premultiplied grey only to straight grey.
        picture = picture.convert("LA")
    return picture.convert("RGBA")


# ---------------------------------------------------------------- load

def load(source: Source) -> "morlu.Image":
    """A morlu.Image from a path, PNG bytes, a Pillow image or a numpy array.

    The content decides the decoder: a still PNG is decoded by the module
    itself, everything else that Pillow reads by Pillow (an animation gives
    its first frame), upright by its EXIF orientation. Raises ValueError or
    TypeError with a one-line message (TooLarge, a ValueError, when the
    decoded picture would be over the module's limit), and MissingDependency
    when a picture other than PNG is given without Pillow installed.
    """
    if isinstance(source, morlu.Image):
        return source
    if isinstance(source, (str, os.PathLike)):
        with _open_source(read_input(os.fspath(source))) as picture:
            return picture.still()
    if isinstance(source, (bytes, bytearray, memoryview)):
        with _open_source(Input("data", data=bytes(source))) as picture:
            return picture.still()
    if _is_pillow_image(source):
        return from_pillow(source)
    if _is_numpy_array(source):
        return from_array(source)
    raise TypeError(f"cannot show a {type(source).__name__}: expected {ACCEPTED}")


def _open_source(source: Input) -> Picture:
    try:
        return open_picture(source)
    except NotAPicture:
        name = "" if source.name == "data" else f"{source.name}: "
        raise ValueError(f"{name}not a picture that morlu or Pillow can read") from None


def _is_pillow_image(source: object) -> bool:
    return any(cls.__module__.startswith("PIL.") and cls.__name__ == "Image"
               for cls in type(source).__mro__)


def _is_numpy_array(source: object) -> bool:
    from .arrays import is_array_like
    return is_array_like(source)


def from_pillow(picture: "PILImage.Image") -> "morlu.Image":
    """A Pillow image of any mode, as RGBA."""
    check_size(picture.width, picture.height)
    picture = _rgba(picture)
    return morlu.Image.from_rgba(picture.width, picture.height, picture.tobytes())


def _deep_grey_to_l(picture: "PILImage.Image") -> "PILImage.Image":
    """16-bit and 32-bit greyscale to 8 bits: 16-bit values scale by 1/256,
    floats in [0, 1] by 255; Pillow's own conversion would clip instead."""
    if picture.mode.startswith("I;16"):
        picture = picture.convert("I")
    extrema: Any = picture.getextrema()  # one band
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
    WebP, decoded one at a time; one frame, shown for 0 seconds, for a still
    picture."""
    if isinstance(source, (str, os.PathLike, bytes, bytearray, memoryview)):
        if isinstance(source, (str, os.PathLike)):
            opened = _open_source(read_input(os.fspath(source)))
        else:
            opened = _open_source(Input("data", data=bytes(source)))
        with opened:
            yield from opened.frames()
        return
    if _is_pillow_image(source):
        yield from _pillow_frames(source)
        return
    yield load(source), 0.0


def _pillow_frames(picture: Any) -> Iterator[Tuple["morlu.Image", float]]:
    if not getattr(picture, "is_animated", False):
        yield from_pillow(picture), 0.0
        return
    index = 0
    while True:
        try:
            picture.seek(index)
        except EOFError:
            return
        yield from_pillow(picture), frame_seconds(picture)
        index += 1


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
