"""Image: the three constructors, bytes-like input, sizes and errors."""

import array
import builtins
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import zlib

import pytest

import morlu
from conftest import check_note, frame_state, gradient_rgba, png_bytes

PIXELS_2x1 = bytes(range(10, 18))


def look(image):
    """What a CPU render of the whole image shows; equal pixels give equal looks."""
    renderer = morlu.Renderer("cpu")
    return frame_state(renderer.render(image, max(image.width, 1), 1.0))


# ------------------------------------------------------------------ from_rgba

STRIDED = memoryview(bytes(b for p in PIXELS_2x1 for b in (p, 0xEE)))[::2]

RGBA_INPUTS = {
    "bytes": lambda: morlu.Image.from_rgba(2, 1, PIXELS_2x1),
    "keywords, bytearray": lambda: morlu.Image.from_rgba(data=bytearray(PIXELS_2x1), height=1, width=2),
    "memoryview": lambda: morlu.Image.from_rgba(2, 1, memoryview(PIXELS_2x1)),
    "strided memoryview": lambda: morlu.Image.from_rgba(2, 1, STRIDED),
    "2-d memoryview": lambda: morlu.Image.from_rgba(2, 1, memoryview(PIXELS_2x1).cast("B", (2, 4))),
    "array of 16-bit items": lambda: morlu.Image.from_rgba(2, 1, half_words(PIXELS_2x1)),
    "surplus bytes": lambda: morlu.Image.from_rgba(2, 1, PIXELS_2x1 + b"\xFF" * 9),
    "__index__ sizes": lambda: morlu.Image.from_rgba(Index(2), Index(1), PIXELS_2x1),
}


def half_words(data):
    """An array of 16-bit items whose memory is `data` (two bytes per item)."""
    words = array.array("H")
    words.frombytes(data)
    assert len(words) == len(data) // 2
    return words


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("make", RGBA_INPUTS.values(), ids=RGBA_INPUTS.keys())
def test_from_rgba_inputs_give_the_same_image(make):
    image = make()
    assert (image.width, image.height) == (2, 1)
    assert look(image) == look(morlu.Image.from_rgba(2, 1, PIXELS_2x1))


def test_input_is_copied():
    data = bytearray(gradient_rgba(4, 4))
    image = morlu.Image.from_rgba(4, 4, data)
    before = look(image)
    data[:] = bytes(len(data))
    assert look(image) == before
    assert look(image) != look(morlu.Image.from_rgba(4, 4, data))


def test_zero_sized_image_is_made_and_refused_when_rendered(cpu):
    for width, height in [(0, 5), (3, 0), (0, 0)]:
        image = morlu.Image.from_rgba(width, height, b"")
        assert (image.width, image.height) == (width, height)
        with pytest.raises(RuntimeError):
            cpu.render(image, 4)


def test_size_limits_are_unsigned_32_bit():
    big = 4294967295
    with pytest.raises(ValueError) as info:
        morlu.Image.from_rgba(big, big, b"")
    assert str(info.value) == f"RGBA buffer length does not match {big}x{big}"
    check_note(info.value, None)


ARGUMENT_ERRORS = [
    # (call, exception, message or None, note)
    (lambda: morlu.Image.from_rgba(-1, 1, b""), OverflowError, "out of range integral type conversion attempted",
     "width"),
    (lambda: morlu.Image.from_rgba(2**32, 1, b""), OverflowError, "out of range integral type conversion attempted",
     "width"),
    (lambda: morlu.Image.from_rgba(2**64, 1, b""), OverflowError, None, "width"),
    (lambda: morlu.Image.from_rgba(2.0, 1, b""), TypeError, None, "width"),
    (lambda: morlu.Image.from_rgba("2", 1, b""), TypeError, None, "width"),
    (lambda: morlu.Image.from_rgba(2, -5, b""), OverflowError, "out of range integral type conversion attempted",
     "height"),
    (lambda: morlu.Image.from_rgba(2, None, b""), TypeError, None, "height"),
    # width is converted before height, height before data.
    (lambda: morlu.Image.from_rgba(1.5, -1, "x"), TypeError, None, "width"),
    (lambda: morlu.Image.from_rgba(1, -1, "x"), OverflowError, None, "height"),
    # buffer_bytes failures carry no note.
    (lambda: morlu.Image.from_rgba(1, 1, "abcd"), TypeError, None, None),
    (lambda: morlu.Image.from_rgba(1, 1, [1, 2, 3, 4]), TypeError, None, None),
    (lambda: morlu.Image.from_rgba(1, 1, None), TypeError, None, None),
    (lambda: morlu.Image.from_png("PNG"), TypeError, None, None),
    (lambda: morlu.Image.from_png([137, 80]), TypeError, None, None),
    # Engine failures are ValueErrors with the engine's message.
    (lambda: morlu.Image.from_rgba(2, 3, bytes(23)), ValueError, "RGBA buffer length does not match 2x3", None),
    (lambda: morlu.Image.from_png(b""), ValueError, "unexpected end of file", None),
    (lambda: morlu.Image.from_png(b"GIF89a" + bytes(40)), ValueError,
     "Format error decoding Png: Invalid PNG signature.", None),
]


