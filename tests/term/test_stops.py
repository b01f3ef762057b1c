"""Stopping the command: every way out is prompt, leaves no ffmpeg behind
and leaves the terminal as it was; Ctrl-Z and fg redraw the picture."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import child_env, morlu_command
from morlu_term import fit, rows_for

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")

# The half second a stop may take. A stop takes a few tens of milliseconds;
# a machine busy with other work can stretch one run past the limit, so a
# slow stop is tried again (up to STOP_TRIES runs in all) before it counts
# as a fault: a fixed wait on the way out, the fault this guards against, is
# slow every time.
STOP_SECONDS = 0.5
STOP_TRIES = 3


def stops_promptly(stop_once) -> None:
    """Runs `stop_once` (which checks everything but the time, and returns
    the seconds the stop took) until a stop is within STOP_SECONDS."""
    times = []
    for _ in range(STOP_TRIES):
        times.append(stop_once())
        if times[-1] < STOP_SECONDS:
            return
    raise AssertionError(f"every stop took {STOP_SECONDS} s or more: {times}")


@pytest.fixture(scope="module")
def long_clip(tmp_path_factory) -> pathlib.Path:
    """A minute of video, far longer than any test waits: a name of its
    own, so that its ffmpeg can be found."""
    path = tmp_path_factory.mktemp("long") / "long-clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc=size=320x180:rate=25:duration=60",
                    "-pix_fmt", "yuv420p", str(path)], check=True, timeout=120)
    return path


def ffmpeg_of(path: pathlib.Path):
    """Process ids of ffmpeg processes that read `path`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if command and command[0].endswith(b"ffmpeg") and any(
                str(path).encode() in part for part in command):
            found.append(int(entry.name))
    return found


def morlu_pid(window) -> int:
    """The command's process, a child of the window's shell."""
    shell = window.tmux(["display-message", "-t", "t", "-p", "#{pane_pid}"]).strip()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for children in pathlib.Path(f"/proc/{shell}/task").glob("*/children"):
            for pid in children.read_text().split():
                try:
                    command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
                except OSError:
                    continue
                if b"morlu_term" in command:
                    return int(pid)
        time.sleep(0.05)
    raise AssertionError("the command did not start")


def wait_gone(pid: int, timeout: float = 10) -> float:
    started = time.monotonic()
    while pathlib.Path(f"/proc/{pid}").exists():
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0]
        except OSError:
            break
        if state == "Z":
            break
        if time.monotonic() - started > timeout:
            raise AssertionError("still running")
        time.sleep(0.005)
    return time.monotonic() - started


def picture_lines(window) -> int:
    """Lines of the window with a coloured cell."""
    screen = window.screen()
    return sum(1 for y in range(screen.lines)
               if any(screen.buffer[y][x].bg != "default" for x in range(screen.columns)))


def marker_style(window):
    from conftest import cells_of

    for row in cells_of(window.screen()):
        text = "".join(c[0] for c in row)
        if "DONE:" in text:
            return row[text.index("DONE:")][1:]
    raise AssertionError("no marker")


@pytest.mark.parametrize("how, status", [
    ("C-c", 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_video_stops_at_once_and_cleanly(tmux_window, long_clip, how, status):
    def stop_once() -> float:
        window = tmux_window(80, 24)
        window.run(morlu_command("--size", "60x20", str(long_clip)))
        pid = morlu_pid(window)
        window.wait_for(lambda text: "\x1b[38;2;" in text)
        time.sleep(0.5)
        assert ffmpeg_of(long_clip)
        if how == "C-c":
            window.keys("C-c")
        else:
            os.kill(pid, how)
        took = wait_gone(pid)
        print(f"stop {how}: {took:.3f} s")
        assert window.wait_done() == status
        assert not ffmpeg_of(long_clip)
        assert window.cursor_visible()
        assert marker_style(window) == ("default", "default", False, False)
        return took

    stops_promptly(stop_once)


def test_a_video_stops_at_once_when_the_pipe_closes(long_clip):
    def stop_once() -> float:
        process = subprocess.Popen([sys.executable, "-m", "morlu_term", "--size", "60x20",
                                    "--loop", "0", str(long_clip)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=child_env())
        process.stdout.read(200_000)
        time.sleep(0.3)  # ffmpeg is ahead, blocked on a full pipe
        process.stdout.close()
        started = time.monotonic()
        process.wait(timeout=10)
        took = time.monotonic() - started
        print(f"stop on a closed pipe: {took:.3f} s")
        assert process.stderr.read() == b""
        assert not ffmpeg_of(long_clip)
        return took

    stops_promptly(stop_once)


def test_a_full_disk_is_one_line_naming_the_output(long_clip):
    with open("/dev/full", "wb") as full:
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-m", "morlu_term", "--size", "60x20",
                               str(long_clip)], stdout=full, stderr=subprocess.PIPE,
                              env=child_env(), timeout=30)
    took = time.monotonic() - started
    print(f"/dev/full: {took:.3f} s from start to exit")
    lines = done.stderr.decode().splitlines()
    assert done.returncode == 1 and lines == ["morlu: stdout: No space left on device"]
    assert took < 5, took  # start-up and one frame, then out at once
    assert not ffmpeg_of(long_clip)


def test_ctrl_z_restores_the_terminal_and_fg_redraws(tmux_window, media):
    window = tmux_window(80, 24)
    window.run(morlu_command("--loop", "0", str(media / "moving.gif")))
    window.wait_for(lambda _: not window.cursor_visible(), timeout=20)
    window.keys("C-z")
    window.wait_for(lambda text: "Stopped" in text or "Suspended" in text, timeout=10)
    assert window.cursor_visible()
    # The shell's prompt after the stop is in the default colours.
    screen = window.screen()
    last = max(y for y in range(screen.lines)
               if "".join(c.data for c in screen.buffer[y].values()).strip())
    assert all(screen.buffer[last][x].bg == "default" for x in range(5))
    window.tmux(["send-keys", "-t", "t", "-l", "clear; fg; printf 'DONE:%s' $?"])
    window.keys("Enter")
    # The whole picture is drawn again, not only the cells that change: as
    # many lines in its colours as the picture has rows.
    rows = rows_for(120, 80, fit((120, 80), 80, 23))
    window.wait_for(lambda _: picture_lines(window) >= rows, timeout=20)
    window.wait_for(lambda _: not window.cursor_visible(), timeout=20)
    window.keys("C-c")
    assert window.wait_done() == 130
    assert window.cursor_visible()
    assert marker_style(window) == ("default", "default", False, False)


def test_a_video_refits_when_the_terminal_is_resized(tmux_window, long_clip):
    window = tmux_window(80, 24)
    window.run(morlu_command(str(long_clip)))
    pid = morlu_pid(window)
    window.wait_for(lambda _: picture_lines(window) == rows_for(320, 180, 80) , timeout=20)
    window.tmux(["resize-window", "-t", "t", "-x", "50", "-y", "16"])
    window.columns, window.lines = 50, 16
    columns = fit((320, 180), 50, 15)
    rows = rows_for(320, 180, columns)
    assert columns < 50 or rows < 15

    def refitted(_):
        screen = window.screen()
        coloured = [sum(screen.buffer[y][x].bg != "default" for x in range(50))
                    for y in range(16)]
        return coloured[:rows] == [columns] * rows and not any(coloured[rows:])

    window.wait_for(refitted, timeout=20)
    os.kill(pid, signal.SIGINT)
    assert window.wait_done() == 130
    assert not ffmpeg_of(long_clip)
