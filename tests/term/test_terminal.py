"""What morlu_term.terminal detects: glyph set, palette and font ratio for a
table of environments, real tmux servers with and without RGB, the CSI 16 t
question in a pty whose other end answers or stays silent and in a real tmux
pane, and the one-line errors for bad values."""

from __future__ import annotations

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import uuid
from typing import Iterator, List, Optional

import pytest

from conftest import child_env, screen_of
from morlu_term import terminal

@pytest.fixture
def devnull() -> Iterator[object]:
    with open(os.devnull, "wb") as stream:
        yield stream


# ---------------------------------------------------------------------------
# Environments without tmux

ENVIRONMENTS = [
    # (id, environment, glyphs, colors, terminal)
    ("no TERM", {}, "blocks", "truecolor", None),
    ("xterm-256color", {"TERM": "xterm-256color"}, "blocks", "256", None),
    ("COLORTERM truecolor", {"TERM": "xterm-256color", "COLORTERM": "truecolor"},
     "blocks", "truecolor", None),
    ("COLORTERM 24bit", {"TERM": "xterm", "COLORTERM": "24bit"}, "blocks", "truecolor", None),
    ("direct TERM", {"TERM": "xterm-direct"}, "blocks", "truecolor", None),
    ("Linux console", {"TERM": "linux"}, "blocks", "16", None),
    ("8-colour TERM", {"TERM": "xterm"}, "blocks", "16", None),
    ("xterm as it starts", {"TERM": "xterm", "XTERM_VERSION": "XTerm(379)"},
     "blocks", "truecolor", "xterm"),
    ("xterm before direct colour", {"TERM": "xterm", "XTERM_VERSION": "XTerm(330)"},
     "blocks", "256", "xterm"),
    ("kitty", {"TERM": "xterm-kitty", "COLORTERM": "truecolor"}, "mosaic", "truecolor", "kitty"),
    ("kitty over ssh", {"TERM": "xterm-kitty"}, "mosaic", "truecolor", "kitty"),
    ("kitty by its window", {"TERM": "xterm-256color", "KITTY_WINDOW_ID": "3"},
     "mosaic", "truecolor", "kitty"),
    ("WezTerm", {"TERM": "xterm-256color", "TERM_PROGRAM": "WezTerm",
                 "WEZTERM_EXECUTABLE": "/usr/bin/wezterm-gui"}, "mosaic", "truecolor", "WezTerm"),
    ("WezTerm by its executable", {"TERM": "xterm-256color",
                                   "WEZTERM_EXECUTABLE": "/usr/bin/wezterm-gui"},
     "mosaic", "truecolor", "WezTerm"),
    ("foot", {"TERM": "foot"}, "mosaic", "truecolor", "foot"),
    ("Ghostty", {"TERM": "xterm-ghostty", "TERM_PROGRAM": "ghostty"},
     "mosaic", "truecolor", "Ghostty"),
    ("Alacritty", {"TERM": "alacritty"}, "sextants", "truecolor", "Alacritty"),
    ("Alacritty as xterm", {"TERM": "xterm-256color", "ALACRITTY_WINDOW_ID": "94"},
     "sextants", "truecolor", "Alacritty"),
    ("GNOME Terminal", {"TERM": "xterm-256color", "COLORTERM": "truecolor",
                        "VTE_VERSION": "7600"}, "mosaic", "truecolor", "a VTE-based terminal"),
    ("old VTE", {"TERM": "xterm-256color", "VTE_VERSION": "5202"},
     "blocks", "truecolor", "a VTE-based terminal"),
    ("Konsole", {"TERM": "xterm-256color", "KONSOLE_VERSION": "230805"},
     "mosaic", "truecolor", "Konsole"),
    ("old Konsole", {"TERM": "xterm-256color", "KONSOLE_VERSION": "210401"},
     "blocks", "truecolor", "Konsole"),
    ("Apple Terminal", {"TERM": "xterm-256color", "TERM_PROGRAM": "Apple_Terminal"},
     "blocks", "256", "Apple Terminal"),
    # A terminal started from another inherits the other's own variables;
    # TERM_PROGRAM and XTERM_VERSION are overwritten by the inner one.
    ("xterm started from kitty", {"TERM": "xterm-256color", "XTERM_VERSION": "XTerm(379)",
                                  "KITTY_WINDOW_ID": "1"}, "blocks", "truecolor", "xterm"),
    ("VS Code started from kitty", {"TERM": "xterm-256color", "TERM_PROGRAM": "vscode",
                                    "COLORTERM": "truecolor", "KITTY_WINDOW_ID": "1"},
     "blocks", "truecolor", "VS Code"),
    # GNU screen: the outer terminal's variables survive, but not its colours.
    ("GNU screen in kitty", {"TERM": "screen-256color", "STY": "1234.pts-0.host",
                             "COLORTERM": "truecolor", "KITTY_WINDOW_ID": "1"},
     "blocks", "256", "GNU screen"),
    # A TMUX left over from a server that is gone: the pane's variables decide.
    ("stale TMUX", {"TERM": "tmux-256color", "TMUX": "/nonexistent/morlu-socket,1,0",
                    "KITTY_WINDOW_ID": "1"}, "mosaic", "256", "kitty"),
]


