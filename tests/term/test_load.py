"""Every accepted kind of picture becomes the same morlu.Image; the rest is
refused with a message that says what is accepted."""

import subprocess
import sys

import morlu
import numpy as np
import pytest
from PIL import Image

from conftest import SAMPLE, child_env
from morlu_term import frames, load


def pixels(image, renderer):
    """Everything a render shows: equal for equal pixels."""
    frame = renderer.render(image, 24)
    return (frame.rows, frame.glyphs, frame.foreground, frame.background,
            frame.background_transparent)


@pytest.fixture(scope="module")
def rgba():
    """A small picture with transparency, as a (H, W, 4) uint8 array."""
    picture = Image.open(SAMPLE).convert("RGBA").resize((48, 32))
    array = np.array(picture)
    array[4:12, 6:20, 3] = 0
    array[20:26, 30:40, 3] = 128
    return array


def from_raw(array):
    return morlu.Image.from_rgba(array.shape[1], array.shape[0], array.tobytes())


def test_paths_and_bytes_of_every_format_give_the_pictures_pixels(tmp_path, cpu, rgba):
    picture = Image.fromarray(rgba, "RGBA")
    picture.save(tmp_path / "a.png")
    picture.save(tmp_path / "lossless.webp", lossless=True)
    picture.save(tmp_path / "a.tiff")
    (tmp_path / "png-without-extension").write_bytes((tmp_path / "a.png").read_bytes())
    want = pixels(from_raw(rgba), cpu)
    for source in (tmp_path / "a.png", str(tmp_path / "a.png"), tmp_path / "lossless.webp",
                   tmp_path / "a.tiff", tmp_path / "png-without-extension",
                   (tmp_path / "a.png").read_bytes(),
                   bytearray((tmp_path / "a.tiff").read_bytes())):
        assert pixels(load(source), cpu) == want, source


def test_jpeg_goes_through_pillow(tmp_path, cpu):
    Image.open(SAMPLE).convert("RGB").save(tmp_path / "photo.jpg")
    image = load(tmp_path / "photo.jpg")
    decoded = np.array(Image.open(tmp_path / "photo.jpg").convert("RGBA"))
    assert (image.width, image.height) == (256, 171)
    assert pixels(image, cpu) == pixels(from_raw(decoded), cpu)


@pytest.mark.parametrize("mode", ["1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa",
                                  "CMYK", "YCbCr", "HSV", "I", "I;16", "F"])
def test_pillow_images_of_every_mode(cpu, rgba, mode):
    picture = Image.fromarray(rgba, "RGBA").convert("RGB" if mode == "HSV" else "RGBA")
    if mode in ("I", "I;16", "F"):
        grey = Image.fromarray(rgba[..., 0])
        picture = grey.convert("I").point(lambda v: v * 256) if mode == "I" else \
            grey.convert("F").point(lambda v: v / 255) if mode == "F" else \
            Image.fromarray((rgba[..., 0].astype(np.uint16) * 257), "I;16")
        want = np.dstack([rgba[..., 0]] * 3)
        assert pixels(load(picture), cpu) == pixels(load(want), cpu)
        return
    converted = picture.convert("LA").convert("La") if mode == "La" else picture.convert(mode)
    # Pillow's own RGBA conversion of that mode is the reference.
    reference = converted.convert("LA").convert("RGBA") if mode == "La" else \
        converted.convert("RGBA")
    assert pixels(load(converted), cpu) == pixels(from_raw(np.array(reference)), cpu)


def test_numpy_arrays_of_every_accepted_shape(cpu, rgba):
    grey = rgba[..., 1].copy()
    rgb = rgba[..., :3].copy()
    opaque = rgba.copy()
    opaque[..., 3] = 255
    assert pixels(load(rgba), cpu) == pixels(from_raw(rgba), cpu)
    assert pixels(load(rgb), cpu) == pixels(from_raw(opaque), cpu)
    assert pixels(load(grey), cpu) == pixels(from_raw(np.dstack([grey] * 3 + [opaque[..., 3]])), cpu)
    # Views that are not contiguous: flipped, strided, a channel order change.
    assert pixels(load(rgba[::-1]), cpu) == pixels(from_raw(rgba[::-1].copy()), cpu)
    assert pixels(load(rgba[:, ::2]), cpu) == pixels(from_raw(rgba[:, ::2].copy()), cpu)
    bgr = rgb[..., ::-1]
    assert pixels(load(bgr), cpu) == pixels(load(bgr.copy()), cpu)


