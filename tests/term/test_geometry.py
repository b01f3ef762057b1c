"""Rows and fitting agree with what the module itself renders."""

import random

import morlu
import pytest

from morlu_term import fit, rows_for


def blank(width, height):
    return morlu.Image.from_rgba(width, height, bytes(4 * width * height))


# Sizes where the rounding sits exactly on or next to a half, plus the
# module's own worked examples.
EDGES = [
    (640, 480, 80, 2.0, 30), (100, 100, 3, 2.0, 2), (1, 1, 1, 2.0, 1),
    (1920, 1080, 100, 2.0, 28), (4, 2, 1, 2.0, 1), (4, 6, 1, 2.0, 1),
    (4, 6, 3, 2.0, 2), (3, 10, 1, 0.1, 33), (768, 512, 200, 2.0, 67),
    (1280, 720, 200, 2.0, 56), (1280, 720, 200, 1.68, 67), (10, 10, 7, 0.7, 10),
]


@pytest.mark.parametrize("width, height, columns, ratio, rows", EDGES)
def test_rows_match_worked_examples_and_renders(cpu, width, height, columns, ratio, rows):
    assert rows_for(width, height, columns, ratio) == rows
    assert cpu.render(blank(width, height), columns, ratio).rows == rows


def test_rows_match_renders_over_many_sizes(cpu):
    chance = random.Random(11)
    cases = []
    for _ in range(300):
        width, height = chance.randint(1, 64), chance.randint(1, 64)
        columns = chance.randint(1, 120)
        ratio = chance.choice([2.0, 1.0, 0.5, 2.1, 1.68, 2.3333, chance.uniform(0.2, 4.0)])
        if rows_for(width, height, columns, ratio) * columns > 20000:
            continue
        cases.append((width, height, columns, ratio))
    images = {}
    for width, height, columns, ratio in cases:
        image = images.setdefault((width, height), blank(width, height))
        assert rows_for(width, height, columns, ratio) == cpu.render(image, columns, ratio).rows, \
            (width, height, columns, ratio)


@pytest.mark.parametrize("width, height, box_columns, box_rows, ratio", [
    (512, 600, 100, 29, 2.0),   # portrait: the height decides
    (768, 512, 100, 29, 2.0),   # landscape: the width decides
    (1280, 720, 200, 67, 2.0),
    (33, 7, 80, 5, 1.3),
    (1, 1, 80, 23, 2.0),
    (5, 1000, 400, 200, 2.0),
])
def test_fit_is_the_largest_columns_that_fit(cpu, width, height, box_columns, box_rows, ratio):
    image = blank(width, height)
    columns = fit(image, box_columns, box_rows, ratio)
    frame = cpu.render(image, columns, ratio)
    assert frame.columns <= box_columns and frame.rows <= box_rows
    if columns < box_columns:
        assert cpu.render(image, columns + 1, ratio).rows > box_rows


def test_fit_respects_the_frame_cell_limit_and_unbounded_sides():
    # A huge box: the module refuses frames above 2**20 cells, fit never asks for one.
    columns = fit((1000, 1000), 5000, 5000, 1.0)
    assert columns * rows_for(1000, 1000, columns, 1.0) <= 1 << 20
    assert rows_for(1000, 1000, columns + 1, 1.0) * (columns + 1) > 1 << 20
    assert fit((100, 50), 300, None) == 300
    assert rows_for(100, 50, fit((100, 50), None, 10), 2.0) == 10


def test_fit_refuses_what_cannot_fit():
    with pytest.raises(ValueError, match="taller than 3 rows"):
        fit((1, 100), 80, 3)
    with pytest.raises(ValueError, match="at least 1"):
        fit((10, 10), 0, 3)
    with pytest.raises(ValueError, match="empty"):
        rows_for(0, 10, 5)
