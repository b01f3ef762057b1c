// Palettes and glyph sets.
#include "options/options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "glyphs/table.hpp"

namespace morlu {

namespace {

constexpr std::array<std::uint8_t, 6> CUBE_LEVELS = {0, 95, 135, 175, 215, 255};

constexpr std::array<Rgb, 240> make_xterm256() {
    std::array<Rgb, 240> colours{};
    std::size_t i = 0;
    for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t g = 0; g < 6; ++g)
            for (std::size_t b = 0; b < 6; ++b) colours[i++] = {CUBE_LEVELS[r], CUBE_LEVELS[g], CUBE_LEVELS[b]};
    for (std::size_t k = 0; k < 24; ++k) {
        const auto v = static_cast<std::uint8_t>(8 + 10 * k);
        colours[i++] = {v, v, v};
    }
    return colours;
}

constexpr std::array<Rgb, 240> XTERM256 = make_xterm256();


int cube_level(std::uint8_t v) {
    const auto* it = std::find(CUBE_LEVELS.begin(), CUBE_LEVELS.end(), v);
    return it == CUBE_LEVELS.end() ? -1 : static_cast<int>(it - CUBE_LEVELS.begin());
}

std::string code_point_name(char32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
    return text;
}

// Table index of each code point, sorted by code point.
const std::vector<std::pair<std::uint32_t, std::uint16_t>>& index_by_code() {
    static const auto* const list = [] {
        auto* out = new std::vector<std::pair<std::uint32_t, std::uint16_t>>();
        for (std::size_t i = 0; i < GLYPH_COUNT; ++i) out->emplace_back(GLYPHS[i].code, static_cast<std::uint16_t>(i));
        std::sort(out->begin(), out->end());
        return out;
    }();
    return *list;
}

int index_of_code(char32_t code) {
    const auto& list = index_by_code();
    const auto it = std::lower_bound(list.begin(), list.end(), std::pair<std::uint32_t, std::uint16_t>{code, 0});
    return it != list.end() && it->first == code ? it->second : -1;
}

template <class Keep>
GlyphSet set_where(Keep keep) {
    std::vector<std::uint16_t> indices;
    for (std::size_t i = 0; i < GLYPH_COUNT; ++i)
        if (keep(GLYPHS[i].code)) indices.push_back(static_cast<std::uint16_t>(i));
    return *GlyphSet::from_indices(indices);
}

bool is_block(std::uint32_t c) { return c == 0x20 || (c >= 0x2580 && c <= 0x259f); }

}  // namespace

Result<Palette> palette_from_str(std::string_view name) {
    if (name == "truecolor") return Palette::truecolor;
    if (name == "256") return Palette::xterm256;
    if (name == "16") return Palette::ansi16;
    return fail("unknown palette '" + std::string(name) + "': expected truecolor, 256 or 16");
}

std::string_view palette_name(Palette palette) {
    switch (palette) {
    case Palette::xterm256: return "256";
    case Palette::ansi16: return "16";
    case Palette::truecolor: break;
    }
    return "truecolor";
}

std::span<const Rgb> palette_colors(Palette palette) {
    switch (palette) {
    case Palette::xterm256: return XTERM256;
    case Palette::ansi16: return ANSI16_COLORS;
    case Palette::truecolor: break;
    }
    return {};
}

int palette_code(Palette palette, Rgb colour) {
    if (palette == Palette::xterm256) {
        const int r = cube_level(colour.r), g = cube_level(colour.g), b = cube_level(colour.b);
        if (r >= 0 && g >= 0 && b >= 0) return 16 + 36 * r + 6 * g + b;
        if (colour.r == colour.g && colour.g == colour.b && colour.r >= 8 && colour.r <= 238 && (colour.r - 8) % 10 == 0)
            return 232 + (colour.r - 8) / 10;
        return -1;
    }
    if (palette == Palette::ansi16) {
        const auto* it = std::find(std::begin(ANSI16_COLORS), std::end(ANSI16_COLORS), colour);
        return it == std::end(ANSI16_COLORS) ? -1 : static_cast<int>(it - std::begin(ANSI16_COLORS));
    }
    return -1;
}

GlyphSet GlyphSet::all() {
    static const GlyphSet* const instance = [] {
        auto list = std::make_shared<std::vector<std::uint16_t>>(GLYPH_COUNT);
        for (std::size_t i = 0; i < GLYPH_COUNT; ++i) (*list)[i] = static_cast<std::uint16_t>(i);
        return new GlyphSet(std::move(list));
    }();
    return *instance;
}

bool GlyphSet::is_all() const { return indices_->size() == GLYPH_COUNT; }

bool GlyphSet::contains_code(char32_t code) const {
    const int index = index_of_code(code);
    return index >= 0 && std::binary_search(indices_->begin(), indices_->end(), static_cast<std::uint16_t>(index));
}

Result<GlyphSet> GlyphSet::from_indices(std::span<const std::uint16_t> indices) {
    if (indices.empty()) return fail("a glyph set needs at least one glyph");
    std::vector<std::uint16_t> list(indices.begin(), indices.end());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.back() >= GLYPH_COUNT) return fail("glyph index " + std::to_string(list.back()) + " is not in the table");
    if (list.size() == GLYPH_COUNT) return all();
    return GlyphSet(std::make_shared<const std::vector<std::uint16_t>>(std::move(list)));
}

Result<GlyphSet> glyph_set_named(std::string_view name) {
    if (name == "all") return GlyphSet::all();
    if (name == "blocks") {
        static const GlyphSet set = set_where(is_block);
        return set;
    }
    if (name == "sextants") {
        static const GlyphSet set = set_where([](std::uint32_t c) { return is_block(c) || (c >= 0x1fb00 && c <= 0x1fb3b); });
        return set;
    }
    if (name == "mosaic") {
        static const GlyphSet set = set_where([](std::uint32_t c) { return is_block(c) || (c >= 0x1fb00 && c <= 0x1fbff); });
        return set;
    }
    if (name == "ascii") {
        static const GlyphSet set = set_where([](std::uint32_t c) { return c >= 0x20 && c <= 0x7e; });
        return set;
    }
    return fail("unknown glyph set '" + std::string(name) + "': expected blocks, sextants, mosaic, all or ascii");
}

Result<GlyphSet> glyph_set_from_codes(std::span<const char32_t> codes) {
    if (codes.empty()) return fail("a glyph set needs at least one glyph");
    std::vector<std::uint16_t> indices;
    indices.reserve(codes.size());
    for (const char32_t code : codes) {
        const int index = index_of_code(code);
        if (index < 0) return fail("glyph " + code_point_name(code) + " is not in the table");
        indices.push_back(static_cast<std::uint16_t>(index));
    }
    return GlyphSet::from_indices(indices);
}

}  // namespace morlu