@pytest.mark.parametrize("call,exc,message,note", ARGUMENT_ERRORS)
def test_constructor_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    check_note(info.value, note)


def test_memoryview_error_is_the_interpreters():
    with pytest.raises(TypeError) as expected:
        memoryview("abcd")
    with pytest.raises(TypeError) as info:
        morlu.Image.from_rgba(1, 1, "abcd")
    assert str(info.value) == str(expected.value)


# ------------------------------------------------------------------ buffer_bytes

class FakeView:
    """Stands in for builtins.memoryview; tobytes() returns `result`."""
    result = None

    def __init__(self, obj):
        self.obj = obj

    def tobytes(self):
        return type(self).result


class LyingLength(list):
    """A list whose len() claims far more items than it yields."""

    def __len__(self):
        return 2**62


@pytest.mark.parametrize("result,outcome", [
    (list(PIXELS_2x1), "ok"),
    (LyingLength(PIXELS_2x1), "ok"),
    (tuple(PIXELS_2x1), "ok"),
    (bytearray(PIXELS_2x1), "ok"),
    ("abcdefgh", (TypeError, "Can't extract `str` to `Vec`")),
    (42, (TypeError, "'int' object is not an instance of 'Sequence'")),
    ({1: 2}, (TypeError, "'dict' object is not an instance of 'Sequence'")),
    ([1, 2, 256, 4, 5, 6, 7, 8], (OverflowError, "out of range integral type conversion attempted")),
    ([1, 2, "3", 4, 5, 6, 7, 8], (TypeError, None)),
], ids=["list", "lying len", "tuple", "bytearray", "str", "int", "dict", "item 256", "item str"])
def test_buffer_bytes_uses_the_current_memoryview(monkeypatch, result, outcome):
    reference = look(morlu.Image.from_rgba(2, 1, PIXELS_2x1))
    FakeView.result = result
    monkeypatch.setattr(builtins, "memoryview", FakeView)
    if outcome == "ok":
        image = morlu.Image.from_rgba(2, 1, object())
        monkeypatch.undo()
        assert look(image) == reference
    else:
        exc, message = outcome
        with pytest.raises(exc) as info:
            morlu.Image.from_rgba(2, 1, object())
        if message is not None:
            assert str(info.value) == message
        check_note(info.value, None)


def test_memoryview_exception_propagates(monkeypatch):
    class Boom(Exception):
        pass

    def broken(obj):
        raise Boom("no view")

    monkeypatch.setattr(builtins, "memoryview", broken)
    with pytest.raises(Boom):
        morlu.Image.from_png(b"")


# ------------------------------------------------------------------ PNG data and files

@pytest.mark.parametrize("name,size", [
    ("images/kodim23.png", (768, 512)),
    ("images/tango-address-book-128.png", (128, 128)),
    ("pngsuite/basn0g01.png", (32, 32)),
    ("pngsuite/basi6a16.png", (32, 32)),
    ("pngsuite/s01n3p01.png", (1, 1)),
    ("pngsuite/s35i3p04.png", (35, 35)),
])
def test_real_pngs_from_file_and_memory(testdata, name, size):
    path = testdata / name
    by_path = morlu.Image.open(str(path))
    assert (by_path.width, by_path.height) == size
    for image in (morlu.Image.open(path), morlu.Image.from_png(path.read_bytes()),
                  morlu.Image.from_png(bytearray(path.read_bytes()))):
        assert (image.width, image.height) == size
    if size[0] * size[1] <= 32 * 32:
        assert look(morlu.Image.from_png(path.read_bytes())) == look(by_path)


