"""Glyph sets and palettes through morlu_term: the shared renderers, and
playback that carries the palette's colour codes to the screen."""

import io
import re

import morlu
import pytest
from PIL import Image

import morlu_term
from conftest import cells_of, screen_of
from morlu_term import _engine, load
from morlu_term.play import play_animation, play_video


def test_renderer_is_the_modules_own_for_the_defaults_and_shared_per_choice():
    assert type(morlu_term.renderer("cpu")) is morlu.Renderer
    assert morlu_term.renderer("CPU") is morlu_term.renderer("cpu", "all", "truecolor")
    blocks = morlu_term.renderer("cpu", glyphs="blocks", colors="256")
    assert type(blocks) is _engine.Renderer
    assert morlu_term.renderer("cpu", "blocks", "256") is blocks
    assert morlu_term.renderer("cpu", "blocks") is not blocks
    with pytest.raises(ValueError, match="unknown palette '7'"):
        morlu_term.renderer("cpu", colors="7")


def sgr_numbers(text):
    return {int(n) for body in re.findall(rb"\x1b\[([0-9;]*)m", text) for n in body.split(b";")}


@pytest.mark.parametrize("colors", ["256", "16"])
def test_animation_plays_in_the_palette_and_ends_on_its_last_frame(media, colors):
    renderer = morlu_term.renderer("cpu", "blocks", colors)
    out = io.BytesIO()
    stats = play_animation(media / "moving.gif", out, (60, 20), renderer, realtime=False,
                           measure=True)
    text = out.getvalue()
    with Image.open(media / "moving.gif") as picture:
        picture.seek(5)
        final = renderer.render(load(picture), stats.columns)
    assert cells_of(screen_of(text, 70, 24)) == cells_of(screen_of(final.to_ansi(), 70, 24))
    numbers = sgr_numbers(text)
    if colors == "256":
        assert 2 not in numbers and {38, 48, 5} <= numbers
    else:
        assert numbers <= set(range(30, 38)) | set(range(90, 98)) | set(range(40, 48)) \
            | set(range(100, 108)) | {0, 49}
    assert set(final.glyphs) <= {0x20} | set(range(0x2580, 0x25A0))


def test_video_patched_cell_by_cell_keeps_the_palette(clip):
    renderer = morlu_term.renderer("cpu", "blocks", "16")
    out = io.BytesIO()
    stats = play_video(str(clip), out, (48, 20), renderer, realtime=False)
    assert stats.shown == 15
    assert sgr_numbers(out.getvalue()) <= set(range(30, 38)) | set(range(90, 98)) \
        | set(range(40, 48)) | set(range(100, 108)) | {0, 49}
