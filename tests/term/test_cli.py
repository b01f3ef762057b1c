"""The morlu command in a real terminal (tmux), read back with pyte."""

import io
import re
import sys

import pytest
from PIL import Image

from conftest import SAMPLE, cells_of, morlu_command, run_morlu, screen_of
from morlu_term import fit, load, show


def picture_cells(screen, rows, columns):
    return [row[:columns] for row in cells_of(screen)[:rows]]


@pytest.mark.parametrize("name", ["portrait.jpg", "landscape.jpg"])
def test_picture_fits_a_100x30_terminal(tmux_window, media, cpu, name):
    window = tmux_window(100, 30)
    window.run(morlu_command(str(media / name)))
    assert window.wait_done() == 0
    image = load(media / name)
    columns = fit(image, 100, 29)
    frame = cpu.render(image, columns)
    assert frame.columns <= 100 and frame.rows <= 29
    assert frame.columns == 100 or frame.rows == 29
    shown = window.screen()
    want = screen_of(frame.to_ansi(), 100, 30)
    assert picture_cells(shown, frame.rows, columns) == picture_cells(want, frame.rows, columns)
    # Nothing of the picture below its last row or right of its last column.
    assert all(c[0] == " " for row in cells_of(shown)[:frame.rows] for c in row[columns:])
    assert cells_of(shown)[frame.rows][0][0] == "D"  # the marker, right below


def marker_style(window):
    """Colours and attributes of the marker written after the command."""
    screen = window.screen()
    for row in cells_of(screen):
        text = "".join(c[0] for c in row)
        if "DONE:" in text:
            return row[text.index("DONE:")][1:]
    raise AssertionError("no marker")


def test_animation_plays_and_restores_the_terminal(tmux_window, media, cpu):
    window = tmux_window(80, 24)
    window.run(morlu_command("--loop", "2", str(media / "moving.gif")))
    assert window.wait_done() == 0
    assert window.cursor_visible()
    assert marker_style(window) == ("default", "default", False, False)
    with Image.open(media / "moving.gif") as picture:
        picture.seek(5)
        image = load(picture)
    columns = fit(image, 80, 23)
    last = cpu.render(image, columns)
    assert picture_cells(window.screen(), last.rows, columns) == \
        picture_cells(screen_of(last.to_ansi(), 80, 24), last.rows, columns)


def test_ctrl_c_stops_an_endless_animation_cleanly(tmux_window, media):
    window = tmux_window(80, 24)
    window.run(morlu_command("--loop", "0", str(media / "moving.gif")))
    window.wait_for(lambda text: "\x1b[38;2;" in text)
    # While it plays the cursor is hidden.
    window.wait_for(lambda _: not window.cursor_visible(), timeout=20)
    window.keys("C-c")
    assert window.wait_done() == 130
    assert window.cursor_visible()
    assert marker_style(window) == ("default", "default", False, False)


def test_video_plays_with_stats(tmux_window, clip, tmp_path):
    window = tmux_window(80, 24)
    errors = tmp_path / "stderr.txt"
    window.run(morlu_command("--stats", "--size", "48x20", str(clip)) + f" 2>{errors}")
    assert window.wait_done() == 0
    assert window.cursor_visible()
    assert marker_style(window) == ("default", "default", False, False)
    lines = errors.read_text().splitlines()
    assert len(lines) == 1, lines
    found = re.search(r"48x14 cells, (\d+) frames shown, (\d+) dropped, ([\d.]+) frames/s; "
                      r"per frame: decode [\d.]+ ms, render [\d.]+ ms \(\d+ cells\), "
                      r"encode [\d.]+ ms, write [\d.]+ ms; bytes per frame after the first: "
                      r"(\d+) written, (\d+) as whole frames", lines[0])
    assert found, lines[0]
    shown, dropped, rate, written, whole = found.groups()
    assert int(shown) + int(dropped) == 15 and int(shown) >= 2
    assert float(rate) > 0
    assert int(written) < int(whole)


