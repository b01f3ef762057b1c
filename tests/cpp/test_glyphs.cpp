// The glyph table: repertoire, order, the rule-made families re-derived here
// from their geometric rules, the fixed example masks, and the layout of the
// drawn glyphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "glyphs/table.hpp"

namespace {

using morlu::GLYPH_COUNT;
using morlu::GLYPHS;

// Mask with all 64 bits set, a completely inked cell; the last table entry and the complementary
// mosaic pairs are compared against it.
constexpr std::uint64_t FULL = ~std::uint64_t{0};

// Bit for the pixel at row r, column c, both in 0..7: row 0 is the most significant byte and
// column 0 the top bit of its byte, so px(0,0) is bit 63 and px(7,7) is bit 0. Printed as 16 hex
// digits, a mask reads its rows top to bottom, two digits per row.
std::uint64_t px(int r, int c) { return std::uint64_t{1} << (63 - (8 * r + c)); }

// Inclusive rectangle of rows r0..r1 and columns c0..c1, which is 0 when either range is empty;
// rect(4, 4, 0, 3) is the left half of row 4, 0x00000000f0000000.
std::uint64_t rect(int r0, int r1, int c0, int c1) {
    std::uint64_t m = 0;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) m |= px(r, c);
    return m;
}

// A full row is one byte of the mask, e.g. row_mask(4) = 0x00000000ff000000, while col_mask(7)
// sets the low bit of every byte, 0x0101010101010101.
std::uint64_t row_mask(int r) { return rect(r, r, 0, 7); }
std::uint64_t col_mask(int c) { return rect(0, 7, c, c); }

// Masks are compared as hex text, so a failure prints both bitmaps row by row; the buffer holds
// the 16 zero-padded digits plus the terminator.
std::string hex(std::uint64_t m) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(m));
    return buf;
}

// Formats a code point for failure messages with at least four upper-case hex digits: 0x20 gives
// U+0020 and 0x1FB00 gives U+1FB00.
std::string cp(std::uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", code);
    return buf;
}

// Index and mask of every code point in the table.
const std::map<std::uint32_t, std::size_t>& index_of() {
    // Built once, on the first call, by walking the table; on a repeated code point emplace keeps
    // the first index, and HoldsExactlyTheRepertoire reports such repeats.
    static const auto table = [] {
        std::map<std::uint32_t, std::size_t> m;
        for (std::size_t i = 0; i < GLYPH_COUNT; ++i) m.emplace(GLYPHS[i].code, i);
        return m;
    }();
    return table;
}

// An absent code point records a non-fatal failure and yields 0, so the calling test still fails
// but goes on checking its other cases.
std::uint64_t mask_of(std::uint32_t code) {
    auto it = index_of().find(code);
    if (it == index_of().end()) {
        ADD_FAILURE() << cp(code) << " is not in the table";
        return 0;
    }
    return GLYPHS[it->second].mask;
}

// ---------------------------------------------------------------------------
// Repertoire and order

TEST(GlyphTable, HoldsExactlyTheRepertoire) {
    // The repertoire as inclusive ranges in ascending order; expanding them gives the exact sorted
    // list of code points the table must equal.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
        {0x0020, 0x007E}, {0x00A1, 0x00AC}, {0x00AE, 0x017F}, {0x0186, 0x0186},
        {0x018E, 0x0190}, {0x0192, 0x0192}, {0x019D, 0x019E}, {0x01B5, 0x01B7},
        {0x01CD, 0x01D4}, {0x01E2, 0x01F0}, {0x01F4, 0x01F5}, {0x01FC, 0x01FF},
        {0x0218, 0x021B}, {0x0232, 0x0233}, {0x0237, 0x0237}, {0x0254, 0x0254},
        {0x0258, 0x0259}, {0x025B, 0x025B}, {0x0272, 0x0272}, {0x0292, 0x0292},
        {0x02BB, 0x02BD}, {0x02C6, 0x02C7}, {0x02D8, 0x02D9}, {0x02DB, 0x02DD},
        {0x0384, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x039D}, {0x039F, 0x03A1},
        {0x03A3, 0x03CE}, {0x03D1, 0x03D1}, {0x03D5, 0x03D5}, {0x03F0, 0x03F6},
        {0x2190, 0x2193}, {0x23BA, 0x23BD}, {0x2500, 0x254F}, {0x2571, 0x259F},
        {0x25B2, 0x25B2}, {0x25BC, 0x25BC}, {0x25CF, 0x25CF}, {0x2800, 0x28FF},
        {0x1FB00, 0x1FB3A}, {0x1FB3C, 0x1FB8B}, {0x1FB95, 0x1FB9B},
        {0x1FBA0, 0x1FBAE},
    };
    std::vector<std::uint32_t> expected;
    for (auto [lo, hi] : ranges)
        for (std::uint32_t c = lo; c <= hi; ++c) expected.push_back(c);
    // ASSERT rather than EXPECT: with a wrong count the comparison below would only add noise, so
    // the test stops here.
    ASSERT_EQ(expected.size(), GLYPH_COUNT);

    std::vector<std::uint32_t> have;
    for (const auto& g : GLYPHS) have.push_back(g.code);
    // Sorting the table's codes lets adjacent_find spot repeats and makes the vector comparable
    // with the ascending expansion.
    std::sort(have.begin(), have.end());
    EXPECT_EQ(std::adjacent_find(have.begin(), have.end()), have.end())
        << "a code point occurs twice";
    EXPECT_EQ(have, expected);

    // Holes inside the covered spans, named one by one; e.g. 0x2550 and 0x2570 lie between the box
    // drawing runs 0x2500-0x254F and 0x2571-0x259F.
    for (std::uint32_t absent : {0x00A0u, 0x00ADu, 0x2550u, 0x2570u, 0x1FB3Bu})
        EXPECT_FALSE(index_of().contains(absent)) << cp(absent);
}

