#!/usr/bin/python3
"""Generate src/glyphs/table.cpp, the glyph table, from rules and drawn bitmaps.

Usage:
    python3 tools/gen_glyphs.py                 write src/glyphs/table.cpp
    python3 tools/gen_glyphs.py --check PATH    exit 1 if PATH is not what
                                                would be written
    python3 tools/gen_glyphs.py --sheet PNG     write a contact sheet of all
                                                glyphs (not committed)

Masks are 8x8 bitmaps: pixel (row r, column c) is bit 63 - (8r + c), set bit =
ink. Three kinds of glyph are made here:

  * rule-made: braille, block elements, quadrants, sextants, one-eighth
    blocks, scan lines, box drawing, light diagonals and fills are computed
    from their geometric definitions below;
  * mosaic: the diagonal and triangular mosaic blocks are rasterised from the
    shapes their Unicode names describe;
  * drawn: letters, digits, signs and symbols come from the ASCII art in
    tools/glyphs_drawn.txt; accented letters are composed from a base letter
    and a mark bitmap (both from that file) following the canonical Unicode
    decomposition, unless the file draws them itself.

The table is sorted by (popcount of mask, code point). Only the standard
library is used.
"""

import os
import re
import struct
import sys
import unicodedata
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DRAWN_PATH = os.path.join(HERE, "glyphs_drawn.txt")
OUTPUT_PATH = os.path.join(ROOT, "src", "glyphs", "table.cpp")

GLYPH_COUNT = 1014
FULL = (1 << 64) - 1

# The repertoire, ascending, inclusive ranges.
RANGES = [
    (0x0020, 0x007E), (0x00A1, 0x00AC), (0x00AE, 0x017F), (0x0186, 0x0186),
    (0x018E, 0x0190), (0x0192, 0x0192), (0x019D, 0x019E), (0x01B5, 0x01B7),
    (0x01CD, 0x01D4), (0x01E2, 0x01F0), (0x01F4, 0x01F5), (0x01FC, 0x01FF),
    (0x0218, 0x021B), (0x0232, 0x0233), (0x0237, 0x0237), (0x0254, 0x0254),
    (0x0258, 0x0259), (0x025B, 0x025B), (0x0272, 0x0272), (0x0292, 0x0292),
    (0x02BB, 0x02BD), (0x02C6, 0x02C7), (0x02D8, 0x02D9), (0x02DB, 0x02DD),
    (0x0384, 0x038A), (0x038C, 0x038C), (0x038E, 0x039D), (0x039F, 0x03A1),
    (0x03A3, 0x03CE), (0x03D1, 0x03D1), (0x03D5, 0x03D5), (0x03F0, 0x03F6),
    (0x2190, 0x2193), (0x23BA, 0x23BD), (0x2500, 0x254F), (0x2571, 0x259F),
    (0x25B2, 0x25B2), (0x25BC, 0x25BC), (0x25CF, 0x25CF), (0x2800, 0x28FF),
    (0x1FB00, 0x1FB3A), (0x1FB3C, 0x1FB8B), (0x1FB95, 0x1FB9B),
    (0x1FBA0, 0x1FBAE),
]


def repertoire():
    return [c for lo, hi in RANGES for c in range(lo, hi + 1)]


# ---------------------------------------------------------------------------
# Bitmap helpers


def px(r, c):
    """Mask of the single pixel at row r, column c."""
    return 1 << (63 - (8 * r + c))


def pixels(cells):
    m = 0
    for r, c in cells:
        m |= px(r, c)
    return m


def rect(r0, r1, c0, c1):
    """Rows r0..r1, columns c0..c1, inclusive; empty when reversed."""
    return pixels((r, c) for r in range(r0, r1 + 1) for c in range(c0, c1 + 1))


def rows(*rs):
    return pixels((r, c) for r in rs for c in range(8))


def cols(*cs):
    return pixels((r, c) for r in range(8) for c in cs)


def get(m, r, c):
    return (m >> (63 - (8 * r + c))) & 1


