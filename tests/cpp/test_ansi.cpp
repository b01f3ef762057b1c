#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ansi/ansi.hpp"

namespace morlu {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

Choice opaque(std::uint32_t glyph, Rgb fg, Rgb bg) {
    Choice c{};
    c.glyph = glyph;
    c.foreground[0] = fg.r;
    c.foreground[1] = fg.g;
    c.foreground[2] = fg.b;
    c.background[0] = bg.r;
    c.background[1] = bg.g;
    c.background[2] = bg.b;
    c.transparent = 0;
    return c;
}

// As the scorers make them: background bytes 0, 0, 0.
Choice clear(std::uint32_t glyph, Rgb fg) {
    Choice c = opaque(glyph, fg, {0, 0, 0});
    c.transparent = 1;
    return c;
}

Frame make_frame(std::uint32_t rows, std::uint32_t columns, std::vector<Choice> choices,
                 Palette palette = Palette::truecolor) {
    return Frame{std::move(choices), columns, rows, Backend::cpu, palette};
}

// Expected texts are written with '^' standing for ESC.
std::string esc(std::string text) {
    for (char& ch : text) {
        if (ch == '^') ch = '\x1b';
    }
    return text;
}

constexpr Rgb RED{255, 0, 0};
constexpr Rgb BLUE{0, 0, 255};
constexpr Rgb GREEN{0, 128, 0};
constexpr Rgb BLACK{0, 0, 0};
constexpr Rgb GREY{9, 10, 99};

struct AnsiCase {
    const char* name;
    Frame frame;
    std::string expected;  // '^' = ESC
};

std::vector<AnsiCase> ansi_cases() {
    return {
        {"documented_example",
         make_frame(1, 2, {opaque('A', RED, BLUE), clear('B', RED)}),
         "^[38;2;255;0;0;48;2;0;0;255mA^[49mB^[0m\n"},
        {"no_rows", make_frame(0, 5, {}), "^[0m\n"},
        {"rows_without_columns", make_frame(3, 0, {}), "\n\n^[0m\n"},
        {"single_opaque_cell", make_frame(1, 1, {opaque('x', GREY, GREEN)}),
         "^[38;2;9;10;99;48;2;0;128;0mx^[0m\n"},
        {"single_transparent_cell", make_frame(1, 1, {clear('x', GREY)}), "^[38;2;9;10;99;49mx^[0m\n"},
        {"two_rows_one_colour_need_one_sequence",
         make_frame(2, 2,
                    {opaque('a', RED, BLUE), opaque('b', RED, BLUE), opaque('c', RED, BLUE),
                     opaque('d', RED, BLUE)}),
         "^[38;2;255;0;0;48;2;0;0;255mab\ncd^[0m\n"},
        {"colours_carry_into_next_row_and_change_at_its_start",
         make_frame(3, 1, {opaque('a', RED, BLUE), opaque('b', RED, BLUE), opaque('c', GREEN, BLUE)}),
         "^[38;2;255;0;0;48;2;0;0;255ma\nb\n^[38;2;0;128;0mc^[0m\n"},
        {"transparent_carries_into_next_row",
         make_frame(2, 1, {clear('a', RED), clear('b', RED)}), "^[38;2;255;0;0;49ma\nb^[0m\n"},
        {"transparent_after_transparent_writes_nothing_and_opaque_after_it_rewrites_same_colour",
         make_frame(1, 4, {opaque('a', RED, BLUE), clear('b', RED), clear('c', RED), opaque('d', RED, BLUE)}),
         "^[38;2;255;0;0;48;2;0;0;255ma^[49mbc^[48;2;0;0;255md^[0m\n"},
        // The transparent cell's background bytes are 0, 0, 0; an opaque black
        // background after it is still a change from the default background.
        {"opaque_black_after_transparent", make_frame(1, 2, {clear('a', RED), opaque('b', RED, BLACK)}),
         "^[38;2;255;0;0;49ma^[48;2;0;0;0mb^[0m\n"},
        {"foreground_change_alone_has_no_separator",
         make_frame(1, 2, {opaque('a', RED, BLUE), opaque('b', GREEN, BLUE)}),
         "^[38;2;255;0;0;48;2;0;0;255ma^[38;2;0;128;0mb^[0m\n"},
        {"foreground_change_under_default_background",
         make_frame(1, 2, {clear('a', RED), clear('b', GREEN)}), "^[38;2;255;0;0;49ma^[38;2;0;128;0mb^[0m\n"},
        {"background_change_alone", make_frame(1, 2, {opaque('a', RED, BLUE), opaque('b', RED, GREEN)}),
         "^[38;2;255;0;0;48;2;0;0;255ma^[48;2;0;128;0mb^[0m\n"},
        {"both_change", make_frame(1, 2, {opaque('a', RED, BLUE), clear('b', GREEN)}),
         "^[38;2;255;0;0;48;2;0;0;255ma^[38;2;0;128;0;49mb^[0m\n"},
        {"single_byte_component_changes_are_seen",
         make_frame(1, 4,
                    {opaque('a', {1, 2, 3}, {4, 5, 6}), opaque('b', {1, 2, 4}, {4, 5, 6}),
                     opaque('c', {1, 2, 4}, {4, 6, 6}), opaque('d', {2, 2, 4}, {4, 6, 6})}),
         "^[38;2;1;2;3;48;2;4;5;6ma^[38;2;1;2;4mb^[48;2;4;6;6mc^[38;2;2;2;4md^[0m\n"},
        {"utf8_widths",
         make_frame(1, 10,
                    {opaque(0x20, RED, BLUE), opaque(0x7F, RED, BLUE), opaque(0x80, RED, BLUE),
                     opaque(0xB7, RED, BLUE), opaque(0x7FF, RED, BLUE), opaque(0x800, RED, BLUE),
                     opaque(0x2588, RED, BLUE), opaque(0xFFFF, RED, BLUE), opaque(0x1FB00, RED, BLUE),
                     opaque(0x10FFFF, RED, BLUE)}),
         "^[38;2;255;0;0;48;2;0;0;255m \x7f\xc2\x80\xc2\xb7\xdf\xbf\xe0\xa0\x80\xe2\x96\x88\xef\xbf\xbf"
         "\xf0\x9f\xac\x80\xf4\x8f\xbf\xbf^[0m\n"},
        {"non_scalar_values_become_spaces_with_their_colours",
         make_frame(1, 6,
                    {opaque(0xD7FF, RED, BLUE), opaque(0xD800, GREEN, BLUE), opaque(0xDFFF, GREEN, BLUE),
                     opaque(0xE000, GREEN, BLUE), opaque(0x110000, RED, BLUE),
                     opaque(0xFFFFFFFF, RED, BLUE)}),
         "^[38;2;255;0;0;48;2;0;0;255m\xed\x9f\xbf^[38;2;0;128;0m  \xee\x80\x80^[38;2;255;0;0m  ^[0m\n"},
    };
}

TEST(ToAnsi, WritesExactBytes) {
    for (const AnsiCase& c : ansi_cases()) {
        EXPECT_EQ(to_ansi(c.frame), esc(c.expected)) << c.name;
    }
}

TEST(ToAnsi, ReservesThirtyTwoBytesPerCell) {
    std::vector<Choice> cells(6 * 7, opaque('#', RED, BLUE));
    std::string text = to_ansi(make_frame(6, 7, std::move(cells)));
    EXPECT_GE(text.capacity(), 32u * 6 * 7);
}

TEST(ToAnsi, FrameWithTooFewChoicesIsAFault) {
    Frame frame = make_frame(2, 2, {opaque('a', RED, BLUE), opaque('b', RED, BLUE), opaque('c', RED, BLUE)});
    EXPECT_THROW(to_ansi(frame), Fault);
}

// The writer's rules spelled out with plain string operations, for comparison
// with the production writer on random frames.
std::string literal_utf8(std::uint32_t code) {
    std::string s;
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return " ";
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else if (code < 0x800) {
        s += static_cast<char>(0xC0 | (code >> 6));
        s += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        s += static_cast<char>(0xE0 | (code >> 12));
        s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (code >> 18));
        s += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

std::string literal_rgb(const std::uint8_t* c) {
    return std::to_string(c[0]) + ";" + std::to_string(c[1]) + ";" + std::to_string(c[2]);
}

// A palette's number for a colour: its entry, else the nearest entry by
// squared distance, the lowest number on ties.
int literal_number(Palette palette, const std::uint8_t* c) {
    const std::span<const morlu::Rgb> colours = palette_colors(palette);
    int best = -1, best_distance = 0;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const int dr = colours[i].r - c[0], dg = colours[i].g - c[1], db = colours[i].b - c[2];
        const int distance = dr * dr + dg * dg + db * db;
        if (best < 0 || distance < best_distance) {
            best = static_cast<int>(i);
            best_distance = distance;
        }
    }
    return best + (palette == Palette::xterm256 ? 16 : 0);
}

// What the writer compares: the RGB triple in truecolor, the number in a
// palette.
std::vector<int> literal_key(Palette palette, const std::uint8_t* c) {
    if (palette == Palette::truecolor) return {c[0], c[1], c[2]};
    return {literal_number(palette, c)};
}

std::string literal_colour(Palette palette, const std::uint8_t* c, bool background) {
    switch (palette) {
        case Palette::truecolor:
            return (background ? "48;2;" : "38;2;") + literal_rgb(c);
        case Palette::xterm256:
            return (background ? "48;5;" : "38;5;") + std::to_string(literal_number(palette, c));
        case Palette::ansi16: {
            const int n = literal_number(palette, c);
            return std::to_string((n < 8 ? (background ? 40 : 30) : (background ? 100 : 90)) + n % 8);
        }
    }
    return "?";
}

// The colour rules over a sequence of cells, as a writer applies them.
struct LiteralPen {
    explicit LiteralPen(Palette p) : palette(p) {}
    Palette palette;
    std::optional<std::vector<int>> last_fg;
    enum { NONE, DEFAULT, COLOUR } last_bg_kind = NONE;
    std::vector<int> last_bg;

