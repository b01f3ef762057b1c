"""The `morlu` command: pictures, animations and video in the terminal.

Every failure is one line, `morlu: NAME: what went wrong`, and exit status
1; the other files are still shown. Ctrl-C, SIGTERM and SIGHUP stop at once,
leave the terminal as it was and exit 130, 143 and 129. Output to a file
is written to a temporary file beside it and renamed when done, and an
output that is one of the inputs is refused before anything is written.

Only what the job needs is imported: Pillow for pictures other than PNG,
numpy for animations and video, logging with -v.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys

import morlu

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, List, NoReturn, Optional, Sequence, Tuple

    from .pacer import PlayStats

PROGRAM = "morlu"


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP: the same clean-up as Ctrl-C, another exit status."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.status = 128 + signum


class OutputError(Exception):
    """Writing the output failed; nothing more can be shown."""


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
        sys.stdout.write(f"{PROGRAM} {morlu.__version__}\n")
        parser.exit()


# ---------------------------------------------------------------- output

class _Output:
    """The stream the pictures go to. A failed write (a full disk, a closed
    terminal) is an OutputError naming the output, not the input; a closed
    pipe stays a BrokenPipeError, which ends the command quietly."""

    def __init__(self, stream: Any, name: str) -> None:
        self.stream = stream
        self.name = name
        self.wrote = False

    def write(self, data: bytes) -> int:
        try:
            written: int = self.stream.write(data)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(f"{self.name}: {error.strerror or error}") from None
        self.wrote = True
        return written

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(f"{self.name}: {error.strerror or error}") from None

    def fileno(self) -> int:
        fileno: int = self.stream.fileno()
        return fileno

    def isatty(self) -> bool:
        try:
            return bool(self.stream.isatty())
        except (OSError, ValueError):
            return False


class _OutputFile:
    """`-o FILE`: a temporary file in the same folder, renamed over FILE
    when the command is done and has shown something. A FILE that exists and
    is not a regular file (a device, a FIFO) is written directly."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.temporary: Optional[str] = None
        try:
            info: Optional[os.stat_result] = os.stat(path)
        except FileNotFoundError:
            info = None
        except OSError as error:
            raise OutputError(f"{path}: {error.strerror or error}") from None
        import stat

        try:
            if info is not None and not stat.S_ISREG(info.st_mode):
                self.stream: Any = open(path, "wb")
                return
            import tempfile

            folder = os.path.dirname(os.path.abspath(path))
            descriptor, self.temporary = tempfile.mkstemp(
                dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".part")
            mode = (info.st_mode & 0o7777) if info is not None else 0o666 & ~_umask()
            os.fchmod(descriptor, mode)
            self.stream = os.fdopen(descriptor, "wb")
        except OSError as error:
            raise OutputError(f"{path}: {error.strerror or error}") from None

    def finish(self, keep: bool) -> None:
        """Closes the file; renames the temporary file over the output when
        `keep`, removes it otherwise."""
        try:
            self.stream.close()
        except OSError as error:
            keep = False
            print(f"{PROGRAM}: {self.path}: {error.strerror or error}", file=sys.stderr)
        if self.temporary is None:
            return
        try:
            if keep:
                os.replace(self.temporary, self.path)
            else:
                os.unlink(self.temporary)
        except OSError as error:
            print(f"{PROGRAM}: {self.path}: {error.strerror or error}", file=sys.stderr)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _same_file_as_an_input(output: str, files: Sequence[str]) -> Optional[str]:
    try:
        target = os.stat(output)
    except OSError:
        return None
    import stat

    if not stat.S_ISREG(target.st_mode):
        return None
    for name in files:
        if name == "-":
            continue
        try:
            info = os.stat(name)
        except OSError:
            continue
        if (info.st_dev, info.st_ino) == (target.st_dev, target.st_ino):
            return name
    return None


# ---------------------------------------------------------------- showing

