"""morlu_term._engine: the engine with glyph sets and palettes, built from
the same engine and binding code as morlu.

With the default options its frames are morlu's, byte for byte; with others
every cell keeps to the set and the palette, and the text carries only the
palette's colour codes. The module under test is found beside the morlu
module under test (build/python/morlu_term/_engine.abi3.so), or on the path.
"""

import importlib.util
import logging
import os
import re
import sys

import pytest

from conftest import MODULE_PATH, TESTDATA, frame_state, gradient_rgba

import morlu


def _load_engine():
    if MODULE_PATH:
        path = os.path.join(os.path.dirname(os.path.abspath(MODULE_PATH)), "morlu_term", "_engine.abi3.so")
        location = importlib.util.spec_from_file_location("morlu_term._engine", path)
        module = importlib.util.module_from_spec(location)
        location.loader.exec_module(module)
        return module
    from morlu_term import _engine
    return _engine


engine = _load_engine()

SETS = {
    "blocks": {0x20} | set(range(0x2580, 0x25A0)),
    "sextants": {0x20} | set(range(0x2580, 0x25A0)) | set(range(0x1FB00, 0x1FB3C)),
    "mosaic": None,  # blocks and U+1FBxx: checked by range below
    "all": None,
    "ascii": set(range(0x20, 0x7F)),
}

CUBE = (0, 95, 135, 175, 215, 255)
XTERM256 = ([(r, g, b) for r in CUBE for g in CUBE for b in CUBE]
            + [(v, v, v) for v in range(8, 239, 10)])
ANSI16 = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205),
          (0, 205, 205), (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0),
          (255, 255, 0), (92, 92, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
PALETTES = {"truecolor": None, "256": set(XTERM256), "16": set(ANSI16)}


@pytest.fixture(scope="module")
def pictures():
    """An icon with soft alpha edges, a photo, and a made picture."""
    return [morlu.Image.open(TESTDATA / "images" / "tango-address-book-128.png"),
            morlu.Image.open(TESTDATA / "images" / "kodim23.png"),
            morlu.Image.from_rgba(40, 30, gradient_rgba(40, 30, alpha=140))]


def colours(data):
    return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]


def sgr_items(text):
    """Every SGR parameter of `text`, grouped: ("38;5", N), ("38;2", r, g, b),
    or a lone number."""
    items = []
    for body in re.findall(rb"\x1b\[([0-9;]*)m", text):
        numbers = [int(n) for n in body.split(b";")]
        while numbers:
            head = numbers.pop(0)
            if head in (38, 48):
                kind = numbers.pop(0)
                size = 1 if kind == 5 else 3
                items.append((f"{head};{kind}",) + tuple(numbers[:size]))
                del numbers[:size]
            else:
                items.append(head)
    return items


def allowed(item, palette):
    if item in (0, 49):
        return True
    if palette == "truecolor":
        return isinstance(item, tuple) and item[0] in ("38;2", "48;2")
    if palette == "256":
        return isinstance(item, tuple) and item[0] in ("38;5", "48;5") and 16 <= item[1] <= 255
    return isinstance(item, int) and (30 <= item <= 37 or 90 <= item <= 97
                                      or 40 <= item <= 47 or 100 <= item <= 107)


def test_default_options_give_morlus_frames_byte_for_byte(pictures):
    plain = morlu.Renderer("cpu")
    for renderer in (engine.Renderer("cpu"), engine.Renderer("CPU", 7, "all", "truecolor")):
        for picture in pictures:
            for columns, ratio, threshold in ((23, 2.0, 0.1), (9, 1.0, 0.0), (31, 2.2, 1.0)):
                want = frame_state(plain.render(picture, columns, ratio, threshold))
                assert frame_state(renderer.render(picture, columns, ratio, threshold)) == want
        requests = [(p, c) for p in pictures for c in (5, 17)]
        got = renderer.render_many(requests, 1.5, 0.3)
        assert [frame_state(f) for f in got] == [frame_state(f) for f in
                                                 plain.render_many(requests, 1.5, 0.3)]
        assert all(type(f) is engine.Frame and f.colors == "truecolor" for f in got)


