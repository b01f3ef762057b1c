// Per-glyph data of the production CPU scorer, built once from GLYPHS.
//
// Only class-1 sums (over a glyph's set pixels) depend on the glyph: class 0
// is the cell total minus class 1. The class-1 sums of a glyph are sums over
// parts of its mask, and glyphs share parts: the table has 946 distinct
// masks but only ~420 distinct upper halves (rows 0-3) and ~310 lower halves.
// A cell's scorer therefore builds one table of 8-lane entries
//   {W, S_r, S_g, S_b, Q_r, Q_g, Q_b, sum of alpha^2}
// bottom-up: the sums over every half-row pattern (a nibble of a row byte),
// then over the row bytes, row pairs and half cells the glyphs use, each one
// addition of two earlier entries; a glyph's sums are then its upper half's
// entry plus its lower half's entry. A part whose pattern is empty is entry 0
// (all zeros) and a part with one non-empty sub-part reuses that sub-part's
// entry, so only parts with two non-empty sub-parts cost an addition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "glyphs/choice.h"
#include "glyphs/table.hpp"
#include "options/options.hpp"

namespace morlu::cpu::detail {

// Glyph slots of both scorers (general and opaque) are processed in groups
// of up to 16 lanes; the slot count is padded to a multiple of this with
// copies of the last slot.
inline constexpr std::size_t SLOT_GROUP = 16;
inline constexpr std::size_t MAX_SLOTS = (GLYPH_COUNT + SLOT_GROUP - 1) / SLOT_GROUP * SLOT_GROUP;

// Table entry 0 is all zeros. Entries 1..240 are the nibble sums: row r, half
// h (0 = columns 0-3, the high nibble; 1 = columns 4-7), nibble value x in
// 1..15 at 1 + (2r + h) * 15 + (x - 1). Entry NIBBLE_ENTRIES + k is the sum
// made by addition k of the plan. The bound keeps the table (on the scorer's
// stack) under 96 KiB; the glyph table needs 1490 additions.
inline constexpr std::size_t NIBBLE_ENTRIES = 1 + 16 * 15;
inline constexpr std::size_t MAX_TABLE = 3072;
inline constexpr std::size_t MAX_ADDITIONS = MAX_TABLE - NIBBLE_ENTRIES;

inline constexpr std::size_t nibble_entry(std::size_t row, std::size_t half, std::size_t value) {
    return value == 0 ? 0 : 1 + (2 * row + half) * 15 + (value - 1);
}

// The glyph index is packed below the cost in one 64-bit key, so that the
// least key is the least cost and, among equal costs, the lowest index.
inline constexpr unsigned INDEX_BITS = 10;
static_assert(GLYPH_COUNT <= (std::size_t{1} << INDEX_BITS));

// A plan serves one glyph set (options/options.hpp): the scorer tries only
// its glyphs, and a smaller set needs fewer slots and fewer additions.
struct Plan {
    // Slots: the set's glyphs with distinct masks, in table order (a glyph whose mask
    // repeats an earlier one's always ties with it and loses on index, so it
    // needs no slot). Padded to a multiple of SLOT_GROUP.
    std::size_t slot_count;
    // Per slot: the table entries of the upper and lower half of the mask,
    // times 4, so that an entry's address is table + 8 * value (x86 scaled
    // addressing).
    alignas(64) std::uint16_t halves[MAX_SLOTS][2];
    alignas(64) std::uint32_t popcount_65025[MAX_SLOTS];  // popcount(mask) * 65025
    alignas(64) std::int64_t index[MAX_SLOTS];            // glyph index in GLYPHS
    // Glyph index -> slot of the first glyph of the set with that mask
    // (only the set's glyphs have one).
    std::uint16_t slot_of[GLYPH_COUNT];

    // Entry NIBBLE_ENTRIES + k = entry additions[k][0] + entry additions[k][1],
    // both earlier entries, computed in order of k.
    std::size_t addition_count;
    std::uint16_t additions[MAX_ADDITIONS][2];

