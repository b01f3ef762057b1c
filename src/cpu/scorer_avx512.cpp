// The production scorer for AVX-512: 16 glyphs per step in 512-bit vectors.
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
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,popcnt")

namespace morlu::cpu::detail {
namespace {
#include "cpu/scorer_kernel.hpp"
}  // namespace

Choice score_cell_avx512(const std::uint8_t* cell, std::uint64_t threshold) {
    return score_cell_kernel<16, 16>(cell, threshold);
}

void score_cells_avx512(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_kernel<16, 16>(cells, count, threshold, out);
}

void score_cells_with_avx512(const Plan& plan, const OpaquePlan& opaque, Palette palette, const std::uint8_t* cells,
                         std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_with_kernel<16, 16>(plan, opaque, palette, cells, count, threshold, out);
}

}  // namespace morlu::cpu::detail

#pragma GCC pop_options
