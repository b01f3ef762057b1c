// The previous production scorer (bench/scorer_kernel_before.hpp) compiled for
// the same three instruction sets as the current one, for bench_cpu's
// before/after comparison. It reads the same per-glyph plan (cpu/scorer_plan.hpp).
#include "scorer_before.hpp"

#include <string_view>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/scorer_plan.hpp"
#include "glyphs/choice.h"
#include "glyphs/glyph_cost.h"
#include "glyphs/table.hpp"

namespace morlu::cpu::detail {

namespace before_generic {
namespace {
#include "scorer_kernel_before.hpp"
}  // namespace
Choice score(const std::uint8_t* cell, std::uint64_t threshold) { return score_cell_kernel<8>(cell, threshold); }
}  // namespace before_generic

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
namespace before_avx2 {
namespace {
#include "scorer_kernel_before.hpp"
}  // namespace
Choice score(const std::uint8_t* cell, std::uint64_t threshold) { return score_cell_kernel<8>(cell, threshold); }
}  // namespace before_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,popcnt")
namespace before_avx512 {
namespace {
#include "scorer_kernel_before.hpp"
}  // namespace
Choice score(const std::uint8_t* cell, std::uint64_t threshold) { return score_cell_kernel<16>(cell, threshold); }
}  // namespace before_avx512
#pragma GCC pop_options

}  // namespace morlu::cpu::detail

namespace morlu::bench {

cpu::CellScorer scorer_before(const char* variant) {
    const std::string_view name = variant;
    if (name == "generic") return cpu::detail::before_generic::score;
    if (name == "avx2") return cpu::detail::before_avx2::score;
    if (name == "avx512") return cpu::detail::before_avx512::score;
    return nullptr;
}

}  // namespace morlu::bench
