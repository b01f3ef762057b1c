"""RichImage inside Rich: sized by what Rich offers, coloured by Rich."""

import io

from rich.cells import cell_len
from rich.console import Console
from rich.layout import Layout
from rich.panel import Panel
from rich.table import Table

from conftest import SAMPLE
from morlu_term import RichImage, fit, load


def console(width, **options):
    return Console(width=width, record=True, file=io.StringIO(), color_system="truecolor",
                   force_terminal=True, legacy_windows=False, **options)


def test_lines_are_as_wide_as_the_console_and_cells_come_from_the_renderer(cpu):
    out = console(60)
    out.print(RichImage(SAMPLE, renderer=cpu))
    lines = out.export_text(styles=False).splitlines()
    frame = cpu.render(load(SAMPLE), 60)
    assert len(lines) == frame.rows == 20
    assert {cell_len(line) for line in lines} == {60}
    assert "".join(lines) == "".join(chr(g) for g in frame.glyphs)


def test_segments_carry_each_cells_colours(cpu):
    out = console(40)
    image = RichImage(SAMPLE, renderer=cpu)
    segments = list(out.render(image, out.options))
    frame = cpu.render(load(SAMPLE), 40)
    cells = []
    for segment in segments:
        if segment.text == "\n":
            continue
        for _ in segment.text:
            cells.append((segment.style.color.get_truecolor(), segment.style.bgcolor))
    assert len(cells) == frame.rows * frame.columns
    for index, (fg, bg) in enumerate(cells):
        assert tuple(fg) == tuple(frame.foreground[3 * index:3 * index + 3])
        if frame.background_transparent[index]:
            assert bg is None
        else:
            assert tuple(bg.get_truecolor()) == tuple(frame.background[3 * index:3 * index + 3])
    # Recording and export keep the colours.
    out.print(image)
    html = out.export_html()
    r, g, b = frame.foreground[0:3]
    assert f"#{r:02x}{g:02x}{b:02x}" in html


def test_height_and_width_bound_the_picture(cpu):
    out = console(100)
    out.print(RichImage(SAMPLE, height=10, renderer=cpu))
    lines = out.export_text().splitlines()
    assert len(lines) == 10
    assert len(lines[0].rstrip("\n")) == fit(load(SAMPLE), 100, 10)
    out = console(100)
    out.print(RichImage(SAMPLE, width=30, renderer=cpu))
    assert {len(line) for line in out.export_text().splitlines()} == {30}


def test_inside_a_table_panel_and_layout(cpu):
    image = RichImage(SAMPLE, renderer=cpu)
    table = Table("picture", "caption")
    table.add_row(image, "a parrot")
    out = console(70)
    out.print(table)
    lines = out.export_text().splitlines()
    assert all(len(line) <= 70 for line in lines)
    assert any("parrot" in line for line in lines)

    out = console(50)
    out.print(Panel(image))
    lines = out.export_text().splitlines()
    assert {len(line) for line in lines} == {50}

    # A Layout gives a height: the whole picture fits inside its region.
    layout = Layout()
    layout.split_row(Layout(image, name="left"), Layout(Panel("text"), name="right"))
    out = console(80, height=12)
    out.print(layout)
    lines = out.export_text().splitlines()
    columns = fit(load(SAMPLE), 40, 12)
    frame = cpu.render(load(SAMPLE), columns)
    assert frame.rows <= 12 < cpu.render(load(SAMPLE), columns + 1).rows
    for row in (0, frame.rows - 1):
        glyphs = frame.glyphs[row * columns:(row + 1) * columns]
        assert lines[row][:columns] == "".join(chr(g) for g in glyphs)


def test_colour_downgrade_is_rich_s(cpu):
    out = Console(width=20, file=io.StringIO(), color_system="256", force_terminal=True)
    out.print(RichImage(SAMPLE, renderer=cpu))
    text = out.file.getvalue()
    assert "38;5;" in text and "38;2;" not in text