@pytest.mark.parametrize("name", ["xs1n0g01.png", "xhdn0g08.png", "xc1n0g08.png", "xd0n2c08.png", "xcsn0g01.png"])
def test_corrupt_pngs_raise_value_error(testdata, name):
    data = (testdata / "pngsuite" / name).read_bytes()
    for make in (lambda: morlu.Image.from_png(data), lambda: morlu.Image.open(testdata / "pngsuite" / name)):
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value).startswith("Format error decoding Png: ")
        check_note(info.value, None)


def test_from_png_matches_raw_pixels():
    pixels = gradient_rgba(5, 3, alpha=200)
    assert look(morlu.Image.from_png(png_bytes(5, 3, pixels))) == look(morlu.Image.from_rgba(5, 3, pixels))


@pytest.fixture
def picture(tmp_path):
    """A small PNG file and its expected look."""
    pixels = gradient_rgba(6, 4)
    path = tmp_path / "picture.png"
    path.write_bytes(png_bytes(6, 4, pixels))
    return path, look(morlu.Image.from_rgba(6, 4, pixels))


class PathLike:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def test_open_path_forms(picture, tmp_path):
    path, expected = picture
    for form in (str(path), path, PathLike(str(path)), pathlib.PurePosixPath(path)):
        assert look(morlu.Image.open(form)) == expected
        assert look(morlu.Image.open(path=form)) == expected
    for name in ("upper.PNG", "mixed.Png", "anim.apng", "bild-äöü-画.png"):
        shutil.copy(path, tmp_path / name)
        assert look(morlu.Image.open(tmp_path / name)) == expected


def test_open_undecodable_file_name(picture, tmp_path):
    """A name that is not UTF-8 reaches the file system as its original bytes."""
    path, expected = picture
    raw = os.fsencode(tmp_path) + b"/\xff\xfe.png"
    try:
        os.link(path, raw)
    except OSError:
        pytest.skip("file system refuses non-UTF-8 names")
    name = os.fsdecode(raw)
    assert look(morlu.Image.open(name)) == expected


OPEN_ERRORS = [
    # (file name, create it from the picture?, message)
    ("missing.png", False, "No such file or directory (os error 2)"),
    ("missing.jpg", False, "No such file or directory (os error 2)"),
    ("picture.jpg", True, "The image format Jpeg is not supported"),
    ("picture.GIF", True, "The image format Gif is not supported"),
    ("picture", True, "The image format could not be determined"),
    ("picture.xyz", True, 'The file extension `."xyz"` was not recognized as an image format'),
    ("picture.", True, 'The file extension `.""` was not recognized as an image format'),
]


@pytest.mark.parametrize("name,create,message", OPEN_ERRORS, ids=[c[0] for c in OPEN_ERRORS])
def test_open_errors(picture, tmp_path, name, create, message):
    path, _ = picture
    target = tmp_path / name
    if create:
        shutil.copy(path, target)
    with pytest.raises(ValueError) as info:
        morlu.Image.open(target)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    check_note(info.value, None)


def test_open_directory_and_nul(tmp_path):
    (tmp_path / "folder.png").mkdir()
    with pytest.raises(ValueError, match=r"\(os error \d+\)$"):
        morlu.Image.open(tmp_path / "folder.png")
    with pytest.raises(ValueError) as info:
        morlu.Image.open(str(tmp_path / "a\0b.png"))
    assert str(info.value) == "file name contained an unexpected NUL byte"


@pytest.mark.parametrize("path", [b"picture.png", PathLike(b"picture.png"), 42, None, PathLike(7)],
                         ids=["bytes", "fspath bytes", "int", "None", "fspath int"])
def test_open_refuses_non_str_paths(path):
    with pytest.raises(TypeError) as info:
        morlu.Image.open(path)
    check_note(info.value, "path")


def test_open_propagates_fspath_exception():
    class Broken:
        def __fspath__(self):
            raise KeyError("broken")

    with pytest.raises(KeyError) as info:
        morlu.Image.open(Broken())
    check_note(info.value, "path")


# ------------------------------------------------------------------ the object