def popcount(m):
    return bin(m).count("1")


def transform(m, f):
    """Move every set pixel (r, c) of m to f(r, c)."""
    return pixels(f(r, c) for r in range(8) for c in range(8) if get(m, r, c))


# ---------------------------------------------------------------------------
# Rule-made glyphs

BRAILLE_DOTS = {  # dot number -> (row, first column of the pixel pair)
    1: (0, 1), 2: (2, 1), 3: (4, 1), 7: (6, 1),
    4: (0, 5), 5: (2, 5), 6: (4, 5), 8: (6, 5),
}


def braille(v):
    m = 0
    for k in range(1, 9):
        if v >> (k - 1) & 1:
            r, c = BRAILLE_DOTS[k]
            m |= px(r, c) | px(r, c + 1)
    return m


QUADRANT = {
    "UPPER LEFT": rect(0, 3, 0, 3), "UPPER RIGHT": rect(0, 3, 4, 7),
    "LOWER LEFT": rect(4, 7, 0, 3), "LOWER RIGHT": rect(4, 7, 4, 7),
}


def quadrants(code):
    # e.g. "QUADRANT UPPER LEFT AND LOWER LEFT AND LOWER RIGHT"
    name = unicodedata.name(chr(code))
    assert name.startswith("QUADRANT "), name
    m = 0
    for part in name[len("QUADRANT "):].split(" AND "):
        m |= QUADRANT[part]
    return m


def block_element(code):
    if code == 0x2580:
        return rows(0, 1, 2, 3)
    if 0x2581 <= code <= 0x2588:
        k = code - 0x2580
        return rows(*range(8 - k, 8))
    if 0x2589 <= code <= 0x258F:
        i = code - 0x2589
        return cols(*range(0, 7 - i))
    if code == 0x2590:
        return cols(4, 5, 6, 7)
    if code == 0x2591:
        return 0x8822882288228822
    if code == 0x2592:
        return 0xAA55AA55AA55AA55
    if code == 0x2593:
        return FULL ^ 0x8822882288228822
    if code == 0x2594:
        return rows(0)
    if code == 0x2595:
        return cols(7)
    return quadrants(code)


SEXTANT_ROWS = [(0, 2), (3, 4), (5, 7)]


