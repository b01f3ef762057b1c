// Glyph sets and palettes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "glyphs/table.hpp"
#include "options/options.hpp"

namespace {

using morlu::GLYPHS;
using morlu::Palette;
using morlu::Rgb;

std::set<std::uint32_t> codes_of(const morlu::GlyphSet& set) {
    std::set<std::uint32_t> codes;
    for (const auto i : set.indices()) codes.insert(GLYPHS[i].code);
    return codes;
}

TEST(OptionsGlyphSets, NamedSetsByCodePoint) {
    const struct {
        const char* name;
        std::size_t size;
        bool (*keep)(std::uint32_t);
    } cases[] = {
        {"blocks", 33, [](std::uint32_t c) { return c == 0x20 || (c >= 0x2580 && c <= 0x259f); }},
        {"sextants", 92,
         [](std::uint32_t c) { return c == 0x20 || (c >= 0x2580 && c <= 0x259f) || (c >= 0x1fb00 && c <= 0x1fb3b); }},
        {"mosaic", 194,
         [](std::uint32_t c) { return c == 0x20 || (c >= 0x2580 && c <= 0x259f) || (c >= 0x1fb00 && c <= 0x1fbff); }},
        {"all", 1014, [](std::uint32_t) { return true; }},
        {"ascii", 95, [](std::uint32_t c) { return c >= 0x20 && c <= 0x7e; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = morlu::glyph_set_named(c.name);
        ASSERT_TRUE(set.has_value()) << set.error().message();
        EXPECT_EQ(set->size(), c.size);
        EXPECT_TRUE(std::is_sorted(set->indices().begin(), set->indices().end()));
        std::set<std::uint32_t> expected;
        for (const auto& g : GLYPHS)
            if (c.keep(g.code)) expected.insert(g.code);
        EXPECT_EQ(codes_of(*set), expected);
        EXPECT_EQ(set->is_all(), c.size == 1014);
    }
    EXPECT_TRUE(morlu::RenderOptions{}.is_default());
    EXPECT_FALSE((morlu::RenderOptions{*morlu::glyph_set_named("blocks")}.is_default()));
    EXPECT_FALSE((morlu::RenderOptions{morlu::GlyphSet::all(), Palette::ansi16}.is_default()));
}

TEST(OptionsGlyphSets, CustomSetsFromCharacters) {
    const std::u32string text = U"\u2588 \u2580\u2580\u2584 ";
    const auto set = morlu::glyph_set_from_codes(text);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(codes_of(*set), (std::set<std::uint32_t>{0x20, 0x2580, 0x2584, 0x2588}));
    EXPECT_TRUE(std::is_sorted(set->indices().begin(), set->indices().end()));
    EXPECT_TRUE(set->contains_code(0x2584));
    EXPECT_FALSE(set->contains_code(0x41));
    EXPECT_EQ(*set, *morlu::glyph_set_from_codes(std::u32string(U"\u2584\u2588\u2580 ")));

    // Every character of the table, in any order, is the whole table.
    std::u32string every;
    for (auto it = GLYPHS.rbegin(); it != GLYPHS.rend(); ++it) every.push_back(it->code);
    EXPECT_TRUE(morlu::glyph_set_from_codes(every)->is_all());

    const struct {
        std::u32string text;
        const char* message;
    } bad[] = {
        {U"ab\U0001F600", "glyph U+1F600 is not in the table"},
        {U"\u00e9\u0007", "glyph U+0007 is not in the table"},
        {U"", "a glyph set needs at least one glyph"},
    };
    for (const auto& b : bad) {
        const auto r = morlu::glyph_set_from_codes(b.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), b.message);
    }
    const auto unknown = morlu::glyph_set_named("nope");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "unknown glyph set 'nope': expected blocks, sextants, mosaic, all or ascii");
}

TEST(OptionsPalettes, NamesRoundTripAndBadNamesListTheChoices) {
    for (const Palette p : {Palette::truecolor, Palette::xterm256, Palette::ansi16}) {
        const auto parsed = morlu::palette_from_str(morlu::palette_name(p));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, p);
    }
    EXPECT_EQ(morlu::palette_name(Palette::xterm256), "256");
    for (const char* bad : {"7", "", "TRUECOLOR", "256 "}) {
        const auto r = morlu::palette_from_str(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "unknown palette '" + std::string(bad) + "': expected truecolor, 256 or 16");
    }
}

// The colours against xterm's own formulas, and every colour's code.
TEST(OptionsPalettes, ColoursAndCodes) {
    EXPECT_TRUE(morlu::palette_colors(Palette::truecolor).empty());
    EXPECT_EQ(morlu::palette_code(Palette::truecolor, Rgb{0, 0, 0}), -1);

    const auto xterm = morlu::palette_colors(Palette::xterm256);
    ASSERT_EQ(xterm.size(), 240u);
    const auto level = [](int i) { return i == 0 ? 0 : 55 + 40 * i; };
    for (int n = 16; n < 256; ++n) {
        Rgb expected;
        if (n < 232) {
            const int i = n - 16;
            expected = {static_cast<std::uint8_t>(level(i / 36)), static_cast<std::uint8_t>(level(i / 6 % 6)),
                        static_cast<std::uint8_t>(level(i % 6))};
        } else {
            const auto v = static_cast<std::uint8_t>(8 + 10 * (n - 232));
            expected = {v, v, v};
        }
        EXPECT_EQ(xterm[n - 16], expected) << n;
        EXPECT_EQ(morlu::palette_code(Palette::xterm256, xterm[n - 16]), n);
    }
    const auto ansi = morlu::palette_colors(Palette::ansi16);
    ASSERT_EQ(ansi.size(), 16u);
    EXPECT_EQ(ansi[1], (Rgb{0xcd, 0, 0}));
    EXPECT_EQ(ansi[4], (Rgb{0, 0, 0xee}));
    EXPECT_EQ(ansi[8], (Rgb{0x7f, 0x7f, 0x7f}));
    EXPECT_EQ(ansi[12], (Rgb{0x5c, 0x5c, 0xff}));
    for (int n = 0; n < 16; ++n) EXPECT_EQ(morlu::palette_code(Palette::ansi16, ansi[n]), n);

    for (const Rgb off : {Rgb{1, 0, 0}, Rgb{95, 95, 96}, Rgb{9, 9, 9}, Rgb{248, 248, 248}, Rgb{0xcd, 0xcd, 0xcd}})
        EXPECT_EQ(morlu::palette_code(Palette::xterm256, off), -1);
    EXPECT_EQ(morlu::palette_code(Palette::ansi16, Rgb{95, 0, 0}), -1);
}

}  // namespace