@pytest.mark.parametrize("array, why", [
    (np.zeros((4, 4), np.float64), "float64"),
    (np.zeros((4, 4, 3), np.uint16), "uint16"),
    (np.zeros((4, 4, 2), np.uint8), r"\(4, 4, 2\)"),
    (np.zeros((4,), np.uint8), r"\(4,\)"),
    (np.zeros((2, 4, 4, 4), np.uint8), r"\(2, 4, 4, 4\)"),
    (np.zeros((0, 4, 3), np.uint8), "empty"),
])
def test_arrays_refused_say_what_is_accepted(array, why):
    with pytest.raises(ValueError, match=why) as raised:
        load(array)
    assert "\n" not in str(raised.value)
    if why != "empty":
        assert "uint8" in str(raised.value) and "HxWx3" in str(raised.value)


@pytest.mark.parametrize("source", [None, 12, [1, 2, 3], "missing.png", "missing.jpg",
                                    b"not a picture", object()])
def test_other_sources_are_refused_with_one_line(source):
    with pytest.raises((TypeError, ValueError)) as raised:
        load(source)
    message = str(raised.value)
    assert message and "\n" not in message
    if isinstance(raised.value, TypeError):
        assert "numpy array" in message and "Pillow image" in message


def test_without_pillow_a_jpeg_names_the_dependency(tmp_path):
    Image.open(SAMPLE).convert("RGB").save(tmp_path / "photo.jpg")
    hide_pillow = "import sys; sys.modules['PIL'] = None\n"
    code = hide_pillow + (
        "import morlu_term\n"
        "print(morlu_term.load(sys.argv[1]).width)\n"
        "try:\n"
        "    morlu_term.load(sys.argv[2])\n"
        "except morlu_term.MissingDependency as e:\n"
        "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code, str(SAMPLE), str(tmp_path / "photo.jpg")],
                          capture_output=True, text=True, env=child_env(), timeout=60)
    assert done.returncode == 0, done.stderr
    width, message = done.stdout.splitlines()
    assert width == "256"
    assert "Pillow" in message and "pip install 'morlu[pillow]'" in message

    # The command says the same in one line, with exit status 1.
    command = run_morlu_without_pillow(str(tmp_path / "photo.jpg"))
    assert command.returncode == 1
    lines = command.stderr.decode().splitlines()
    assert len(lines) == 1 and "morlu[pillow]" in lines[0]


def run_morlu_without_pillow(*args):
    code = ("import sys; sys.modules['PIL'] = None\n"
            "from morlu_term.cli import main\n"
            "sys.exit(main(sys.argv[1:]))")
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True,
                          env=child_env(), timeout=60)


def test_frames_of_animations_and_stills(media, cpu):
    gif = list(frames(media / "moving.gif"))
    assert [seconds for _, seconds in gif] == [0.1, 0.2, 0.1, 0.3, 0.1, 0.15]
    # Frames are whole pictures: the moving square is in a new place in each.
    renders = [cpu.render(image, 30).glyphs for image, _ in gif]
    assert len({tuple(r) for r in renders}) == 6
    for name, seconds in (("moving.png", 0.08), ("moving.webp", 0.09)):
        found = list(frames(media / name))
        assert len(found) == 6 and all(abs(s - seconds) < 1e-9 for _, s in found), name
        assert [cpu.render(i, 30).glyphs for i, _ in found] == renders, name
    still = list(frames(SAMPLE))
    assert len(still) == 1 and still[0][1] == 0.0
    with Image.open(media / "moving.gif") as picture:
        assert len(list(frames(picture))) == 6
    assert len(list(frames(np.zeros((3, 3), np.uint8)))) == 1
    assert len(list(frames((media / "moving.gif").read_bytes()))) == 6


