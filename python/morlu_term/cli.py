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

import os
import signal
import sys

import morlu

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any, List, Optional, Sequence, Tuple

    from .pacer import PlayStats

PROGRAM = "morlu"


def version_line() -> str:
    """What --version prints."""
    return f"{PROGRAM} {morlu.__version__}\n"


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP: the same clean-up as Ctrl-C, another exit status."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.status = 128 + signum


class OutputError(Exception):
    """Writing the output failed; nothing more can be shown."""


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
    if argv is None:
        argv = sys.argv[1:]
    if list(argv) == ["--version"]:
        # Answered without the parser: argparse and what it imports (re,
        # gettext, enum) are most of the command's own start-up.
        sys.stdout.write(version_line())
        return 0
    from .arguments import parser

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
