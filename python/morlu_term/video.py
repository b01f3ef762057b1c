"""Video frames from ffmpeg, run as a subprocess that writes raw RGBA.

A file is named to ffmpeg and ffprobe as `file:` and its absolute path, so
that no name reads as an option or a protocol; bytes read from a pipe or
standard input go to them through a pipe. Stopping closes the pipe of frames
first (ffmpeg blocked on a full pipe notices nothing else), then ends
ffmpeg.
"""

from __future__ import annotations

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from fractions import Fraction

from .sources import Input, MissingDependency

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, List, Optional, Tuple

DEFAULT_RATE = Fraction(25)


class VideoInfo:
    def __init__(self, width: int, height: int, rate: Fraction,
                 duration: Optional[float]) -> None:
        self.width = width  # display width: stored width times the sample aspect ratio
        self.height = height
        self.rate = rate  # frames per second
        self.duration = duration  # seconds, when known
        self.duration_frames: Optional[int] = None  # frames of one play, once counted


def _tool(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        raise MissingDependency(f"playing video needs {name} (Debian: apt install ffmpeg)")
    return found


def have_ffprobe() -> bool:
    return shutil.which("ffprobe") is not None


def _fraction(text: object) -> Optional[Fraction]:
    try:
        value = Fraction(str(text))
    except (ValueError, ZeroDivisionError):
        return None
    return value if value > 0 else None


def _as_input(source: Any) -> Input:
    if isinstance(source, Input):
        return source
    path = os.fspath(source)
    return Input(path, path=path)


def _argument(source: Input) -> str:
    if source.path is not None:
        return "file:" + os.path.abspath(source.path)
    return "pipe:0"


def probe(source: Any) -> VideoInfo:
    """Size, frame rate and duration of the first video stream."""
    source = _as_input(source)
    command = [_tool("ffprobe"), "-v", "error", "-select_streams", "v:0",
               "-show_entries",
               "stream=width,height,avg_frame_rate,r_frame_rate,sample_aspect_ratio,duration"
               ":format=duration", "-of", "json", _argument(source)]
    if source.data is not None:
        done = subprocess.run(command, capture_output=True, input=source.data)
    else:
        done = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL)
    stdout = done.stdout.decode("utf-8", "replace")
    stderr = done.stderr.decode("utf-8", "replace")
    parsed: Any = {}
    streams: List[Any] = []
    if done.returncode == 0:
        try:
            parsed = json.loads(stdout)
            streams = parsed.get("streams") or []
        except ValueError:
            pass
    if not streams or not streams[0].get("width") or not streams[0].get("height"):
        reason = (stderr.strip().splitlines() or ["no video stream"])[-1]
        reason = reason.replace(_argument(source), source.name)
        if reason.startswith(source.name + ": "):
            reason = reason[len(source.name) + 2:]
        raise ValueError(f"{source.name}: not a picture or a video that can be read "
                         f"({reason})")
    stream = streams[0]
    width, height = int(stream["width"]), int(stream["height"])
    aspect = _fraction(stream.get("sample_aspect_ratio"))
    if aspect is not None and aspect != 1:
        width = max(1, round(width * aspect))
    rate = (_fraction(stream.get("avg_frame_rate")) or _fraction(stream.get("r_frame_rate"))
            or DEFAULT_RATE)
    duration: Optional[float] = None
    for holder in (stream, parsed.get("format") or {}):
        try:
            duration = float(holder["duration"])
            break
        except (KeyError, TypeError, ValueError):
            continue
    return VideoInfo(width, height, rate, duration)