def _terminal_box(out: _Output) -> Tuple[int, int]:
    from .geometry import terminal_size

    columns, lines = terminal_size(out if out.isatty() else None)  # type: ignore[arg-type]
    return columns, max(lines - 1, 1)


def _box(arguments: argparse.Namespace, out: _Output) -> Tuple[Optional[int], Optional[int]]:
    if arguments.size is not None:
        return arguments.size[0], arguments.size[1]
    if arguments.width is not None:
        return arguments.width, None
    return _terminal_box(out)


_RENDERER: Any = None


def _renderer(arguments: argparse.Namespace) -> Any:
    global _RENDERER
    if _RENDERER is None:
        # Without -v the auto backend's note that it scores on the CPU stays
        # in logging: renderer() keeps it from logging's last resort.
        from . import renderer

        _RENDERER = renderer(arguments.backend, glyphs=arguments.glyphs,
                             colors=arguments.colors)
    return _RENDERER


def _printable(name: str) -> str:
    """A file name with control characters replaced, safe to print."""
    return "".join(c if c.isprintable() else "?" for c in name)


def _open(name: str, stdin_data: Optional[bytes]) -> Tuple[Any, Any]:
    """('picture', Picture) or ('video', Input) for a named input."""
    from .sources import Input, NotAPicture, open_picture, read_input

    source = Input("stdin", data=stdin_data) if name == "-" and stdin_data is not None \
        else read_input(name)
    if source.data is not None and not source.data:
        raise ValueError(f"{source.name}: empty input")
    try:
        return "picture", open_picture(source, salvage=True)
    except NotAPicture:
        from .video import have_ffprobe

        if not have_ffprobe():
            raise ValueError(f"{source.name}: not a picture that morlu can read "
                             "(to try it as a video, install ffmpeg)") from None
        return "video", source


def _show_one(name: str, arguments: argparse.Namespace, out: Any, interactive: bool,
              stdin_data: Optional[bytes]) -> Optional[PlayStats]:
    kind, opened = _open(name, stdin_data)
    box = _box(arguments, out)
    box_of = None
    if interactive and arguments.size is None and arguments.width is None:
        box_of = lambda: _terminal_box(out)  # noqa: E731
    render = _renderer(arguments)
    if arguments.title:
        out.write(_printable(opened.name if kind == "video" else opened.name)
                  .encode("utf-8", "replace") + b"\n")
    if kind == "video":
        from .play import play_video

        return play_video(opened, out, box, render, arguments.font_ratio,
                          arguments.threshold, arguments.loop if arguments.loop is not None
                          else 1, interactive, arguments.stats, box_of)
    with opened:
        if not opened.animated:
            from .play import show_still

            show_still(opened, out, box, render, arguments.font_ratio, arguments.threshold)
            _notes(opened)
            return None
        from .play import play_animation

        stats = play_animation(opened, out, box, render, arguments.font_ratio,
                               arguments.threshold, arguments.loop, interactive,
                               arguments.stats, box_of)
        _notes(opened)
    return stats if stats.shown > 1 or stats.dropped else None


def _notes(picture: Any) -> None:
    for note in picture.notes:
        print(f"{PROGRAM}: {_printable(note)}", file=sys.stderr)
    picture.notes.clear()


