"""Redrawing only what changed leaves the screen exactly as the whole next
frame would, as pyte reads it."""

import io
import re
import subprocess

import morlu
import numpy as np
import pytest
from PIL import Image

from conftest import SAMPLE, cells_of, screen_of
from morlu_term import _engine, load
from morlu_term.play import RESET, SHOW_CURSOR, play_animation, play_video
from morlu_term.screen import Cells, Painter, encode_changes, encode_full, full_length

WIDTH = 90  # the terminal is wider than the pictures


@pytest.fixture(scope="module")
def photo():
    return np.array(Image.open(SAMPLE).convert("RGBA"))


def edits(photo):
    """Second frames that change little, much, colours only, transparency."""
    few = photo.copy()
    few[40:70, 60:110] = (255, 0, 0, 255)
    see_through = photo.copy()
    see_through[0:60, :, 3] = 0
    see_through[100:120, 30:200, 3] = 90
    darker = (photo.astype(np.int32) * 3 // 4).astype(np.uint8)
    darker[..., 3] = 255
    moved = np.roll(photo, 7, axis=1)
    return {"few": few, "see-through": see_through, "darker": darker, "moved": moved}


@pytest.mark.parametrize("name", ["few", "see-through", "darker", "moved"])
def test_changes_after_a_frame_show_the_next_frame(cpu, photo, name):
    before = cpu.render(load(photo), 70)
    after = cpu.render(load(edits(photo)[name]), 70)
    lines = before.rows + 2
    want = screen_of(after.to_ansi(), WIDTH, lines)

    painter = Painter(measure=True)
    first = painter.first(before)
    delta = painter.update(Cells.from_frame(after))
    shown = screen_of(first + delta, WIDTH, lines)
    assert cells_of(shown) == cells_of(want)
    # The cursor rests where the whole frame's text leaves it.
    assert (shown.cursor.y, shown.cursor.x) == (want.cursor.y, want.cursor.x) == (before.rows, 0)
    assert painter.written[1] <= painter.full[1]
    # The changes alone and the whole frame both give that screen.
    for text in (encode_changes(Cells.from_frame(after), Cells.from_frame(before)),
                 encode_full(Cells.from_frame(after))):
        assert cells_of(screen_of(first + text, WIDTH, lines)) == cells_of(want)
        assert text.endswith(RESET)
    # The length reported for whole frames without writing them is exact.
    assert full_length(Cells.from_frame(after)) == len(encode_full(Cells.from_frame(after)))


def test_small_change_is_far_shorter_and_no_change_writes_nothing(cpu, photo):
    before = cpu.render(load(photo), 70)
    after = cpu.render(load(edits(photo)["few"]), 70)
    painter = Painter(measure=True)
    painter.first(before)
    delta = painter.update(Cells.from_frame(after))
    assert len(delta) * 4 < painter.full[1]
    assert painter.update(Cells.from_frame(after)) == b""


def test_colour_state_is_carried_across_moves(cpu):
    # Two changed cells far apart with the same colours: the second must not
    # repeat the colour sequence, and must still show the right colours.
    grid = np.zeros((16, 80, 4), np.uint8)
    grid[..., 3] = 255
    grid[..., 2] = 200
    other = grid.copy()
    other[0:8, 8:16] = (255, 255, 0, 255)
    other[8:16, 64:72] = (255, 255, 0, 255)
    image = lambda a: morlu.Image.from_rgba(80, 16, a.tobytes())  # noqa: E731
    before = cpu.render(image(grid), 10, 1.0)
    after = cpu.render(image(other), 10, 1.0)
    delta = encode_changes(Cells.from_frame(after), Cells.from_frame(before))
    assert delta.count(b"48;2;255;255;0") == 1
    want = screen_of(after.to_ansi(), 20, 4)
    assert cells_of(screen_of(before.to_ansi() + delta, 20, 4)) == cells_of(want)


def test_animation_stream_ends_on_its_last_frame(media, cpu):
    out = io.BytesIO()
    stats = play_animation(media / "moving.gif", out, (60, 20), cpu, realtime=False,
                           measure=True)
    assert stats.shown == 6 and stats.dropped == 0
    text = out.getvalue()
    with Image.open(media / "moving.gif") as picture:
        picture.seek(5)
        final = cpu.render(load(picture), stats.columns)
    assert cells_of(screen_of(text, 70, 24)) == cells_of(screen_of(final.to_ansi(), 70, 24))
    assert sum(stats.written[1:]) < sum(stats.full[1:])
    assert text.endswith(RESET)


def test_video_rendered_in_part_equals_whole_renders(clip, cpu):
    """Cells of unchanged blocks are kept and the rest rendered alone: the
    screen after the last frame equals a whole render of that frame."""
    out = io.BytesIO()
    stats = play_video(str(clip), out, (48, 20), cpu, realtime=False, measure=True)
    assert stats.shown == 15 and stats.dropped == 0
    assert (stats.columns, stats.rows) == (48, 14)
    # Part of each frame after the first was rendered, not all of it.
    assert stats.cells_rendered[0] == 48 * 14
    assert 0 < max(stats.cells_rendered[1:]) < 48 * 14
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(clip), "-vf",
         "fps=10/1,scale=384:112:flags=area,format=rgba", "-f", "rawvideo", "-pix_fmt",
         "rgba", "pipe:1"], capture_output=True, check=True).stdout
    last = raw[-384 * 112 * 4:]
    whole = cpu.render(morlu.Image.from_rgba(384, 112, last), 48, 1.0)
    assert (whole.columns, whole.rows) == (48, 14)
    shown = screen_of(out.getvalue(), 60, 18)
    assert cells_of(shown) == cells_of(screen_of(whole.to_ansi(), 60, 18))
    assert SHOW_CURSOR not in out.getvalue()  # not a terminal: the cursor is left alone