class VideoReader:
    """Decodes a video with ffmpeg, scaled to exactly width x height pixels at
    a constant `rate`, and reads its frames in a thread of its own.

    Frames wait in a short queue, so ffmpeg decodes a few frames ahead of the
    player and no further; `get` gives (index, RGBA bytes) in order.
    """

    AHEAD = 4

    def __init__(self, source: Any, width: int, height: int, rate: Fraction,
                 start: float = 0.0) -> None:
        source = _as_input(source)
        self.name = source.name
        self._argument = _argument(source)
        self.frame_bytes = width * height * 4
        self.read_seconds: List[float] = []
        self.frames_read = 0
        self._queue: "queue.Queue[Optional[Tuple[int, bytearray]]]" = queue.Queue(self.AHEAD)
        self._stop = threading.Event()
        self._errors: IO[bytes] = tempfile.TemporaryFile()
        seek = ["-ss", f"{start:.3f}"] if start > 0 else []
        command = [_tool("ffmpeg"), "-v", "error", "-nostdin", *seek, "-i", _argument(source),
                   "-an", "-sn", "-dn",
                   "-vf", f"fps={rate.numerator}/{rate.denominator},"
                          f"scale={width}:{height}:flags=area,format=rgba",
                   "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"]
        if source.data is not None:
            command.remove("-nostdin")
        self._process = subprocess.Popen(
            command, stdin=subprocess.PIPE if source.data is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self._errors, bufsize=0,
            start_new_session=False)
        self._feeder: Optional[threading.Thread] = None
        if source.data is not None:
            self._feeder = threading.Thread(target=self._feed, args=(source.data,),
                                            name="morlu-video-feeder", daemon=True)
            self._feeder.start()
        self._thread = threading.Thread(target=self._read, name="morlu-video-reader",
                                        daemon=True)
        self._thread.start()

    def _feed(self, data: bytes) -> None:
        stdin: Any = self._process.stdin
        try:
            view = memoryview(data)
            for start in range(0, len(view), 1 << 16):
                if self._stop.is_set():
                    break
                stdin.write(view[start:start + (1 << 16)])
        except (OSError, ValueError):
            pass
        finally:
            try:
                stdin.close()
            except (OSError, ValueError):
                pass

    def _read(self) -> None:
        stdout: Any = self._process.stdout  # a raw pipe: readinto fills it in place
        index = 0
        try:
            while not self._stop.is_set():
                started = time.perf_counter()
                buffer = bytearray(self.frame_bytes)
                view = memoryview(buffer)
                filled = 0
                while filled < self.frame_bytes:
                    got = stdout.readinto(view[filled:])
                    if not got:
                        return
                    filled += got
                self.read_seconds.append(time.perf_counter() - started)
                while not self._stop.is_set():
                    try:
                        self._queue.put((index, buffer), timeout=0.1)
                        break
                    except queue.Full:
                        continue
                index += 1
                self.frames_read = index
        except (OSError, ValueError):
            return  # the pipe was closed: stopping
        finally:
            self._put_end()

    def _put_end(self) -> None:
        while not self._stop.is_set():
            try:
                self._queue.put(None, timeout=0.1)
                return
            except queue.Full:
                continue

    def get(self) -> Optional[Tuple[int, bytearray]]:
        """The next frame, or None at the end of the video."""
        while True:
            try:
                return self._queue.get(timeout=0.1)
            except queue.Empty:
                if not self._thread.is_alive() and self._queue.empty():
                    return None

    def get_nowait(self) -> Optional[Tuple[int, bytearray]]:
        """The next frame if one is waiting; raises queue.Empty otherwise."""
        return self._queue.get_nowait()

    def _drain(self) -> None:
        """Empties the queue, so that a reader blocked on a full one goes on
        at once and sees the stop."""
        try:
            while True:
                self._queue.get_nowait()
        except queue.Empty:
            pass

    def pending(self) -> int:
        return self._queue.qsize()

    def close(self, finished: bool = False) -> Optional[str]:
        """Stops ffmpeg and the reader. With `finished` (every frame was
        read), ffmpeg is given time to exit by itself, and its last error line
        is returned when it failed; otherwise None. Stopping early closes the
        pipe of frames, ends ffmpeg with SIGKILL (its output is not wanted, and
        on a full pipe it would not heed SIGTERM at once) and frees a reader
        waiting for room in the queue: a few milliseconds, with no fixed
        grace period on the way."""
        self._stop.set()
        process = self._process
        if not finished:
            for pipe in (process.stdout, process.stdin):
                if pipe is not None:
                    try:
                        pipe.close()
                    except (OSError, ValueError):
                        pass
            if process.poll() is None:
                try:
                    process.kill()
                except OSError:
                    pass
            self._drain()
        try:
            process.wait(timeout=5 if finished else 2)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        self._thread.join(timeout=5 if finished else 1)
        if self._feeder is not None:
            self._feeder.join(timeout=0.2)
        if process.stdout is not None:
            try:
                process.stdout.close()
            except (OSError, ValueError):
                pass
        code = process.returncode
        message: Optional[str] = None
        if finished and code != 0:
            self._errors.seek(0)
            lines = self._errors.read().decode("utf-8", "replace").strip().splitlines()
            message = lines[-1] if lines else f"ffmpeg exited with status {code}"
            message = message.replace(self._argument + ": ", "").replace(self._argument,
                                                                         self.name)
        self._errors.close()
        return message
