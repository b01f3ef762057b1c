"""What the terminal at hand can show: a glyph set, a colour palette and the
shape of its character cell.

    detect(env=None, stream=None) -> Detected
        what this terminal can show, and why: glyph set, palette, font ratio.
    resolve(glyphs="auto", colors="auto", font_ratio=None, env=None, stream=None)
        the choice for one render: explicit values first, then MORLU_GLYPHS
        and MORLU_COLORS, then what detect() finds for whatever is "auto".
    resolve_for_rich(console, glyphs="auto", colors="auto", font_ratio=None)
        the same for a Rich Console, whose color_system decides the palette.
    check_glyphs(value), check_colors(value)
        a user's value, normalised, or ValueError with a one-line message.
    colors_for_rich(color_system)
        the palette for a Rich Console's (or Textual's) color_system.
    info_lines(choice=None, env=None, stream=None)
        the lines `morlu --info` prints.

Detection reads only environment variables, asks tmux (when TMUX is set)
about its client, and asks the terminal for its cell size in pixels; every
question has a short timeout and nothing is left on the screen. A process
detects once: results for the process's own environment are cached. Tests
pass an explicit `env` mapping, which is never cached.

The module imports nothing beyond os and sys at load time, so that the
command starts fast; what detection needs is imported when it runs.
"""

from __future__ import annotations

import os
import sys
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Dict, List, Mapping, Optional, Tuple

    # A terminal recognised: name, glyph set, shows 24-bit colour, reason.
    _Terminal = Tuple[str, str, bool, str]
    # What the environment says: terminal name, glyph set and reason,
    # palette and reason, the variables that count.
    _Judgement = Tuple[Optional[str], str, str, str, str, Dict[str, str]]

GLYPH_SETS = ("blocks", "sextants", "mosaic", "all", "ascii")
PALETTES = ("truecolor", "256", "16")
DEFAULT_FONT_RATIO = 2.0
QUERY_TIMEOUT = 0.5  # seconds for tmux's answer, and for the terminal's

# A font ratio outside this range comes from bogus pixel sizes, not a font.
_RATIO_RANGE = (0.5, 5.0)

# Environment variables that say something about the terminal, in the order
# `morlu --info` lists them.
VARIABLES = (
    "TERM", "COLORTERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "KITTY_WINDOW_ID",
    "WEZTERM_EXECUTABLE", "GHOSTTY_RESOURCES_DIR", "ALACRITTY_WINDOW_ID",
    "ALACRITTY_SOCKET", "ALACRITTY_LOG", "KONSOLE_VERSION", "VTE_VERSION",
    "XTERM_VERSION", "TMUX", "TMUX_PANE", "STY", "MORLU_GLYPHS", "MORLU_COLORS",
)

# The oldest releases that draw the whole Legacy Computing block themselves,
# as their variables spell them: VTE 0.64 is "6400", Konsole 22.04 "220400".
VTE_MOSAIC_SINCE = 6400
KONSOLE_MOSAIC_SINCE = 220400
XTERM_DIRECT_SINCE = 331


class Detected:
    """What one terminal gets, and why.

    glyphs: a glyph set name or a custom string of glyphs; colors: a palette
    name; font_ratio: a cell's height over its width. Each has a reason, a
    short text for `morlu --info`. terminal names the terminal recognised
    (None when none was); variables holds the relevant environment variables
    and what tmux said about its client.
    """

    __slots__ = ("glyphs", "colors", "font_ratio", "glyphs_reason", "colors_reason",
                 "font_ratio_reason", "terminal", "variables")

    def __init__(self, glyphs: str, colors: str, font_ratio: float, glyphs_reason: str,
                 colors_reason: str, font_ratio_reason: str, terminal: "Optional[str]",
                 variables: "Dict[str, str]") -> None:
        self.glyphs = glyphs
        self.colors = colors
        self.font_ratio = font_ratio
        self.glyphs_reason = glyphs_reason
        self.colors_reason = colors_reason
        self.font_ratio_reason = font_ratio_reason
        self.terminal = terminal
        self.variables = variables

    def __repr__(self) -> str:
        return (f"Detected(glyphs={self.glyphs!r}, colors={self.colors!r}, "
                f"font_ratio={self.font_ratio!r}, terminal={self.terminal!r})")


# ---------------------------------------------------------------------------
# User values