// Neighbours must compare strictly less on (ink pixel count, code point), so equal counts are
// ordered by code point and no pair can repeat; the two blanks both count 0 and U+0020 precedes
// U+2800.
TEST(GlyphTable, IsSortedByPopcountThenCodePoint) {
    for (std::size_t i = 1; i < GLYPH_COUNT; ++i) {
        const auto& a = GLYPHS[i - 1];
        const auto& b = GLYPHS[i];
        const auto ka = std::pair(std::popcount(a.mask), a.code);
        const auto kb = std::pair(std::popcount(b.mask), b.code);
        EXPECT_LT(ka, kb) << "entries " << i - 1 << " (" << cp(a.code) << ") and " << i
                          << " (" << cp(b.code) << ")";
    }
}

// Both blanks have popcount 0, so they sort first, space before the braille blank; the full block
// has popcount 64 and sorts last.
TEST(GlyphTable, FirstAndLastEntries) {
    EXPECT_EQ(GLYPHS[0].code, 0x0020u);
    EXPECT_EQ(GLYPHS[0].mask, 0u);
    EXPECT_EQ(GLYPHS[1].code, 0x2800u);
    EXPECT_EQ(GLYPHS[1].mask, 0u);
    EXPECT_EQ(GLYPHS[GLYPH_COUNT - 1].code, 0x2588u);
    EXPECT_EQ(GLYPHS[GLYPH_COUNT - 1].mask, FULL);
    // Only these two are empty and only the full block is full.
    EXPECT_NE(GLYPHS[2].mask, 0u);
    // Given the sort, a nonzero third entry shows there is no third blank, and a non-full
    // second-to-last entry shows U+2588 is the only full cell.
    EXPECT_NE(GLYPHS[GLYPH_COUNT - 2].mask, FULL);
}

// A glyph whose mask repeats an earlier one can never win a tie, so the
// lower code point must always hold the lower index.
TEST(GlyphTable, IdenticalMasksResolveToTheLowerCodePoint) {
    // first maps each mask to the index where it first appears; when emplace finds the mask
    // already present, the earlier entry must carry the lower code point.
    std::map<std::uint64_t, std::size_t> first;
    for (std::size_t i = 0; i < GLYPH_COUNT; ++i) {
        auto [it, fresh] = first.emplace(GLYPHS[i].mask, i);
        if (!fresh) {
            EXPECT_LT(GLYPHS[it->second].code, GLYPHS[i].code)
                << cp(GLYPHS[it->second].code) << " and " << cp(GLYPHS[i].code);
        }
    }
    // Known coincidences of the rule-made families: {winner, loser}.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {0x0020, 0x2800},   // blank
        {0x23BC, 0x2500},   // scan line 7 and light horizontal
        {0x2502, 0x1FB73},  // light vertical and vertical one eighth block 5
        {0x2501, 0x1FB0B},  // heavy horizontal and sextant 3-4
        {0x2583, 0x1FB2D},  // lower three eighths and sextant 5-6
    };
    // Each pair must share a mask and the winner must sit at the lower index; equal masks have
    // equal popcount, so the sort order alone decides this.
    for (auto [win, lose] : pairs) {
        EXPECT_EQ(mask_of(win), mask_of(lose)) << cp(win) << " " << cp(lose);
        EXPECT_LT(index_of().at(win), index_of().at(lose)) << cp(win) << " " << cp(lose);
    }
    // Greek capitals drawn like Latin capitals share their masks and lose.
    const std::pair<std::uint32_t, std::uint32_t> greek[] = {
        {'A', 0x0391}, {'B', 0x0392}, {'E', 0x0395}, {'Z', 0x0396}, {'H', 0x0397},
        {'I', 0x0399}, {'K', 0x039A}, {'M', 0x039C}, {'N', 0x039D}, {'O', 0x039F},
        {'P', 0x03A1}, {'T', 0x03A4}, {'Y', 0x03A5}, {'X', 0x03A7},
    };
    // The same check for Greek capitals against the Latin letter of identical shape, whose code
    // point is always the lower one.
    for (auto [latin, alpha] : greek) {
        EXPECT_EQ(mask_of(latin), mask_of(alpha)) << cp(alpha);
        EXPECT_LT(index_of().at(latin), index_of().at(alpha)) << cp(alpha);
    }
}