def test_pillow_image_frames_without_delay_get_a_default(tmp_path):
    pictures = [Image.new("RGB", (8, 8), (i * 40, 0, 0)) for i in range(3)]
    pictures[0].save(tmp_path / "fast.gif", save_all=True, append_images=pictures[1:],
                     duration=0)
    assert [s for _, s in frames(tmp_path / "fast.gif")] == [0.1, 0.1, 0.1]


# The stored picture for each EXIF orientation: the upright picture turned
# by the inverse of what the orientation asks for.
STORED_FOR = {1: None, 2: Image.Transpose.FLIP_LEFT_RIGHT, 3: Image.Transpose.ROTATE_180,
              4: Image.Transpose.FLIP_TOP_BOTTOM, 5: Image.Transpose.TRANSPOSE,
              6: Image.Transpose.ROTATE_90, 7: Image.Transpose.TRANSVERSE,
              8: Image.Transpose.ROTATE_270}


def tagged(upright, orientation):
    stored = upright if STORED_FOR[orientation] is None \
        else upright.transpose(STORED_FOR[orientation])
    exif = Image.Exif()
    exif[0x0112] = orientation
    return stored, exif.tobytes()


@pytest.mark.parametrize("orientation", range(1, 9))
def test_exif_orientation_comes_out_upright(tmp_path, cpu, rgba, orientation):
    from PIL import ImageOps

    upright = Image.fromarray(rgba, "RGBA")
    stored, exif = tagged(upright, orientation)
    still = tmp_path / "still.webp"
    stored.save(still, lossless=True, exact=True, exif=exif)
    with Image.open(still) as check:  # the file says what the test means
        assert ImageOps.exif_transpose(check).tobytes() == upright.tobytes()
    want = pixels(from_raw(rgba), cpu)
    assert pixels(load(still), cpu) == want
    # Every frame of an animation too, and the command.
    moving = tmp_path / "moving.webp"
    stored.save(moving, save_all=True, append_images=[stored.rotate(180)], lossless=True, exact=True,
                exif=exif, duration=50)
    first = next(frames(moving))[0]
    assert pixels(first, cpu) == want
    done = subprocess.run([sys.executable, "-m", "morlu_term", "--width", "24", str(still)],
                          capture_output=True, env=child_env())
    assert done.stdout == cpu.render(from_raw(rgba), 24).to_ansi()


def test_loop_counts_come_from_the_file(tmp_path, cpu):
    import io

    from morlu_term.play import play_animation
    from morlu_term.sources import Input, open_picture

    pictures = [Image.new("RGB", (16, 16), (40 * i, 0, 0)) for i in range(3)]
    made = {}
    for name, options in (("forever.gif", dict(loop=0)), ("twice-more.gif", dict(loop=2)),
                          ("once.gif", {}), ("forever.png", dict(loop=0)),
                          ("three.png", dict(loop=3))):
        path = tmp_path / name
        pictures[0].save(path, save_all=True, append_images=pictures[1:], duration=20,
                         **options)
        made[name] = path
    # GIF counts the plays after the first; APNG counts plays.
    expected = {"forever.gif": 0, "twice-more.gif": 3, "once.gif": 1, "forever.png": 0,
                "three.png": 3}
    for name, plays in expected.items():
        with open_picture(Input(name, path=str(made[name]))) as picture:
            assert picture.animated and picture.loops == plays, name
    for name in ("twice-more.gif", "three.png", "once.gif"):
        stats = play_animation(made[name], io.BytesIO(), (16, 8), cpu, loops=None,
                               realtime=True)
        assert stats.shown + stats.dropped == 3 * expected[name], name
    # --loop overrides the file.
    stats = play_animation(made["forever.gif"], io.BytesIO(), (16, 8), cpu, loops=2,
                           realtime=True)
    assert stats.shown + stats.dropped == 6


def test_a_fifo_is_read_once(tmp_path, cpu):
    """load() of a FIFO reads what the writer sends, once, and returns when
    the writer is done (it used to open it twice and block)."""
    import os
    import threading

    data = (tmp_path / "x.png")
    Image.open(SAMPLE).save(data)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as handle:
            handle.write(data.read_bytes())

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    assert pixels(load(fifo), cpu) == pixels(load(data), cpu)
    writer.join(5)
    assert not writer.is_alive()