def check_glyphs(value: object) -> str:
    """'auto', a glyph set name, or a custom string of glyphs, passed through.

    A value made only of ASCII letters is taken as a name, in any case, so
    that a mistyped name is an error rather than a set of four letters; a
    custom set of letters only needs one other character (a space, say).
    Whether every character of a custom set is a glyph the engine knows is
    the engine's own check.
    """
    if value is None:
        return "auto"
    if not isinstance(value, str):
        raise ValueError(f"a glyph set is a name or a string of glyphs, got {value!r}")
    if value == "":
        raise ValueError("the glyph set is empty; expected " + _glyph_choices())
    if value.isascii() and value.isalpha():
        name = value.lower()
        if name == "auto" or name in GLYPH_SETS:
            return name
        raise ValueError(f"unknown glyph set {value!r}; expected {_glyph_choices()}")
    return value


def check_colors(value: object) -> str:
    """'auto' or a palette name ('truecolor', '256', '16'); 256 and 16 may be ints."""
    if value is None:
        return "auto"
    text = str(value).strip().lower() if isinstance(value, (str, int)) else None
    if text == "auto" or text in PALETTES:
        return text
    raise ValueError(f"unknown palette {value!r}; expected auto, truecolor, 256 or 16")


def _glyph_choices() -> str:
    return ("auto, blocks, sextants, mosaic, all, ascii, "
            "or the glyphs themselves as a string such as ' ░▒▓█'")


def colors_for_rich(color_system: "Optional[str]") -> str:
    """The palette for a Rich Console's `color_system` (Textual's likewise).

    "truecolor" -> truecolor, "256" -> 256, "standard" and "windows" -> 16.
    None (Rich writes no colour at all: not a terminal, or colour turned
    off) and anything unknown -> truecolor: Rich downgrades or drops the
    exact colours itself, and recording and export keep them whole.
    """
    system = getattr(color_system, "name", color_system)  # Rich's ColorSystem enum
    text = str(system).lower() if system is not None else ""
    if text in ("256", "eight_bit"):
        return "256"
    if text in ("standard", "windows"):
        return "16"
    return "truecolor"


# ---------------------------------------------------------------------------
# Resolving a render's options

def resolve(glyphs: object = "auto", colors: object = "auto",
            font_ratio: "Optional[float]" = None, env: "Optional[Mapping[str, str]]" = None,
            stream: object = None, timeout: float = QUERY_TIMEOUT) -> Detected:
    """The glyph set, palette and font ratio for one render, with reasons.

    An explicit value wins; "auto" (or None) falls to MORLU_GLYPHS /
    MORLU_COLORS, and "auto" there, or no variable, to detection. A font
    ratio of None is detected. Only what is still "auto" is detected, so
    explicit options ask the terminal nothing. Raises ValueError with a
    one-line message for a bad value, naming the variable it came from.
    """
    return _resolve(glyphs, colors, font_ratio, env, stream, timeout, None)


def resolve_for_rich(console: object, glyphs: object = "auto", colors: object = "auto",
                     font_ratio: "Optional[float]" = None,
                     env: "Optional[Mapping[str, str]]" = None,
                     timeout: float = QUERY_TIMEOUT) -> Detected:
    """resolve() for a picture drawn by a Rich Console (or Textual's): the
    Console's color_system takes the place of colour detection, and the
    font ratio is asked of the Console's file."""
    system = getattr(console, "color_system", None)
    by_console = (colors_for_rich(system), f"the Console's color_system is {system!r}")
    return _resolve(glyphs, colors, font_ratio, env, getattr(console, "file", None), timeout,
                    by_console)


def _resolve(glyphs: object, colors: object, font_ratio: "Optional[float]",
             env: "Optional[Mapping[str, str]]", stream: object, timeout: float,
             colors_auto: "Optional[Tuple[str, str]]") -> Detected:
    environ = os.environ if env is None else env
    glyph_choice, glyph_reason = _user_choice(check_glyphs(glyphs), environ, "MORLU_GLYPHS",
                                              check_glyphs)
    color_choice, color_reason = _user_choice(check_colors(colors), environ, "MORLU_COLORS",
                                              check_colors)
    if color_choice == "auto" and colors_auto is not None:
        color_choice, color_reason = colors_auto
    terminal = None
    variables = _variables(environ)
    if glyph_choice == "auto" or color_choice == "auto":
        found = _terminal_cached(env)
        terminal = found[0]
        variables = dict(found[5])
        if glyph_choice == "auto":
            glyph_choice, glyph_reason = found[1], found[2]
        if color_choice == "auto":
            color_choice, color_reason = found[3], found[4]
    if font_ratio is None:
        ratio, ratio_reason = _font_ratio_cached(env, stream, timeout)
    else:
        ratio, ratio_reason = float(font_ratio), "given"
    return Detected(glyph_choice, color_choice, ratio, glyph_reason, color_reason,
                    ratio_reason, terminal, variables)