def sextant_mask(v):
    """Union of the sextants k (1..6) whose bit k-1 is set in v."""
    m = 0
    for k in range(6):
        if v >> k & 1:
            r0, r1 = SEXTANT_ROWS[k // 2]
            c0 = 0 if k % 2 == 0 else 4
            m |= rect(r0, r1, c0, c0 + 3)
    return m


def sextant_code(v):
    return 0x1FB00 + v - 1 - (v > 21) - (v > 42)


SEXTANTS = {sextant_code(v): sextant_mask(v)
            for v in range(1, 62) if v not in (21, 42)}


def one_eighth(code):
    if 0x1FB70 <= code <= 0x1FB75:
        return cols(code - 0x1FB70 + 1)
    if 0x1FB76 <= code <= 0x1FB7B:
        return rows(code - 0x1FB76 + 1)
    fixed = {
        0x1FB7C: cols(0) | rows(7), 0x1FB7D: cols(0) | rows(0),
        0x1FB7E: cols(7) | rows(0), 0x1FB7F: cols(7) | rows(7),
        0x1FB80: rows(0, 7), 0x1FB81: rows(0, 2, 4, 7),
    }
    if code in fixed:
        return fixed[code]
    if 0x1FB82 <= code <= 0x1FB86:
        n = [2, 3, 5, 6, 7][code - 0x1FB82]
        return rows(*range(n))
    if 0x1FB87 <= code <= 0x1FB8B:
        n = [2, 3, 5, 6, 7][code - 0x1FB87]
        return cols(*range(8 - n, 8))
    raise KeyError(hex(code))


SCAN_LINES = {0x23BA: rows(1), 0x23BB: rows(3), 0x23BC: rows(4), 0x23BD: rows(6)}

LIGHT, HEAVY = [4], [3, 4]  # rows of a horizontal / columns of a vertical stroke


def box_arms(code):
    """{arm: weight} of a solid box-drawing character, read from its name."""
    name = unicodedata.name(chr(code))
    assert name.startswith("BOX DRAWINGS "), name
    # Either one weight for all arms ("LIGHT DOWN AND RIGHT") or one per
    # group of arms, before or after it ("DOWN LIGHT AND RIGHT HEAVY",
    # "LIGHT UP AND HEAVY DOWN").
    parts = [p.split() for p in name[len("BOX DRAWINGS "):].split(" AND ")]
    weights = [[w for w in p if w in ("LIGHT", "HEAVY")] for p in parts]
    if not all(weights):
        if len(weights[0]) != 1 or any(weights[1:]):
            raise ValueError(name)
        weights = [weights[0]] * len(parts)
    arms = {}
    for part, (weight,) in zip(parts, weights):
        for d in part:
            if d in ("LIGHT", "HEAVY"):
                continue
            for arm in {"VERTICAL": ["UP", "DOWN"],
                        "HORIZONTAL": ["LEFT", "RIGHT"]}.get(d, [d]):
                if arm not in ("UP", "DOWN", "LEFT", "RIGHT") or arm in arms:
                    raise ValueError(name)
                arms[arm] = weight
    return arms


def box_solid(code):
    arms = box_arms(code)
    width = {"LIGHT": LIGHT, "HEAVY": HEAVY}
    V = [c for a in ("UP", "DOWN") if a in arms for c in width[arms[a]]]
    H = [r for a in ("LEFT", "RIGHT") if a in arms for r in width[arms[a]]]
    m = 0
    for arm, weight in arms.items():
        stroke = width[weight]
        if arm == "LEFT":
            c1 = max(V) if V else 3
            m |= pixels((r, c) for r in stroke for c in range(0, c1 + 1))
        elif arm == "RIGHT":
            c0 = min(V) if V else 4
            m |= pixels((r, c) for r in stroke for c in range(c0, 8))
        elif arm == "UP":
            r1 = max(H) if H else 3
            m |= pixels((r, c) for c in stroke for r in range(0, r1 + 1))
        else:
            r0 = min(H) if H else 4
            m |= pixels((r, c) for c in stroke for r in range(r0, 8))
    return m


DASH_KEEP = {"TRIPLE": [0, 1, 3, 4, 6, 7], "QUADRUPLE": [0, 2, 4, 6],
             "DOUBLE": [0, 1, 2, 5, 6, 7]}


def box_dashed(code):
    # e.g. "BOX DRAWINGS LIGHT TRIPLE DASH HORIZONTAL"
    words = unicodedata.name(chr(code)).split()
    weight, count, direction = words[2], words[3], words[5]
    stroke = LIGHT if weight == "LIGHT" else HEAVY
    keep = DASH_KEEP[count]
    if direction == "HORIZONTAL":
        return pixels((r, c) for r in stroke for c in keep)
    return pixels((r, c) for c in stroke for r in keep)


def box_drawing(code):
    if code == 0x2571:
        return pixels((r, 7 - r) for r in range(8))
    if code == 0x2572:
        return pixels((r, r) for r in range(8))
    if code == 0x2573:
        return box_drawing(0x2571) | box_drawing(0x2572)
    if "DASH" in unicodedata.name(chr(code)):
        return box_dashed(code)
    return box_solid(code)


DIAG_A = pixels((r, 3 - r) for r in range(4))
DIAG_B = pixels((r, 4 + r) for r in range(4))
DIAG_C = pixels((4 + i, i) for i in range(4))
DIAG_D = pixels((4 + i, 7 - i) for i in range(4))
LIGHT_DIAGONALS = {
    0x1FBA0 + i: sum(seg for seg, ch in zip((DIAG_A, DIAG_B, DIAG_C, DIAG_D),
                                            "ABCD") if ch in combo)
    for i, combo in enumerate(["A", "B", "C", "D", "AC", "BD", "CD", "AB",
                               "AD", "BC", "BCD", "ACD", "ABD", "ABC", "ABCD"])
}

FILLS = {
    0x1FB95: pixels((r, c) for r in range(8) for c in range(8)
                    if (r // 2 + c // 2) % 2 == 0),
    0x1FB96: pixels((r, c) for r in range(8) for c in range(8)
                    if (r // 2 + c // 2) % 2 == 1),
    0x1FB97: rows(2, 3, 6, 7),
    0x1FB98: pixels((r, c) for r in range(8) for c in range(8)
                    if (c - r) % 3 == 0),
    0x1FB99: pixels((r, c) for r in range(8) for c in range(8)
                    if (r + c) % 3 == 1),
}


def rule_mask(code):
    """The mask of a rule-made glyph, or None if code is not rule-made."""
    if 0x2800 <= code <= 0x28FF:
        return braille(code - 0x2800)
    if 0x2580 <= code <= 0x259F:
        return block_element(code)
    if code in SEXTANTS:
        return SEXTANTS[code]
    if 0x1FB70 <= code <= 0x1FB8B:
        return one_eighth(code)
    if code in SCAN_LINES:
        return SCAN_LINES[code]
    if 0x2500 <= code <= 0x254F or 0x2571 <= code <= 0x257F:
        return box_drawing(code)
    if code in LIGHT_DIAGONALS:
        return LIGHT_DIAGONALS[code]
    if code in FILLS:
        return FILLS[code]
    return None


# ---------------------------------------------------------------------------
# Mosaic blocks: rasterised from the shapes named in Unicode.
#
# Points of the sextant grid in pixel units (x to the right, y down), the
# cell being [0, 8] x [0, 8]: the column boundary is x = 4, the band
# boundaries are y = 8/3 and y = 16/3.

THIRD = 8.0 / 3.0
MOSAIC_POINTS = {
    "UPPER LEFT": (0.0, 0.0), "UPPER CENTRE": (4.0, 0.0),
    "UPPER RIGHT": (8.0, 0.0),
    "UPPER MIDDLE LEFT": (0.0, THIRD), "LOWER MIDDLE LEFT": (0.0, 2 * THIRD),
    "UPPER MIDDLE RIGHT": (8.0, THIRD), "LOWER MIDDLE RIGHT": (8.0, 2 * THIRD),
    "LOWER LEFT": (0.0, 8.0), "LOWER CENTRE": (4.0, 8.0),
    "LOWER RIGHT": (8.0, 8.0),
}
CORNERS = {"UPPER LEFT": (0.0, 0.0), "UPPER RIGHT": (8.0, 0.0),
           "LOWER LEFT": (0.0, 8.0), "LOWER RIGHT": (8.0, 8.0)}

# Sub-samples per pixel side, and the least number of covered sub-samples
# that sets a pixel. A diagonal block keeps every pixel it covers noticeably
# (more than 1/16 of its area): thin wedges such as U+1FB3C stay visible.
MOSAIC_SUB = 16
MOSAIC_MIN = MOSAIC_SUB * MOSAIC_SUB // 16 + 1


def diagonal_block(name):
    # "<CORNER> BLOCK DIAGONAL <P> TO <Q>": the part of the cell cut off by
    # the line P-Q that holds CORNER.
    m = re.fullmatch(r"(\w+ \w+) BLOCK DIAGONAL (.+) TO (.+)", name)
    corner, p, q = CORNERS[m.group(1)], MOSAIC_POINTS[m.group(2)], \
        MOSAIC_POINTS[m.group(3)]

    def side(x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    want = side(*corner) > 0
    mask = 0
    for r in range(8):
        for c in range(8):
            n = 0
            for i in range(MOSAIC_SUB):
                for j in range(MOSAIC_SUB):
                    s = side(c + (j + 0.5) / MOSAIC_SUB,
                             r + (i + 0.5) / MOSAIC_SUB)
                    n += (s > 0) == want and s != 0
            if n >= MOSAIC_MIN:
                mask |= px(r, c)
    return mask


# The four triangles that meet at the cell centre, each with one side of the
# cell as base. Pixels are sampled at their centres (x, y) = (c + 0.5,
# r + 0.5); a centre on the diagonal x = y belongs to the triangles on both
# sides of it, a centre on the diagonal x + y = 8 to neither, so the upper and
# lower (or left and right) triangles stay apart where they meet.
def _triangle(test):
    return pixels((r, c) for r in range(8) for c in range(8)
                  if test(c + 0.5, r + 0.5))


TRIANGLES = {
    "UPPER": _triangle(lambda x, y: y <= x and x + y < 8),
    "LOWER": _triangle(lambda x, y: y >= x and x + y > 8),
    "LEFT": _triangle(lambda x, y: x <= y and x + y < 8),
    "RIGHT": _triangle(lambda x, y: x >= y and x + y > 8),
}


def triangular_block(name):
    m = re.fullmatch(r"(.+) TRIANGULAR (ONE QUARTER|THREE QUARTERS|HALF) BLOCK",
                     name)
    parts = m.group(1).split(" AND ")
    if m.group(2) == "THREE QUARTERS":
        # The three named triangles are the cell less the fourth one.
        (missing,) = set(TRIANGLES) - set(parts)
        return FULL ^ TRIANGLES[missing]
    mask = 0
    for part in parts:
        mask |= TRIANGLES[part]
    return mask


def mosaic_mask(code):
    if not (0x1FB3C <= code <= 0x1FB6F or code in (0x1FB9A, 0x1FB9B)):
        return None
    name = unicodedata.name(chr(code))
    if "BLOCK DIAGONAL" in name:
        return diagonal_block(name)
    return triangular_block(name)


# ---------------------------------------------------------------------------
# Drawn glyphs: the data file.
#
# Entries:
#   U+XXXX <comment>          followed by 8 lines of 8 characters ('#' ink)
#   U+XXXX = U+YYYY           same bitmap as another entry
#   MARK U+XXXX CAPITAL|SMALL|BELOW <comment>   followed by 1, 2 or 1 lines
# Blank lines and lines starting with ';' are ignored.

MARK_ROWS = {"CAPITAL": 1, "SMALL": 2, "BELOW": 1}


class DrawnData:
    def __init__(self, path):
        self.bitmaps = {}
        self.aliases = {}
        self.marks = {}
        self._parse(path)

    def _parse(self, path):
        with open(path, encoding="utf-8") as f:
            lines = [ln.rstrip("\n") for ln in f]
        i = 0

        def art(n, where):
            nonlocal i
            m = 0
            for k in range(n):
                if i >= len(lines):
                    raise SystemExit(f"{path}: {where}: bitmap cut short")
                row = lines[i]
                i += 1
                if len(row) != 8 or set(row) - set("#."):
                    raise SystemExit(
                        f"{path}:{i}: {where}: bad bitmap row {row!r}")
                for c, ch in enumerate(row):
                    if ch == "#":
                        m |= px(k, c)
            return m

        while i < len(lines):
            line = lines[i]
            i += 1
            if not line.strip() or line.startswith(";"):
                continue
            head = line.split()
            if head[0] == "MARK":
                code, kind = int(head[1][2:], 16), head[2]
                key = (code, kind)
                if key in self.marks:
                    raise SystemExit(f"{path}:{i}: mark {head[1]} {kind} twice")
                self.marks[key] = art(MARK_ROWS[kind], line)
                continue
            if not head[0].startswith("U+"):
                raise SystemExit(f"{path}:{i}: unexpected line {line!r}")
            code = int(head[0][2:], 16)
            if code in self.bitmaps or code in self.aliases:
                raise SystemExit(f"{path}:{i}: {head[0]} given twice")
            if len(head) >= 3 and head[1] == "=":
                self.aliases[code] = int(head[2][2:], 16)
            else:
                self.bitmaps[code] = art(8, line)


# Which base letters rise above the x-height: an accent over them goes into
# row 0 like a capital's, not into rows 1-2.
def is_tall(mask):
    return mask & rect(1, 2, 0, 7) != 0


ABOVE_MARKS = {0x0300, 0x0301, 0x0302, 0x0303, 0x0304, 0x0306, 0x0307,
               0x0308, 0x030A, 0x030B, 0x030C}
BELOW_MARKS = {0x0326, 0x0327, 0x0328}
DOTLESS = {0x0069: 0x0131, 0x006A: 0x0237}


class Composer:
    def __init__(self, data):
        self.data = data
        self.cache = {}

    def mask(self, code, stack=()):
        if code in self.cache:
            return self.cache[code]
        if code in stack:
            raise SystemExit(f"alias loop at U+{code:04X}")
        d = self.data
        if code in d.bitmaps:
            m = d.bitmaps[code]
        elif code in d.aliases:
            m = self.mask(d.aliases[code], stack + (code,))
        else:
            m = self.compose(code, stack + (code,))
        self.cache[code] = m
        return m

    def compose(self, code, stack):
        dec = unicodedata.decomposition(chr(code)).split()
        if len(dec) == 1 and not dec[0].startswith("<"):
            return self.mask(int(dec[0], 16), stack)  # a canonical singleton
        if len(dec) != 2 or dec[0].startswith("<"):
            raise SystemExit(
                f"U+{code:04X} {unicodedata.name(chr(code), '?')}: "
                "no bitmap and no usable decomposition")
        base, mark = int(dec[0], 16), int(dec[1], 16)
        if mark in ABOVE_MARKS:
            base = DOTLESS.get(base, base)
        b = self.mask(base, stack)
        if mark in BELOW_MARKS:
            kind, shift = "BELOW", 7
            if b & rows(7):
                raise SystemExit(f"U+{code:04X}: mark below a descender")
        elif mark in ABOVE_MARKS:
            upper = unicodedata.category(chr(base)) == "Lu" or is_tall(b)
            kind, shift = ("CAPITAL", 0) if upper else ("SMALL", 1)
        else:
            raise SystemExit(f"U+{code:04X}: no rule for mark U+{mark:04X}")
        try:
            mk = self.data.marks[(mark, kind)]
        except KeyError:
            raise SystemExit(f"U+{code:04X}: no {kind} mark U+{mark:04X}")
        mk >>= 8 * shift
        if b & mk:
            raise SystemExit(f"U+{code:04X}: mark U+{mark:04X} overlaps base")
        return b | mk


# ---------------------------------------------------------------------------
# The table


def build_table():
    data = DrawnData(DRAWN_PATH)
    comp = Composer(data)
    rep = repertoire()
    assert len(rep) == GLYPH_COUNT, len(rep)
    table = []
    for code in rep:
        m = rule_mask(code)
        if m is None:
            m = mosaic_mask(code)
        if m is None:
            m = comp.mask(code)
        table.append((m, code))
    extra = (set(data.bitmaps) | set(data.aliases)) - set(rep)
    extra -= {c for c in extra if any(c == b for b in DOTLESS.values())}
    if extra:
        raise SystemExit("drawn glyphs outside the repertoire: " +
                         ", ".join(f"U+{c:04X}" for c in sorted(extra)))
    table.sort(key=lambda e: (popcount(e[0]), e[1]))
    return table


CONTROL_NAMES = {}


def comment(code):
    ch = chr(code)
    cat = unicodedata.category(ch)
    if ch == " ":
        return "SPACE"
    if ch == "\\":
        return "REVERSE SOLIDUS"  # a backslash ends a // comment line
    if cat.startswith("M") or cat in ("Cc", "Cf", "Zs", "Zl", "Zp"):
        return unicodedata.name(ch)
    if 0x2800 <= code <= 0x28FF or code >= 0x1FB00 or 0x2500 <= code <= 0x25FF \
            or 0x23BA <= code <= 0x23BD:
        return f"{ch} {unicodedata.name(ch)}"
    return ch


def render(table):
    out = [
        "// Generated by tools/gen_glyphs.py from its rules and from",
        "// tools/glyphs_drawn.txt. Do not edit by hand: change the generator",
        "// or the data file and run `python3 tools/gen_glyphs.py`.",
        "//",
        "// Sorted by popcount(mask), then code point. Pixel (row r, column c)",
        "// is bit 63 - (8r + c) of the mask.",
        "",
        '#include "glyphs/table.hpp"',
        "",
        "namespace morlu {",
        "",
        "const std::array<Glyph, GLYPH_COUNT> GLYPHS = {{",
    ]
    for m, code in table:
        out.append(f"    {{0x{m:016x}, 0x{code:04x}}},  // {comment(code)}")
    out += ["}};", "", "}  // namespace morlu", ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------
# Contact sheet

# 3x5 digits for the labels, rows top to bottom, 3 bits each (MSB = left).
DIGITS = {
    "0": [7, 5, 5, 5, 7], "1": [2, 6, 2, 2, 7], "2": [7, 1, 7, 4, 7],
    "3": [7, 1, 3, 1, 7], "4": [5, 5, 7, 1, 1], "5": [7, 4, 7, 1, 7],
    "6": [7, 4, 7, 5, 7], "7": [7, 1, 2, 2, 2], "8": [7, 5, 7, 5, 7],
    "9": [7, 5, 7, 1, 7], "A": [2, 5, 7, 5, 5], "B": [6, 5, 6, 5, 6],
    "C": [7, 4, 4, 4, 7], "D": [6, 5, 5, 5, 6], "E": [7, 4, 6, 4, 7],
    "F": [7, 4, 6, 4, 4],
}


def write_sheet(table, path, per_row=32, scale=4):
    cell_w, cell_h = 8 * scale + 8, 8 * scale + 12
    n_rows = (len(table) + per_row - 1) // per_row
    W, H = per_row * cell_w + 4, n_rows * cell_h + 4
    img = [bytearray([255] * W) for _ in range(H)]
    for idx, (m, code) in enumerate(table):
        x0 = 4 + (idx % per_row) * cell_w
        y0 = 4 + (idx // per_row) * cell_h
        # glyph on a light grey cell so that empty glyphs are visible
        for r in range(8):
            for c in range(8):
                v = 0 if get(m, r, c) else 215
                for dy in range(scale):
                    row = img[y0 + r * scale + dy]
                    for dx in range(scale):
                        row[x0 + c * scale + dx] = v
        label = f"{code:X}"
        lx = x0 + (8 * scale - 4 * len(label)) // 2
        for k, ch in enumerate(label):
            for rr, bits in enumerate(DIGITS[ch]):
                for cc in range(3):
                    if bits >> (2 - cc) & 1:
                        img[y0 + 8 * scale + 2 + rr][lx + 4 * k + cc] = 0
    raw = b"".join(b"\x00" + bytes(r) for r in img)

    def chunk(tag, body):
        return (struct.pack(">I", len(body)) + tag + body +
                struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 0, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def main(argv):
    table = build_table()
    text = render(table)
    if len(argv) >= 2 and argv[0] == "--sheet":
        write_sheet(table, argv[1])
        return 0
    if len(argv) >= 2 and argv[0] == "--check":
        try:
            with open(argv[1], encoding="utf-8", newline="") as f:
                have = f.read()
        except (OSError, ValueError) as e:
            print(f"cannot read {argv[1]}: {e}", file=sys.stderr)
            return 1
        if have == text:
            return 0
        a, b = have.split("\n"), text.split("\n")
        for n, (x, y) in enumerate(zip(a, b), 1):
            if x != y:
                print(f"{argv[1]}:{n}: differs from the generator's output\n"
                      f"  file:      {x}\n  generated: {y}", file=sys.stderr)
                return 1
        print(f"{argv[1]}: length differs from the generator's output "
              f"({len(a)} lines, expected {len(b)})", file=sys.stderr)
        return 1
    if argv:
        print(__doc__, file=sys.stderr)
        return 2
    with open(OUTPUT_PATH, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
