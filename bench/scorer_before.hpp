// The previous production scorer, kept for timing against the current one.
#pragma once

#include "cpu/scorer.hpp"

namespace morlu::bench {

// The previous scorer for the variant of that name ("generic", "avx2",
// "avx512"), or null. Call it only when the current variant is supported.
cpu::CellScorer scorer_before(const char* variant);

}  // namespace morlu::bench
