// The processor scorer: every cell block against every glyph, on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "glyphs/choice.h"
#include "options/options.hpp"

namespace morlu::cpu {

// One Choice per whole 256-byte block of `cells`, in order; trailing bytes
// after the last whole block are ignored. The threshold is scaled with
// scaled_threshold() (glyphs/glyph_cost.h). Runs on the oneTBB pool of the calling
// thread (the calling thread takes part). Never fails.
std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold);

// The production single-cell scorer: the lowest-indexed glyph of least cost
// for one 256-byte block, with scaled threshold `threshold`.
Choice score_cell(const std::uint8_t* cell, std::uint64_t threshold);

// The scorer exists in one version per instruction set; all give the same
// Choice for every input. score_cell and render use the active variant, the
// most capable one this processor supports.
using CellScorer = Choice (*)(const std::uint8_t* cell, std::uint64_t threshold);

// The same for `count` consecutive cell blocks into out[0..count); it may
// score cells together (two fully opaque cells share one table of sums),
// with the same result as `score` on each.
using CellsScorer = void (*)(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out);

namespace detail {
struct Plan;
struct OpaquePlan;
}  // namespace detail

// The same against the plans of a glyph set (scorer_plan.hpp, plans_for) and
// with a palette: the cells' choices under those options.
using CellsScorerWith = void (*)(const detail::Plan& plan, const detail::OpaquePlan& opaque, Palette palette,
                                 const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out);

struct Variant {
    const char* name;         // "generic", "avx2", "avx512"
    CellScorer score;         // call only when `supported`
    bool supported;           // this processor (and OS) can run it
    CellsScorer score_cells;  // call only when `supported`
    CellsScorerWith score_cells_with;  // call only when `supported`
};

// Every variant built into the module, the baseline one first.
std::span<const Variant> variants();
const Variant& active_variant();

// render() with a given variant, which must be supported.
std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold, const Variant& variant);

// With a glyph set and a palette: each cell takes the least-cost glyph of
// the set (ties to the lowest table index), each class the palette colour of
// least error (ties to the lowest palette index; palette_cost.hpp). Default
// options give exactly render(cells, transparent_threshold). Never fails.
std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                           const RenderOptions& options);
std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                           const RenderOptions& options, const Variant& variant);

}  // namespace morlu::cpu
