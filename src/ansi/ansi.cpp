#include "ansi/ansi.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "error.hpp"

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

// What the output last set the background to.
enum class LastBackground : std::uint8_t { none, default_, colour };

// The colours the output has last set. `background_state` none means no cell
// has been written yet.
struct Pen {
    std::uint8_t foreground[3] = {0, 0, 0};
    std::uint8_t background[3] = {0, 0, 0};
    LastBackground background_state = LastBackground::none;
};

// One cell: a control sequence for whatever colours changed, then the glyph.
// Writes at most MAX_CELL_BYTES.
char* put_cell(char* p, const Choice& cell, Pen& pen) {
    const bool first = pen.background_state == LastBackground::none;
    const bool write_foreground = first || !same_rgb(cell.foreground, pen.foreground);
    bool write_background;
    switch (pen.background_state) {
        case LastBackground::none:
            write_background = true;
            break;
        case LastBackground::default_:
            write_background = cell.transparent == 0;
            break;
        default:
            write_background = cell.transparent != 0 || !same_rgb(cell.background, pen.background);
            break;
    }
    if (write_foreground || write_background) {
        *p++ = '\x1b';
        *p++ = '[';
        if (write_foreground) {
            std::memcpy(p, "38;2;", 5);
            p = put_rgb(p + 5, cell.foreground);
            std::memcpy(pen.foreground, cell.foreground, 3);
            if (write_background) *p++ = ';';
        }
        if (write_background) {
            if (cell.transparent != 0) {
                *p++ = '4';
                *p++ = '9';
                pen.background_state = LastBackground::default_;
            } else {
                std::memcpy(p, "48;2;", 5);
                p = put_rgb(p + 5, cell.background);
                std::memcpy(pen.background, cell.background, 3);
                pen.background_state = LastBackground::colour;
            }
        }
        *p++ = 'm';
    }
    return put_utf8(p, cell.glyph);
}

// Writes the cells of a frame with at least one row and one column, row by
// row with a line feed between rows. The text goes straight into the string's
// reserved storage; the string grows only when the text outgrows it.
void put_cells(std::string& out, const Frame& frame) {
    const std::size_t cells = std::size_t{frame.rows} * frame.columns;
    // Room for one cell and the line feed before it.
    constexpr std::size_t MAX_STEP = MAX_CELL_BYTES + 1;

    Pen pen;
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
                Pen next = pen;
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

}  // namespace

std::string to_ansi(const Frame& frame) {
    const std::uint64_t cells = std::uint64_t{frame.rows} * frame.columns;
    // A frame with fewer choices than cells would make the writer read past
    // the end of the vector; the engine never makes one.
    if (frame.choices.size() < cells) {
        throw Fault("frame holds " + std::to_string(frame.choices.size()) + " choices for " +
                    std::to_string(cells) + " cells");
    }

    std::string out;
    out.reserve(32 * cells);
    if (frame.rows != 0) {
        if (frame.columns == 0) {
            out.append(frame.rows - 1, '\n');
        } else {
            put_cells(out, frame);
        }
    }
    out.append("\x1b[0m\n", 5);
    return out;
}

}  // namespace morlu