def detect(env: "Optional[Mapping[str, str]]" = None, stream: object = None,
           timeout: float = QUERY_TIMEOUT) -> Detected:
    """What the terminal can show, ignoring MORLU_GLYPHS and MORLU_COLORS.

    env: the environment to judge (os.environ when None; only that one is
    cached). stream: where the picture goes (sys.stdout when None); the font
    ratio is asked of its terminal, and is 2.0 when it is not one.
    """
    terminal, glyphs, glyph_reason, colors, color_reason, variables = _terminal_cached(env)
    variables = dict(variables)
    ratio, ratio_reason = _font_ratio_cached(env, stream, timeout)
    return Detected(glyphs, colors, ratio, glyph_reason, color_reason, ratio_reason,
                    terminal, variables)


def info_lines(choice: "Optional[Detected]" = None, env: "Optional[Mapping[str, str]]" = None,
               stream: object = None, timeout: float = QUERY_TIMEOUT) -> "List[str]":
    """What `morlu --info` prints: the terminal recognised, the glyph set,
    palette and font ratio of `choice` (resolve()'s result; every option
    "auto" when None) with their reasons and, where an option or variable
    overrode it, what detection found; then the variables that count.
    env and stream are those given to resolve()."""
    if choice is None:
        choice = resolve(env=env, stream=stream, timeout=timeout)
    found = detect(env=env, stream=stream, timeout=timeout)
    lines = [f"terminal: {found.terminal or 'not recognised'}"]
    for label, value, reason, detected, why in (
            ("glyphs", choice.glyphs, choice.glyphs_reason, found.glyphs, found.glyphs_reason),
            ("colors", choice.colors, choice.colors_reason, found.colors, found.colors_reason),
            ("font ratio", round(choice.font_ratio, 3), choice.font_ratio_reason,
             round(found.font_ratio, 3), found.font_ratio_reason)):
        shown = repr(value) if label == "glyphs" and value not in GLYPH_SETS else value
        lines.append(f"{label}: {shown} ({reason})")
        if reason != why:
            lines.append(f"  detected: {detected} ({why})")
    lines.append("variables:")
    for name, value in found.variables.items():
        lines.append(f"  {name}={value}")
    if not found.variables:
        lines.append("  none of the terminal's variables is set")
    return lines


def _user_choice(value: str, environ: "Mapping[str, str]", variable: str,
                 check: "Callable[[object], str]") -> "Tuple[str, str]":
    if value != "auto":
        return value, "given"
    preset = environ.get(variable, "")
    if preset:
        try:
            chosen = check(preset)
        except ValueError as error:
            raise ValueError(f"{variable}: {error}") from None
        if chosen != "auto":
            return chosen, f"{variable}={preset}"
    return "auto", ""


# ---------------------------------------------------------------------------
# Glyphs and colours from the environment and tmux

_TERMINAL_CACHE: "Dict[str, _Judgement]" = {}
_RATIO_CACHE: "Dict[Optional[int], Tuple[float, str]]" = {}


def _terminal_cached(env: "Optional[Mapping[str, str]]") -> "_Judgement":
    if env is not None:
        return _judge(env)
    found = _TERMINAL_CACHE.get("")
    if found is None:
        found = _TERMINAL_CACHE[""] = _judge(os.environ)
    return found


def _variables(environ: "Mapping[str, str]") -> "Dict[str, str]":
    return {name: environ[name] for name in VARIABLES if environ.get(name)}


def _int(text: str) -> int:
    try:
        return int(text.strip())
    except ValueError:
        return -1