// ---------------------------------------------------------------------------
// Fixed masks: every example of the rules and the telling drawn glyphs.

TEST(GlyphTable, ExampleMasks) {
    // Each pair is a code point and its expected mask, one byte per row from the top; e.g. the
    // full stop has only 0x10 in row 6, which is column 3.
    const std::pair<std::uint32_t, std::uint64_t> examples[] = {
        // braille
        {0x2800, 0x0000000000000000}, {0x28FF, 0x6600660066006600},
        {0x2847, 0x6000600060006000},
        // block elements
        {0x2591, 0x8822882288228822}, {0x2592, 0xaa55aa55aa55aa55},
        {0x2593, 0x77dd77dd77dd77dd}, {0x2599, 0xf0f0f0f0ffffffff},
        // sextants
        {0x1FB00, 0xf0f0f00000000000}, {0x1FB3A, 0xf0f0f0ffffffffff},
        // box drawing
        {0x2500, 0x00000000ff000000}, {0x2518, 0x08080808f8000000},
        {0x2511, 0x000000f8f8080808}, {0x250F, 0x0000001f1f181818},
        {0x257C, 0x0000000fff000000}, {0x253C, 0x08080808ff080808},
        {0x254B, 0x181818ffff181818}, {0x2504, 0x00000000db000000},
        {0x250B, 0x1800180018001800},
        // fills
        {0x1FB95, 0xcccc3333cccc3333}, {0x1FB96, 0x3333cccc3333cccc},
        {0x1FB97, 0x0000ffff0000ffff}, {0x1FB98, 0x9249249249249249},
        {0x1FB99, 0x4992244992244992},
        // drawn glyphs whose rows are fixed
        {0x002E, 0x0000000000001000}, {0x02D9, 0x1000000000000000},
        {0x002D, 0x000000007e000000}, {0x0041, 0x003c42427e424200},
        {0x00C4, 0x243c42427e424200}, {0x0067, 0x0000007e42423e3c},
        {0x0040, 0x007c82baa6987e00}, {0x03BB, 0x002010286c448200},
        {0x03A9, 0x003c424242246600}, {0x2190, 0x0010307e30100000},
        {0x25CF, 0x003c7e7e7e3c0000}, {0x1FB3C, 0x000000000080e0f0},
        {0x1FB9A, 0xfe7c3810081c3e7f},
        // Greek Alpha is drawn as the Latin A
        {0x0391, 0x003c42427e424200},
    };
    for (auto [code, mask] : examples)
        EXPECT_EQ(hex(mask_of(code)), hex(mask)) << cp(code);
}

// ---------------------------------------------------------------------------
// Rule-made families, re-derived from their rules.

TEST(GlyphRules, Braille) {
    // dot k -> (row, first column of the two-pixel dot)
    const std::pair<int, int> dot[8] = {{0, 1}, {2, 1}, {4, 1}, {0, 5},
                                        {2, 5}, {4, 5}, {6, 1}, {6, 5}};
    // For each of the 256 dot patterns, bit k of v inks dot k as a two-pixel horizontal pair, and
    // U+2800 + v must match. E.g. v = 0x47 sets dots 0, 1, 2 and 6, columns 1-2 of rows 0, 2, 4
    // and 6, giving 0x6000600060006000.
    for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k)
            if (v >> k & 1) m |= rect(dot[k].first, dot[k].first, dot[k].second, dot[k].second + 1);
        EXPECT_EQ(hex(mask_of(0x2800 + v)), hex(m)) << cp(0x2800 + v);
    }
}

TEST(GlyphRules, BlockElementsAndQuadrants) {
    std::map<std::uint32_t, std::uint64_t> want;
    want[0x2580] = rect(0, 3, 0, 7);
    // Lower k eighths cover rows 8-k..7: k = 1 is row 7 alone and k = 8 is U+2588, the whole cell.
    for (int k = 1; k <= 8; ++k) want[0x2580 + k] = rect(8 - k, 7, 0, 7);
    // Left blocks lose a column per step: U+2589 + i covers columns 0..6-i, so U+2589 is columns
    // 0-6 and U+258F column 0 alone.
    for (int i = 0; i <= 6; ++i) want[0x2589 + i] = rect(0, 7, 0, 6 - i);
    want[0x2590] = rect(0, 7, 4, 7);
    want[0x2594] = row_mask(0);
    want[0x2595] = col_mask(7);
    // Dark shade is checked only as the exact complement of light shade.
    EXPECT_EQ(mask_of(0x2593), ~mask_of(0x2591));

    // The four 4x4 corners; each quadrant character below is the union of the corners its name
    // lists.
    const std::uint64_t UL = rect(0, 3, 0, 3), UR = rect(0, 3, 4, 7);
    const std::uint64_t LL = rect(4, 7, 0, 3), LR = rect(4, 7, 4, 7);
    want[0x2596] = LL;
    want[0x2597] = LR;
    want[0x2598] = UL;
    want[0x2599] = UL | LL | LR;
    want[0x259A] = UL | LR;
    want[0x259B] = UL | UR | LL;
    want[0x259C] = UL | UR | LR;
    want[0x259D] = UR;
    want[0x259E] = UR | LL;
    want[0x259F] = UR | LL | LR;
    for (auto [code, m] : want) EXPECT_EQ(hex(mask_of(code)), hex(m)) << cp(code);
}

