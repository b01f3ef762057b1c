/* The per-glyph arithmetic of cell matching, written once for the CPU scorer
 * and the CUDA kernel (MORLU_HD is __host__ __device__ under nvcc, empty
 * elsewhere). Plain C++17: nvcc compiles this header too.
 *
 * For one glyph against one 8x8 RGBA cell block (straight alpha), with class
 * k = 1 for the glyph's set pixels and k = 0 for its clear pixels:
 *   W_k       sum of alpha                       <= 64*255       = 16320
 *   S_k[ch]   sum of ch*alpha                    <= 64*255^2     = 4161600
 *   Q_k[ch]   sum of ch*ch*alpha                 <= 64*255^3     = 1061208000
 *   A_T       sum of (255*bit - alpha)^2         <= 64*255^2
 *   A_O       sum of (255 - alpha)^2             <= 64*255^2
 * All fit in 32 bits; means, errors and costs are 64-bit. */
#pragma once

#include <stdint.h>

#ifdef __CUDACC__
#define MORLU_HD __host__ __device__
#else
#define MORLU_HD
#endif

namespace morlu {

struct GlyphSums {
    uint32_t w[2];
    uint32_t s[2][3];
    uint32_t q[2][3];
    uint32_t a_t;
    uint32_t a_o;
};

/* The best option of one glyph: its cost and the colours it would use. */
struct GlyphOption {
    uint64_t cost;
    uint8_t foreground[3];
    uint8_t background[3];
    uint8_t transparent;
};

/* Sums of one glyph over one cell block, pixel by pixel. The sums run over
 * the whole cell and over the set pixels (selected by a mask, not by indexing
 * with the bit), and class 0 is their difference: arrays indexed by a
 * run-time bit would live in the kernel's local memory instead of registers.
 * Every sum fits in 32 bits, so the differences are exact. */
MORLU_HD inline GlyphSums accumulate_glyph(const uint8_t* cell, uint64_t mask) {
    uint32_t w_all = 0, w_set = 0, a_t = 0, a_o = 0;
    uint32_t s_all[3] = {0, 0, 0}, s_set[3] = {0, 0, 0};
    uint32_t q_all[3] = {0, 0, 0}, q_set[3] = {0, 0, 0};
    for (int p = 0; p < 64; ++p) {
        const uint32_t bit = (uint32_t)((mask >> (63 - p)) & 1u);
        const uint32_t select = 0u - bit;
        const uint32_t a = cell[4 * p + 3];
        w_all += a;
        w_set += a & select;
        for (int ch = 0; ch < 3; ++ch) {
            const uint32_t v = cell[4 * p + ch];
            const uint32_t s = v * a;
            const uint32_t q = v * s;
            s_all[ch] += s;
            s_set[ch] += s & select;
            q_all[ch] += q;
            q_set[ch] += q & select;
        }
        const uint32_t dt = bit ? 255u - a : a; /* |255*bit - alpha| */
        const uint32_t dopaque = 255u - a;
        a_t += dt * dt;
        a_o += dopaque * dopaque;
    }
    GlyphSums sums;
    sums.w[1] = w_set;
    sums.w[0] = w_all - w_set;
    for (int ch = 0; ch < 3; ++ch) {
        sums.s[1][ch] = s_set[ch];
        sums.s[0][ch] = s_all[ch] - s_set[ch];
        sums.q[1][ch] = q_set[ch];
        sums.q[0][ch] = q_all[ch] - q_set[ch];
    }
    sums.a_t = a_t;
    sums.a_o = a_o;
    return sums;
}

/* The sums of a cell that no glyph changes: over all 64 pixels, alpha,
 * ch*alpha and ch*ch*alpha, alpha squared, and the opaque alpha error A_O. */
struct CellTotals {
    uint32_t w;
    uint32_t s[3];
    uint32_t q[3];
    uint32_t a2;
    uint32_t a_o;
};

MORLU_HD inline CellTotals cell_totals(const uint8_t* cell) {
    CellTotals totals = {};
    for (int p = 0; p < 64; ++p) {
        const uint32_t a = cell[4 * p + 3];
        totals.w += a;
        for (int ch = 0; ch < 3; ++ch) {
            const uint32_t v = cell[4 * p + ch];
            totals.s[ch] += v * a;
            totals.q[ch] += v * v * a;
        }
        totals.a2 += a * a;
        totals.a_o += (255u - a) * (255u - a);
    }
    return totals;
}

MORLU_HD inline uint32_t mask_popcount(uint64_t mask) {
#ifdef __CUDA_ARCH__
    return (uint32_t)__popcll(mask);
#else
    return (uint32_t)__builtin_popcountll(mask);
#endif
}

/* The same sums as accumulate_glyph, from the cell's totals and one pass over
 * the set pixels only: class 0 is the total minus class 1, and
 *   A_T = sum over set pixels of (255 - a)^2 + sum over clear pixels of a^2
 *       = sum of a^2 + 65025 * popcount - 510 * W_1,
 * every term below 2^23, so the 32-bit arithmetic is exact. */
MORLU_HD inline GlyphSums accumulate_glyph_from_totals(const uint8_t* cell, uint64_t mask, const CellTotals& totals) {
    uint32_t w_set = 0;
    uint32_t s_set[3] = {0, 0, 0}, q_set[3] = {0, 0, 0};
    for (int p = 0; p < 64; ++p) {
        const uint32_t select = 0u - (uint32_t)((mask >> (63 - p)) & 1u);
        const uint32_t a = cell[4 * p + 3];
        w_set += a & select;
        for (int ch = 0; ch < 3; ++ch) {
            const uint32_t v = cell[4 * p + ch];
            const uint32_t s = v * a;
            s_set[ch] += s & select;
            q_set[ch] += (v * s) & select;
        }
    }
    GlyphSums sums;
    sums.w[1] = w_set;
    sums.w[0] = totals.w - w_set;
    for (int ch = 0; ch < 3; ++ch) {
        sums.s[1][ch] = s_set[ch];
        sums.s[0][ch] = totals.s[ch] - s_set[ch];
        sums.q[1][ch] = q_set[ch];
        sums.q[0][ch] = totals.q[ch] - q_set[ch];
    }
    sums.a_t = totals.a2 + 65025u * mask_popcount(mask) - 510u * w_set;
    sums.a_o = totals.a_o;
    return sums;
}

/* a + b, or 2^64 - 1 when the sum does not fit. The transparent cost adds the
 * threshold penalty T, which saturates at 2^64 - 1 for huge thresholds; a
 * wrapped sum would turn "never transparent" into "always transparent". The
 * other terms of a cost stay below 2^34, so no other sum can overflow. */
MORLU_HD inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? ~(uint64_t)0 : sum;
}

