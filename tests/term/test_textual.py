"""The Textual widget inside real Textual apps, driven by Textual's own pilot
at several terminal sizes: layout, resizes, playing, errors, the gallery.

Textual comes from PyPI into a venv of the build (see tests/CMakeLists.txt);
under an interpreter without it these tests skip, unless
MORLU_REQUIRE_TEXTUAL is set, as the venv's test run sets it.
"""

import asyncio
import os
import time

import pytest

if os.environ.get("MORLU_REQUIRE_TEXTUAL"):
    import textual  # noqa: F401  (a missing install is a failure here)
else:
    pytest.importorskip("textual")

from textual.app import App  # noqa: E402
from textual.containers import Horizontal  # noqa: E402
from textual.widgets import Static  # noqa: E402

from conftest import SAMPLE  # noqa: E402
from morlu_term import fit, load, rows_for  # noqa: E402
from morlu_term.textual import Image  # noqa: E402

SIZES = [(80, 24), (120, 40), (47, 31)]


class Viewer(App):
    """One Image, beside a fixed-width sidebar when `sidebar` is given."""

    BINDINGS = [("x", "mark", "")]

    def __init__(self, source, sidebar=0, **options):
        super().__init__()
        self.source, self.sidebar, self.options = source, sidebar, options
        self.rendered = []
        self.errors = []
        self.marks = 0

    def compose(self):
        with Horizontal():
            if self.sidebar:
                yield Static("side", id="side")
            yield Image(self.source, id="image", **self.options)

    def on_mount(self):
        if self.sidebar:
            self.query_one("#side").styles.width = self.sidebar

    def on_image_rendered(self, message):
        self.rendered.append((message.columns, message.rows, message.render_seconds))

    def on_image_render_error(self, message):
        self.errors.append(message.message)

    def action_mark(self):
        self.marks += 1


