"""The Textual widget at 120x40 cells, under Textual's headless pilot:

- resize: from a terminal of 100x30 to 120x40, the time until the picture at
  the new size is on screen (the widget's Rendered message reaches the app),
  for a photo; a new app each time, so nothing comes from the size cache;
- GIF: frames shown per second of an animation that asks for 50 frames/s
  (20 ms per frame), and the render time of one frame at that size.

Run: PYTHONPATH=build/python:python build/textual-venv/bin/python bench/textual_widget.py
"""

from __future__ import annotations

import argparse
import asyncio
import pathlib
import statistics
import tempfile
import time

from PIL import Image as PILImage, ImageDraw
from textual.app import App

from morlu_term.textual import Image

ROOT = pathlib.Path(__file__).resolve().parents[1]


class Viewer(App):
    def __init__(self, source, backend):
        super().__init__()
        self.source, self.backend = source, backend
        self.rendered = []

    def compose(self):
        yield Image(self.source, backend=self.backend)

    def on_image_rendered(self, message):
        self.rendered.append((time.perf_counter(), message))


async def until(pilot, check, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        await pilot.pause(0.001)


async def resize_once(photo, backend):
    app = Viewer(photo, backend)
    async with app.run_test(size=(100, 30)) as pilot:
        await until(pilot, lambda: len(app.rendered) == 1)
        started = time.perf_counter()
        await pilot.resize_terminal(120, 40)
        await until(pilot, lambda: len(app.rendered) == 2)
        at, message = app.rendered[1]
        return at - started, message.render_seconds, (message.columns, message.rows)


async def gif_rate(gif, backend, seconds):
    app = Viewer(gif, backend)
    async with app.run_test(size=(120, 40)) as pilot:
        image = app.query_one(Image)
        await until(pilot, lambda: image.frames_shown >= 5)
        shown, started = image.frames_shown, time.perf_counter()
        await pilot.pause(seconds)
        rate = (image.frames_shown - shown) / (time.perf_counter() - started)
        return rate, image.render_size, app.rendered[0][1].render_seconds


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--backend", default="cpu")
    arguments = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp())
    photo = folder / "photo.jpg"
    sample = PILImage.open(ROOT / "examples" / "kodim23-small.png").convert("RGB")
    sample.resize((1536, 1024)).save(photo, quality=90)
    frames = []
    for i in range(50):
        frame = sample.resize((480, 320))
        ImageDraw.Draw(frame).ellipse([i * 8, 100, i * 8 + 80, 180], fill=(250, 200, 0))
        frames.append(frame)
    gif = folder / "moving.gif"
    frames[0].save(gif, save_all=True, append_images=frames[1:], duration=20, loop=0)

    results = [asyncio.run(resize_once(photo, arguments.backend)) for _ in range(arguments.runs)]
    waits = [r[0] * 1000 for r in results]
    renders = [r[1] * 1000 for r in results]
    print(f"resize 100x30 -> 120x40, 1536x1024 JPEG, render {results[0][2][0]}x{results[0][2][1]}: "
          f"on screen after median {statistics.median(waits):.1f} ms "
          f"(min {min(waits):.1f}, max {max(waits):.1f}); the render itself "
          f"median {statistics.median(renders):.1f} ms; {arguments.runs} runs")
    rate, size, render = asyncio.run(gif_rate(gif, arguments.backend, arguments.seconds))
    print(f"GIF 480x320, 50 frames of 20 ms (50 frames/s asked) at 120x40 cells "
          f"(render {size[0]}x{size[1]}): {rate:.1f} frames/s shown; "
          f"first frame rendered in {render * 1000:.1f} ms")


if __name__ == "__main__":
    main()
