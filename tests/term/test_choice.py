"""The command's glyphs and colours chosen for the terminal it draws in."""

from __future__ import annotations

import re

import pytest

from conftest import SAMPLE, child_env, morlu_command, run_morlu

BLOCKS = {" "} | {chr(c) for c in range(0x2580, 0x25A0)}
MOSAIC = BLOCKS | {chr(c) for c in range(0x1FB00, 0x1FC00)}
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def sgr_colours(text: str) -> set:
    """The colour forms of the SGR sequences in `text`: '24-bit', '256'
    or '16' for every foreground or background colour set."""
    found = set()
    for params in SGR.findall(text):
        fields = [int(f) if f else 0 for f in params.split(";")]
        i = 0
        while i < len(fields):
            f = fields[i]
            if f in (38, 48) and i + 1 < len(fields):
                kind = fields[i + 1]
                found.add("24-bit" if kind == 2 else "256")
                i += 5 if kind == 2 else 3
                continue
            if 30 <= f <= 37 or 40 <= f <= 47 or 90 <= f <= 97 or 100 <= f <= 107:
                found.add("16")
            i += 1
    return found


def pane_text(window) -> str:
    return SGR.sub("", window.capture()).split("DONE:")[0]


@pytest.mark.parametrize("args", [[], ["--colors", "256", "--glyphs", "blocks"]])
def test_tmux_without_rgb_gets_256_colours_and_blocks(tmux_window, args):
    env = child_env(detect=True)
    env.pop("COLORTERM", None)
    env["TERM"] = "xterm-256color"
    window = tmux_window(60, 20, env)
    window.run(morlu_command(*args, str(SAMPLE)))
    assert window.wait_done() == 0
    captured = window.capture()
    assert sgr_colours(captured) == {"256"}
    drawn = set(pane_text(window)) - {"\n"}
    assert drawn <= BLOCKS and len(drawn) > 5


@pytest.mark.parametrize("env_vars, glyphs, colours", [
    ({"TERM": "xterm-kitty", "COLORTERM": "truecolor"}, MOSAIC, {"24-bit"}),
    ({"TERM": "linux"}, BLOCKS, {"16"}),
    ({"TERM": "alacritty", "COLORTERM": "truecolor"},
     BLOCKS | {chr(c) for c in range(0x1FB00, 0x1FB3C)}, {"24-bit"}),
])
def test_the_command_draws_with_what_the_terminal_shows(env_vars, glyphs, colours):
    env = child_env(detect=True)
    for name in ("COLORTERM", "TMUX", "TERM_PROGRAM", "KITTY_WINDOW_ID", "VTE_VERSION",
                 "KONSOLE_VERSION", "WEZTERM_EXECUTABLE", "ALACRITTY_WINDOW_ID"):
        env.pop(name, None)
    env.update(env_vars)
    done = run_morlu("--size", "80x24", str(SAMPLE), env=env)
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    assert sgr_colours(text) == colours
    drawn = set(SGR.sub("", text)) - {"\n"}
    assert drawn <= glyphs
    # The picture uses more than the common part of the sets.
    assert drawn - BLOCKS or glyphs == BLOCKS


def test_info_says_what_was_chosen_and_why():
    env = child_env(detect=True)
    env.pop("TMUX", None)
    env.update({"TERM": "xterm-kitty", "COLORTERM": "truecolor", "MORLU_COLORS": "256"})
    done = run_morlu("--info", env=env)
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    assert "mosaic" in text and "256" in text and "MORLU_COLORS" in text
    assert done.stderr == b""