async def until(pilot, check, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        await pilot.pause(0.02)


def contain(image_size, width, height):
    columns = fit(image_size, width, height)
    return columns, rows_for(*image_size, columns)


def run(coroutine):
    asyncio.run(coroutine)


@pytest.mark.parametrize("size", SIZES)
def test_fills_its_region_keeps_the_aspect_and_follows_resizes(size):
    sample = load(SAMPLE)
    picture = (sample.width, sample.height)

    async def scenario():
        app = Viewer(SAMPLE, sidebar=12, backend="cpu")
        async with app.run_test(size=size) as pilot:
            image = app.query_one(Image)
            width, height = size[0] - 12, size[1]
            await until(pilot, lambda: image.render_size is not None)
            assert (image.size.width, image.size.height) == (width, height)
            assert image.render_size == contain(picture, width, height)
            # Centred: blank lines above and below, or blank columns left and
            # right, split evenly (the odd one below or right).
            columns, rows = image.render_size
            lines = [image.render_line(y).text for y in range(height)]
            assert lines[(height - rows) // 2 - 1 if rows < height else 0].strip() == "" \
                or rows == height
            top = (height - rows) // 2
            left = (width - columns) // 2
            assert all(len(line) == width for line in lines)
            assert lines[top][:left].strip() == "" and lines[top][left:left + columns].strip()

            for new in [(size[0] + 33, size[1] + 9), (size[0] - 20, size[1] - 7)]:
                await pilot.resize_terminal(*new)
                width, height = new[0] - 12, new[1]
                # The Rendered message says a render at the new size is on screen.
                await until(pilot, lambda: app.rendered[-1][:2] == contain(picture, width, height))
                assert (image.size.width, image.size.height) == (width, height)
                assert image.render_size == contain(picture, width, height)

    run(scenario())


def test_frames_are_cached_per_size_and_cover_fills_the_region():
    async def scenario():
        # 24-bit colour: in a palette, flat cells of the picture are spaces,
        # which the check of the edges below cannot tell from padding.
        app = Viewer(SAMPLE, backend="cpu", colors="truecolor")
        async with app.run_test(size=(90, 30)) as pilot:
            image = app.query_one(Image)
            await until(pilot, lambda: len(app.rendered) == 1)
            await pilot.resize_terminal(60, 20)
            await until(pilot, lambda: len(app.rendered) == 2)
            await pilot.resize_terminal(90, 30)
            await until(pilot, lambda: len(app.rendered) == 3)
            # Back at a size already rendered: the very same render is shown.
            assert app.rendered[2] == app.rendered[0] != app.rendered[1]

            image.fit = "cover"
            await until(pilot, lambda: len(app.rendered) == 4)
            columns, rows = image.render_size
            assert columns >= 90 and rows >= 30
            assert columns == 90 or rows == 30  # no larger than covering needs
            lines = [image.render_line(y).text for y in range(30)]
            assert all(len(line) == 90 and line[0] != " " and line[-1] != " "
                       for line in lines)

    run(scenario())


class Counting:
    """The real CPU renderer, counting the column counts it is asked for; a
    render waits while the gate is closed, as a slow one would."""

    def __init__(self):
        import threading

        import morlu
        self.real = morlu.Renderer("cpu")
        self.columns = []
        self.gate = threading.Event()
        self.gate.set()

    def render(self, image, columns, *args):
        self.columns.append(columns)
        self.gate.wait(30)
        return self.real.render(image, columns, *args)


def test_only_the_newest_size_is_rendered_and_the_renderer_gets_the_colours(
        monkeypatch, tmp_path):
    import morlu_term
    from PIL import Image as Picture

    big = tmp_path / "big.jpg"
    Picture.open(SAMPLE).convert("RGB").resize((600, 400)).save(big)
    counting = Counting()
    asked = []

    def renderer(backend="auto", glyphs=None, colors=None):
        asked.append((backend, glyphs, colors))
        return counting

    monkeypatch.setattr(morlu_term, "renderer", renderer)

    async def scenario():
        app = Viewer(big, backend="cpu", glyphs="blocks")
        async with app.run_test(size=(100, 30)) as pilot:
            image = app.query_one(Image)
            await until(pilot, lambda: len(app.rendered) == 1)
            # Six sizes come while one render is held up.
            counting.gate.clear()
            sizes = [(60 + 7 * i, 20 + i) for i in range(6)]
            for size in sizes:
                await pilot.resize_terminal(*size)
            await until(pilot, lambda: len(counting.columns) == 2
                        and tuple(image.size) == sizes[-1])
            await pilot.pause(0.2)  # the widget's own Resize handled too
            counting.gate.set()
            final = contain((600, 400), *sizes[-1])
            await until(pilot, lambda: app.rendered[-1][:2] == final)
            await pilot.pause(0.3)
            # The first size, the one in flight, then only the newest.
            assert counting.columns[0] == contain((600, 400), 100, 30)[0]
            assert len(counting.columns) == 3 and counting.columns[-1] == final[0]
            assert image.render_size == final
        # The glyph set given, and the colours of Textual's console.
        assert asked == [("cpu", "blocks", COLOURS[app.console.color_system])]

    run(scenario())


COLOURS = {"truecolor": "truecolor", "256": "256", "standard": "16"}


def test_an_animation_plays_pauses_and_the_app_answers_keys_meanwhile(media):
    async def scenario():
        app = Viewer(media / "moving.gif", backend="cpu")
        async with app.run_test(size=(100, 34)) as pilot:
            image = app.query_one(Image)
            await until(pilot, lambda: image.frames_shown >= 8)
            assert image.playing and image.frame_count == 6
            seen = set()
            await until(pilot, lambda: seen.add(image.frame_index) or len(seen) == 6)
            for _ in range(5):
                await pilot.press("x")
            assert app.marks == 5

            image.pause()
            await pilot.pause(0.05)
            shown, index = image.frames_shown, image.frame_index
            await pilot.pause(0.6)  # longer than any of its frames
            assert (image.frames_shown, image.frame_index) == (shown, index)
            assert not image.playing

            # A hidden widget renders nothing and shows nothing new.
            image.play()
            await until(pilot, lambda: image.frames_shown > shown + 2)
            image.display = False
            await pilot.pause(0.1)
            shown = image.frames_shown
            await pilot.pause(0.6)
            assert image.frames_shown == shown
            image.display = True
            await until(pilot, lambda: image.frames_shown > shown + 2)

    run(scenario())


def test_scrolled_out_of_view_it_stops_and_back_in_view_it_goes_on(media):
    from textual.containers import VerticalScroll

    class Scrolling(App):
        def compose(self):
            with VerticalScroll(id="scroll"):
                yield Image(media / "moving.gif", backend="cpu")
                yield Static("filler\n" * 100)

        def on_mount(self):
            self.query_one(Image).styles.height = 15

    async def scenario():
        app = Scrolling()
        async with app.run_test(size=(80, 24)) as pilot:
            image = app.query_one(Image)
            scroll = app.query_one("#scroll")
            await until(pilot, lambda: image.frames_shown >= 3)
            scroll.scroll_to(y=60, animate=False)
            await pilot.pause(0.4)
            shown = image.frames_shown
            await pilot.pause(0.8)
            assert image.frames_shown == shown
            scroll.scroll_to(y=0, animate=False)
            await until(pilot, lambda: image.frames_shown > shown + 2)

    run(scenario())


def test_loop_count_and_frame_times(media):
    async def scenario():
        app = Viewer(media / "moving.png", backend="cpu", loop=2)
        async with app.run_test(size=(60, 20)) as pilot:
            image = app.query_one(Image)
            started = time.monotonic()
            await until(pilot, lambda: not image.playing)
            elapsed = time.monotonic() - started
            # Two loops of six frames of 80 ms, ending on the last frame.
            assert image.frames_shown == 12 and image.frame_index == 5
            assert elapsed >= 11 * 0.08
            image.play()
            await until(pilot, lambda: image.frames_shown > 12)

    run(scenario())


def test_an_animation_cut_short_plays_the_frames_before_the_cut(media, tmp_path):
    data = (media / "moving.gif").read_bytes()
    cut = tmp_path / "cut.gif"
    cut.write_bytes(data[:int(len(data) * 0.7)])

    async def scenario():
        app = Viewer(cut, backend="cpu")
        async with app.run_test(size=(60, 20)) as pilot:
            image = app.query_one(Image)
            await until(pilot, lambda: image.frame_count is not None and image.frames_shown > 8)
            assert 1 < image.frame_count < 6 and not app.errors and image.playing

    run(scenario())


def test_a_video_plays_through_ffmpeg(clip):
    async def scenario():
        app = Viewer(clip, backend="cpu")
        async with app.run_test(size=(80, 24)) as pilot:
            image = app.query_one(Image)
            await until(pilot, lambda: image.frames_shown >= 5)
            assert image.render_size == contain((320, 180), 80, 24)
            assert not app.errors

    run(scenario())


def test_a_broken_file_shows_the_error_and_the_app_keeps_running(tmp_path, media):
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 20)
    text = tmp_path / "notes.gif"
    text.write_text("not a picture")

    async def scenario():
        app = Viewer(broken, backend="cpu")
        async with app.run_test(size=(70, 20)) as pilot:
            image = app.query_one(Image)
            await until(pilot, lambda: app.errors)
            assert str(broken) in app.errors[0] and "\n" not in app.errors[0]
            shown = " ".join(image.render_line(y).text for y in range(20))
            assert "broken.png:unexpectedendoffile" in "".join(shown.split())
            await pilot.press("x")
            assert app.marks == 1

            for source, why in [(text, "notes.gif"), (tmp_path / "missing.jpg", "missing.jpg"),
                                (tmp_path, "folder")]:
                before = len(app.errors)
                image.source = source
                await until(pilot, lambda: len(app.errors) > before)
                assert why in app.errors[-1] and image.error == app.errors[-1]

            # A good source after the errors is shown as usual.
            image.source = media / "landscape.jpg"
            await until(pilot, lambda: image.render_size is not None and image.error is None)
            assert app.is_running
            # So is an array, and no source shows nothing.
            import numpy as np
            image.source = np.full((40, 80, 3), 200, np.uint8)
            await until(pilot, lambda: image.render_size == contain((80, 40), 70, 20))
            image.source = None
            assert image.render_size is None
            assert all(not image.render_line(y).text.strip() for y in range(20))

    run(scenario())


def test_the_gallery_steps_through_a_folder(media, tmp_path):
    from morlu_term.gallery import Gallery
    from textual.widgets import Static as StatusLine

    folder = tmp_path / "pictures"
    folder.mkdir()
    for name in ("landscape.jpg", "moving.gif", "portrait.jpg"):
        (folder / name).write_bytes((media / name).read_bytes())
    (folder / "zz-broken.png").write_bytes(b"\x89PNG\r\n\x1a\n")

    async def scenario():
        app = Gallery(folder, backend="cpu")
        async with app.run_test(size=(120, 40)) as pilot:
            status = app.query_one("#status", StatusLine)
            image = app.query_one(Image)

            def says(*words):
                return lambda: all(w in str(status.render()) for w in words)

            await until(pilot, says("landscape.jpg", "1/4", "cells", "render"))
            assert image.size.width == 120 - 32 and image.size.height == 39
            await pilot.press("n")
            await until(pilot, says("moving.gif", "2/4", "playing"))
            await pilot.press("space")
            await until(pilot, says("paused"))
            await pilot.press("p", "p")
            await until(pilot, says("zz-broken.png", "4/4", "cannot show"))
            await pilot.press("n")
            await until(pilot, says("landscape.jpg", "1/4", "cells"))

    run(scenario())