TEST(GlyphRules, Sextants) {
    // Sextants split the rows into bands of 3, 2 and 3 rows, each halved into columns 0-3 and 4-7.
    const int band[3][2] = {{0, 2}, {3, 4}, {5, 7}};
    // Bit k of v selects band k/2 and half k%2. Patterns 0 and 63, blank and full, are outside the
    // loop, and 21 and 42, the whole left and right halves, are skipped.
    for (std::uint32_t v = 1; v <= 61; ++v) {
        if (v == 21 || v == 42) continue;
        std::uint64_t m = 0;
        for (int k = 0; k < 6; ++k)
            if (v >> k & 1) m |= rect(band[k / 2][0], band[k / 2][1], k % 2 * 4, k % 2 * 4 + 3);
        // The code run has no entries for the skipped patterns, so codes shift down by one after v
        // = 21 and by two after 42: v = 1 gives U+1FB00, v = 22 gives U+1FB14 and v = 61 gives
        // U+1FB3A.
        const std::uint32_t code = 0x1FB00 + v - 1 - (v > 21) - (v > 42);
        EXPECT_EQ(hex(mask_of(code)), hex(m)) << cp(code) << " v=" << v;
    }
}

TEST(GlyphRules, OneEighthBlocksAndScanLines) {
    std::map<std::uint32_t, std::uint64_t> want;
    // For k = 2..7, U+1FB70 + k - 2 is column k - 1 and U+1FB76 + k - 2 is row k - 1, so the runs
    // cover columns and rows 1 to 6.
    for (int k = 2; k <= 7; ++k) {
        want[0x1FB70 + k - 2] = col_mask(k - 1);
        want[0x1FB76 + k - 2] = row_mask(k - 1);
    }
    // Corner pieces join an edge column and an edge row, e.g. U+1FB7C is column 0 plus row 7.
    want[0x1FB7C] = col_mask(0) | row_mask(7);
    want[0x1FB7D] = col_mask(0) | row_mask(0);
    want[0x1FB7E] = col_mask(7) | row_mask(0);
    want[0x1FB7F] = col_mask(7) | row_mask(7);
    want[0x1FB80] = row_mask(0) | row_mask(7);
    want[0x1FB81] = row_mask(0) | row_mask(2) | row_mask(4) | row_mask(7);
    // Upper n eighths take rows 0..n-1 and right n eighths columns 8-n..7; n = 2 gives rows 0-1
    // for U+1FB82 and columns 6-7 for U+1FB87.
    const int n[5] = {2, 3, 5, 6, 7};
    for (int i = 0; i < 5; ++i) {
        want[0x1FB82 + i] = rect(0, n[i] - 1, 0, 7);
        want[0x1FB87 + i] = rect(0, 7, 8 - n[i], 7);
    }
    // Scan lines are single rows; row 4 is also the light horizontal, one of the coincidences
    // listed earlier.
    want[0x23BA] = row_mask(1);
    want[0x23BB] = row_mask(3);
    want[0x23BC] = row_mask(4);
    want[0x23BD] = row_mask(6);
    for (auto [code, m] : want) EXPECT_EQ(hex(mask_of(code)), hex(m)) << cp(code);
}

// Solid box drawing: arms up, down, left, right, each '.', 'l' (light) or
// 'h' (heavy), as the character names state.
struct Box {
    // Code point of the box character.
    std::uint32_t code;
    // Four characters in the order up, down, left, right; '.' means no arm.
    const char* arms;  // up, down, left, right
};