@pytest.mark.parametrize("env,glyphs,colors,name", [e[1:] for e in ENVIRONMENTS],
                         ids=[e[0] for e in ENVIRONMENTS])
def test_environments(env, glyphs, colors, name, devnull):
    found = terminal.detect(env=env, stream=devnull)
    assert (found.glyphs, found.colors, found.terminal) == (glyphs, colors, name)
    assert found.font_ratio == 2.0
    lines = terminal.info_lines(terminal.resolve(env=env, stream=devnull), env=env,
                                stream=devnull)
    assert lines[1].startswith(f"glyphs: {glyphs} (") and lines[2].startswith(f"colors: {colors} (")
    for variable, value in env.items():
        assert f"  {variable}={value}" in lines


def test_user_defaults_and_explicit_options(devnull):
    kitty = {"TERM": "xterm-kitty", "COLORTERM": "truecolor"}
    chosen = terminal.resolve(env={**kitty, "MORLU_GLYPHS": "blocks", "MORLU_COLORS": "256"},
                              stream=devnull)
    assert (chosen.glyphs, chosen.colors) == ("blocks", "256")
    assert chosen.glyphs_reason == "MORLU_GLYPHS=blocks"
    # "auto" in a variable means detect; an explicit option beats the variable.
    chosen = terminal.resolve("all", "auto", 2.5,
                              env={**kitty, "MORLU_GLYPHS": "ascii", "MORLU_COLORS": "auto"},
                              stream=devnull)
    assert (chosen.glyphs, chosen.colors, chosen.font_ratio) == ("all", "truecolor", 2.5)
    assert chosen.glyphs_reason == "given" and chosen.font_ratio_reason == "given"
    # A custom set passes through untouched, spaces included.
    chosen = terminal.resolve(" ░▒▓█", 16, env=kitty, stream=devnull)
    assert (chosen.glyphs, chosen.colors) == (" ░▒▓█", "16")
    lines = terminal.info_lines(chosen, env=kitty, stream=devnull)
    assert lines[:3] == [
        "terminal: kitty", "glyphs: ' ░▒▓█' (given)",
        "  detected: mosaic (kitty draws the Legacy Computing block itself: TERM=xterm-kitty)"]


BAD_VALUES = [
    # (what, value, environment, message fragments)
    ("glyphs", "nope", {}, ["unknown glyph set 'nope'", "blocks, sextants, mosaic, all, ascii"]),
    ("glyphs", "", {}, ["empty", "blocks, sextants, mosaic, all, ascii"]),
    ("colors", "7", {}, ["unknown palette '7'", "auto, truecolor, 256 or 16"]),
    ("colors", "24-bit", {}, ["unknown palette '24-bit'", "truecolor, 256 or 16"]),
    ("glyphs", "auto", {"MORLU_GLYPHS": "Sextant"},
     ["MORLU_GLYPHS: unknown glyph set 'Sextant'", "mosaic"]),
    ("colors", "auto", {"MORLU_COLORS": "8"}, ["MORLU_COLORS: unknown palette '8'"]),
]


@pytest.mark.parametrize("what,value,env,fragments", BAD_VALUES,
                         ids=[f"{b[0]}={b[1]!r},{b[2]}" for b in BAD_VALUES])
def test_bad_values_give_one_line(what, value, env, fragments, devnull):
    with pytest.raises(ValueError) as error:
        if what == "glyphs":
            terminal.resolve(glyphs=value, env=env, stream=devnull)
        else:
            terminal.resolve(colors=value, env=env, stream=devnull)
    message = str(error.value)
    assert "\n" not in message
    for fragment in fragments:
        assert fragment in message


