// The production scorer for baseline x86-64 (SSE2); 8 glyphs per step, each vector split in halves.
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

// The kernel's helpers take 256-bit vector arguments, which the baseline ABI
// passes differently; they are always inlined inside this translation unit,
// so no such argument crosses a call. (Not popped: the templates are
// instantiated, and the warning issued, at the end of the file.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morlu::cpu::detail {
namespace {
#include "cpu/scorer_kernel.hpp"
}  // namespace

Choice score_cell_generic(const std::uint8_t* cell, std::uint64_t threshold) {
    return score_cell_kernel<8, 4>(cell, threshold);
}

void score_cells_generic(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_kernel<8, 4>(cells, count, threshold, out);
}

void score_cells_with_generic(const Plan& plan, const OpaquePlan& opaque, Palette palette, const std::uint8_t* cells,
                          std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_with_kernel<8, 4>(plan, opaque, palette, cells, count, threshold, out);
}

}  // namespace morlu::cpu::detail

