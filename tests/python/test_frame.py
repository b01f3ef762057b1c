"""Frame: the flat arrays and the ANSI text of real renders."""

import pytest

import morlu
from conftest import TESTDATA, gradient_rgba


def parse_ansi(text):
    """Replays the colour sequences of `text` and returns one row per text
    line, each a list of (glyph, foreground, background or None)."""
    rows, row = [], []
    foreground = background = "unset"
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\x1b":
            assert text[i + 1] == "["
            end = text.index("m", i)
            params = [int(p) for p in text[i + 2:end].split(";")]
            while params:
                if params[:2] == [38, 2]:
                    foreground, params = tuple(params[2:5]), params[5:]
                elif params[:2] == [48, 2]:
                    background, params = tuple(params[2:5]), params[5:]
                elif params[0] == 49:
                    background, params = None, params[1:]
                elif params[0] == 0:
                    foreground = background = "reset"
                    params = params[1:]
                else:
                    raise AssertionError(f"unexpected SGR parameters {params}")
            i = end + 1
        elif ch == "\n":
            rows.append(row)
            row = []
            i += 1
        else:
            row.append((ord(ch), foreground, background))
            i += 1
    assert row == [], "text must end with a line feed"
    return rows


def cells(frame):
    """(glyph, foreground, background or None) per cell, from the arrays."""
    n = frame.rows * frame.columns
    fg, bg, tr = frame.foreground, frame.background, frame.background_transparent
    return [(frame.glyphs[i], tuple(fg[3 * i:3 * i + 3]), None if tr[i] else tuple(bg[3 * i:3 * i + 3]))
            for i in range(n)]


@pytest.fixture(scope="module")
def photo_frame():
    path = TESTDATA / "images" / "tango-address-book-128.png"
    if not path.exists():
        pytest.skip("test data missing")
    return morlu.Renderer("cpu").render(morlu.Image.open(path), 40)


def test_array_sizes_and_types(photo_frame):
    frame = photo_frame
    n = frame.rows * frame.columns
    assert frame.columns == 40 and frame.rows >= 1
    assert type(frame.glyphs) is list and len(frame.glyphs) == n
    assert all(type(g) is int for g in frame.glyphs)
    for name, size in (("foreground", 3 * n), ("background", 3 * n), ("background_transparent", n)):
        value = getattr(frame, name)
        assert type(value) is bytes and len(value) == size
    assert set(frame.background_transparent) <= {0, 1}
    assert frame.backend == "cpu"


def test_arrays_agree_with_ansi_text(photo_frame):
    """The arrays and to_ansi() describe the same cells in the same order."""
    frame = photo_frame
    ansi = frame.to_ansi()
    assert type(ansi) is bytes
    assert ansi.endswith(b"\x1b[0m\n")
    text = ansi.decode("utf-8")
    body = text[:-len("\x1b[0m\n")] + "\n"
    rows = parse_ansi(body)
    assert len(rows) == frame.rows
    assert all(len(row) == frame.columns for row in rows)
    assert [cell for row in rows for cell in row] == cells(frame)
    # The photo has soft alpha edges: both kinds of background occur.
    assert 0 < sum(frame.background_transparent) < frame.rows * frame.columns


def test_transparent_cells_have_black_background(cpu):
    # Left half clear, right half opaque white.
    width, height = 32, 16
    pixels = bytearray()
    for _ in range(height):
        for x in range(width):
            pixels += b"\x00\x00\x00\x00" if x < width // 2 else b"\xff\xff\xff\xff"
    frame = cpu.render(morlu.Image.from_rgba(width, height, pixels), 4, 1.0)
    assert frame.rows >= 1
    transparent = frame.background_transparent
    for i, flag in enumerate(transparent):
        column = i % frame.columns
        assert flag == (1 if column < 2 else 0), (i, flag)
        if flag:
            assert frame.background[3 * i:3 * i + 3] == b"\x00\x00\x00"


def test_solid_picture_is_full_blocks_or_spaces(cpu):
    """A uniform opaque cell is drawn in its colour whichever glyph is chosen."""
    frame = cpu.render(morlu.Image.from_rgba(16, 16, b"\xc8\x32\x10\xff" * 256), 2, 1.0)
    for glyph, fg, bg in cells(frame):
        assert bg is not None
        if glyph == 0x2588:  # full block: only the foreground shows
            assert fg == (200, 50, 16)
        else:
            assert bg == (200, 50, 16)
    text = "".join(map(chr, frame.glyphs))
    rows = [text[r * frame.columns:(r + 1) * frame.columns] for r in range(frame.rows)]
    assert "\n".join(rows) in frame.to_ansi().decode()


def test_every_access_builds_a_new_object(cpu):
    frame = cpu.render(morlu.Image.from_rgba(8, 8, gradient_rgba(8, 8)), 2)
    first, second = frame.glyphs, frame.glyphs
    assert first == second and first is not second
    first.clear()
    assert frame.glyphs == second
    for name in ("foreground", "background", "background_transparent", "backend"):
        assert getattr(frame, name) == getattr(frame, name)
    assert frame.to_ansi() == frame.to_ansi()


def test_frame_is_read_only(cpu):
    frame = cpu.render(morlu.Image.from_rgba(1, 1, bytes(4)), 1)
    for name in ("rows", "columns", "backend", "glyphs", "foreground", "background", "background_transparent"):
        with pytest.raises(AttributeError):
            setattr(frame, name, 0)
    with pytest.raises(TypeError):
        type(frame)()


def test_frames_outlive_their_renderer_and_image():
    renderer = morlu.Renderer("cpu")
    image = morlu.Image.from_rgba(8, 8, gradient_rgba(8, 8))
    frame = renderer.render(image, 3)
    expected = (frame.glyphs, frame.to_ansi())
    del renderer, image
    assert (frame.glyphs, frame.to_ansi()) == expected
