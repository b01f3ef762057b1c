"""The `morlu` command: pictures, animations and video in the terminal."""

from __future__ import annotations

import argparse
import logging
import os
import re
import signal
import sys
from typing import IO, Optional, Sequence, Tuple

import morlu

from . import renderer as shared_renderer
from .geometry import terminal_size
from .play import Box, PlayStats, play_animation, play_video
from .sources import MissingDependency, starts_as_png

PROGRAM = "morlu"

# Extensions that are pictures whatever else can read them: without Pillow
# they get a message naming Pillow instead of a try with ffmpeg.
PICTURE_EXTENSIONS = {
    ".jpg", ".jpeg", ".jpe", ".jfif", ".gif", ".webp", ".bmp", ".dib", ".tif", ".tiff",
    ".ico", ".icns", ".ppm", ".pgm", ".pbm", ".pnm", ".tga", ".psd", ".pcx", ".sgi",
    ".apng", ".avif", ".heic", ".jp2", ".j2k", ".dds", ".xbm", ".im", ".msp",
}


def _size(text: str) -> Tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*[xX×]\s*(\d+)\s*", text)
    if not match or int(match.group(1)) < 1 or int(match.group(2)) < 1:
        raise argparse.ArgumentTypeError(
            f"expected COLSxROWS with both at least 1, like 100x30, got {text!r}")
    return int(match.group(1)), int(match.group(2))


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


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (0.0 <= value <= 1.0):
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text!r}")
    return value


def parser() -> argparse.ArgumentParser:
    command = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Show pictures, animations and videos in the terminal as text.",
        epilog="Pictures are fitted into the terminal, one line less than its height. "
               "PNG is read by morlu itself, other pictures through Pillow, video through "
               "ffmpeg.")
    command.add_argument("files", nargs="+", metavar="FILE",
                         help="a picture, an animated GIF/PNG/WebP or a video; - reads stdin")
    box = command.add_mutually_exclusive_group()
    box.add_argument("--size", type=_size, metavar="COLSxROWS",
                     help="fit into this box instead of the terminal")
    box.add_argument("--width", type=_positive, metavar="N",
                     help="exactly N columns, as many rows as the picture needs")
    command.add_argument("--font-ratio", type=_ratio, default=2.0, metavar="R",
                         help="height of a character cell over its width (default 2.0)")
    command.add_argument("--threshold", type=_threshold, default=0.1, metavar="T",
                         help="transparent background threshold, 0 to 1 (default 0.1)")
    command.add_argument("--backend", default="auto", type=str.lower,
                         choices=("auto", "cpu", "cuda"),
                         help="where cells are scored (default auto: GPU if usable, else CPU)")
    command.add_argument("--output", "-o", metavar="FILE",
                         help="write the ANSI text to FILE instead of showing it "
                              "(animations and videos: every frame, without waiting)")
    command.add_argument("--loop", type=_count, default=1, metavar="N",
                         help="play animations and videos N times, 0 until Ctrl-C (default 1)")
    command.add_argument("--stats", action="store_true",
                         help="print frames/s and milliseconds per frame on stderr")
    command.add_argument("--verbose", "-v", action="store_true",
                         help="also report when the GPU is not usable")
    command.add_argument("--version", action="version",
                         version=f"%(prog)s {morlu.__version__}")
    return command


def _box(arguments: argparse.Namespace, out: IO[bytes]) -> Box:
    if arguments.size is not None:
        return arguments.size[0], arguments.size[1]
    if arguments.width is not None:
        return arguments.width, None
    columns, lines = terminal_size(out if out.isatty() else None)  # type: ignore[arg-type]
    return columns, max(lines - 1, 1)


def _kind(path: str) -> str:
    """'picture' (still or animated, read by morlu or Pillow) or 'video'."""
    if path == "-":
        return "picture"
    if not os.path.exists(path):
        raise ValueError(f"{path}: No such file or directory")
    if os.path.isdir(path):
        raise ValueError(f"{path}: Is a directory")
    extension = os.path.splitext(path)[1].lower()
    if starts_as_png(path) or extension == ".png":
        return "picture"
    try:
        from PIL import Image as PILImage
    except ImportError:
        if extension in PICTURE_EXTENSIONS:
            raise MissingDependency(
                f"{path}: reading pictures other than PNG needs Pillow: "
                "pip install 'morlu[pillow]'") from None
        return "video"
    try:
        with PILImage.open(path):
            return "picture"
    except OSError:  # UnidentifiedImageError included
        return "video"


def _show_one(path: str, arguments: argparse.Namespace, out: IO[bytes],
              interactive: bool) -> Optional[PlayStats]:
    box = _box(arguments, out)
    render = shared_renderer(arguments.backend)
    options = dict(font_ratio=arguments.font_ratio, threshold=arguments.threshold,
                   loops=arguments.loop, realtime=interactive, measure=arguments.stats)
    if _kind(path) == "video":
        return play_video(path, out, box, render, **options)
    source: object = sys.stdin.buffer.read() if path == "-" else path
    stats = play_animation(source, out, box, render, **options)
    return stats if stats.shown > 1 or stats.dropped else None


def _quit_on_terminate() -> None:
    """SIGTERM and SIGHUP end the command through the same clean-up as Ctrl-C."""
    def stop(signum: int, _frame: object) -> None:
        raise KeyboardInterrupt

    for name in ("SIGTERM", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            try:
                signal.signal(number, stop)
            except (ValueError, OSError):
                pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = parser().parse_args(argv)
    logger = logging.getLogger("morlu")
    if arguments.verbose:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(f"{PROGRAM}: %(message)s"))
        logger.addHandler(handler)
    else:
        # The auto backend's note that it scores on the CPU is not news here.
        logger.addHandler(logging.NullHandler())
    logger.propagate = False
    _quit_on_terminate()

    status = 0
    output: Optional[IO[bytes]] = None
    try:
        if arguments.output is not None:
            try:
                output = open(arguments.output, "wb")
            except OSError as error:
                print(f"{PROGRAM}: {arguments.output}: {error.strerror or error}",
                      file=sys.stderr)
                return 1
            out: IO[bytes] = output
            interactive = False
        else:
            out = sys.stdout.buffer
            interactive = out.isatty()
        for path in arguments.files:
            try:
                stats = _show_one(path, arguments, out, interactive)
            except (ValueError, RuntimeError, TypeError, OSError, MissingDependency) as error:
                if isinstance(error, BrokenPipeError):
                    raise
                message = _one_line(error)
                if path not in message:
                    message = f"{'stdin' if path == '-' else path}: {message}"
                print(f"{PROGRAM}: {message}", file=sys.stderr)
                status = 1
                continue
            if arguments.stats and stats is not None:
                print(stats.summary(), file=sys.stderr)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (morlu ... | head): nothing more to say.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return status
    finally:
        if output is not None:
            output.close()
    return status


def _one_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return " ".join(text.split())


if __name__ == "__main__":
    sys.exit(main())
