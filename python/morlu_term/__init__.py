"""Pictures made of text in the terminal: load any picture, fit it to the
terminal, show it, play animations and video, and hand it to Rich.

Every cell of every picture is rendered by the `morlu` module; this package
adapts inputs and outputs around it. Pillow, numpy, Rich and ffmpeg are
optional: each is needed only by what uses it.
"""

from __future__ import annotations

import io
import sys
import threading
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Dict, Optional, Union

import morlu

from .geometry import fit, rows_for, terminal_size
from .sources import MissingDependency, Source, frames, load

__all__ = ["load", "fit", "rows_for", "show", "frames", "RichImage", "MissingDependency",
           "terminal_size", "renderer"]

_RENDERERS: Dict[str, "morlu.Renderer"] = {}
_RENDERERS_LOCK = threading.Lock()


def renderer(backend: str = "auto") -> "morlu.Renderer":
    """One shared Renderer per backend name, so that a fallback warning of
    the auto backend is logged once per process."""
    key = backend.lower()
    with _RENDERERS_LOCK:
        found = _RENDERERS.get(key)
        if found is None:
            _quiet_fallback_warning()
            found = _RENDERERS[key] = morlu.Renderer(backend)
        return found


def _quiet_fallback_warning() -> None:
    """The auto backend logs "CUDA unavailable ... falling back to CPU" on the
    logger "morlu" at its first render without a GPU. A library prints no
    warnings of its own: a NullHandler keeps logging's last-resort handler
    from writing it to stderr, while the record still propagates to whatever
    handlers the application configures."""
    import logging

    logger = logging.getLogger("morlu")
    if not any(isinstance(h, logging.NullHandler) for h in logger.handlers):
        logger.addHandler(logging.NullHandler())


def show(source: Source, columns: Optional[int] = None, rows: Optional[int] = None,
         font_ratio: float = 2.0, transparent_threshold: float = 0.1,
         backend: str = "auto", file: Optional[Union[IO[str], IO[bytes]]] = None
         ) -> "morlu.Frame":
    """Renders `source` as large as fits and writes it to `file` (stdout).

    The box is the terminal (its width, and its height less one line for the
    prompt below), 80 x 24 when there is no terminal. `columns` alone renders
    exactly that many columns, however tall; `rows` alone bounds the height
    within the terminal's width; both give the box. Returns the frame.
    """
    image = load(source)
    target: Any = sys.stdout if file is None else file
    if columns is None:
        width, lines = terminal_size(target if hasattr(target, "fileno") else None)
        box_rows = rows if rows is not None else max(lines - 1, 1)
        chosen = fit(image, width, box_rows, font_ratio)
    elif rows is None:
        chosen = columns
    else:
        chosen = fit(image, columns, rows, font_ratio)
    frame = renderer(backend).render(image, chosen, font_ratio, transparent_threshold)
    write_bytes(target, frame.to_ansi())
    return frame


def write_bytes(target: Any, data: bytes) -> None:
    """Writes to a binary stream, or to a text stream's buffer, or as text."""
    if isinstance(target, io.TextIOBase) or not _is_binary(target):
        buffer = getattr(target, "buffer", None)
        if buffer is not None:
            target.flush()
            buffer.write(data)
            buffer.flush()
            return
        target.write(data.decode("utf-8"))
        target.flush()
        return
    target.write(data)
    target.flush()


def _is_binary(target: Any) -> bool:
    if isinstance(target, (io.RawIOBase, io.BufferedIOBase)):
        return True
    mode = getattr(target, "mode", "")
    return isinstance(mode, str) and "b" in mode


def __getattr__(name: str) -> Any:
    # Rich is imported only when RichImage is asked for.
    if name == "RichImage":
        from .rich_image import RichImage
        return RichImage
    raise AttributeError(f"module 'morlu_term' has no attribute {name!r}")
