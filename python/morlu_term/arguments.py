"""The command's arguments: the parser, its checks of each value and its
one-line usage errors.

A module of its own so that the command imports argparse (and the re,
gettext and enum it brings) only when it has arguments to parse.
"""

from __future__ import annotations

import argparse
import os
import sys

from .cli import PROGRAM, version_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NoReturn, Optional, Tuple


def _size(text: str) -> Tuple[int, int]:
    parts = text.strip().replace("X", "x").replace("\u00d7", "x").split("x")
    if len(parts) == 2 and all(p.strip().isdigit() for p in parts):
        columns, rows = int(parts[0]), int(parts[1])
        if columns >= 1 and rows >= 1:
            return columns, rows
    raise argparse.ArgumentTypeError(
        f"expected COLSxROWS with both at least 1, like 100x30, got {text!r}")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(
            f"expected a whole number, 0 for playing until interrupted, got {text!r}")
    return value


def _ratio(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (0 < value < float("inf")):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _glyphs(text: str) -> str:
    from .terminal import check_glyphs

    try:
        return check_glyphs(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _colors(text: str) -> str:
    from .terminal import check_colors

    try:
        return check_colors(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (0.0 <= value <= 1.0):
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text!r}")
    return value


class _Parser(argparse.ArgumentParser):
    """Bad usage is one line, like every other failure, and exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROGRAM}: {message} (morlu --help lists the options)\n")


def parser() -> argparse.ArgumentParser:
    command = _Parser(
        prog=PROGRAM, formatter_class=_Formatter,
        description="Show pictures, animations and videos in the terminal as text.",
        epilog="Pictures are fitted into the terminal, one line less than its height. "
               "A still PNG is read by morlu itself, other pictures through Pillow, video "
               "through ffmpeg. Without FILE, standard input is read when it is not a "
               "terminal.")
    command.add_argument("files", nargs="*", metavar="FILE",
                         help="a picture, an animated GIF/PNG/WebP or a video; - reads stdin")
    box = command.add_mutually_exclusive_group()
    box.add_argument("--size", type=_size, metavar="COLSxROWS",
                     help="fit into this box instead of the terminal")
    box.add_argument("--width", type=_positive, metavar="N",
                     help="exactly N columns, as many rows as the picture needs")
    command.add_argument("--glyphs", type=_glyphs, default="auto", metavar="SET",
                         help="glyphs to draw with: auto (what the terminal shows well), "
                              "blocks, sextants, mosaic, all, ascii, or the characters "
                              "themselves (default auto, or MORLU_GLYPHS)")
    command.add_argument("--colors", type=_colors, default="auto", metavar="PALETTE",
                         help="colours to draw with: auto, truecolor, 256 or 16 "
                              "(default auto, or MORLU_COLORS)")
    command.add_argument("--font-ratio", type=_ratio, default=None, metavar="R",
                         help="height of a character cell over its width (default: from "
                              "the terminal's cell size in pixels, else 2.0)")
    command.add_argument("--threshold", type=_threshold, default=0.1, metavar="T",
                         help="transparent background threshold, 0 to 1 (default 0.1)")
    command.add_argument("--backend", default="auto", type=str.lower,
                         choices=("auto", "cpu", "cuda"),
                         help="where cells are scored (default auto: GPU if usable, else CPU)")
    command.add_argument("--output", "-o", metavar="FILE",
                         help="write the ANSI text to FILE instead of showing it "
                              "(animations and videos: every frame, without waiting)")
    command.add_argument("--loop", type=_count, default=None, metavar="N",
                         help="play animations and videos N times, 0 until Ctrl-C "
                              "(default: as often as the file asks, once for a video)")
    command.add_argument("--title", action="store_true",
                         help="print each file's name above its picture")
    command.add_argument("--grid", type=_size, metavar="COLSxROWS",
                         help="lay the pictures side by side, COLS across and ROWS down "
                              "on each sheet, each fitted to its tile")
    command.add_argument("--stats", action="store_true",
                         help="print frames/s and milliseconds per frame on stderr")
    command.add_argument("--verbose", "-v", action="store_true",
                         help="also report when the GPU is not usable")
    command.add_argument("--info", action="store_true",
                         help="say which glyphs, colours and cell shape were chosen for "
                              "this terminal, and why, then exit")
    command.add_argument("--version", action=_Version, nargs=0,
                         help="show the version and exit")
    return command


class _Formatter(argparse.HelpFormatter):
    """argparse's help, its width found without importing shutil (which
    argparse would import for every argument it checks)."""

    def __init__(self, prog: str) -> None:
        try:
            columns = os.get_terminal_size(sys.stdout.fileno()).columns
        except (AttributeError, OSError, ValueError):
            columns = 80
        width = int(os.environ.get("COLUMNS", "0") or 0) or columns
        super().__init__(prog, width=max(width - 2, 20))


class _Version(argparse.Action):
    """--version without argparse's help formatter and what it imports."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: Optional[str] = None) -> None:
        sys.stdout.write(version_line())
        parser.exit()