// Every solid box character, checked against box_from_arms by SolidBoxDrawingFromArms.
const Box SOLID_BOXES[] = {
    {0x2500, "..ll"}, {0x2501, "..hh"}, {0x2502, "ll.."}, {0x2503, "hh.."},
    {0x250C, ".l.l"}, {0x250D, ".l.h"}, {0x250E, ".h.l"}, {0x250F, ".h.h"},
    {0x2510, ".ll."}, {0x2511, ".lh."}, {0x2512, ".hl."}, {0x2513, ".hh."},
    {0x2514, "l..l"}, {0x2515, "l..h"}, {0x2516, "h..l"}, {0x2517, "h..h"},
    {0x2518, "l.l."}, {0x2519, "l.h."}, {0x251A, "h.l."}, {0x251B, "h.h."},
    {0x251C, "ll.l"}, {0x251D, "ll.h"}, {0x251E, "hl.l"}, {0x251F, "lh.l"},
    {0x2520, "hh.l"}, {0x2521, "hl.h"}, {0x2522, "lh.h"}, {0x2523, "hh.h"},
    {0x2524, "lll."}, {0x2525, "llh."}, {0x2526, "hll."}, {0x2527, "lhl."},
    {0x2528, "hhl."}, {0x2529, "hlh."}, {0x252A, "lhh."}, {0x252B, "hhh."},
    {0x252C, ".lll"}, {0x252D, ".lhl"}, {0x252E, ".llh"}, {0x252F, ".lhh"},
    {0x2530, ".hll"}, {0x2531, ".hhl"}, {0x2532, ".hlh"}, {0x2533, ".hhh"},
    {0x2534, "l.ll"}, {0x2535, "l.hl"}, {0x2536, "l.lh"}, {0x2537, "l.hh"},
    {0x2538, "h.ll"}, {0x2539, "h.hl"}, {0x253A, "h.lh"}, {0x253B, "h.hh"},
    {0x253C, "llll"}, {0x253D, "llhl"}, {0x253E, "lllh"}, {0x253F, "llhh"},
    {0x2540, "hlll"}, {0x2541, "lhll"}, {0x2542, "hhll"}, {0x2543, "hlhl"},
    {0x2544, "hllh"}, {0x2545, "lhhl"}, {0x2546, "lhlh"}, {0x2547, "hlhh"},
    {0x2548, "lhhh"}, {0x2549, "hhhl"}, {0x254A, "hhlh"}, {0x254B, "hhhh"},
    {0x2574, "..l."}, {0x2575, "l..."}, {0x2576, "...l"}, {0x2577, ".l.."},
    {0x2578, "..h."}, {0x2579, "h..."}, {0x257A, "...h"}, {0x257B, ".h.."},
    {0x257C, "..lh"}, {0x257D, "lh.."}, {0x257E, "..hl"}, {0x257F, "hl.."},
};

// A light stroke fills row or column 4, a heavy one rows or columns 3-4. A vertical arm runs from
// its edge to the far side of the horizontal strokes, or to mid-cell if there are none, and
// horizontal arms likewise, so arms overlap at the junction with no gap. E.g. ".h.h" gives down
// rect(3,7,3,4) and right rect(3,4,3,7), 0x0000001f1f181818.
std::uint64_t box_from_arms(const char* arms) {
    auto stroke = [](char w) { return w == 'h' ? std::pair(3, 4) : std::pair(4, 4); };
    // V: columns of the vertical arms, H: rows of the horizontal arms.
    int vmin = 8, vmax = -1, hmin = 8, hmax = -1;
    for (int a : {0, 1})
        if (arms[a] != '.') {
            vmin = std::min(vmin, stroke(arms[a]).first);
            vmax = std::max(vmax, stroke(arms[a]).second);
        }
    for (int a : {2, 3})
        if (arms[a] != '.') {
            hmin = std::min(hmin, stroke(arms[a]).first);
            hmax = std::max(hmax, stroke(arms[a]).second);
        }
    const bool has_v = vmax >= 0, has_h = hmax >= 0;
    std::uint64_t m = 0;
    // Without a horizontal arm an up arm stops at row 3 and a down arm starts at row 4, so "l..."
    // alone is column 4, rows 0-3.
    if (arms[0] != '.') m |= rect(0, has_h ? hmax : 3, stroke(arms[0]).first, stroke(arms[0]).second);
    if (arms[1] != '.') m |= rect(has_h ? hmin : 4, 7, stroke(arms[1]).first, stroke(arms[1]).second);
    // A lone left arm spans columns 0-3 and a lone right arm 4-7; "..lh" gives row 4 columns 0-3
    // plus rows 3-4 columns 4-7, 0x0000000fff000000.
    if (arms[2] != '.') m |= rect(stroke(arms[2]).first, stroke(arms[2]).second, 0, has_v ? vmax : 3);
    if (arms[3] != '.') m |= rect(stroke(arms[3]).first, stroke(arms[3]).second, has_v ? vmin : 4, 7);
    return m;
}

TEST(GlyphRules, SolidBoxDrawingFromArms) {
    for (const auto& b : SOLID_BOXES)
        EXPECT_EQ(hex(mask_of(b.code)), hex(box_from_arms(b.arms))) << cp(b.code) << " " << b.arms;
}

TEST(GlyphRules, DashedBoxDrawing) {
    // keep lists the positions along the stroke that stay inked: columns for a horizontal dash,
    // rows for a vertical one.
    struct Dash {
        std::uint32_t code;
        bool heavy, horizontal;
        std::vector<int> keep;
    };
    // Triple dashes drop positions 2 and 5, quadruple keep every other position, double drop 3 and
    // 4; the horizontal light triple is row 4 as 11011011, 0xdb.
    const std::vector<int> triple = {0, 1, 3, 4, 6, 7}, quadruple = {0, 2, 4, 6},
                           twice = {0, 1, 2, 5, 6, 7};
    const Dash dashes[] = {
        {0x2504, false, true, triple},    {0x2505, true, true, triple},
        {0x2506, false, false, triple},   {0x2507, true, false, triple},
        {0x2508, false, true, quadruple}, {0x2509, true, true, quadruple},
        {0x250A, false, false, quadruple}, {0x250B, true, false, quadruple},
        {0x254C, false, true, twice},     {0x254D, true, true, twice},
        {0x254E, false, false, twice},    {0x254F, true, false, twice},
    };
    for (const auto& d : dashes) {
        std::uint64_t m = 0;
        for (int p : d.keep)
            m |= d.horizontal ? rect(d.heavy ? 3 : 4, 4, p, p) : rect(p, p, d.heavy ? 3 : 4, 4);
        EXPECT_EQ(hex(mask_of(d.code)), hex(m)) << cp(d.code);
    }
}

