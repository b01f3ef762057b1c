// The production scorer for AVX2: 8 glyphs per step in 256-bit vectors.
// Every header is included before the target switch; the kernel is then
// compiled into an anonymous namespace of this translation unit only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include <immintrin.h>

#include "glyphs/choice.h"
#include "cpu/palette_cost.hpp"
#include "cpu/scorer_plan.hpp"
#include "glyphs/glyph_cost.h"
#include "glyphs/table.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace morlu::cpu::detail {
namespace {
#include "cpu/scorer_kernel.hpp"
}  // namespace

Choice score_cell_avx2(const std::uint8_t* cell, std::uint64_t threshold) {
    return score_cell_kernel<8, 8>(cell, threshold);
}

void score_cells_avx2(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_kernel<8, 8>(cells, count, threshold, out);
}

void score_cells_with_avx2(const Plan& plan, const OpaquePlan& opaque, Palette palette, const std::uint8_t* cells,
                       std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_with_kernel<8, 8>(plan, opaque, palette, cells, count, threshold, out);
}

}  // namespace morlu::cpu::detail

#pragma GCC pop_options