@pytest.mark.parametrize("args, expected", [
    ([], "FILE"),
    (["--size", "100", "x.png"], "COLSxROWS"),
    (["--size", "0x10", "x.png"], "COLSxROWS"),
    (["--width", "0", "x.png"], "at least 1"),
    (["--width", "10", "--size", "10x10", "x.png"], "not allowed with"),
    (["--backend", "gpu", "x.png"], "auto"),
    (["--threshold", "1.5", "x.png"], "from 0 to 1"),
    (["--font-ratio", "-1", "x.png"], "positive"),
    (["--loop", "-2", "x.png"], "whole number"),
])
def test_bad_usage_exits_2_and_says_what_was_expected(args, expected):
    done = run_morlu(*args)
    assert done.returncode == 2
    assert expected in done.stderr.decode()
    assert done.stdout == b""


def test_errors_are_one_line_and_exit_1(tmp_path):
    (tmp_path / "notes.txt").write_text("not a picture\n")
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\nnonsense")
    for path, words in ((tmp_path / "missing.jpg", "No such file"),
                        (tmp_path / "notes.txt", "not a picture or a video"),
                        (tmp_path / "broken.png", "broken.png: unexpected end of file"),
                        (tmp_path, "Is a directory")):
        done = run_morlu(str(path))
        lines = done.stderr.decode().splitlines()
        assert done.returncode == 1 and len(lines) == 1, (path, lines)
        assert lines[0].startswith("morlu: ") and words in lines[0]
        assert "Traceback" not in done.stderr.decode()


def test_later_files_are_shown_after_a_failing_one(tmp_path, cpu):
    done = run_morlu("--width", "20", str(tmp_path / "missing.png"), str(SAMPLE))
    assert done.returncode == 1
    assert done.stdout == cpu.render(load(SAMPLE), 20).to_ansi()


def test_output_file_stdin_and_default_box(tmp_path, cpu):
    image = load(SAMPLE)
    # No terminal: the box is 80 x 24 less the prompt line.
    done = run_morlu("--output", str(tmp_path / "out.ans"), str(SAMPLE))
    assert done.returncode == 0 and done.stdout == b""
    expected = cpu.render(image, fit(image, 80, 23)).to_ansi()
    assert (tmp_path / "out.ans").read_bytes() == expected
    done = run_morlu("--width", "33", "--threshold", "0.5", "-", input=SAMPLE.read_bytes())
    assert done.stdout == cpu.render(image, 33, 2.0, 0.5).to_ansi()
    done = run_morlu("--size", "50x9", "--font-ratio", "1.5", str(SAMPLE))
    assert done.stdout == cpu.render(image, fit(image, 50, 9, 1.5), 1.5).to_ansi()


def test_show_fits_the_terminal_or_the_given_box(monkeypatch, cpu):
    for name in ("stdin", "stdout", "stderr"):
        monkeypatch.setattr(sys, name, io.StringIO())
    image = load(SAMPLE)
    out = io.BytesIO()
    frame = show(SAMPLE, file=out)  # no terminal: 80 x 24, less the prompt line
    assert frame.columns == fit(image, 80, 23) and out.getvalue() == frame.to_ansi()
    text = io.StringIO()
    show(SAMPLE, columns=17, file=text)  # exactly that many columns
    assert text.getvalue() == cpu.render(image, 17).to_ansi().decode()
    frame = show(SAMPLE, columns=200, rows=12, font_ratio=1.5, file=io.BytesIO())
    assert (frame.columns, frame.rows) == (fit(image, 200, 12, 1.5), 12)
    frame = show(SAMPLE, rows=5, file=io.BytesIO())
    assert frame.rows <= 5 and frame.columns == fit(image, 80, 5)


def test_an_animation_that_loops_forever_plays_until_ctrl_c(tmux_window, media):
    """moving.gif asks to loop for ever: with no --loop it keeps playing."""
    window = tmux_window(80, 24)
    window.run(morlu_command(str(media / "moving.gif")))  # 0.95 s a play
    window.wait_for(lambda _: not window.cursor_visible(), timeout=20)
    import time
    time.sleep(2.5)
    assert "DONE:" not in window.capture()
    window.keys("C-c")
    assert window.wait_done() == 130


