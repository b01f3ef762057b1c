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

#include "glyphs/choice.h"
#include "glyphs/table.hpp"

namespace morlu::cpu::detail {

// Glyph slots are processed in groups of up to 16 lanes; the slot count is
// padded to a multiple of this with copies of the last slot.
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

struct Plan {
    // Slots: glyphs with distinct masks, in table order (a glyph whose mask
    // repeats an earlier one's always ties with it and loses on index, so it
    // needs no slot). Padded to a multiple of SLOT_GROUP.
    std::size_t slot_count;
    // Per slot: the table entries of the upper and lower half of the mask,
    // times 4, so that an entry's address is table + 8 * value (x86 scaled
    // addressing).
    alignas(64) std::uint16_t halves[MAX_SLOTS][2];
    alignas(64) std::uint32_t popcount_65025[MAX_SLOTS];  // popcount(mask) * 65025
    alignas(64) std::int64_t index[MAX_SLOTS];            // glyph index in GLYPHS
    // Glyph index -> slot of the first glyph with that mask.
    std::uint16_t slot_of[GLYPH_COUNT];

    // Entry NIBBLE_ENTRIES + k = entry additions[k][0] + entry additions[k][1],
    // both earlier entries, computed in order of k.
    std::size_t addition_count;
    std::uint16_t additions[MAX_ADDITIONS][2];

    // GLYPHS[0] has an empty mask: then a fully transparent cell and a
    // uniform opaque cell both resolve to glyph 0 without scoring.
    bool first_glyph_empty;
};

// Built on first use (thread-safe static initialisation).
const Plan& plan();

// The same scorer compiled for three instruction sets (scorer_generic.cpp,
// scorer_avx2.cpp, scorer_avx512.cpp). Each returns exactly what the definition of
// cell matching gives; only the two last need processor support.
Choice score_cell_generic(const std::uint8_t* cell, std::uint64_t threshold);
Choice score_cell_avx2(const std::uint8_t* cell, std::uint64_t threshold);
Choice score_cell_avx512(const std::uint8_t* cell, std::uint64_t threshold);

}  // namespace morlu::cpu::detail