@pytest.mark.parametrize("palette", ["truecolor", "256", "16"])
@pytest.mark.parametrize("name", sorted(SETS))
def test_every_set_and_palette_keeps_to_its_glyphs_colours_and_codes(pictures, name, palette):
    renderer = engine.Renderer("cpu", glyphs=name, colors=palette)
    own = engine.Image.from_rgba(40, 30, gradient_rgba(40, 30, alpha=140))
    frames = renderer.render_many([(pictures[0], 8), (pictures[2], 6)], 2.0, 0.2)
    # morlu's Image and _engine's own Image of the same pixels render alike,
    # one at a time or together, and with the auto backend.
    assert frame_state(frames[1]) == frame_state(renderer.render(own, 6, 2.0, 0.2))
    auto = engine.Renderer("auto", glyphs=name, colors=palette)
    assert frame_state(auto.render(pictures[0], 8, 2.0, 0.2)) == frame_state(frames[0])
    for frame in frames:
        assert frame.colors == palette and frame.backend == "cpu"
        glyphs = set(frame.glyphs)
        if name == "mosaic":
            assert all(g in SETS["blocks"] or 0x1FB00 <= g <= 0x1FBFF for g in glyphs)
        elif SETS[name] is not None:
            assert glyphs <= SETS[name]
        if PALETTES[palette] is not None:
            opaque = [c for c, t in zip(colours(frame.background), frame.background_transparent) if not t]
            assert set(colours(frame.foreground)) | set(opaque) <= PALETTES[palette]
        text = frame.to_ansi()
        items = sgr_items(text)
        assert items and all(allowed(item, palette) for item in items), items[:20]
        if palette == "256":
            # The codes name the frame's own colours.
            first = frame.foreground[0:3]
            assert items[0] == ("38;5", 16 + XTERM256.index(tuple(first)))


def test_other_options_render_on_the_cpu_without_trying_the_gpu(pictures, caplog):
    with caplog.at_level(logging.WARNING, logger="morlu"):
        frame = engine.Renderer("auto", glyphs="blocks").render(pictures[0], 10)
    assert frame.backend == "cpu"
    assert caplog.records == []
    for options in ({"colors": "256"}, {"glyphs": "blocks"}):
        with pytest.raises(ValueError) as failure:
            engine.Renderer("cuda", **options)
        assert str(failure.value) == ("the cuda backend renders only the default glyphs and colours; "
                                      "use backend auto or cpu")
    assert type(engine.Renderer("cuda", glyphs="all", colors="truecolor")) is engine.Renderer


def test_a_custom_set_is_its_characters(pictures):
    frame = engine.Renderer("cpu", glyphs=" ▀▄█").render(pictures[1], 20)
    assert set(frame.glyphs) <= {0x20, 0x2580, 0x2584, 0x2588}
    assert len(set(frame.glyphs)) > 1


@pytest.mark.parametrize("arguments, message", [
    ({"glyphs": "nope"}, "unknown glyph set 'nope'"),
    ({"glyphs": "▀x😀"}, "U+1F600"),
    ({"glyphs": ""}, "at least one glyph"),
    ({"colors": "7"}, "unknown palette '7'"),
    ({"backend": "gpu"}, "backend must be auto, cpu, or cuda"),
])
def test_bad_values_are_one_line_value_errors(arguments, message):
    with pytest.raises(ValueError) as failure:
        engine.Renderer(**arguments)
    assert message in str(failure.value) and "\n" not in str(failure.value)


def test_wrong_types_keep_the_conventions_of_morlu(pictures):
    with pytest.raises(TypeError):
        engine.Renderer(glyphs=b"blocks")
    with pytest.raises(TypeError, match="is not an instance of 'Image'"):
        engine.Renderer("cpu").render(object(), 10)
    with pytest.raises(TypeError, match="is not an instance of 'Image'"):
        engine.Renderer("cpu").render_many([(pictures[0], 3), ("picture", 3)])
    with pytest.raises(TypeError):
        engine.Frame()
    with pytest.raises(TypeError, match="is not an instance of 'Frame'"):
        engine.encode_full(pictures[0])


def test_frames_from_cells_and_the_redraw_read_either_modules_frames(pictures):
    before = morlu.Renderer("cpu").render(pictures[1], 24)
    after = engine.Renderer("cpu", colors="256").render(pictures[1], 24, 2.0, 0.5)
    copy = engine.Frame.from_cells(after.rows, after.columns,
                                   b"".join(g.to_bytes(4, sys.byteorder) for g in after.glyphs),
                                   after.foreground, after.background,
                                   after.background_transparent, "256")
    assert frame_state(copy) == frame_state(after) and copy.colors == "256"
    assert engine.encode_changes(copy, after) == b""
    whole = engine.encode_full(after)
    delta = engine.encode_changes(after, before)
    assert engine.redraw(after, before, True) == (min(delta, whole, key=len), len(whole))
    with pytest.raises(ValueError, match="holds 3 bytes, expected"):
        engine.Frame.from_cells(1, 2, bytes(8), bytes(3), bytes(6), bytes(2))
    with pytest.raises(ValueError, match="the frame on screen is"):
        engine.encode_changes(after, morlu.Renderer("cpu").render(pictures[1], 10))
