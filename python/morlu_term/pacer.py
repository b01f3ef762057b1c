"""One clock for animations and video: frames shown at their due times,
frames dropped when playback is behind, and the same statistics for both."""

from __future__ import annotations

import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, List, Optional


class PlayStats:
    """What a playback achieved; times in seconds."""

    def __init__(self, columns: int = 0, rows: int = 0) -> None:
        self.columns = columns
        self.rows = rows
        self.shown = 0
        self.dropped = 0
        self.started: Optional[float] = None
        self.ended: Optional[float] = None
        self.decode: List[float] = []
        self.render: List[float] = []
        self.write: List[float] = []
        self.encode: List[float] = []
        self.cells_rendered: List[int] = []
        self.written: List[int] = []
        self.full: List[int] = []

    def frames_per_second(self) -> float:
        if self.started is None or self.ended is None or self.ended <= self.started:
            return 0.0
        return (self.shown - 1) / (self.ended - self.started) if self.shown > 1 else 0.0

    def summary(self) -> str:
        def ms(values: List[float]) -> str:
            return f"{1000 * sum(values) / len(values):.1f}" if values else "-"

        def mean(values: List[int]) -> str:
            return f"{sum(values) / len(values):.0f}" if values else "-"

        encode = f"encode {ms(self.encode)} ms, " if self.encode else ""
        later_written = self.written[1:]
        later_full = self.full[1:]
        return (f"morlu: {self.columns}x{self.rows} cells, {self.shown} frames shown, "
                f"{self.dropped} dropped, {self.frames_per_second():.1f} frames/s; "
                f"per frame: decode {ms(self.decode)} ms, render {ms(self.render)} ms "
                f"({mean(self.cells_rendered)} cells), {encode}write {ms(self.write)} ms; "
                f"bytes per frame after the first: {mean(later_written)} written, "
                f"{mean(later_full)} as whole frames")


class Pacer:
    """Real-time pacing of one playback.

    Each frame has a due time, in seconds from the start of the playback
    (the sum of the durations before it for an animation, index / rate for a
    video). The first frame shown sets the clock. A frame is dropped when
    its successor is ready and already due; otherwise it is shown at its due
    time. Without `realtime` nothing is waited for or dropped.
    """

    def __init__(self, stats: PlayStats, realtime: bool = True) -> None:
        self.stats = stats
        self.realtime = realtime
        self.origin: Optional[float] = None

    def late(self, next_due: float, successor_ready: bool) -> bool:
        """Whether the frame before `next_due` is to be dropped; counts it."""
        if not self.realtime or self.origin is None or not successor_ready:
            return False
        if time.monotonic() < self.origin + next_due:
            return False
        self.stats.dropped += 1
        return True

    def wait(self, due: float, sleep: Callable[[float], object] = time.sleep) -> None:
        """Sleeps until `due` with `sleep` (a stop event's `wait` makes the
        sleep end early on a stop); the first call sets the clock so that the
        frame it is for is due now."""
        if self.origin is None:
            self.origin = time.monotonic() - due
            return
        if not self.realtime:
            return
        remaining = self.origin + due - time.monotonic()
        if remaining > 0:
            sleep(remaining)

    def shown(self, written_seconds: float) -> None:
        """Records a frame as written, `written_seconds` after it began."""
        now = time.monotonic()
        stats = self.stats
        stats.write.append(written_seconds)
        if stats.started is None:
            stats.started = now
        stats.ended = now
        stats.shown += 1

    def shift(self, seconds: float) -> None:
        """Moves the clock on, after a pause (the process was stopped) or to
        start the next loop of an animation."""
        if self.origin is not None:
            self.origin += seconds

    def restart_at(self, due: float) -> None:
        """Makes `due` the present moment (after a stop or a redraw)."""
        self.origin = time.monotonic() - due
