// What a render may choose from: the glyph set and the colour palette.
//
// RenderOptions{} (every glyph, 24-bit colour) is the renderer's default and
// gives exactly the frames of a render without options. Everything here is
// immutable once made; a GlyphSet is a shared handle, cheap to copy and safe
// to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace morlu {

// One colour, as the scorer writes it into a Choice (foreground or
// background, three bytes R, G, B).
struct Rgb {
    std::uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colours a cell may use. truecolor: any 24-bit colour (each class takes
// its mean colour). xterm256: the 240 fixed colours of xterm's palette,
// numbers 16..255. ansi16: the 16 standard colours with xterm's default
// values, numbers 0..15.
enum class Palette : std::uint8_t { truecolor = 0, xterm256 = 1, ansi16 = 2 };

// The 16 standard colours with xterm's default values, numbers 0..15.
inline constexpr Rgb ANSI16_COLORS[16] = {
    {0x00, 0x00, 0x00}, {0xcd, 0x00, 0x00}, {0x00, 0xcd, 0x00}, {0xcd, 0xcd, 0x00},
    {0x00, 0x00, 0xee}, {0xcd, 0x00, 0xcd}, {0x00, 0xcd, 0xcd}, {0xe5, 0xe5, 0xe5},
    {0x7f, 0x7f, 0x7f}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
    {0x5c, 0x5c, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
};

// "truecolor", "256" or "16".
Result<Palette> palette_from_str(std::string_view name);
std::string_view palette_name(Palette palette);

// The palette's colours in palette order (the order of its colour numbers);
// empty for truecolor. xterm256: entry i is colour number 16 + i, the 6x6x6
// cube (levels 0, 95, 135, 175, 215, 255; number 16 + 36r + 6g + b) then 24
// greys 8, 18, ..., 238. ansi16: entry i is colour number i.
std::span<const Rgb> palette_colors(Palette palette);

// The terminal's colour number of `colour` in `palette` (16..255 for
// xterm256, 0..15 for ansi16), or -1 when `colour` is not one of the
// palette's colours (always for truecolor).
int palette_code(Palette palette, Rgb colour);

// A set of glyphs: table indices into GLYPHS, ascending and distinct, never
// empty. Copies share one list.
class GlyphSet {
public:
    // The whole table.
    static GlyphSet all();

    std::span<const std::uint16_t> indices() const { return {indices_->data(), indices_->size()}; }
    std::size_t size() const { return indices_->size(); }
    bool is_all() const;
    bool contains_code(char32_t code) const;

    friend bool operator==(const GlyphSet& a, const GlyphSet& b) {
        return a.indices_ == b.indices_ || *a.indices_ == *b.indices_;
    }

    // The set of the given table indices (any order, duplicates allowed); an
    // index past the table or an empty list is an error.
    static Result<GlyphSet> from_indices(std::span<const std::uint16_t> indices);

private:
    explicit GlyphSet(std::shared_ptr<const std::vector<std::uint16_t>> indices) : indices_(std::move(indices)) {}
    std::shared_ptr<const std::vector<std::uint16_t>> indices_;
};

// The named sets, by code point:
//   blocks    space and U+2580..U+259F (33 glyphs)
//   sextants  blocks and U+1FB00..U+1FB3B (92)
//   mosaic    blocks and every U+1FBxx glyph of the table (194)
//   all       the whole table (1014)
//   ascii     U+0020..U+007E (95)
Result<GlyphSet> glyph_set_named(std::string_view name);

// The glyphs with the given code points (duplicates allowed). A code point
// not in the table, or no code point at all, is an error.
Result<GlyphSet> glyph_set_from_codes(std::span<const char32_t> codes);

struct RenderOptions {
    GlyphSet glyphs = GlyphSet::all();
    Palette palette = Palette::truecolor;

    // Every glyph and 24-bit colour: the render without options.
    bool is_default() const { return palette == Palette::truecolor && glyphs.is_all(); }
};

}  // namespace morlu