def test_names_in_any_case():
    assert terminal.check_glyphs("Mosaic") == "mosaic"
    assert terminal.check_glyphs(None) == "auto"
    assert terminal.check_colors(256) == "256"
    assert terminal.check_colors(" TrueColor ") == "truecolor"
    assert terminal.check_glyphs(" ab") == " ab"  # letters and a space: a custom set


def test_rich_color_systems():
    import io

    from rich.console import Console

    expected = {"truecolor": "truecolor", "256": "256", "standard": "16", "windows": "16",
                None: "truecolor"}
    kitty = {"TERM": "xterm-kitty", "COLORTERM": "truecolor"}
    for system, palette in expected.items():
        console = Console(color_system=system, force_terminal=True, file=io.StringIO())
        assert console.color_system == system
        assert terminal.colors_for_rich(console.color_system) == palette
        if console._color_system is not None:  # the enum Rich keeps inside
            assert terminal.colors_for_rich(console._color_system) == palette
        # The Console decides the palette; the terminal still the glyphs.
        chosen = terminal.resolve_for_rich(console, env=kitty)
        assert (chosen.glyphs, chosen.colors, chosen.font_ratio) == ("mosaic", palette, 2.0)
    console = Console(color_system="truecolor", force_terminal=True, file=io.StringIO())
    assert terminal.resolve_for_rich(console, env={**kitty, "MORLU_COLORS": "16"}).colors == "16"
    assert terminal.resolve_for_rich(console, "blocks", 256, 1.5,
                                     env={**kitty, "MORLU_COLORS": "16"}).colors == "256"


def test_detection_runs_once_per_process(monkeypatch, devnull):
    monkeypatch.setattr(terminal, "_TERMINAL_CACHE", {})
    monkeypatch.setattr(terminal, "_RATIO_CACHE", {})
    monkeypatch.delenv("TMUX", raising=False)
    monkeypatch.delenv("STY", raising=False)
    monkeypatch.delenv("TERM_PROGRAM", raising=False)
    monkeypatch.delenv("MORLU_GLYPHS", raising=False)
    monkeypatch.setenv("TERM", "xterm-kitty")
    first = terminal.resolve(stream=devnull)
    monkeypatch.setenv("TERM", "linux")
    again = terminal.detect(stream=devnull)
    assert (first.glyphs, again.glyphs) == ("mosaic", "mosaic")
    # An explicit environment is judged afresh every time.
    assert terminal.detect(env={"TERM": "linux"}, stream=devnull).glyphs == "blocks"


# ---------------------------------------------------------------------------
# Real tmux servers with a client attached through a pty

class TmuxClient:
    """A tmux server of its own (no configuration file) with one session,
    and a client attached from a pty whose other end this test holds."""

    def __init__(self, client_term: str, rgb: bool, version: Optional[bytes],
                 terminfo: str) -> None:
        self.socket = f"morlu-term-{uuid.uuid4().hex[:12]}"
        env = dict(child_env(), TERM=client_term, TERMINFO_DIRS=f"{terminfo}:")
        env.pop("TMUX", None)
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "-s", "t",
                  "sh", env=env)
        if rgb:
            self.tmux("set-option", "-as", "terminal-features", f",{client_term}:RGB")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the client
            os.execvpe("tmux", ["tmux", "-L", self.socket, "attach", "-t", "t"], env)
        # tmux asks its client for XTVERSION once attached; answer as the
        # terminal would, then wait until tmux has the client's details.
        seen = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    seen += os.read(self.fd, 65536)
                except OSError:
                    break
            if b"\x1b[>q" in seen:
                if version is not None:
                    os.write(self.fd, b"\x1bP>|" + version + b"\x1b\\")
                    time.sleep(0.2)
                break
        fields = self.tmux("display-message", "-p", "-t", "t",
                           "#{socket_path},#{pid},#{session_id}").strip().split(",")
        self.env = {"TMUX": f"{fields[0]},{fields[1]},{fields[2].lstrip('$')}",
                    "TMUX_PANE": self.tmux("display-message", "-p", "-t", "t",
                                           "#{pane_id}").strip(),
                    "TERM": "tmux-256color", "TERM_PROGRAM": "tmux"}

    def tmux(self, *args: str, env: Optional[dict] = None) -> str:
        done = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True,
                              text=True, env=env, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def close(self) -> None:
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                       timeout=30)
        os.close(self.fd)
        os.waitpid(self.pid, 0)