TEST(GlyphRules, DiagonalsLightDiagonalsAndFills) {
    // The rising diagonal runs from (0,7) to (7,0) and the falling one from (0,0) to (7,7); the
    // cross is their union.
    std::uint64_t rising = 0, falling = 0;
    for (int r = 0; r < 8; ++r) {
        rising |= px(r, 7 - r);
        falling |= px(r, r);
    }
    EXPECT_EQ(mask_of(0x2571), rising);
    EXPECT_EQ(mask_of(0x2572), falling);
    EXPECT_EQ(mask_of(0x2573), rising | falling);

    // One four-pixel half-diagonal per quadrant, A and D rising, B and C falling; U+1FBA0 + i is
    // the union of the letters in combos[i].
    std::uint64_t seg[4] = {0, 0, 0, 0};  // A, B, C, D
    for (int i = 0; i < 4; ++i) {
        seg[0] |= px(i, 3 - i);
        seg[1] |= px(i, 4 + i);
        seg[2] |= px(4 + i, i);
        seg[3] |= px(4 + i, 7 - i);
    }
    const char* combos[15] = {"A",  "B",  "C",   "D",   "AC",  "BD",  "CD",  "AB",
                              "AD", "BC", "BCD", "ACD", "ABD", "ABC", "ABCD"};
    for (int i = 0; i < 15; ++i) {
        std::uint64_t m = 0;
        for (const char* s = combos[i]; *s; ++s) m |= seg[*s - 'A'];
        EXPECT_EQ(hex(mask_of(0x1FBA0 + i)), hex(m)) << cp(0x1FBA0 + i) << " " << combos[i];
    }

    std::uint64_t checker = 0, slash = 0, backslash = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            // Checker squares are 2x2: row 0 inks columns 0-1 and 4-5, 0xcc, and rows 2-3 are
            // shifted by two columns, 0x33.
            if ((r / 2 + c / 2) % 2 == 0) checker |= px(r, c);
            // Every third diagonal is inked: c - r a multiple of 3 gives row 0 columns 0, 3 and 6,
            // 0x92, and (r + c) % 3 == 1 gives columns 1, 4 and 7, 0x49. The remainder of a
            // negative c - r keeps its sign, but a multiple of 3 still gives 0.
            if ((c - r) % 3 == 0) slash |= px(r, c);
            if ((r + c) % 3 == 1) backslash |= px(r, c);
        }
    EXPECT_EQ(mask_of(0x1FB95), checker);
    EXPECT_EQ(mask_of(0x1FB96), ~checker);
    EXPECT_EQ(mask_of(0x1FB97), row_mask(2) | row_mask(3) | row_mask(6) | row_mask(7));
    EXPECT_EQ(mask_of(0x1FB98), slash);
    EXPECT_EQ(mask_of(0x1FB99), backslash);
}

// ---------------------------------------------------------------------------
// Mosaic blocks: they must show the shapes their names describe.

TEST(GlyphMosaics, DiagonalBlocksFillTheirNamedCorner) {
    // 1FB3C..1FB51 and 1FB52..1FB67 cut the cell along the same 22 lines,
    // the second run keeping the other side.
    auto corner_of = [](std::uint32_t code) {
        // The result packs two letters into an int: the high byte, 'U' or 'L', picks the upper or
        // lower row and the low byte, 'L' or 'R', the left or right column, so 'L' * 256 + 'L' is
        // the lower left corner.
        if (code <= 0x1FB40) return 'L' * 256 + 'L';
        if (code <= 0x1FB4B) return 'L' * 256 + 'R';
        if (code <= 0x1FB51) return 'L' * 256 + 'L';
        if (code <= 0x1FB56) return 'U' * 256 + 'R';
        if (code <= 0x1FB61) return 'U' * 256 + 'L';
        return 'U' * 256 + 'R';
    };
    // Every block must ink its named corner pixel and leave the diagonally opposite one empty.
    for (std::uint32_t code = 0x1FB3C; code <= 0x1FB67; ++code) {
        const std::uint64_t m = mask_of(code);
        const int corner = corner_of(code);
        const int r = corner / 256 == 'U' ? 0 : 7, c = corner % 256 == 'L' ? 0 : 7;
        EXPECT_TRUE(m & px(r, c)) << cp(code) << " lacks its corner";
        EXPECT_FALSE(m & px(7 - r, 7 - c)) << cp(code) << " reaches the opposite corner";
        // Only the first run looks up its partner 22 code points later; each pair together must
        // cover the whole cell.
        if (code <= 0x1FB51) {
            const std::uint64_t other = mask_of(code + 22);
            EXPECT_EQ(m | other, FULL) << cp(code) << " and " << cp(code + 22) << " leave a gap";
            // They meet only along the cut: a diagonal crosses at most 3
            // pixels of a row.
            for (int row = 0; row < 8; ++row)
                EXPECT_LE(std::popcount((m & other & row_mask(row)) >> (8 * (7 - row))), 3)
                    << cp(code) << " row " << row;
        }
    }
}