    std::string sgr(const Choice& cell) {
        std::vector<int> fg = literal_key(palette, cell.foreground);
        std::vector<int> bg = literal_key(palette, cell.background);
        bool first = last_bg_kind == NONE;
        bool write_fg = first || fg != *last_fg;
        bool write_bg = first || (last_bg_kind == COLOUR && (cell.transparent || bg != last_bg)) ||
                        (last_bg_kind == DEFAULT && !cell.transparent);
        std::string out;
        if (write_fg || write_bg) {
            out += "\x1b[";
            if (write_fg) out += literal_colour(palette, cell.foreground, false);
            if (write_fg && write_bg) out += ";";
            if (write_bg) out += cell.transparent ? "49" : literal_colour(palette, cell.background, true);
            out += "m";
            if (write_fg) last_fg = fg;
            if (write_bg) {
                last_bg_kind = cell.transparent ? DEFAULT : COLOUR;
                if (!cell.transparent) last_bg = bg;
            }
        }
        return out;
    }
};

std::string literal_to_ansi(const Frame& frame) {
    std::string out;
    LiteralPen pen(frame.palette);
    if (frame.rows != 0) {
        if (frame.columns == 0) {
            out.append(frame.rows - 1, '\n');
        } else {
            for (std::uint32_t r = 0; r < frame.rows; ++r) {
                for (std::uint32_t c = 0; c < frame.columns; ++c) {
                    const Choice& cell = frame.choices[std::size_t{r} * frame.columns + c];
                    out += pen.sgr(cell);
                    out += literal_utf8(cell.glyph);
                }
                if (r + 1 < frame.rows) out += "\n";
            }
        }
    }
    out += "\x1b[0m\n";
    return out;
}

TEST(ToAnsi, MatchesLiteralRulesOnRandomFrames) {
    std::mt19937 rng(20240611);
    // Few colours so that runs of equal colours and changes both occur often.
    const std::uint8_t levels[] = {0, 7, 10, 99, 100, 255};
    const std::uint32_t glyphs[] = {' ', '#', 0xB7, 0x2588, 0x1FB00, 0xD800, 0x110000};
    auto pick = [&](auto& array) { return array[rng() % std::size(array)]; };
    // Many small shapes: the writer switches to a careful path in the last
    // bytes of its reserved storage, so row ends must land there too.
    for (int round = 0; round < 3000; ++round) {
        std::uint32_t rows = rng() % 8;
        std::uint32_t columns = rng() % 8;
        std::vector<Choice> cells(std::size_t{rows} * columns);
        // Cells that repeat the previous colours (2 bytes or so) mixed with
        // cells that change both (up to 40 bytes) move the output ahead of and
        // behind the 32 bytes per cell reserved.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            Choice& c = cells[i];
            if (i > 0 && rng() % 2 == 0) {
                c = cells[i - 1];
                c.glyph = pick(glyphs);
                continue;
            }
            c = opaque(pick(glyphs), {pick(levels), pick(levels), pick(levels)},
                       {pick(levels), pick(levels), pick(levels)});
            if (rng() % 3 == 0) c = clear(c.glyph, {c.foreground[0], c.foreground[1], c.foreground[2]});
        }
        Frame frame = make_frame(rows, columns, std::move(cells));
        ASSERT_EQ(to_ansi(frame), literal_to_ansi(frame)) << rows << "x" << columns << " round " << round;
    }
}