@pytest.fixture(scope="module")
def slow_animation(tmp_path_factory):
    """Eight frames of 0.3 s, each with the square further right."""
    from PIL import ImageDraw

    folder = tmp_path_factory.mktemp("slow")
    pictures = []
    for i in range(8):
        frame = Image.new("RGB", (160, 100), (10, 60, 40))
        ImageDraw.Draw(frame).ellipse([10 + 15 * i, 20, 60 + 15 * i, 80], fill=(240, 90, 200))
        pictures.append(frame)
    path = folder / "slow.gif"
    pictures[0].save(path, save_all=True, append_images=pictures[1:], duration=300)
    return path


def test_a_resize_refits_and_redraws_whole(tmux_window, slow_animation, cpu):
    window = tmux_window(80, 24)
    window.run(morlu_command(str(slow_animation)))
    window.wait_for(lambda _: not window.cursor_visible(), timeout=20)
    window.tmux(["resize-window", "-t", "t", "-x", "50", "-y", "16"])
    window.columns, window.lines = 50, 16
    assert window.wait_done() == 0
    with Image.open(slow_animation) as picture:
        picture.seek(7)
        last = load(picture)
    columns = fit(last, 50, 15)
    frame = cpu.render(last, columns)
    assert frame.columns < fit(last, 80, 23)  # it did shrink
    assert picture_cells(window.screen(), frame.rows, columns) == \
        picture_cells(screen_of(frame.to_ansi(), 50, 16), frame.rows, columns)


def test_an_animation_taller_than_the_terminal_plays_frame_after_frame(tmux_window, cpu,
                                                                       slow_animation):
    """25 rows in a 20-line window: frames follow each other whole (the
    cursor cannot go above the top line), so the window ends with the bottom
    of the last frame, whole and clean."""
    window = tmux_window(80, 20)
    window.run(morlu_command("--width", "80", str(slow_animation)))
    assert window.wait_done() == 0
    with Image.open(slow_animation) as picture:
        picture.seek(7)
        last = cpu.render(load(picture), 80)
    assert last.rows == 25
    want = cells_of(screen_of(last.to_ansi(), 80, last.rows + 1))[last.rows - 19:last.rows]
    assert cells_of(window.screen())[:19] == want


def test_titles_and_a_contact_sheet(tmux_window, tmp_path, cpu):
    colours = [(200, 30, 30), (30, 200, 30), (30, 30, 200), (200, 200, 30)]
    names = []
    for index, colour in enumerate(colours):
        picture = Image.new("RGB", (90 + 30 * index, 60), colour)
        picture.paste((255, 255, 255), (10, 10, 30, 30))
        name = f"p{index}.jpg"
        picture.save(tmp_path / name, quality=95)
        names.append(name)
    window = tmux_window(100, 30)
    window.run(f"cd {tmp_path} && " + morlu_command("--grid", "3x2", "--title", *names))
    assert window.wait_done() == 0
    screen = window.screen()
    text = ["".join(c[0] for c in row) for row in cells_of(screen)]
    # Tiles of (100 - 2) // 3 = 32 columns and 29 // 2 - 1 = 13 rows, a
    # column between them, the title above each.
    assert [text[0][33 * i:33 * i + 6] for i in range(3)] == ["p0.jpg", "p1.jpg", "p2.jpg"]
    tallest = 0
    for index, name in enumerate(names[:3]):
        image = load(tmp_path / name)
        frame = cpu.render(image, fit(image, 32, 13))
        tallest = max(tallest, frame.rows)
        want = screen_of(frame.to_ansi(), 100, 30)
        shown = [row[33 * index:33 * index + frame.columns]
                 for row in cells_of(screen)[1:1 + frame.rows]]
        assert shown == picture_cells(want, frame.rows, frame.columns), name
    assert text[1 + tallest].startswith("p3.jpg")
    # --title alone: each name above its picture.
    window.run(f"cd {tmp_path} && " + morlu_command("--title", "--width", "20", *names[:2]))
    assert window.wait_done() == 0
    text = ["".join(c[0] for c in row).rstrip() for row in cells_of(window.screen())]
    first = cpu.render(load(tmp_path / names[0]), 20)
    assert text[0] == "p0.jpg" and text[1 + first.rows] == "p1.jpg"