@pytest.fixture(scope="session")
def terminfo(tmp_path_factory) -> str:
    """Terminal descriptions named as kitty's and Alacritty's own (this
    machine need not have them), made from xterm-256color's."""
    folder = tmp_path_factory.mktemp("terminfo")
    described = subprocess.run(["infocmp", "-x", "xterm-256color"], capture_output=True,
                               text=True, check=True, timeout=30).stdout
    for name in ("xterm-kitty", "alacritty"):
        source = folder / f"{name}.src"
        source.write_text(re.sub(r"^xterm-256color\|[^,\n]*,", f"{name}|{name} for tests,",
                                 described, count=1, flags=re.M))
        subprocess.run(["tic", "-x", "-o", str(folder), str(source)], check=True, timeout=30)
    return str(folder)


@pytest.fixture
def tmux_client(terminfo) -> Iterator:
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    made: List[TmuxClient] = []

    def make(client_term: str, rgb: bool = False,
             version: Optional[bytes] = None) -> TmuxClient:
        made.append(TmuxClient(client_term, rgb, version, terminfo))
        return made[-1]

    yield make
    for client in made:
        client.close()


TMUX_CASES = [
    # (id, client TERM, RGB feature, XTVERSION answer, pane variables, glyphs, colors)
    ("xterm-256color without RGB", "xterm-256color", False, None, {}, "blocks", "256"),
    # The pane inherits COLORTERM from where the server started; tmux
    # still downgrades what it does not pass on.
    ("stale COLORTERM without RGB", "xterm-256color", False, None,
     {"COLORTERM": "truecolor"}, "blocks", "256"),
    ("xterm-256color with RGB", "xterm-256color", True, None, {}, "blocks", "truecolor"),
    ("Linux console", "linux", False, None, {}, "blocks", "16"),
    # tmux names its client's terminal; a stale variable in the pane does not count.
    ("kitty by the client's TERM", "xterm-kitty", False, None, {"VTE_VERSION": "5202"},
     "mosaic", "256"),
    ("Alacritty by the client's TERM", "alacritty", True, None, {"KITTY_WINDOW_ID": "1"},
     "sextants", "truecolor"),
    ("kitty named by XTVERSION", "xterm-256color", True, b"kitty(0.35.2)", {},
     "mosaic", "truecolor"),
    # tmux itself turns RGB on for a client that names itself XTerm.
    ("xterm by XTVERSION beats stale kitty", "xterm-256color", False, b"XTerm(379)",
     {"KITTY_WINDOW_ID": "1"}, "blocks", "truecolor"),
    ("GNOME Terminal's variables survive", "xterm-256color", True, None,
     {"VTE_VERSION": "7600"}, "mosaic", "truecolor"),
]


@pytest.mark.parametrize("client_term,rgb,version,pane,glyphs,colors",
                         [c[1:] for c in TMUX_CASES], ids=[c[0] for c in TMUX_CASES])
def test_tmux_client(tmux_client, client_term, rgb, version, pane, glyphs, colors, devnull):
    client = tmux_client(client_term, rgb, version)
    found = terminal.detect(env={**client.env, **pane}, stream=devnull)
    assert (found.glyphs, found.colors) == (glyphs, colors), terminal.info_lines(found)
    assert f"termname={client_term}" in found.variables["tmux client"]


def test_tmux_without_a_client(tmux_client, devnull):
    """A detached session: nothing to ask tmux about; the pane's TERM decides."""
    client = tmux_client("xterm-256color")
    client.tmux("detach-client", "-s", "t")
    time.sleep(0.2)
    found = terminal.detect(env=client.env, stream=devnull)
    assert (found.glyphs, found.colors) == ("blocks", "256")
    assert "tmux client" not in found.variables


# ---------------------------------------------------------------------------
# The font ratio

def _winsize(fd: int, rows: int, columns: int, width: int, height: int) -> None:
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, width, height))


@pytest.mark.parametrize("pixels,ratio", [
    ((720, 456), 19 / 9),      # 9x19 cells
    ((640, 384), 2.0),         # 8x16
    ((1280, 384), 1.0),        # a square font
    ((0, 0), 2.0),             # no pixel size: not our terminal to ask, the default
    ((80, 2400), 2.0),         # absurd sizes are not a font
])
def test_font_ratio_from_the_pixel_size(pixels, ratio):
    controller, tty = pty.openpty()
    try:
        _winsize(tty, 24, 80, *pixels)
        with open(os.ttyname(tty), "wb") as stream:
            found = terminal.resolve("blocks", "16", env={"TERM": "xterm-256color"},
                                     stream=stream)
        assert found.font_ratio == pytest.approx(ratio)
    finally:
        os.close(controller)
        os.close(tty)