TEST(ToAnsi, EveryMixOfLongAndShortCellsMatchesLiteralRules) {
    // Long cells change both colours to three-digit values and have 4-byte
    // glyphs (40 bytes); short cells repeat the colours with an ASCII glyph
    // (1 byte). Every mix, at several widths, puts row ends and growth at
    // every position relative to the end of the reserved storage.
    for (std::uint32_t columns = 1; columns <= 3; ++columns) {
        for (std::uint32_t rows = 1; rows * columns <= 10; ++rows) {
            const std::uint32_t n = rows * columns;
            for (std::uint32_t pattern = 0; pattern < (1u << n); ++pattern) {
                std::vector<Choice> cells;
                std::uint8_t v = 200;
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (i == 0 || (pattern >> i & 1) != 0) {
                        v = v == 200 ? 255 : 200;
                        cells.push_back(opaque(0x1FB00 + i, {v, v, v}, {v, 123, v}));
                    } else {
                        Choice c = cells.back();
                        c.glyph = 'a' + i;
                        cells.push_back(c);
                    }
                }
                Frame frame = make_frame(rows, columns, std::move(cells));
                ASSERT_EQ(to_ansi(frame), literal_to_ansi(frame)) << rows << "x" << columns << " pattern " << pattern;
            }
        }
    }
}