/* Means, class errors and the cheaper of the opaque and transparent options.
 * The transparent option wins only when strictly cheaper. */
MORLU_HD inline GlyphOption evaluate_glyph(const GlyphSums& sums, uint64_t threshold) {
    const uint32_t w_all = sums.w[0] + sums.w[1];
    uint64_t error[2] = {0, 0};
    uint32_t mean[2][3];
    for (int k = 0; k < 2; ++k) {
        for (int ch = 0; ch < 3; ++ch) {
            uint32_t m;
            if (sums.w[k] > 0) {
                m = sums.s[k][ch] / sums.w[k];
            } else if (w_all > 0) {
                m = (sums.s[0][ch] + sums.s[1][ch]) / w_all;
            } else {
                m = 0;
            }
            mean[k][ch] = m;
            /* Q - 2mS + Wm^2 is a sum of non-negative terms; adding before
             * subtracting keeps every intermediate non-negative. */
            error[k] += (uint64_t)sums.q[k][ch] + (uint64_t)sums.w[k] * m * m -
                        2ull * m * (uint64_t)sums.s[k][ch];
        }
    }
    const uint64_t opaque = error[0] + error[1] + 765ull * sums.a_o;
    const uint64_t transparent = saturating_add(error[1] + 765ull * sums.a_t, threshold);

    GlyphOption option;
    option.transparent = transparent < opaque ? 1 : 0;
    option.cost = option.transparent ? transparent : opaque;
    for (int ch = 0; ch < 3; ++ch) {
        option.foreground[ch] = (uint8_t)mean[1][ch];
        option.background[ch] = option.transparent ? 0 : (uint8_t)mean[0][ch];
    }
    return option;
}

/* The tie rule of both scorers: lower cost wins, equal cost goes to the lower
 * glyph index. */
MORLU_HD inline bool better_candidate(uint64_t cost, uint32_t index, uint64_t best_cost, uint32_t best_index) {
    return cost < best_cost || (cost == best_cost && index < best_index);
}

/* The penalty T of a transparent background: threshold * 64 * 65025 * 255 * 3
 * in single precision, rounded after each product, truncated to 64 bits with
 * saturation (NaN and negatives give 0). Callers compile with
 * -ffp-contract=off so the products are not fused. */
MORLU_HD inline uint64_t scaled_threshold(float threshold) {
    float t = threshold * 64.0f;
    t = t * 65025.0f;
    t = t * 255.0f;
    t = t * 3.0f;
    if (!(t > 0.0f)) return 0;
    if (t >= 18446744073709551616.0f) return ~(uint64_t)0;
    return (uint64_t)t;
}

}  /* namespace morlu */