    // The set's first glyph (its lowest table index): a uniform opaque cell
    // resolves to it without scoring, and so does a fully transparent cell
    // when its mask is empty (first_glyph_empty).
    std::size_t first_index;
    bool first_glyph_empty;
};

// The plan of the whole table, built on first use (thread-safe static
// initialisation).
const Plan& plan();

// ---------------------------------------------------------------- opaque cells
//
// When all 64 alphas of a cell are 255, every alpha-weighted sum is 255 times
// a plain one: W_k = 255 n_k with n_k the class's pixel count (a constant of
// the glyph), S_k = 255 s_k, Q_k = 255 q_k, and A_O = 0. The means are
// floor(s_k / n_k) and the class errors 255 (q_k - m (2 s_k - n_k m)).
// The transparent option never wins there: its cost minus the opaque one is
// 765 * 65025 * n_0 + T - E_0 >= T >= 0, as E_0 <= 765 * 65025 * n_0. So the
// cost is 255 (e_0 + e_1) with, over the three channels,
//   e_0 + e_1 = q - G,  q = sum of v^2 over the cell,
//   G = sum over k, ch of m_k (2 s_k - n_k m_k),
// and a glyph whose mask is the complement of an earlier one's ties it
// exactly (the cost is symmetric in the two classes): one slot serves both.
//
// Sizes: s_k <= 255 * 64 = 16320 fits 16-bit lanes; m (2 s - n m) =
// m (s + r) with r = s - n m < n is at most 255 * 16383, so the products are
// formed by a 16 x 16 -> 32-bit multiply-add; G <= 255 * (sum of s) < 2^24;
// e_0 + e_1 is below 3 * 64 * (127.5^2 + 1) < 2^22, so it and a 10-bit glyph
// index make one 32-bit key.
//
// A part sum of one cell is one 64-bit word of four 16-bit fields R, G, B, A
// (the A field is 255 times the pixel count and is not used); the scorer
// keeps two cells' words side by side in each 16-byte table entry.

inline constexpr std::size_t MAX_OPAQUE_TABLE = 2048;
inline constexpr std::size_t MAX_OPAQUE_ADDITIONS = MAX_OPAQUE_TABLE - NIBBLE_ENTRIES;

// floor(s / n) for 1 <= n <= 64 and 0 <= s <= 255 n with 16-bit unsigned
// arithmetic only: ((s * scale) * magic >> 16) >> 4, where scale is the least
// power of two with n * scale > 16 (so s * scale < 255 * 32 fits 16 bits)
// and magic = ceil(2^20 / (n * scale)) < 2^16. Exact for every such n and s
// (checked exhaustively by the tests). n = 0 gives 0 and 0: an empty class
// has s = 0, a mean of 0 and contributes nothing to G.
struct OpaqueDivisor {
    std::uint16_t scale;
    std::uint16_t magic;
};

inline constexpr OpaqueDivisor opaque_divisor(unsigned n) {
    if (n == 0) return {0, 0};
    unsigned scale = 1;
    while (n * scale <= 16) scale *= 2;
    const std::uint32_t d = n * scale;
    return {static_cast<std::uint16_t>(scale), static_cast<std::uint16_t>(((std::uint32_t{1} << 20) + d - 1) / d)};
}

inline constexpr std::uint16_t opaque_quotient(std::uint16_t s, OpaqueDivisor d) {
    const std::uint16_t scaled = static_cast<std::uint16_t>(s * d.scale);
    return static_cast<std::uint16_t>(((std::uint32_t{scaled} * d.magic) >> 16) >> 4);
}

struct OpaquePlan {
    // Slots: one per class of the set's glyphs {mask, complement of mask},
    // in table order of the class's first glyph, which is the glyph the slot stands
    // for. Its sums run over whichever of mask and complement has fewer set
    // pixels (fewer table entries); "class 1" below is that mask's set
    // pixels. Padded to a multiple of SLOT_GROUP with copies of the last.
    std::size_t slot_count;
    // Entry numbers below (halves, additions) are doubled: entry e of the
    // table of 16-byte entries is at byte 8 * (2e), one scaled address.
    std::uint16_t halves[MAX_SLOTS][2];  // table entries of the two halves
    // Per slot, two 16-bit lanes: class 1 in the low half, class 0 in the high.
    alignas(64) std::uint32_t scale[MAX_SLOTS];
    alignas(64) std::uint32_t magic[MAX_SLOTS];
    alignas(64) std::uint32_t count[MAX_SLOTS];  // n_1 | n_0 << 16
    alignas(64) std::uint32_t index[MAX_SLOTS];  // glyph index
    bool complemented[MAX_SLOTS];  // sums run over the complement of the glyph's mask
    // Glyph index -> slot, for the glyphs that have one.
    std::uint16_t slot_of[GLYPH_COUNT];

    // Entry NIBBLE_ENTRIES + k = entry additions[k][0] + entry additions[k][1].
    std::size_t addition_count;
    std::uint16_t additions[MAX_OPAQUE_ADDITIONS][2];
};

const OpaquePlan& opaque_plan();

// Both plans of one glyph set. Built once per set and kept: the whole
// table's are plan() and opaque_plan(); other sets' are kept in a small
// cache keyed by the set's contents (the most recently used few), safe to
// use from any thread. Holding the result keeps its plans alive.
struct SetPlans {
    std::shared_ptr<const Plan> general;
    std::shared_ptr<const OpaquePlan> opaque;
};
SetPlans plans_for(const GlyphSet& set);

// The same scorer compiled for three instruction sets (scorer_generic.cpp,
// scorer_avx2.cpp, scorer_avx512.cpp). Each returns exactly what the definition of
// cell matching gives; only the two last need processor support.
Choice score_cell_generic(const std::uint8_t* cell, std::uint64_t threshold);
Choice score_cell_avx2(const std::uint8_t* cell, std::uint64_t threshold);
Choice score_cell_avx512(const std::uint8_t* cell, std::uint64_t threshold);
// The same for `count` consecutive cells into out[0..count).
void score_cells_generic(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out);
void score_cells_avx2(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out);
void score_cells_avx512(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out);
// The same against the plans of a glyph set (both of the same set) and with a
// palette.
void score_cells_with_generic(const Plan& plan, const OpaquePlan& opaque, Palette palette, const std::uint8_t* cells,
                              std::size_t count, std::uint64_t threshold, Choice* out);
void score_cells_with_avx2(const Plan& plan, const OpaquePlan& opaque, Palette palette, const std::uint8_t* cells,
                           std::size_t count, std::uint64_t threshold, Choice* out);
void score_cells_with_avx512(const Plan& plan, const OpaquePlan& opaque, Palette palette, const std::uint8_t* cells,
                             std::size_t count, std::uint64_t threshold, Choice* out);

}  // namespace morlu::cpu::detail
