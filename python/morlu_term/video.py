"""Video frames from ffmpeg, run as a subprocess that writes raw RGBA."""

from __future__ import annotations

import json
import queue
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from fractions import Fraction
from typing import IO, Any, List, Optional, Tuple

from .sources import MissingDependency

DEFAULT_RATE = Fraction(25)


@dataclass(frozen=True)
class VideoInfo:
    width: int  # display width: stored width times the sample aspect ratio
    height: int
    rate: Fraction  # frames per second
    duration: Optional[float]  # seconds, when known


def _tool(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        raise MissingDependency(f"playing video needs {name} (Debian: apt install ffmpeg)")
    return found


def _fraction(text: object) -> Optional[Fraction]:
    try:
        value = Fraction(str(text))
    except (ValueError, ZeroDivisionError):
        return None
    return value if value > 0 else None


def probe(path: str) -> VideoInfo:
    """Size, frame rate and duration of the first video stream of `path`."""
    command = [_tool("ffprobe"), "-v", "error", "-select_streams", "v:0",
               "-show_entries",
               "stream=width,height,avg_frame_rate,r_frame_rate,sample_aspect_ratio,duration"
               ":format=duration", "-of", "json", path]
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    parsed: dict = {}  # type: ignore[type-arg]
    streams: List[Any] = []
    if done.returncode == 0:
        try:
            parsed = json.loads(done.stdout)
            streams = parsed.get("streams") or []
        except ValueError:
            pass
    if not streams or not streams[0].get("width") or not streams[0].get("height"):
        reason = (done.stderr.strip().splitlines() or ["no video stream"])[-1]
        raise ValueError(f"{path}: not a picture or a video that can be read ({reason})")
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
    """Decodes `path` with ffmpeg, scaled to exactly width x height pixels at
    a constant `rate`, and reads its frames in a thread of its own.

    Frames wait in a short queue, so ffmpeg decodes a few frames ahead of the
    player and no further; `frames` yields (index, RGBA bytes) in order.
    """

    AHEAD = 4

    def __init__(self, path: str, width: int, height: int, rate: Fraction) -> None:
        self.path = path
        self.frame_bytes = width * height * 4
        self.read_seconds: List[float] = []
        self._queue: "queue.Queue[Optional[Tuple[int, bytearray]]]" = queue.Queue(self.AHEAD)
        self._stop = threading.Event()
        self._errors: IO[bytes] = tempfile.TemporaryFile()
        command = [_tool("ffmpeg"), "-v", "error", "-nostdin", "-i", path,
                   "-an", "-sn", "-dn",
                   "-vf", f"fps={rate.numerator}/{rate.denominator},"
                          f"scale={width}:{height}:flags=area,format=rgba",
                   "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"]
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=self._errors,
                                         bufsize=0)
        self._thread = threading.Thread(target=self._read, name="morlu-video-reader",
                                        daemon=True)
        self._thread.start()

    def _read(self) -> None:
        stdout: Any = self._process.stdout  # a raw pipe: readinto fills it in place
        assert stdout is not None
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
        return self._queue.get()

    def get_nowait(self) -> Optional[Tuple[int, bytearray]]:
        """The next frame if one is waiting; raises queue.Empty otherwise."""
        return self._queue.get_nowait()

    def pending(self) -> int:
        return self._queue.qsize()

    def close(self, finished: bool = False) -> Optional[str]:
        """Stops ffmpeg and the reader. With `finished` (every frame was
        read), ffmpeg is given time to exit by itself, and its last error line
        is returned when it failed; otherwise None."""
        self._stop.set()
        if not finished and self._process.poll() is None:
            self._process.terminate()
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._thread.join(timeout=5)
        if self._process.stdout is not None:
            self._process.stdout.close()
        code = self._process.returncode
        message: Optional[str] = None
        if finished and code != 0:
            self._errors.seek(0)
            lines = self._errors.read().decode("utf-8", "replace").strip().splitlines()
            message = lines[-1] if lines else f"ffmpeg exited with status {code}"
        self._errors.close()
        return message
