/* The work of one thread block of the kernel `score`, written so that the host
 * compiler can run it too: a test emulates a whole block (128 threads, then the
 * reduction steps with their barriers) on the processor and compares the result
 * with the CPU scorer.
 *
 * Block b scores cell b. Glyph g goes to thread g mod BLOCK_THREADS; each thread
 * keeps its best glyph by (cost, index), starting at cost 2^64 - 1 and index t,
 * stores it into the shared `candidates` array, and a tree reduction keeps the
 * least (cost, index) in candidates[0]. Since every thread's best is a minimum
 * over its glyphs and the reduction is a minimum over the threads, the result
 * is the lowest-indexed glyph of least cost, as on the processor.
 *
 * Plain C++17: nvcc compiles this header. */
#pragma once

#include <stdint.h>

#include "glyphs/choice.h"
#include "glyphs/glyph_cost.h"

namespace morlu {

/* Threads per block. A power of two: the reduction halves it to 1. */
constexpr uint32_t BLOCK_THREADS = 128;

/* One thread's best glyph, as kept in shared memory (24 bytes). */
struct Candidate {
    uint64_t cost;
    uint32_t index;
    uint8_t foreground[3];
    uint8_t background[3];
    uint8_t transparent;
};

static_assert(sizeof(Candidate) == 24, "Candidate is 24 bytes");

/* Dynamic shared memory of one block: one Candidate per thread. */
constexpr uint32_t SHARED_BYTES = BLOCK_THREADS * (uint32_t)sizeof(Candidate);
static_assert(SHARED_BYTES == 3072, "3072 bytes of shared memory per block");

/* The best of the glyphs t, t + stride, t + 2 stride, ... below glyph_count.
 * A thread without glyphs (t >= glyph_count) keeps the initial candidate:
 * cost 2^64 - 1, index t, colours 0, flag 0. */
MORLU_HD inline Candidate thread_best(const uint8_t* cell, const uint64_t* masks, uint32_t glyph_count,
                                      uint64_t threshold, uint32_t t, uint32_t stride) {
    Candidate best;
    best.cost = ~(uint64_t)0;
    best.index = t;
    for (int ch = 0; ch < 3; ++ch) {
        best.foreground[ch] = 0;
        best.background[ch] = 0;
    }
    best.transparent = 0;
    if (t >= glyph_count) return best;
    /* The glyph-independent sums once per thread; each glyph then sums only
     * its set pixels. */
    const CellTotals totals = cell_totals(cell);
    for (uint32_t g = t; g < glyph_count; g += stride) {
        const GlyphOption option = evaluate_glyph(accumulate_glyph_from_totals(cell, masks[g], totals), threshold);
        if (better_candidate(option.cost, g, best.cost, best.index)) {
            best.cost = option.cost;
            best.index = g;
            for (int ch = 0; ch < 3; ++ch) {
                best.foreground[ch] = option.foreground[ch];
                best.background[ch] = option.background[ch];
            }
            best.transparent = option.transparent;
        }
    }
    return best;
}

/* One step of the tree reduction for thread t: with s the current half width,
 * candidates[t] becomes the better of itself and candidates[t + s]. The step
 * reads only slots >= s and writes only slots < s, so all threads of a step may
 * run in any order between two barriers. */
MORLU_HD inline void reduce_step(Candidate* candidates, uint32_t t, uint32_t s) {
    if (t < s) {
        const Candidate& other = candidates[t + s];
        if (better_candidate(other.cost, other.index, candidates[t].cost, candidates[t].index)) {
            candidates[t] = other;
        }
    }
}

/* Writes the winner into a cell's record. Byte 11 (padding) is left as it was. */
MORLU_HD inline void write_choice(Choice* out, const Candidate& winner, const uint32_t* codes) {
    out->glyph = codes[winner.index];
    for (int ch = 0; ch < 3; ++ch) {
        out->foreground[ch] = winner.foreground[ch];
        out->background[ch] = winner.background[ch];
    }
    out->transparent = winner.transparent;
}

#ifdef __CUDACC__
/* The whole block on the device: every thread reaches every barrier, those
 * without glyphs included. `candidates` is the block's dynamic shared memory
 * (blockDim.x Candidates; blockDim.x a power of two). */
__device__ inline void score_block(const uint8_t* __restrict__ cells, uint32_t cell_count,
                                   const uint64_t* __restrict__ masks, const uint32_t* __restrict__ codes,
                                   uint32_t glyph_count, uint64_t threshold, Choice* __restrict__ out,
                                   Candidate* candidates) {
    const uint32_t b = blockIdx.x;
    if (b >= cell_count) return; /* the whole block leaves together */
    const uint32_t t = threadIdx.x;
    const uint32_t n = blockDim.x;
    candidates[t] = thread_best(cells + 256ull * b, masks, glyph_count, threshold, t, n);
    __syncthreads();
    for (uint32_t s = n / 2; s > 0; s /= 2) {
        reduce_step(candidates, t, s);
        __syncthreads();
    }
    if (t == 0) write_choice(out + b, candidates[0], codes);
}
#endif

/* The processor's rendition of one block: BLOCK_THREADS emulated threads, then
 * the reduction steps, each step run for all threads as between two barriers.
 * Gives exactly the record the device writes for this cell. */
inline void emulate_block(const uint8_t* cell, const uint64_t* masks, const uint32_t* codes, uint32_t glyph_count,
                          uint64_t threshold, Choice* out) {
    Candidate candidates[BLOCK_THREADS];
    for (uint32_t t = 0; t < BLOCK_THREADS; ++t) {
        candidates[t] = thread_best(cell, masks, glyph_count, threshold, t, BLOCK_THREADS);
    }
    for (uint32_t s = BLOCK_THREADS / 2; s > 0; s /= 2) {
        for (uint32_t t = 0; t < BLOCK_THREADS; ++t) reduce_step(candidates, t, s);
    }
    write_choice(out, candidates[0], codes);
}

}  /* namespace morlu */