TEST(ToAnsi, OutgrowsItsReservationCorrectly) {
    // Every cell changes both colours to three-digit values and has a 4-byte
    // glyph: 40 bytes per cell, more than the 32 reserved. Line-feed glyphs
    // must not be mistaken for row ends.
    std::vector<Choice> cells;
    for (int i = 0; i < 9 * 7; ++i) {
        const std::uint8_t v = i % 2 ? 255 : 254;
        cells.push_back(opaque(i % 5 == 0 ? 0x0A : 0x1FB00 + i, {v, v, v}, {v, 200, v}));
    }
    Frame frame = make_frame(9, 7, std::move(cells));
    const std::string text = to_ansi(frame);
    EXPECT_GT(text.size(), 32u * 9 * 7);
    EXPECT_EQ(text, literal_to_ansi(frame));
}

}  // namespace
}  // namespace morlu

namespace morlu {
namespace {

TEST(BackendName, ParsesTheThreeNamesInAnyCaseAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<Backend> expected;
    };
    const Case cases[] = {
        {"auto", Backend::auto_}, {"cpu", Backend::cpu},    {"cuda", Backend::cuda},  {"AUTO", Backend::auto_},
        {"Cpu", Backend::cpu},    {"cUdA", Backend::cuda},  {"", std::nullopt},       {" cpu", std::nullopt},
        {"cpu ", std::nullopt},   {"gpu", std::nullopt},    {"cpux", std::nullopt},   {"cu", std::nullopt},
        {"c\xc3\xbf", std::nullopt},
    };
    for (const Case& c : cases) {
        Result<Backend> parsed = backend_from_str(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed.has_value()) << '"' << c.text << '"';
            EXPECT_EQ(*parsed, *c.expected) << '"' << c.text << '"';
        } else {
            ASSERT_FALSE(parsed.has_value()) << '"' << c.text << '"';
            EXPECT_EQ(parsed.error().message(), "backend must be auto, cpu, or cuda");
        }
    }
    // Names round-trip through backend_name, the text the Python layer shows.
    for (Backend b : {Backend::auto_, Backend::cpu, Backend::cuda}) {
        EXPECT_EQ(backend_from_str(backend_name(b)), b);
    }
    EXPECT_EQ(backend_name(Backend::cuda), "cuda");
}

// ------------------------------------------------------------------ palettes