def sgr_parameters(text):
    """Every number of every SGR sequence in `text`, in order."""
    return [int(n) for body in re.findall(rb"\x1b\[([0-9;]*)m", text) for n in body.split(b";")]


@pytest.mark.parametrize("colors", ["256", "16"])
def test_palette_frames_are_redrawn_in_the_palettes_codes(photo, colors):
    """The redraw writes a palette frame's colours as the palette's numbers,
    and the screen ends as the whole next frame shows it; cells given as
    arrays (the video's patched cells) are written in the palette of the
    frame on screen."""
    renderer = _engine.Renderer("cpu", glyphs="blocks", colors=colors)
    before = renderer.render(load(photo), 60)
    after = renderer.render(load(edits(photo)["see-through"]), 60)
    lines = before.rows + 2
    want = screen_of(after.to_ansi(), WIDTH, lines)

    painter = Painter(measure=True)
    first = painter.first(before)
    delta = painter.update(after)
    assert cells_of(screen_of(first + delta, WIDTH, lines)) == cells_of(want)
    assert painter.written[1] <= painter.full[1]

    arrays = Cells.from_frame(after)
    patched = Cells(arrays.rows, arrays.columns, arrays.glyph.copy(), arrays.foreground.copy(),
                    arrays.background.copy(), arrays.transparent.copy())
    again = Painter(measure=True)
    again.first(before)
    assert again.update(patched) == delta
    assert encode_full(Cells(arrays.rows, arrays.columns, arrays.glyph, arrays.foreground,
                             arrays.background, arrays.transparent, colors)) == encode_full(after)

    numbers = sgr_parameters(first + delta + encode_full(after))
    if colors == "256":
        # 38;5;N and 48;5;N with N a colour of the 240, 49 and the reset.
        assert {38, 48, 5, 49, 0} >= {n for n in numbers if not 16 <= n <= 255}
        assert 2 not in numbers
    else:
        assert set(numbers) <= set(range(30, 38)) | set(range(90, 98)) | set(range(40, 48)) \
            | set(range(100, 108)) | {49, 0}
