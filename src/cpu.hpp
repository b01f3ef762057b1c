// The processor scorer: every cell block against every glyph, on the pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "choice.h"

namespace morlu::cpu {

// One Choice per whole 256-byte block of `cells`, in order; trailing bytes
// after the last whole block are ignored. The threshold is scaled with
// scaled_threshold() (glyph_cost.h). Never fails.
std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold);

// The production single-cell scorer: the lowest-indexed glyph of least cost
// for one 256-byte block, with scaled threshold `threshold`.
Choice score_cell(const std::uint8_t* cell, std::uint64_t threshold);

}  // namespace morlu::cpu