TEST(ToAnsi, PalettesWriteTheirOwnCodes) {
    const Rgb xterm_red{205, 0, 0}, xterm_blue{0, 0, 238}, white{255, 255, 255}, light_blue{92, 92, 255};
    const std::vector<AnsiCase> cases = {
        {"cube_colours_and_a_transparent_background",
         make_frame(1, 2, {opaque('A', RED, BLUE), clear('B', RED)}, Palette::xterm256),
         "^[38;5;196;48;5;21mA^[49mB^[0m\n"},
        {"greys_of_the_ramp", make_frame(1, 1, {opaque('g', {8, 8, 8}, {238, 238, 238})}, Palette::xterm256),
         "^[38;5;232;48;5;255mg^[0m\n"},
        {"off_palette_colours_take_the_nearest_and_repeat_nothing",
         make_frame(1, 3, {opaque('a', {250, 0, 0}, BLUE), opaque('b', {254, 1, 0}, BLUE), opaque('c', RED, BLUE)},
                    Palette::xterm256),
         "^[38;5;196;48;5;21mabc^[0m\n"},
        {"normal_and_bright_colours",
         make_frame(1, 3, {opaque('A', xterm_red, xterm_blue), clear('B', white), opaque('C', BLACK, light_blue)},
                    Palette::ansi16),
         "^[31;44mA^[97;49mB^[30;104mC^[0m\n"},
        {"rows_carry_colours_in_a_palette",
         make_frame(2, 1, {opaque('a', xterm_red, xterm_blue), opaque('b', xterm_red, xterm_blue)}, Palette::ansi16),
         "^[31;44ma\nb^[0m\n"},
    };
    for (const AnsiCase& c : cases) EXPECT_EQ(to_ansi(c.frame), esc(c.expected)) << c.name;
}

// Frames of one palette's colours, with a few colours off the palette.
Frame random_frame(std::mt19937& rng, std::uint32_t rows, std::uint32_t columns, Palette palette) {
    std::span<const morlu::Rgb> entries = palette_colors(palette);
    const std::uint32_t glyphs[] = {' ', '#', 0xB7, 0x2588, 0x1FB00};
    auto colour = [&]() -> Rgb {
        if (entries.empty() || rng() % 8 == 0) {
            const std::uint8_t levels[] = {0, 7, 10, 99, 100, 255};
            return {levels[rng() % 6], levels[rng() % 6], levels[rng() % 6]};
        }
        // A handful of entries, so that runs of one colour are common.
        const morlu::Rgb e = entries[rng() % std::min<std::size_t>(entries.size(), 6) * (entries.size() / 6)];
        return {e.r, e.g, e.b};
    };
    std::vector<Choice> cells(std::size_t{rows} * columns);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0 && rng() % 2 == 0) {
            cells[i] = cells[i - 1];
            cells[i].glyph = glyphs[rng() % 5];
            continue;
        }
        cells[i] = rng() % 3 == 0 ? clear(glyphs[rng() % 5], colour()) : opaque(glyphs[rng() % 5], colour(), colour());
    }
    return make_frame(rows, columns, std::move(cells), palette);
}

constexpr Palette PALETTES[] = {Palette::truecolor, Palette::xterm256, Palette::ansi16};

TEST(ToAnsi, PalettesMatchLiteralRulesOnRandomFrames) {
    std::mt19937 rng(77);
    for (Palette palette : PALETTES) {
        for (int round = 0; round < 1000; ++round) {
            Frame frame = random_frame(rng, rng() % 7, rng() % 7, palette);
            ASSERT_EQ(to_ansi(frame), literal_to_ansi(frame))
                << "palette " << static_cast<int>(palette) << " round " << round;
        }
    }
}

// ------------------------------------------------------------------ redraw