def test_image_object(picture):
    path, _ = picture
    image = morlu.Image.open(path)
    assert type(image.width) is int and type(image.height) is int
    for name in ("width", "height"):
        with pytest.raises(AttributeError):
            setattr(image, name, 1)
        with pytest.raises(AttributeError):
            delattr(image, name)
    # Static methods work through an instance too; objects compare by identity.
    other = image.from_rgba(1, 1, bytes(4))
    assert isinstance(other, morlu.Image)
    assert image == image and image != morlu.Image.open(path)
    assert hash(image) == hash(image)


# ------------------------------------------------------------------ hostile files

def test_open_refuses_special_files_at_once(tmp_path):
    """A FIFO nobody writes to, and a character device, are refused without
    waiting; before, open(2) waited for a writer with the lock held. Run in
    a child so that a wait fails the test instead of hanging it."""
    fifo = tmp_path / "fifo.png"
    os.mkfifo(fifo)
    device = tmp_path / "null.png"
    device.symlink_to("/dev/null")
    code = f"""
import morlu
for path in ({str(fifo)!r}, {str(device)!r}):
    try:
        morlu.Image.open(path)
    except ValueError as error:
        print(error)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["not a regular file"] * 2


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_parts(width, height, pixels):
    """Signature + IHDR, the IDAT chunk, IEND of an RGBA8 image."""
    whole = png_bytes(width, height, pixels)
    idat_at = whole.index(b"IDAT") - 4
    iend_at = whole.index(b"IEND") - 4
    return whole[:idat_at], whole[idat_at:iend_at], whole[iend_at:]


def both_ways(data, tmp_path):
    """What from_png and open make of the same bytes: pixels or message."""
    path = tmp_path / "same.png"
    path.write_bytes(data)
    out = []
    for make in (lambda: morlu.Image.from_png(data), lambda: morlu.Image.open(path)):
        try:
            out.append(look(make()))
        except ValueError as error:
            out.append(str(error))
    return out


def test_many_ancillary_chunks_are_not_kept(tmp_path):
    """Text and suggested-palette chunks are legal in any number; libspng
    keeps at most 1000 stored chunks, so they must never reach it."""
    pixels = gradient_rgba(8, 8)
    head, idat, iend = png_parts(8, 8, pixels)
    text = b"".join(chunk(b"tEXt", b"key\0" + b"v" * 20) for _ in range(4000))
    ztxt = b"".join(chunk(b"zTXt", b"key\0\0" + zlib.compress(b"value")) for _ in range(1500))
    itxt = b"".join(chunk(b"iTXt", b"key\0\0\0en\0\0value") for _ in range(1500))
    splt = b"".join(chunk(b"sPLT", b"p%d\0\x08\1\2\3\4\0\1" % i) for i in range(1500))
    expected = look(morlu.Image.from_rgba(8, 8, pixels))
    for data in (head + text + idat + iend, head + idat + ztxt + itxt + iend, head + splt + idat + iend):
        assert both_ways(data, tmp_path) == [expected, expected]


def test_same_bytes_same_outcome_from_memory_and_file(tmp_path):
    pixels = gradient_rgba(48, 40)
    head, idat, iend = png_parts(48, 40, pixels)
    compressed = idat[8:-4]
    expected = look(morlu.Image.from_rgba(48, 40, pixels))
    cases = [
        # (bytes, outcome)
        (head + idat + iend, expected),
        (head + idat, expected),  # ends after the image data: whole
        (head + idat + iend[:6], expected),
        (head + idat[: len(idat) // 2], "unexpected end of file"),
        (head + idat[:-2], expected),  # only the last CRC cut: the image is whole
        (head + chunk(b"tEXt", b"k\0" + b"v" * 100)[:50], "unexpected end of file"),
        (head[:20], "unexpected end of file"),
        (head + chunk(b"IDAT", compressed[: len(compressed) // 2]), "unexpected end of file"),
        (head + chunk(b"IDAT", compressed[: len(compressed) // 2]) + iend, None),
        (head + idat[:-1] + b"\0" + iend, None),  # bad CRC of a critical chunk
    ]
    for data, outcome in cases:
        got = both_ways(data, tmp_path)
        assert got[0] == got[1], (data[-40:], got)
        if outcome is None:
            assert got[0].startswith("Format error decoding Png: "), got
        else:
            assert got[0] == outcome, (data[-40:], got[0] if isinstance(got[0], str) else "an image")
