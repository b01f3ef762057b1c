"""RichImage inside Rich: sized by what Rich offers, coloured by Rich."""

import io

from rich.cells import cell_len
from rich.console import Console
from rich.layout import Layout
from rich.panel import Panel
from rich.table import Table

from conftest import SAMPLE
from morlu_term import RichImage, fit, load, rows_for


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


def small_picture(width, height):
    from PIL import Image
    return Image.open(SAMPLE).convert("RGB").resize((width, height))


def test_tables_and_columns_give_a_picture_its_natural_width(cpu):
    # One column per pixel, or the given width, or what a height bound
    # leaves: the table's column is exactly as wide as the picture.
    cases = [(RichImage(small_picture(25, 20), renderer=cpu), 25),
             (RichImage(SAMPLE, width=31, renderer=cpu), 31),
             (RichImage(SAMPLE, height=6, renderer=cpu), fit(load(SAMPLE), 120, 6))]
    for image, columns in cases:
        table = Table("picture", "caption", box=None, padding=0, show_header=False)
        table.add_row(image, "|caption")
        out = console(120)
        out.print(table)
        lines = out.export_text().splitlines()
        assert {line.index("|caption") for line in lines[:1]} == {columns}
        assert len(lines) == rows_for(image.image.width, image.image.height, columns)
    # A picture wider than the console still takes only the console.
    out = console(40)
    grid = Table.grid()
    grid.add_row(RichImage(SAMPLE, renderer=cpu), "x")
    out.print(grid)
    assert max(len(line) for line in out.export_text().splitlines()) <= 40


def test_live_region_shorter_than_the_picture_draws_it_whole_and_smaller(cpu):
    # Rich offers 12 rows; at the console's 120 columns the picture needs 40.
    from rich.live import Live

    sample = load(SAMPLE)
    out = console(120, height=12)
    with Live(RichImage(SAMPLE, renderer=cpu), console=out, auto_refresh=False) as live:
        live.refresh()
    text = out.export_text()
    columns = fit(sample, 120, 12)
    frame = cpu.render(sample, columns)
    assert frame.rows <= 12 and "..." not in text
    want = ["".join(chr(g) for g in frame.glyphs[r * columns:(r + 1) * columns])
            for r in range(frame.rows)]
    assert all(row in text for row in want)
    # A picture taller than the rows even at one column is cut, not raised.
    out = console(20, height=3)
    with Live(RichImage(small_picture(2, 60), renderer=cpu), console=out,
              auto_refresh=False) as live:
        live.refresh()
    assert out.export_text().strip()


def test_palette_colours_reach_rich_by_their_xterm_numbers(monkeypatch):
    from rich.color import ColorType

    monkeypatch.delenv("MORLU_COLORS")  # the console's colour system decides

    for system, colors, largest in (("256", "256", 255), ("standard", "16", 15)):
        out = Console(width=30, file=io.StringIO(), color_system=system, force_terminal=True,
                      legacy_windows=False)
        image = RichImage(SAMPLE, glyphs="blocks", colors="auto", backend="cpu")
        styles = [s.style for s in out.render(image, out.options) if s.text != "\n"]
        colours = [c for s in styles for c in (s.color, s.bgcolor) if c is not None]
        assert colours and all(c.type in (ColorType.EIGHT_BIT, ColorType.STANDARD)
                               for c in colours)
        assert max(c.number for c in colours) <= largest
        if colors == "256":  # a cube or grey entry, not a system colour
            assert min(c.number for c in colours) >= 16