// Mirrors a mask in the main diagonal by moving pixel (r, c) to (c, r); applying it twice gives
// back the input.
std::uint64_t transpose(std::uint64_t m) {
    std::uint64_t t = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            if (m & px(r, c)) t |= px(c, r);
    return t;
}

TEST(GlyphMosaics, TriangularBlocksAreComplementsAndUnions) {
    const std::uint64_t left = mask_of(0x1FB6C), upper = mask_of(0x1FB6D);
    const std::uint64_t right = mask_of(0x1FB6E), lower = mask_of(0x1FB6F);
    // Quarter triangles: apex at the centre, base along one side; the left
    // and right ones are the upper and lower ones mirrored in the diagonal.
    EXPECT_EQ(hex(upper), hex(0xfe7c381000000000));
    // The lower quarter starts at column 4 in row 4 and widens to columns 1-7 in row 7.
    EXPECT_EQ(hex(lower), hex(0x00000000081c3e7f));
    EXPECT_EQ(hex(left), hex(transpose(upper)));
    EXPECT_EQ(hex(right), hex(transpose(lower)));
    // Three-quarter blocks are the cell less one quarter.
    EXPECT_EQ(mask_of(0x1FB68), ~left);
    EXPECT_EQ(mask_of(0x1FB69), ~upper);
    EXPECT_EQ(mask_of(0x1FB6A), ~right);
    EXPECT_EQ(mask_of(0x1FB6B), ~lower);
    // Half blocks are two opposite quarters, which do not touch.
    EXPECT_EQ(mask_of(0x1FB9A), upper | lower);
    EXPECT_EQ(mask_of(0x1FB9B), left | right);
    // Upper stays in rows 0-3 and lower in rows 4-7, so they share no pixel; the transposed pair
    // split the columns the same way.
    EXPECT_EQ(upper & lower, 0u);
    EXPECT_EQ(left & right, 0u);
}

// ---------------------------------------------------------------------------
// Layout of the drawn glyphs

std::uint64_t rows_mask(int r0, int r1) { return rect(r0, r1, 0, 7); }

// Every glyph from U+0020 to U+007E, space included, must leave column 7 empty.
TEST(GlyphLayout, PrintableAsciiNeverUsesColumnSeven) {
    for (std::uint32_t c = 0x20; c <= 0x7E; ++c)
        EXPECT_EQ(mask_of(c) & col_mask(7), 0u) << cp(c) << " '" << char(c) << "'";
}

// Digits and A-Z leave row 0 empty, touch rows 1 and 6, and only Q may use row 7.
TEST(GlyphLayout, CapitalsAndDigitsStandInRowsOneToSix) {
    std::string chars = "0123456789";
    for (char c = 'A'; c <= 'Z'; ++c) chars += c;
    for (char c : chars) {
        const std::uint64_t m = mask_of(static_cast<unsigned char>(c));
        EXPECT_EQ(m & row_mask(0), 0u) << c;
        EXPECT_NE(m & row_mask(1), 0u) << c << " does not reach row 1";
        EXPECT_NE(m & row_mask(6), 0u) << c << " does not reach row 6";
        if (c == 'Q')
            EXPECT_NE(m & row_mask(7), 0u) << "Q has no tail";
        else
            EXPECT_EQ(m & row_mask(7), 0u) << c;
    }
}

// Lower-case letters leave row 0 empty and reach rows 3 and 6; ink in rows 1-2 must occur exactly
// for the ascending letters and ink in row 7 exactly for the descending ones, so j needs both.
TEST(GlyphLayout, LowerCaseXHeightAscendersAndDescenders) {
    const std::string ascending = "bdfhijklt";  // i and j by their dots
    const std::string descending = "gjpqy";
    for (char c = 'a'; c <= 'z'; ++c) {
        const std::uint64_t m = mask_of(static_cast<unsigned char>(c));
        EXPECT_EQ(m & row_mask(0), 0u) << c;
        EXPECT_NE(m & row_mask(3), 0u) << c << " does not reach the x-height";
        EXPECT_NE(m & row_mask(6), 0u) << c << " does not reach the baseline row";
        // Comparing two booleans makes the check two-sided: an unlisted letter with ink in rows
        // 1-2 fails just as a listed one without it.
        EXPECT_EQ((m & rows_mask(1, 2)) != 0, ascending.find(c) != std::string::npos) << c;
        EXPECT_EQ((m & row_mask(7)) != 0, descending.find(c) != std::string::npos) << c;
    }
}