def _by_term(term: str) -> "Optional[_Terminal]":
    """A terminal recognised by its own terminfo name: (name, glyph set,
    shows 24-bit colour, reason)."""
    why = f"TERM={term}"
    if term == "xterm-kitty":
        return "kitty", "mosaic", True, why
    if term.startswith("foot"):
        return "foot", "mosaic", True, why
    if term.startswith("wezterm"):
        return "WezTerm", "mosaic", True, why
    if term in ("xterm-ghostty", "ghostty"):
        return "Ghostty", "mosaic", True, why
    if term.startswith("alacritty"):
        return "Alacritty", "sextants", True, why
    return None


def _by_version_string(text: str) -> "Optional[_Terminal]":
    """A terminal named by its answer to XTVERSION, as tmux keeps it."""
    why = f"tmux's client answers {text!r}"
    lowered = text.lower()
    for prefix, name, glyphs in (("kitty", "kitty", "mosaic"), ("wezterm", "WezTerm", "mosaic"),
                                 ("foot", "foot", "mosaic"), ("ghostty", "Ghostty", "mosaic"),
                                 ("alacritty", "Alacritty", "sextants")):
        if lowered.startswith(prefix):
            return name, glyphs, True, why
    if lowered.startswith("xterm"):
        return "xterm", "blocks", False, why
    return None


# TERM_PROGRAM, lower-cased: the terminal's name, its glyph set and whether
# it shows 24-bit colour.
_PROGRAMS = {
    "wezterm": ("WezTerm", "mosaic", True),
    "ghostty": ("Ghostty", "mosaic", True),
    "kitty": ("kitty", "mosaic", True),
    "iterm.app": ("iTerm2", "blocks", True),
    "vscode": ("VS Code", "blocks", True),
    "apple_terminal": ("Apple Terminal", "blocks", False),
}


def _by_program(environ: "Mapping[str, str]") -> "Optional[_Terminal]":
    """A terminal recognised by the variables it sets. TERM_PROGRAM and
    XTERM_VERSION come first: a terminal started from another keeps the
    other's own variables, but these two are overwritten."""
    program = environ.get("TERM_PROGRAM", "")
    why = f"TERM_PROGRAM={program}"
    if program and program.lower() not in ("tmux", "screen"):
        name, glyphs, direct = _PROGRAMS.get(program.lower(), (program, "blocks", False))
        return name, glyphs, direct, why
    if environ.get("XTERM_VERSION"):
        # xterm draws 24-bit colour itself since patch 331.
        version = environ["XTERM_VERSION"]
        patch = _int(version.rpartition("(")[2].rstrip(")"))
        return "xterm", "blocks", patch >= XTERM_DIRECT_SINCE, f"XTERM_VERSION={version}"
    for variable, name, glyphs in (("KITTY_WINDOW_ID", "kitty", "mosaic"),
                                   ("WEZTERM_EXECUTABLE", "WezTerm", "mosaic"),
                                   ("GHOSTTY_RESOURCES_DIR", "Ghostty", "mosaic"),
                                   ("ALACRITTY_WINDOW_ID", "Alacritty", "sextants"),
                                   ("ALACRITTY_SOCKET", "Alacritty", "sextants"),
                                   ("ALACRITTY_LOG", "Alacritty", "sextants")):
        if environ.get(variable):
            return name, glyphs, True, f"{variable} is set"
    konsole = environ.get("KONSOLE_VERSION", "")
    if konsole:
        glyphs = "mosaic" if _int(konsole) >= KONSOLE_MOSAIC_SINCE else "blocks"
        return "Konsole", glyphs, True, f"KONSOLE_VERSION={konsole}"
    vte = environ.get("VTE_VERSION", "")
    if vte:
        glyphs = "mosaic" if _int(vte) >= VTE_MOSAIC_SINCE else "blocks"
        return "a VTE-based terminal", glyphs, _int(vte) >= 3600, f"VTE_VERSION={vte}"
    return None


def _glyph_reason(name: str, glyphs: str, why: str) -> str:
    if glyphs == "mosaic":
        return f"{name} draws the Legacy Computing block itself: {why}"
    if glyphs == "sextants":
        return f"{name} draws the sextants but not the wedges itself: {why}"
    return f"{name} takes the Legacy Computing block from the font: {why}"


def _palette_of_term(term: str) -> str:
    """The palette a terminfo name promises, by the name alone."""
    if term.endswith("-direct"):
        return "truecolor"
    if "256" in term or _by_term(term) is not None:
        return "256"
    return "16"