def _sheets(arguments: argparse.Namespace, out: _Output, names: List[str],
            stdin_data: Optional[bytes]) -> int:
    """--grid: the pictures as contact sheets, COLS x ROWS tiles each."""
    tiles_across, tiles_down = arguments.grid
    if arguments.size is not None:
        columns, lines = arguments.size
    else:
        columns, lines = _terminal_box(out)
        if arguments.width is not None:
            columns = arguments.width
    tile_columns = max((columns - (tiles_across - 1)) // tiles_across, 1)
    tile_rows = max(lines // tiles_down - (1 if arguments.title else 0), 1)
    render = _renderer(arguments)
    status = 0
    from .play import RESET

    per_sheet = tiles_across * tiles_down
    shown: List[List[bytes]] = []

    def flush_row() -> None:
        height = max(len(tile) for tile in shown)
        for line in range(height):
            parts = []
            for tile in shown:
                parts.append(tile[line] if line < len(tile) else b" " * tile_columns)
            out.write(b" ".join(parts).rstrip(b" ") + b"\n")
        shown.clear()

    count = 0
    for name in names:
        try:
            kind, opened = _open(name, stdin_data)
            if kind == "video":
                raise ValueError(f"{opened.name}: a video is not shown in a grid")
            with opened:
                from .play import _Geometry

                geometry = _Geometry(opened.width, opened.height, (tile_columns, tile_rows),
                                     arguments.font_ratio)
                image = opened.still(geometry.need)
                from .geometry import fit

                fitted = fit(image, tile_columns, tile_rows, arguments.font_ratio)
                frame = render.render(image, fitted, arguments.font_ratio, arguments.threshold)
                _notes(opened)
                title = opened.name
        except (KeyboardInterrupt, OutputError, BrokenPipeError):
            raise
        except BaseException as error:
            print(f"{PROGRAM}: {_message(error, name)}", file=sys.stderr)
            status = 1
            continue
        lines_of = frame.to_ansi().split(b"\n")
        if lines_of and lines_of[-1] == b"":
            lines_of.pop()
        pad = tile_columns - frame.columns
        tile = [line + RESET + b" " * pad for line in _standalone_lines(lines_of)]
        if arguments.title:
            text = _printable(title)[:tile_columns]
            tile.insert(0, text.encode("utf-8", "replace")
                        + b" " * (tile_columns - len(text)))
        shown.append(tile)
        count += 1
        if len(shown) == tiles_across:
            flush_row()
        if count % per_sheet == 0 and shown == []:
            out.flush()
    if shown:
        flush_row()
    out.flush()
    return status


def _standalone_lines(lines: List[bytes]) -> List[bytes]:
    """The lines of a frame's text, each starting with the colours that the
    lines before it left in force, so that lines can be set side by side."""
    import re

    foreground = background = b""
    result = []
    for line in lines:
        result.append(foreground + background + line)
        for match in re.finditer(rb"\x1b\[([0-9;]*)m", line):
            values = match.group(1).split(b";")
            index = 0
            while index < len(values):
                value = values[index]
                if value in (b"", b"0"):
                    foreground = background = b""
                elif value == b"39":
                    foreground = b""
                elif value == b"49":
                    background = b""
                elif value in (b"38", b"48") and values[index + 1:index + 2] == [b"2"]:
                    colour = b"\x1b[" + b";".join(values[index:index + 5]) + b"m"
                    if value == b"38":
                        foreground = colour
                    else:
                        background = colour
                    index += 4
                index += 1
    return result


# ---------------------------------------------------------------- errors

def _message(error: BaseException, name: str) -> str:
    """One line naming the input and what went wrong, with no object reprs."""
    from .sources import MissingDependency

    if isinstance(error, MemoryError):
        text = "out of memory"
    elif isinstance(error, (ValueError, OSError, MissingDependency, RuntimeError)) \
            and not type(error).__module__.startswith("PIL"):
        if isinstance(error, OSError) and error.strerror:
            text = error.strerror
            if error.filename is not None and str(error.filename) != name:
                text = f"{error.filename}: {text}"
        else:
            text = str(error)
    else:
        text = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
    text = " ".join(text.split()) or type(error).__name__
    if " object at 0x" in text:
        text = type(error).__name__
    shown = "stdin" if name == "-" else _printable(name)
    if not text.startswith(shown + ":") and not text.startswith(name + ":"):
        text = f"{shown}: {text}"
    return _printable(text)


def _stop_on_signals() -> None:
    """SIGTERM and SIGHUP end the command through the same clean-up as
    Ctrl-C, with their own exit statuses."""
    def stop(signum: int, _frame: object) -> None:
        raise Stopped(signum)

    for name in ("SIGTERM", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            try:
                signal.signal(number, stop)
            except (ValueError, OSError):
                pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    command = parser()
    arguments = command.parse_args(argv)
    if arguments.verbose:
        import logging

        logger = logging.getLogger("morlu")
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter(f"{PROGRAM}: %(message)s"))
        logger.addHandler(handler)
        logger.propagate = False
    _stop_on_signals()
    from .terminal import info_lines, resolve

    try:
        # Once for all files: the glyph set and palette the terminal shows
        # well and the shape of its cells, unless the user said otherwise.
        choice = resolve(arguments.glyphs, arguments.colors, arguments.font_ratio,
                         stream=sys.stdout)
    except ValueError as error:  # a bad MORLU_GLYPHS or MORLU_COLORS
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    if arguments.info:
        sys.stdout.write("".join(line + "\n" for line in info_lines(choice, stream=sys.stdout)))
        return 0
    arguments.glyphs, arguments.colors = choice.glyphs, choice.colors
    arguments.font_ratio = choice.font_ratio
    try:
        _renderer(arguments)
    except (ValueError, RuntimeError) as error:
        # Characters of a custom glyph set that are not in the table, or
        # options that the chosen backend cannot render.
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    import warnings

    # Pillow's warnings about damaged files (and decompression bombs) are
    # said in the one line of the file's outcome, or not at all.
    warnings.filterwarnings("ignore", module=r"PIL(\.|$)")
    from . import sources

    # Pillow's own pixel limit gives way to the decoded-size limit that
    # every decoder obeys, whose message says how large the picture is.
    sources.PILLOW_LIMIT = False

    names: List[str] = list(arguments.files)
    stdin_data: Optional[bytes] = None
    status = 0
    output: Optional[_OutputFile] = None
    out: Optional[_Output] = None
    stopped = 0
    try:
        if not names:
            if sys.stdin is None or sys.stdin.isatty():
                command.error("the following arguments are required: FILE")
            names = ["-"]
        if names.count("-") > 0:
            from .sources import read_input

            try:
                stdin_data = read_input("-").data
            except ValueError as error:
                print(f"{PROGRAM}: {_message(error, '-')}", file=sys.stderr)
                return 1
            if not arguments.files and not stdin_data:
                command.error("the following arguments are required: FILE "
                              "(standard input is empty)")
        if arguments.output is not None:
            same = _same_file_as_an_input(arguments.output, names)
            if same is not None:
                print(f"{PROGRAM}: {_printable(arguments.output)}: is one of the inputs "
                      f"({_printable(same)}); nothing written", file=sys.stderr)
                return 1
            try:
                output = _OutputFile(arguments.output)
            except OutputError as error:
                print(f"{PROGRAM}: {_printable(str(error))}", file=sys.stderr)
                return 1
            out = _Output(output.stream, arguments.output)
            interactive = False
        else:
            out = _Output(sys.stdout.buffer, "stdout")
            interactive = out.isatty()
        if arguments.grid is not None:
            status = _sheets(arguments, out, names, stdin_data)
        else:
            for name in names:
                try:
                    stats = _show_one(name, arguments, out, interactive, stdin_data)
                except (KeyboardInterrupt, OutputError, BrokenPipeError):
                    raise
                except BaseException as error:
                    if isinstance(error, SystemExit):
                        raise
                    out.flush()
                    print(f"{PROGRAM}: {_message(error, name)}", file=sys.stderr)
                    status = 1
                    continue
                if arguments.stats and stats is not None:
                    print(stats.summary(), file=sys.stderr)
    except Stopped as stop:
        stopped = stop.status
    except KeyboardInterrupt:
        stopped = 130
    except OutputError as error:
        print(f"{PROGRAM}: {_printable(str(error))}", file=sys.stderr)
        status = 1
    except BrokenPipeError:
        # The reader went away (morlu ... | head): nothing more to say.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
    finally:
        if output is not None:
            output.finish(keep=not stopped and out is not None and out.wrote)
    _quiet_exit()
    return stopped or status


def _quiet_exit() -> None:
    """Nothing left for the interpreter to flush into a closed pipe or a
    full disk at exit."""
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(main())
