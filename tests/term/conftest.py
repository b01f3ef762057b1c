"""Shared helpers for the tests of morlu_term and the morlu command.

The tests run against real parts: the built module, Pillow, numpy, Rich,
ffmpeg, and tmux as the terminal, with pyte reading what a screen shows.
"""

from __future__ import annotations

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import time
import uuid
from typing import Callable, Iterator, List, Optional

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "kodim23-small.png"

import morlu  # noqa: E402

# Everything drawn by these tests, in this process and in the command's,
# uses every glyph in 24-bit colour (the module's own rendering, which the
# tests compare with) unless a test asks the terminal to choose.
os.environ["MORLU_GLYPHS"] = "all"
os.environ["MORLU_COLORS"] = "truecolor"


def child_env(detect: bool = False) -> dict:
    """The environment of a child process that finds this morlu and morlu_term.

    The command's glyph set and palette are pinned to every glyph in 24-bit
    colour, the module's own rendering, which most tests compare with;
    `detect` leaves the choice to the terminal instead."""
    env = dict(os.environ)
    env.pop("MORLU_GLYPHS", None)
    env.pop("MORLU_COLORS", None)
    if not detect:
        env["MORLU_GLYPHS"] = "all"
        env["MORLU_COLORS"] = "truecolor"
    paths = [p for p in sys.path if p and os.path.isdir(p)]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.pop("COLUMNS", None)
    env.pop("LINES", None)
    return env


def run_morlu(*args: str, input: Optional[bytes] = None,
              env: Optional[dict] = None) -> subprocess.CompletedProcess:
    """The command without a terminal, output captured."""
    return subprocess.run([sys.executable, "-m", "morlu_term", *args], input=input,
                          stdin=subprocess.DEVNULL if input is None else None,
                          capture_output=True, env=env or child_env(), timeout=120)


def screen_of(text: bytes, columns: int, lines: int, newline_is_crlf: bool = True):
    """A pyte screen after `text`; a tty turns LF into CR LF, and so does this."""
    import pyte

    screen = pyte.Screen(columns, lines)
    stream = pyte.ByteStream(screen)
    stream.feed(text.replace(b"\n", b"\r\n") if newline_is_crlf else text)
    return screen


def cells_of(screen) -> List[List[tuple]]:
    """Character, colours and attributes of every cell of a pyte screen."""
    return [[(c.data, c.fg, c.bg, c.bold, c.reverse)
             for c in (screen.buffer[y][x] for x in range(screen.columns))]
            for y in range(screen.lines)]


class Tmux:
    """One tmux server of the test's own, with one window of a given size."""

    def __init__(self, columns: int, lines: int, env: Optional[dict] = None) -> None:
        self.socket = f"morlu-test-{uuid.uuid4().hex[:12]}"
        self.columns, self.lines = columns, lines
        self.tmux(["new-session", "-d", "-x", str(columns), "-y", str(lines),
                   "-s", "t", "sh"], env=child_env() if env is None else env)
        self.tmux(["set-option", "-g", "status", "off"])
        # The option of a window made before it: size it again.
        self.tmux(["resize-window", "-t", "t", "-x", str(columns), "-y", str(lines)],
                  check=False)

    def tmux(self, args: List[str], env: Optional[dict] = None,
             check: bool = True) -> str:
        done = subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True,
                              text=True, env=env, timeout=30)
        if check and done.returncode != 0:
            raise AssertionError(f"tmux {args}: {done.stderr}")
        return done.stdout

    def run(self, command: str) -> None:
        """Clears the window, then types the command into the shell, followed
        by a marker with its exit status (no line feed, so nothing scrolls)."""
        self.tmux(["send-keys", "-t", "t", "-l",
                   f"printf '\\033[H\\033[2J'; {command}; printf 'DONE:%s' $?"])
        self.tmux(["send-keys", "-t", "t", "Enter"])

    def keys(self, *keys: str) -> None:
        self.tmux(["send-keys", "-t", "t", *keys])

    def capture(self) -> str:
        return self.tmux(["capture-pane", "-t", "t", "-e", "-N", "-p"])

    def cursor_visible(self) -> bool:
        return self.tmux(["display-message", "-t", "t", "-p", "#{cursor_flag}"]).strip() == "1"

    def wait_for(self, check: Callable[[str], bool], timeout: float = 60) -> str:
        deadline = time.monotonic() + timeout
        while True:
            text = self.capture()
            if check(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out; the screen shows:\n{text}")
            time.sleep(0.1)

    def wait_done(self, timeout: float = 60) -> int:
        """Exit status of the command run by `run`, once it has finished."""
        text = self.wait_for(lambda t: re.search(r"DONE:(\d+)", t) is not None, timeout)
        found = re.search(r"DONE:(\d+)", text)
        assert found is not None
        return int(found.group(1))

    def screen(self):
        """What the window shows, read by pyte from capture-pane's text."""
        text = self.capture().encode()
        lines = text.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        return screen_of(b"\r\n".join(lines), self.columns, self.lines, False)

    def close(self) -> None:
        socket = self.tmux(["display-message", "-p", "#{socket_path}"], check=False).strip()
        self.tmux(["kill-server"], check=False)
        if socket:
            pathlib.Path(socket).unlink(missing_ok=True)


def morlu_command(*args: str) -> str:
    return " ".join(shlex.quote(a) for a in (sys.executable, "-m", "morlu_term", *args))


@pytest.fixture
def tmux_window() -> Iterator[Callable[[int, int], Tmux]]:
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    made: List[Tmux] = []

    def make(columns: int, lines: int, env: Optional[dict] = None) -> Tmux:
        window = Tmux(columns, lines, env)
        made.append(window)
        return window

    yield make
    for window in made:
        window.close()


@pytest.fixture(scope="session")
def cpu() -> morlu.Renderer:
    return morlu.Renderer("cpu")


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> pathlib.Path:
    """Pictures and animations made once for the session."""
    from PIL import Image, ImageDraw

    folder = tmp_path_factory.mktemp("media")
    photo = Image.open(SAMPLE).convert("RGB")
    photo.resize((512, 600)).save(folder / "portrait.jpg", quality=90)
    photo.save(folder / "landscape.jpg", quality=90)
    pictures = []
    for i in range(6):
        frame = Image.new("RGB", (120, 80), (20, 30, 60))
        ImageDraw.Draw(frame).rectangle([10 + 15 * i, 20, 40 + 15 * i, 60],
                                        fill=(250, 200, 0))
        pictures.append(frame)
    pictures[0].save(folder / "moving.gif", save_all=True, append_images=pictures[1:],
                     duration=[100, 200, 100, 300, 100, 150], loop=0)
    pictures[0].save(folder / "moving.png", save_all=True, append_images=pictures[1:],
                     duration=80, loop=0)
    pictures[0].save(folder / "moving.webp", save_all=True, append_images=pictures[1:],
                     duration=90, loop=0, lossless=True)
    return folder


@pytest.fixture(scope="session")
def clip(tmp_path_factory) -> pathlib.Path:
    """A real video made by ffmpeg: 1.5 s of its test pattern at 10 frames/s."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed")
    path = tmp_path_factory.mktemp("video") / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc=size=320x180:rate=10:duration=1.5",
                    "-pix_fmt", "yuv420p", str(path)], check=True, timeout=120)
    return path