def _ask_tmux(environ: "Mapping[str, str]") -> "Optional[Tuple[str, str, str]]":
    """tmux's client: (features, terminfo name, XTVERSION answer), or None
    when tmux does not answer in time or has no client attached."""
    import subprocess

    child = dict(os.environ)
    for name in ("TMUX", "TMUX_PANE"):
        if environ.get(name):
            child[name] = environ[name]
        else:
            child.pop(name, None)
    command = ["tmux", "display-message", "-p"]
    if environ.get("TMUX_PANE"):
        command += ["-t", environ["TMUX_PANE"]]
    command.append("#{client_termfeatures}\t#{client_termname}\t#{client_termtype}")
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=child, timeout=QUERY_TIMEOUT)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    fields = done.stdout.decode("utf-8", "replace").rstrip("\n").split("\t")
    if len(fields) != 3 or not fields[1]:
        return None
    return fields[0], fields[1], fields[2]


def _judge(environ: "Mapping[str, str]") -> "_Judgement":
    """(terminal name, glyphs, glyph reason, colors, colour reason, variables)."""
    variables = _variables(environ)
    term = environ.get("TERM", "")
    colorterm = environ.get("COLORTERM", "").lower()
    in_tmux = bool(environ.get("TMUX"))
    in_screen = not in_tmux and bool(environ.get("STY"))
    # A multiplexer's own TERM names the multiplexer, not the terminal.
    own_term = "" if (in_tmux or in_screen) and term.startswith(("screen", "tmux")) else term

    client = _ask_tmux(environ) if in_tmux else None
    if client is not None:
        features, client_term, client_type = client
        variables["tmux client"] = (f"termname={client_term} termtype={client_type or '-'} "
                                    f"features={features or '-'}")

    # Which terminal draws the picture.
    found = None
    if in_screen:
        found = None
    elif client is not None:
        found = _by_term(client_term)
        if found is not None:
            found = found[:3] + (f"tmux's client has TERM={client_term}",)
        elif client_type:
            found = _by_version_string(client_type)
    if found is None and not in_screen:
        found = (_by_term(own_term) if own_term else None) or _by_program(environ)

    if in_screen:
        terminal, glyphs = "GNU screen", "blocks"
        glyph_reason = f"GNU screen passes no glyph beyond U+FFFF reliably: STY={environ['STY']}"
    elif found is not None:
        terminal, glyphs = found[0], found[1]
        glyph_reason = _glyph_reason(found[0], found[1], found[3])
    else:
        terminal, glyphs = None, "blocks"
        glyph_reason = "no terminal known to draw the Legacy Computing block itself"

    # Which colours arrive as written.
    if client is not None and client[0]:
        client_term = client[1]
        if "RGB" in client[0].split(","):
            colors, color_reason = "truecolor", f"tmux reports RGB for its client {client_term}"
        else:
            colors = _palette_of_term(client_term)
            if colors == "truecolor":
                colors = "256"
            color_reason = (f"tmux does not report RGB for its client {client_term} "
                            "(set -as terminal-features ',*:RGB' if it has 24-bit colour)")
    elif in_screen:
        colors = _palette_of_term(term) if term else "16"
        if colors == "truecolor":
            colors = "256"
        color_reason = f"GNU screen with TERM={term or '(unset)'}"
    elif colorterm in ("truecolor", "24bit"):
        colors, color_reason = "truecolor", f"COLORTERM={environ['COLORTERM']}"
    elif own_term.endswith("-direct"):
        colors, color_reason = "truecolor", f"TERM={term}"
    elif found is not None and found[2] and not in_tmux:
        colors, color_reason = "truecolor", f"{found[0]} shows 24-bit colour: {found[3]}"
    elif not term:
        colors, color_reason = "truecolor", "no TERM: not a terminal, colours kept whole"
    elif _palette_of_term(term) == "256":
        colors, color_reason = "256", f"TERM={term}"
    elif found is not None and found[0] == "xterm" and not in_tmux:
        # xterm itself sets TERM=xterm, an 8-colour entry, but has shown
        # 256 colours for decades.
        colors, color_reason = "256", f"xterm shows 256 colours: {found[3]}"
    else:
        colors, color_reason = "16", f"TERM={term}"
    return terminal, glyphs, glyph_reason, colors, color_reason, variables


# ---------------------------------------------------------------------------
# The cell's shape

