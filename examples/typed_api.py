#!/usr/bin/env python3
"""Every part of morlu's Python API, with types: type-checked by the tests with
`mypy --strict` against the installed wheel's stubs, and runnable as it is:

    python3 examples/typed_api.py [PNG]
"""
import array
import logging
import pathlib
import sys

import morlu


def gradient(width: int, height: int) -> bytes:
    """An RGBA gradient whose alpha falls off to the right."""
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            pixels += bytes((255 * x // max(width - 1, 1), 255 * y // max(height - 1, 1), 128,
                             255 - 255 * x // max(width - 1, 1)))
    return bytes(pixels)


def describe(frame: morlu.Frame) -> str:
    glyphs: list[int] = frame.glyphs
    foreground: bytes = frame.foreground
    background: bytes = frame.background
    transparent: bytes = frame.background_transparent
    assert len(glyphs) == frame.rows * frame.columns
    assert len(foreground) == len(background) == 3 * len(transparent)
    first_row = "".join(chr(code) for code in glyphs[: frame.columns])
    return f"{frame.columns}x{frame.rows} cells on {frame.backend}, first row {first_row!r}"


def main(argv: list[str]) -> int:
    logging.basicConfig(format="morlu: %(message)s")
    print("morlu", morlu.__version__, sorted(morlu.__all__))

    images: list[morlu.Image] = [
        morlu.Image.from_rgba(64, 32, gradient(64, 32)),
        morlu.Image.from_rgba(width=16, height=16, data=bytearray(16 * 16 * 4)),
        morlu.Image.from_rgba(2, 1, memoryview(bytes(range(16)))[::2]),
        morlu.Image.from_rgba(1, 1, array.array("B", [255, 0, 0, 255])),
    ]
    if len(argv) > 1:
        path = pathlib.Path(argv[1])
        images.append(morlu.Image.open(path))
        images.append(morlu.Image.open(str(path)))
        images.append(morlu.Image.from_png(path.read_bytes()))
    for image in images:
        width: int = image.width
        height: int = image.height
        assert width > 0 and height > 0

    renderer = morlu.Renderer("cpu", max_batch_cells=4096)
    frame = renderer.render(images[0], 40, font_ratio=2.0, transparent_threshold=0.25)
    print(describe(frame))
    text: bytes = frame.to_ansi()
    sys.stdout.buffer.write(text)
    sys.stdout.flush()

    requests: list[tuple[morlu.Image, int]] = [(image, 8) for image in images]
    frames: list[morlu.Frame] = morlu.Renderer().render_many(requests, 2.0, 0.1)
    for each in frames:
        print(describe(each))

    try:
        renderer.render(images[0], 0)
    except RuntimeError as error:
        print("refused:", error)
    try:
        morlu.Renderer("gpu")
    except ValueError as error:
        print("refused:", error)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
