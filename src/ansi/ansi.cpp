#include "ansi/ansi.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "error.hpp"
#include "options/options.hpp"

namespace morlu {

namespace {

// Decimal text of every byte value, without padding: at most 3 digits.
struct Decimal {
    char digits[3];
    std::uint8_t length;
};

constexpr std::array<Decimal, 256> make_decimals() {
    std::array<Decimal, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        Decimal& d = table[v];
        if (v >= 100) {
            d.digits[0] = static_cast<char>('0' + v / 100);
            d.digits[1] = static_cast<char>('0' + v / 10 % 10);
            d.digits[2] = static_cast<char>('0' + v % 10);
            d.length = 3;
        } else if (v >= 10) {
            d.digits[0] = static_cast<char>('0' + v / 10);
            d.digits[1] = static_cast<char>('0' + v % 10);
            d.length = 2;
        } else {
            d.digits[0] = static_cast<char>('0' + v);
            d.length = 1;
        }
    }
    return table;
}

constexpr std::array<Decimal, 256> DECIMALS = make_decimals();

// The longest text one cell can produce: ESC "[38;2;255;255;255;48;2;255;255;255m"
// (36 bytes) and a 4-byte glyph.
constexpr std::size_t MAX_CELL_BYTES = 40;

char* put_byte_decimal(char* out, std::uint8_t value) {
    const Decimal& d = DECIMALS[value];
    // Copying all three slots is cheaper than a length-dependent copy; the
    // extra bytes are overwritten by whatever follows.
    std::memcpy(out, d.digits, 3);
    return out + d.length;
}

// "R;G;B" of an RGB triple.
char* put_rgb(char* out, const std::uint8_t* rgb) {
    out = put_byte_decimal(out, rgb[0]);
    *out++ = ';';
    out = put_byte_decimal(out, rgb[1]);
    *out++ = ';';
    return put_byte_decimal(out, rgb[2]);
}

// UTF-8 of a code point; anything that is not a Unicode scalar value (a
// surrogate or a value above U+10FFFF) becomes a space.
char* put_utf8(char* out, std::uint32_t code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        if (code >= 0xD800 && code <= 0xDFFF) {
            *out++ = ' ';
        } else {
            *out++ = static_cast<char>(0xE0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        }
    } else if (code <= 0x10FFFF) {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = ' ';
    }
    return out;
}

bool same_rgb(const std::uint8_t* a, const std::uint8_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// ------------------------------------------------------------------ colours

// The longest colour sequence: ESC "[38;2;255;255;255;48;2;255;255;255m".
constexpr std::size_t MAX_COLOUR_BYTES = 36;

// The palette's number for a colour: the palette's own entry, or the nearest
// one (squared distance, ties to the lowest number) for a colour that is not
// an entry. The last colour asked is remembered, since runs of one colour are
// the rule.
template <Palette P>
class ColourNumbers {
public:
    std::uint32_t operator()(const std::uint8_t* rgb) {
        if (!known_ || !same_rgb(rgb, rgb_)) {
            std::memcpy(rgb_, rgb, 3);
            number_ = lookup(Rgb{rgb[0], rgb[1], rgb[2]});
            known_ = true;
        }
        return number_;
    }

private:
    static std::uint32_t lookup(Rgb colour) {
        const int code = palette_code(P, colour);
        if (code >= 0) return static_cast<std::uint32_t>(code);
        const std::span<const Rgb> colours = palette_colors(P);
        std::size_t best = 0;
        int best_distance = -1;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const int dr = colours[i].r - colour.r, dg = colours[i].g - colour.g, db = colours[i].b - colour.b;
            const int distance = dr * dr + dg * dg + db * db;
            if (best_distance < 0 || distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        return static_cast<std::uint32_t>(best) + (P == Palette::xterm256 ? 16u : 0u);
    }

    std::uint8_t rgb_[3] = {0, 0, 0};
    std::uint32_t number_ = 0;
    bool known_ = false;
};

// What the output last set the background to.
enum class LastBackground : std::uint8_t { none, default_, colour };

// The colour state of the output and the one place where its rules live: a
// colour is written when it is the first cell's or differs from the last one
// written; a transparent background is written as 49 when the last one
// written was a colour (or nothing yet), and an opaque one whenever the last
// was the default or another colour. Colours are compared as the palette
// writes them: RGB for truecolor, the colour number in a palette.
template <Palette P>
class Pen {
public:
    // The control sequence `cell` needs, if any; at most MAX_COLOUR_BYTES.
    char* put(char* p, const Choice& cell) {
        const std::uint32_t foreground = key(cell.foreground, foreground_numbers_);
        const bool first = background_state_ == LastBackground::none;
        const bool write_foreground = first || foreground != foreground_;
        bool write_background;
        std::uint32_t background = 0;
        switch (background_state_) {
            case LastBackground::none:
                write_background = true;
                if (cell.transparent == 0) background = key(cell.background, background_numbers_);
                break;
            case LastBackground::default_:
                write_background = cell.transparent == 0;
                if (write_background) background = key(cell.background, background_numbers_);
                break;
            default:
                if (cell.transparent != 0) {
                    write_background = true;
                } else {
                    background = key(cell.background, background_numbers_);
                    write_background = background != background_;
                }
                break;
        }
        if (!write_foreground && !write_background) return p;
        *p++ = '\x1b';
        *p++ = '[';
        if (write_foreground) {
            p = put_colour(p, cell.foreground, foreground, false);
            foreground_ = foreground;
            if (write_background) *p++ = ';';
        }
        if (write_background) {
            if (cell.transparent != 0) {
                *p++ = '4';
                *p++ = '9';
                background_state_ = LastBackground::default_;
            } else {
                p = put_colour(p, cell.background, background, true);
                background_ = background;
                background_state_ = LastBackground::colour;
            }
        }
        *p++ = 'm';
        return p;
    }

private:
    // RGB packed in an integer, or the palette's number.
    static std::uint32_t key(const std::uint8_t* rgb, ColourNumbers<P>& numbers) {
        if constexpr (P == Palette::truecolor) {
            return std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
        } else {
            return numbers(rgb);
        }
    }

    static char* put_colour(char* p, const std::uint8_t* rgb, std::uint32_t number, bool background) {
        if constexpr (P == Palette::truecolor) {
            std::memcpy(p, background ? "48;2;" : "38;2;", 5);
            return put_rgb(p + 5, rgb);
        } else if constexpr (P == Palette::xterm256) {
            std::memcpy(p, background ? "48;5;" : "38;5;", 5);
            return put_byte_decimal(p + 5, static_cast<std::uint8_t>(number));
        } else {
            // 0..7: 30..37 / 40..47; 8..15: 90..97 / 100..107.
            const std::uint32_t base = number < 8 ? (background ? 40u : 30u) : (background ? 100u : 90u);
            return put_byte_decimal(p, static_cast<std::uint8_t>(base + number % 8));
        }
    }

    std::uint32_t foreground_ = 0;
    std::uint32_t background_ = 0;
    LastBackground background_state_ = LastBackground::none;
    ColourNumbers<P> foreground_numbers_;
    ColourNumbers<P> background_numbers_;
};

// Calls `body(pen)` with a fresh pen for `palette`.
template <class F>
decltype(auto) with_pen(Palette palette, F&& body) {
    switch (palette) {
        case Palette::xterm256: {
            Pen<Palette::xterm256> pen;
            return body(pen);
        }
        case Palette::ansi16: {
            Pen<Palette::ansi16> pen;
            return body(pen);
        }
        case Palette::truecolor:
            break;
    }
    Pen<Palette::truecolor> pen;
    return body(pen);
}

// One cell: a control sequence for whatever colours changed, then the glyph.
// Writes at most MAX_CELL_BYTES.
template <class PenT>
char* put_cell(char* p, const Choice& cell, PenT& pen) {
    return put_utf8(pen.put(p, cell), cell.glyph);
}

// Writes the cells of a frame with at least one row and one column, row by
// row with a line feed between rows. The text goes straight into the string's
// reserved storage; the string grows only when the text outgrows it.
template <class PenT>
void put_cells(std::string& out, const Frame& frame, PenT& pen) {
    const std::size_t cells = std::size_t{frame.rows} * frame.columns;
    // Room for one cell and the line feed before it.
    constexpr std::size_t MAX_STEP = MAX_CELL_BYTES + 1;

    const Choice* cell = frame.choices.data();
    const Choice* const last = cell + cells;
    std::uint32_t column = 0;  // of `cell`
    std::size_t length = 0;

    while (true) {
        out.resize_and_overwrite(out.capacity(), [&](char* base, std::size_t capacity) {
            char* p = base + length;
            char* const end = base + capacity;
            for (; cell != last; ++cell) {
                if (static_cast<std::size_t>(end - p) >= MAX_STEP) {
                    if (column == frame.columns) {
                        *p++ = '\n';
                        column = 0;
                    }
                    p = put_cell(p, *cell, pen);
                    ++column;
                    continue;
                }
                // Near the end of the storage: write the cell aside and keep it
                // only if it fits, so the string grows only when it must.
                char step[MAX_STEP + 3];
                char* q = step;
                PenT next = pen;
                const bool new_row = column == frame.columns;
                if (new_row) *q++ = '\n';
                q = put_cell(q, *cell, next);
                const auto size = static_cast<std::size_t>(q - step);
                if (size > static_cast<std::size_t>(end - p)) break;
                std::memcpy(p, step, size);
                p += size;
                pen = next;
                column = new_row ? 1 : column + 1;
            }
            length = static_cast<std::size_t>(p - base);
            return length;
        });
        if (cell == last) return;
        out.reserve(2 * out.capacity() + MAX_STEP);
    }
}

void check_choices(const Frame& frame) {
    const std::uint64_t cells = std::uint64_t{frame.rows} * frame.columns;
    // A frame with fewer choices than cells would make a writer read past
    // the end of the vector; the engine never makes one.
    if (frame.choices.size() < cells) {
        throw Fault("frame holds " + std::to_string(frame.choices.size()) + " choices for " +
                    std::to_string(cells) + " cells");
    }
}

// ------------------------------------------------------------------ redraw

// A cursor movement: ESC "[" up to 10 digits and a final byte.
constexpr std::size_t MAX_MOVE_BYTES = 13;
// Before a cell: a row movement and a column movement, then the cell.
constexpr std::size_t MAX_REDRAW_STEP = 2 * MAX_MOVE_BYTES + MAX_CELL_BYTES;

char* put_move(char* p, std::uint64_t count, char final_byte) {
    *p++ = '\x1b';
    *p++ = '[';
    p = std::to_chars(p, p + 20, count).ptr;
    *p++ = final_byte;
    return p;
}

bool same_cell(const Choice& a, const Choice& b) {
    return a.glyph == b.glyph && same_rgb(a.foreground, b.foreground) && same_rgb(a.background, b.background) &&
           a.transparent == b.transparent;
}

// A string written in steps of a bounded size, grown (by doubling) only when
// a step might not fit; the bytes past the written length are never read.
class Text {
public:
    explicit Text(std::size_t expected) { grow(expected); }
    // Room for `bytes` more bytes after the text; advance() says how many
    // were used.
    char* room(std::size_t bytes) {
        if (text_.size() - length_ < bytes) grow(std::max(2 * text_.size(), length_ + bytes));
        return text_.data() + length_;
    }
    void advance(char* end) { length_ = static_cast<std::size_t>(end - text_.data()); }
    std::string finish() {
        text_.resize(length_);
        return std::move(text_);
    }

private:
    void grow(std::size_t size) {
        text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    std::string text_;
    std::size_t length_ = 0;
};

// The cells for which `selected(i)` holds, in index order, over the picture
// on screen with the cursor at column 0 of row `start_row` counted from the
// picture's top (the row below it, for every text this writer makes).
template <class PenT, class Selected>
std::string put_selected(const Frame& frame, PenT& pen, std::size_t expected, Selected selected) {
    const std::uint32_t columns = frame.columns;
    const std::size_t cells = std::size_t{frame.rows} * columns;
    Text out(expected);
    std::uint64_t cursor_row = frame.rows;
    std::size_t previous = 0;
    bool any = false;
    std::uint32_t row = 0, column = 0;  // of cell i
    for (std::size_t i = 0; i < cells; ++i, ++column) {
        if (column == columns) {
            column = 0;
            ++row;
        }
        if (!selected(i)) continue;
        char* p = out.room(MAX_REDRAW_STEP);
        // A cell right after the last one written, on the same row, needs no
        // movement: the cursor is there already.
        if (!any || i != previous + 1 || column == 0) {
            const std::int64_t down = std::int64_t{row} - static_cast<std::int64_t>(cursor_row);
            if (down == 1 && column == 0) {
                *p++ = '\r';
                *p++ = '\n';
            } else {
                if (down != 0) {
                    p = put_move(p, static_cast<std::uint64_t>(down < 0 ? -down : down), down < 0 ? 'A' : 'B');
                }
                if (column == 0) {
                    *p++ = '\r';
                } else {
                    p = put_move(p, std::uint64_t{column} + 1, 'G');
                }
            }
        }
        p = put_cell(p, frame.choices[i], pen);
        out.advance(p);
        cursor_row = row;
        previous = i;
        any = true;
    }
    if (!any) return {};
    char* p = out.room(MAX_MOVE_BYTES + 1 + 4);
    const std::uint64_t below = frame.rows - cursor_row;
    if (below == 1) {
        *p++ = '\r';
        *p++ = '\n';
    } else {
        p = put_move(p, below, 'B');
        *p++ = '\r';
    }
    std::memcpy(p, "\x1b[0m", 4);
    out.advance(p + 4);
    return out.finish();
}

// Bytes to reserve for `cells` written cells: enough for most pictures.
std::size_t expected_bytes(std::size_t cells) { return 24 * cells + 64; }

Result<std::size_t> count_changes(const Frame& frame, const Frame& on_screen) {
    if (frame.rows != on_screen.rows || frame.columns != on_screen.columns) {
        return fail("the frame on screen is " + std::to_string(on_screen.columns) + "x" +
                    std::to_string(on_screen.rows) + ", the new one " + std::to_string(frame.columns) + "x" +
                    std::to_string(frame.rows));
    }
    check_choices(frame);
    check_choices(on_screen);
    const std::size_t cells = std::size_t{frame.rows} * frame.columns;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < cells; ++i) changed += !same_cell(frame.choices[i], on_screen.choices[i]);
    return changed;
}

std::string changes_text(const Frame& frame, const Frame& on_screen, std::size_t changed) {
    if (changed == 0) return {};
    return with_pen(frame.palette, [&](auto& pen) {
        return put_selected(frame, pen, expected_bytes(changed),
                            [&](std::size_t i) { return !same_cell(frame.choices[i], on_screen.choices[i]); });
    });
}

}  // namespace

std::string to_ansi(const Frame& frame) {
    check_choices(frame);
    const std::uint64_t cells = std::uint64_t{frame.rows} * frame.columns;
    std::string out;
    out.reserve(32 * cells);
    if (frame.rows != 0) {
        if (frame.columns == 0) {
            out.append(frame.rows - 1, '\n');
        } else {
            with_pen(frame.palette, [&](auto& pen) { put_cells(out, frame, pen); });
        }
    }
    out.append("\x1b[0m\n", 5);
    return out;
}

Result<std::string> encode_changes(const Frame& frame, const Frame& on_screen) {
    Result<std::size_t> changed = count_changes(frame, on_screen);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return changes_text(frame, on_screen, *changed);
}

std::string encode_full(const Frame& frame) {
    check_choices(frame);
    const std::size_t cells = std::size_t{frame.rows} * frame.columns;
    return with_pen(frame.palette, [&](auto& pen) {
        return put_selected(frame, pen, expected_bytes(cells), [](std::size_t) { return true; });
    });
}

Result<Redraw> redraw(const Frame& frame, const Frame& on_screen, bool measure) {
    Result<std::size_t> changed = count_changes(frame, on_screen);
    if (!changed) return std::unexpected(std::move(changed.error()));
    const std::size_t cells = std::size_t{frame.rows} * frame.columns;
    Redraw result{changes_text(frame, on_screen, *changed), std::nullopt};
    if (measure || 4 * *changed >= cells) {
        std::string whole = encode_full(frame);
        result.full_length = whole.size();
        if (whole.size() < result.text.size()) result.text = std::move(whole);
    }
    return result;
}

}  // namespace morlu