// Accented Latin-1 letters keep their base letter and add the mark where the
// layout puts it: row 0 over capitals, rows 1-2 over lower case.
TEST(GlyphLayout, AccentsSitAboveTheirBaseLetter) {
    // Below row 0 each marked capital must equal its base letter exactly, which works because
    // capitals leave row 0 empty, and row 0 must carry the mark.
    const std::pair<std::uint32_t, char> capitals[] = {
        {0xC0, 'A'}, {0xC1, 'A'}, {0xC2, 'A'}, {0xC3, 'A'}, {0xC4, 'A'}, {0xC5, 'A'},
        {0xC8, 'E'}, {0xC9, 'E'}, {0xCA, 'E'}, {0xCB, 'E'}, {0xCC, 'I'}, {0xCD, 'I'},
        {0xCE, 'I'}, {0xCF, 'I'}, {0xD1, 'N'}, {0xD2, 'O'}, {0xD3, 'O'}, {0xD4, 'O'},
        {0xD5, 'O'}, {0xD6, 'O'}, {0xD9, 'U'}, {0xDA, 'U'}, {0xDB, 'U'}, {0xDC, 'U'},
        {0xDD, 'Y'}, {0x0100, 'A'}, {0x010C, 'C'}, {0x0160, 'S'}, {0x017D, 'Z'},
    };
    for (auto [code, base] : capitals) {
        const std::uint64_t m = mask_of(code), b = mask_of(static_cast<unsigned char>(base));
        EXPECT_EQ(m & rows_mask(1, 7), b) << cp(code);
        EXPECT_NE(m & row_mask(0), 0u) << cp(code);
    }
    // Rows 3-7 must equal the base letter and the mark must fall in rows 1-2; none of these bases
    // is an ascender, so the base has no ink above row 3 to spoil the equality.
    const std::pair<std::uint32_t, char> small[] = {
        {0xE0, 'a'}, {0xE1, 'a'}, {0xE2, 'a'}, {0xE3, 'a'}, {0xE4, 'a'}, {0xE5, 'a'},
        {0xE8, 'e'}, {0xE9, 'e'}, {0xEA, 'e'}, {0xEB, 'e'}, {0xF1, 'n'}, {0xF2, 'o'},
        {0xF3, 'o'}, {0xF4, 'o'}, {0xF5, 'o'}, {0xF6, 'o'}, {0xF9, 'u'}, {0xFA, 'u'},
        {0xFB, 'u'}, {0xFC, 'u'}, {0xFD, 'y'}, {0xFF, 'y'}, {0x0101, 'a'}, {0x010D, 'c'},
        {0x0161, 's'}, {0x017E, 'z'},
    };
    for (auto [code, base] : small) {
        const std::uint64_t m = mask_of(code), b = mask_of(static_cast<unsigned char>(base));
        EXPECT_EQ(m & rows_mask(3, 7), b) << cp(code);
        EXPECT_EQ(m & row_mask(0), 0u) << cp(code);
        EXPECT_NE(m & rows_mask(1, 2), 0u) << cp(code);
    }
    // Marks below: cedilla and ogonek go under the letter, in row 7.
    for (auto [code, base] : {std::pair<std::uint32_t, char>{0xC7, 'C'}, {0xE7, 'c'},
                              {0x0104, 'A'}, {0x0105, 'a'}}) {
        const std::uint64_t m = mask_of(code), b = mask_of(static_cast<unsigned char>(base));
        // Rows 0-6 must equal the base, which needs the base to leave row 7 empty: none of C, c, A
        // and a is Q or a descender.
        EXPECT_EQ(m & rows_mask(0, 6), b) << cp(code);
        EXPECT_NE(m & row_mask(7), 0u) << cp(code);
    }
}

// Every drawn glyph other than the spaces has ink, and no two drawn letters
// of one alphabet collapse into the same bitmap by accident.
TEST(GlyphLayout, DrawnLettersAreDistinct) {
    // Walks lo..hi, passing over listed codes and codes not in the table; each mask must be
    // nonzero, and a mask already seen fails, naming the code that had it first.
    auto check = [](std::uint32_t lo, std::uint32_t hi, const std::set<std::uint32_t>& skip) {
        std::map<std::uint64_t, std::uint32_t> seen;
        for (std::uint32_t c = lo; c <= hi; ++c) {
            if (skip.contains(c) || !index_of().contains(c)) continue;
            const std::uint64_t m = mask_of(c);
            EXPECT_NE(m, 0u) << cp(c);
            auto [it, fresh] = seen.emplace(m, c);
            EXPECT_TRUE(fresh) << cp(c) << " looks like " << cp(it->second);
        }
    };
    // Starting at 0x21 leaves out the blank space.
    check(0x21, 0x7E, {});
    // 0xAD lies in this span but is not in the table, so the contains test passes over it.
    check(0xA1, 0x17F, {0x0110});  // D with stroke is drawn like Eth
    check(0x3B1, 0x3C9, {0x3BC, 0x3BF});  // mu and omicron as micro sign and o
}

}  // namespace