def _font_ratio_cached(env: "Optional[Mapping[str, str]]", stream: object,
                       timeout: float) -> "Tuple[float, str]":
    fd = _fileno(sys.stdout if stream is None else stream)
    if env is not None:
        return font_ratio_of(fd, env, timeout)
    found = _RATIO_CACHE.get(fd)
    if found is None:
        found = _RATIO_CACHE[fd] = font_ratio_of(fd, os.environ, timeout)
    return found


def _fileno(stream: object) -> "Optional[int]":
    if isinstance(stream, int):
        return stream
    try:
        return stream.fileno()  # type: ignore[attr-defined,no-any-return]
    except (AttributeError, OSError, ValueError):
        return None


def _plausible(ratio: float) -> bool:
    return _RATIO_RANGE[0] <= ratio <= _RATIO_RANGE[1]


def font_ratio_of(fd: "Optional[int]", env: "Optional[Mapping[str, str]]" = None,
                  timeout: float = QUERY_TIMEOUT) -> "Tuple[float, str]":
    """(font ratio, where it came from) for the terminal behind file
    descriptor fd: its pixel size from TIOCGWINSZ, else its answer to
    CSI 16 t, else 2.0."""
    environ = os.environ if env is None else env
    if fd is None or not _isatty(fd):
        return DEFAULT_FONT_RATIO, "the default: the output is not a terminal"
    import fcntl
    import struct
    import termios

    try:
        rows, columns, width, height = struct.unpack(
            "HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, bytes(8)))
    except OSError:
        rows = columns = width = height = 0
    if rows and columns and width and height:
        ratio = (height / rows) / (width / columns)
        if _plausible(ratio):
            return ratio, f"the terminal's size, {width}x{height} pixels for {columns}x{rows} cells"
    if environ.get("TERM", "") in ("", "dumb"):
        return DEFAULT_FONT_RATIO, "the default: TERM names no terminal to ask"
    cell = query_cell_size(fd, timeout)
    if cell is not None:
        cell_height, cell_width = cell
        ratio = cell_height / cell_width
        if _plausible(ratio):
            return ratio, f"the terminal's cell, {cell_width}x{cell_height} pixels (CSI 16 t)"
    return DEFAULT_FONT_RATIO, "the default: the terminal tells no pixel size"


def _isatty(fd: int) -> bool:
    try:
        return os.isatty(fd)
    except OSError:
        return False


def query_cell_size(fd: int, timeout: float = QUERY_TIMEOUT) -> "Optional[Tuple[int, int]]":
    """The cell's (height, width) in pixels, asked of the terminal behind fd
    with CSI 16 t, or None.

    The question is asked only of this process's controlling terminal, and
    only while the process is in its foreground (a background job changing
    the terminal's modes would be stopped). Echo and line editing are off
    while the answer is read, so the answer never reaches the screen. A
    device-attributes request (CSI c) follows the question: every terminal
    answers it, after the answer to the first when there is one, so a
    terminal that does not know CSI 16 t costs no wait. Without any answer
    the wait ends after `timeout` seconds. Input that arrived meanwhile is
    discarded with the answers.
    """
    import re
    import select
    import termios
    import time

    try:
        name = os.ttyname(fd)
        tty = os.open(name, os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return None
    try:
        try:
            if os.tcgetpgrp(tty) != os.getpgrp():
                return None  # not ours, or not in the foreground
            saved = termios.tcgetattr(tty)
        except (OSError, termios.error):
            return None
        quiet = list(saved)
        quiet[3] = saved[3] & ~(termios.ICANON | termios.ECHO)
        quiet[6] = list(saved[6])
        quiet[6][termios.VMIN] = 0
        quiet[6][termios.VTIME] = 0
        answer = b""
        try:
            termios.tcsetattr(tty, termios.TCSANOW, quiet)
            os.write(tty, b"\x1b[16t\x1b[c")
            deadline = time.monotonic() + timeout
            while re.search(rb"\x1b\[\?[0-9;]*c", answer) is None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                ready, _, _ = select.select([tty], [], [], remaining)
                if not ready:
                    break
                chunk = os.read(tty, 1024)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            return None
        finally:
            try:
                termios.tcsetattr(tty, termios.TCSAFLUSH, saved)
            except (OSError, termios.error):
                pass
    finally:
        os.close(tty)
    found = re.search(rb"\x1b\[6;(\d+);(\d+)t", answer)
    if found is None:
        return None
    height, width = int(found.group(1)), int(found.group(2))
    if height <= 0 or width <= 0:
        return None
    return height, width