CHILD = """
import json, os, sys, time
from morlu_term import terminal
def run():
    start = time.monotonic()
    found = terminal.detect(env={"TERM": "xterm-256color"}, stream=sys.stdout, timeout=%r)
    sys.stdout.write("RESULT " + json.dumps([found.font_ratio, found.font_ratio_reason,
                                             time.monotonic() - start]) + "\\n")
    sys.stdout.flush()
if %r:  # as a background job: another process group than the terminal's
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        run()
        os._exit(0)
    os.waitpid(pid, 0)
else:
    run()
"""


def _in_pty(answer: Optional[bytes], timeout: float, background: bool = False):
    """Runs detect() in a child whose controlling terminal is a new pty; this
    end answers the question with `answer` (None: stays silent). Returns the
    child's result, what it wrote to the terminal, and the screen."""
    pid, controller = pty.fork()
    if pid == 0:
        try:
            env = child_env()
            os.execve(sys.executable, [sys.executable, "-c", CHILD % (timeout, background)],
                      env)
        finally:
            os._exit(127)
    written = b""
    answered = False
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline and re.search(rb"RESULT .*\n", written) is None:
            ready, _, _ = select.select([controller], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(controller, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                written += chunk
            if not answered and b"\x1b[c" in written and answer is not None:
                os.write(controller, answer)
                answered = True
    finally:
        if os.waitpid(pid, os.WNOHANG) == (0, 0):
            time.sleep(0.5)
            if os.waitpid(pid, os.WNOHANG) == (0, 0):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        os.close(controller)
    found = re.search(rb"RESULT (.*)\r?\n", written)
    assert found is not None, written
    screen = screen_of(written, 200, 24, newline_is_crlf=False)
    return json.loads(found.group(1)), written, screen


def _shown(screen) -> List[str]:
    return [line.rstrip() for line in screen.display if line.strip()]


@pytest.mark.parametrize("answer,ratio,kind", [
    (b"\x1b[6;19;9t\x1b[?62;22c", 19 / 9, "CSI 16 t"),
    (b"\x1b[6;16;8t\x1b[?64;1;22c", 2.0, "CSI 16 t"),
    (b"\x1b[?1;2c", 2.0, "tells no pixel size"),      # knows no CSI 16 t
    (b"\x1b[6;999;1t\x1b[?62c", 2.0, "tells no pixel size"),  # a nonsense cell
])
def test_font_ratio_asked_of_the_terminal(answer, ratio, kind):
    result, written, screen = _in_pty(answer, timeout=3.0)
    assert result[0] == pytest.approx(ratio) and kind in result[1]
    assert result[2] < 2.5  # the answer ends the wait, not the timeout
    assert written.count(b"\x1b[16t") == 1
    # The answer never reaches the screen: the only text is the result.
    assert len(_shown(screen)) == 1 and _shown(screen)[0].startswith("RESULT")


def test_font_ratio_of_a_silent_terminal():
    result, written, screen = _in_pty(None, timeout=0.4)
    assert result[0] == 2.0 and "tells no pixel size" in result[1]
    assert 0.4 <= result[2] < 2.0
    assert len(_shown(screen)) == 1


def test_font_ratio_not_asked_in_the_background():
    """A background job changing the terminal's modes would be stopped by
    SIGTTOU; it asks nothing and keeps the default."""
    result, written, screen = _in_pty(b"\x1b[6;19;9t\x1b[?62c", timeout=3.0, background=True)
    assert result[0] == 2.0
    assert b"\x1b[16t" not in written


def test_font_ratio_in_a_tmux_pane(tmux_window):
    """tmux answers the device attributes itself but not CSI 16 t: the
    question ends at once, and nothing of it shows; the pane's own pixel
    size gives the ratio."""
    window = tmux_window(80, 10)
    script = ("import sys,time; from morlu_term import terminal; s=time.monotonic(); "
              "cell=terminal.query_cell_size(1, timeout=5); t=time.monotonic()-s; "
              "d=terminal.detect(stream=sys.stdout, timeout=5); "
              "print('CELL %s %.2f RATIO %s' % (cell, t, d.font_ratio))")
    window.run(f"{sys.executable} -c {json.dumps(script)}")
    assert window.wait_done(timeout=30) == 0
    lines = _shown(window.screen())
    found = re.match(r"CELL (\S+) (\S+) RATIO (\S+)$", lines[0])
    assert found is not None, lines
    assert found.group(1) == "None" and float(found.group(2)) < 4.0
    assert 0.5 <= float(found.group(3)) <= 5.0
    assert len(lines) == 2 and lines[1].startswith("DONE:0")
