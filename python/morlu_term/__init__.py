"""Pictures made of text in the terminal: load any picture, fit it to the
terminal, show it, play animations and video, and hand it to Rich.

Every cell of every picture is rendered by the `morlu` module; this package
adapts inputs and outputs around it. Pillow, numpy, Rich and ffmpeg are
optional: each is needed only by what uses it.
"""

from __future__ import annotations

import _thread
import io
import os
import sys
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Dict, Optional, Tuple, Union, overload
else:
    def overload(function):  # typing's, without importing typing
        return function

import morlu

if TYPE_CHECKING:
    from .geometry import fit, rows_for, terminal_size
    from .sources import MissingDependency, Source, frames, load

# Loaded on first use, so that `morlu --version` and the command's start do
# not pay for what they do not need.
_LAZY = {"fit": "geometry", "rows_for": "geometry", "terminal_size": "geometry",
         "load": "sources", "frames": "sources", "MissingDependency": "sources",
         "RichImage": "rich_image"}

# The native part (_engine) is built apart from these sources; in a build
# tree it sits in build/python/morlu_term, found through the path (as
# pkgutil.extend_path would add it, without importing pkgutil).
__path__ += [folder for folder in (f"{entry}/{__name__}" for entry in sys.path if entry)
             if folder not in __path__ and os.path.isdir(folder)]

__all__ = ["load", "fit", "rows_for", "show", "frames", "RichImage", "MissingDependency",
           "terminal_size", "renderer"]

if TYPE_CHECKING:
    from . import _engine

_RENDERERS: Dict[Tuple[str, str, str], Union["morlu.Renderer", "_engine.Renderer"]] = {}
# _thread rather than threading: the command's start-up pays for every import.
_RENDERERS_LOCK = _thread.allocate_lock()


@overload
def renderer(backend: str = "auto") -> "morlu.Renderer": ...
@overload
def renderer(backend: str = "auto", glyphs: str = "all",
             colors: str = "truecolor") -> "Union[morlu.Renderer, _engine.Renderer]": ...


def renderer(backend: str = "auto", glyphs: str = "all",
             colors: str = "truecolor") -> "Union[morlu.Renderer, _engine.Renderer]":
    """One shared renderer per backend, glyph set and palette, so that a
    fallback warning of the auto backend is logged once per process: the
    module's own Renderer for every glyph in 24-bit colour, the engine's
    Renderer with options (morlu_term._engine) otherwise."""
    key = (backend.lower(), glyphs, colors)
    with _RENDERERS_LOCK:
        found = _RENDERERS.get(key)
        if found is None:
            _quiet_fallback_warning()
            if glyphs == "all" and colors == "truecolor":
                found = morlu.Renderer(backend)
            else:
                from . import _engine as engine
                found = engine.Renderer(backend, glyphs=glyphs, colors=colors)
            _RENDERERS[key] = found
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
         font_ratio: Optional[float] = None, transparent_threshold: float = 0.1,
         backend: str = "auto", file: Optional[Union[IO[str], IO[bytes]]] = None,
         glyphs: str = "auto", colors: str = "auto"
         ) -> "Union[morlu.Frame, _engine.Frame]":
    """Renders `source` as large as fits and writes it to `file` (stdout).

    The box is the terminal (its width, and its height less one line for the
    prompt below), 80 x 24 when there is no terminal. `columns` alone renders
    exactly that many columns, however tall; `rows` alone bounds the height
    within the terminal's width; both give the box. Returns the frame.

    `glyphs` (a set name or the characters themselves) and `colors`
    ("truecolor", "256" or "16") default to "auto": what the terminal shows
    well, or MORLU_GLYPHS and MORLU_COLORS. `font_ratio` None takes the cell
    shape from the terminal, 2.0 when it cannot tell.
    """
    from .geometry import fit, terminal_size
    from .sources import load
    from .terminal import resolve

    image = load(source)
    target: Any = sys.stdout if file is None else file
    choice = resolve(glyphs, colors, font_ratio, stream=target)
    ratio = choice.font_ratio
    if columns is None:
        width, lines = terminal_size(target if hasattr(target, "fileno") else None)
        box_rows = rows if rows is not None else max(lines - 1, 1)
        chosen = fit(image, width, box_rows, ratio)
    elif rows is None:
        chosen = columns
    else:
        chosen = fit(image, columns, rows, ratio)
    frame = renderer(backend, glyphs=choice.glyphs, colors=choice.colors).render(
        image, chosen, ratio, transparent_threshold)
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
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'morlu_term' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value