// The redraw text spelled out: the selected cells in order, each run reached
// by CUU/CUD (or CR LF for the next line's start) and CR/CHA, the colours by
// the same rules as to_ansi from the reset state, then down to the line
// below the picture and a reset.
std::string literal_redraw(const Frame& frame, const std::vector<bool>& selected) {
    std::string out;
    LiteralPen pen(frame.palette);
    long cursor_row = frame.rows;
    long previous = -2;
    bool any = false;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (!selected[i]) continue;
        const long row = static_cast<long>(i / frame.columns), column = static_cast<long>(i % frame.columns);
        if (static_cast<long>(i) != previous + 1 || column == 0) {
            const long down = row - cursor_row;
            if (down == 1 && column == 0) {
                out += "\r\n";
            } else {
                if (down < 0) out += "\x1b[" + std::to_string(-down) + "A";
                if (down > 0) out += "\x1b[" + std::to_string(down) + "B";
                out += column == 0 ? std::string("\r") : "\x1b[" + std::to_string(column + 1) + "G";
            }
        }
        out += pen.sgr(frame.choices[i]) + literal_utf8(frame.choices[i].glyph);
        cursor_row = row;
        previous = static_cast<long>(i);
        any = true;
    }
    if (!any) return "";
    const long below = static_cast<long>(frame.rows) - cursor_row;
    out += below == 1 ? std::string("\r\n") : "\x1b[" + std::to_string(below) + "B\r";
    return out + "\x1b[0m";
}

bool differs(const Choice& a, const Choice& b) {
    return a.glyph != b.glyph || std::memcmp(a.foreground, b.foreground, 3) != 0 ||
           std::memcmp(a.background, b.background, 3) != 0 || a.transparent != b.transparent;
}

TEST(Redraw, ExactBytesOfAChangeInTwoPlaces) {
    std::vector<Choice> before(12, opaque('a', RED, BLUE));
    std::vector<Choice> after = before;
    after[1].glyph = 'x';
    after[2].glyph = 'y';
    after[8] = opaque('z', GREEN, BLUE);
    Result<std::string> text = encode_changes(make_frame(3, 4, after), make_frame(3, 4, before));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, esc("^[3A^[2G^[38;2;255;0;0;48;2;0;0;255mxy^[2B\r^[38;2;0;128;0mz\r\n^[0m"));
    // The whole frame: up to the top, then row by row.
    EXPECT_EQ(encode_full(make_frame(1, 2, {opaque('p', RED, BLUE), opaque('q', RED, BLUE)}, Palette::xterm256)),
              esc("^[1A\r^[38;5;196;48;5;21mpq\r\n^[0m"));
}

TEST(Redraw, MatchesLiteralRulesOnRandomChanges) {
    std::mt19937 rng(2024);
    for (Palette palette : PALETTES) {
        for (int round = 0; round < 600; ++round) {
            const std::uint32_t rows = 1 + rng() % 6, columns = 1 + rng() % 9;
            Frame before = random_frame(rng, rows, columns, palette);
            Frame after = before;
            // From nothing changed to everything changed.
            const unsigned share = rng() % 5;
            Frame fresh = random_frame(rng, rows, columns, palette);
            for (std::size_t i = 0; i < after.choices.size(); ++i) {
                if (rng() % 4 < share) after.choices[i] = fresh.choices[i];
            }
            std::vector<bool> changed(after.choices.size()), all(after.choices.size(), true);
            for (std::size_t i = 0; i < changed.size(); ++i) changed[i] = differs(after.choices[i], before.choices[i]);
            Result<std::string> delta = encode_changes(after, before);
            ASSERT_TRUE(delta);
            const std::string whole = encode_full(after);
            ASSERT_EQ(*delta, literal_redraw(after, changed)) << "round " << round;
            ASSERT_EQ(whole, literal_redraw(after, all)) << "round " << round;
            for (bool measure : {false, true}) {
                Result<Redraw> redrawn = redraw(after, before, measure);
                ASSERT_TRUE(redrawn);
                const std::size_t count = std::count(changed.begin(), changed.end(), true);
                const bool compared = measure || 4 * count >= changed.size();
                EXPECT_EQ(redrawn->full_length, compared ? std::optional<std::size_t>(whole.size()) : std::nullopt);
                EXPECT_EQ(redrawn->text, compared && whole.size() < delta->size() ? whole : *delta);
            }
        }
    }
}

TEST(Redraw, FramesOfDifferentSizesAreRefused) {
    Frame small = make_frame(1, 2, {opaque('a', RED, BLUE), opaque('b', RED, BLUE)});
    Frame tall = make_frame(2, 1, {opaque('a', RED, BLUE), opaque('b', RED, BLUE)});
    Result<std::string> text = encode_changes(tall, small);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "the frame on screen is 2x1, the new one 1x2");
    EXPECT_FALSE(redraw(tall, small, true));
    EXPECT_EQ(*encode_changes(small, small), "");
}

}  // namespace
}  // namespace morlu
