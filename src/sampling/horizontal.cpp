// The horizontal pass. See horizontal.hpp; the arithmetic is that of the
// two-pass definition, each output sample adding w * value over its window
// in ascending column order from 0, in single precision without fused
// operations, whichever strips the window spans.
#include "sampling/horizontal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "sampling/lanes.hpp"

// The vector helpers pass vectors by value between always-inlined functions
// of one target, never across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morlu::sampling {

namespace {

constexpr std::size_t CELL_BYTES = 256;

// Output columns whose taps run side by side. With 8 rows a column's sums
// fill 32 lanes: 8 vectors of sums over four columns with AVX-512, two
// with AVX2; SSE2, with 16 registers, takes one. With one
// row (B = 4) a column's sums are one 4-lane vector, so eight columns run
// side by side to cover the latency of an addition.
template <std::size_t W, std::size_t B>
constexpr std::size_t COLUMNS_AT_ONCE = B == ROW_FLOATS ? 8 : W == 16 ? 4 : W == 8 ? 2 : 1;

// A tap's weight in every lane. With one row (4 lanes) it is broadcast from
// memory, written v - 0 (which equals v, -0 included); splat's 0 + v stays
// an addition and a shuffle per weight, which there would outnumber the
// tap's own arithmetic. Either gives the same sums: a zero weight's product
// is a zero, and adding +0 or -0 leaves a sum unchanged, since no sum is
// ever -0. The wide layouts keep splat, which they run faster with.
template <std::size_t W, std::size_t B>
[[gnu::always_inline]] inline typename Vec<W>::F tap_weight(float v) {
    if constexpr (B == ROW_FLOATS) {
        return v - typename Vec<W>::F{};
    } else {
        return splat<W>(v);
    }
}

// Adds taps to the sums of X output columns: column i adds taps[i] block
// columns from in[i] with weights[i]. The 8 rows share their weights, so
// each tap is one multiply and one add over 32 independent lanes, W at a
// time; the addition chains of all 8 * X pixels run side by side, and each
// lane still sees exactly its own sequence of operations. The sums are local
// arrays of the caller, which stay in registers once this is inlined.
template <std::size_t W, std::size_t B, std::size_t X>
[[gnu::always_inline]] inline void add_taps(typename Vec<W>::F (&acc)[X][B / W],
                                            const float* const* weights, const float* const* in,
                                            const std::uint32_t* taps) {
    using F = typename Vec<W>::F;
    constexpr std::size_t N = B / W;
    std::uint32_t common = taps[0];
    for (std::size_t i = 1; i < X; ++i) common = std::min(common, taps[i]);
    for (std::uint32_t t = 0; t < common; ++t) {
        for (std::size_t i = 0; i < X; ++i) {
            const F weight = tap_weight<W, B>(weights[i][t]);
            const float* column = in[i] + std::size_t{t} * B;
            for (std::size_t n = 0; n < N; ++n) acc[i][n] = acc[i][n] + weight * load<W>(column + n * W);
        }
    }
    // The columns with more taps go on side by side too.
    std::uint32_t most = taps[0];
    for (std::size_t i = 1; i < X; ++i) most = std::max(most, taps[i]);
    for (std::uint32_t t = common; t < most; ++t) {
        for (std::size_t i = 0; i < X; ++i) {
            if (t >= taps[i]) continue;
            const F weight = tap_weight<W, B>(weights[i][t]);
            const float* column = in[i] + std::size_t{t} * B;
            for (std::size_t n = 0; n < N; ++n) acc[i][n] = acc[i][n] + weight * load<W>(column + n * W);
        }
    }
}

// Turns the sums of output column x into its 8 pixels, written straight into
// their cells: output pixel (x, 8R + j) is pixel (x % 8, j) of cell x / 8.
// With one row (B = 4) its pixel is every row's.
template <std::size_t W, std::size_t B>
[[gnu::always_inline]] inline void finish_column(bool premultiplied, const typename Vec<W>::F* acc, std::uint32_t x,
                                                 std::uint8_t* __restrict cell_row) {
    constexpr std::size_t N = B / W;
    std::uint8_t bytes[B];
    for (std::size_t n = 0; n < N; ++n) {
        if (premultiplied) {
            finish_translucent<W>(acc[n], bytes + n * W);
        } else {
            finish_opaque<W>(acc[n], bytes + n * W);
        }
    }
    std::uint8_t* cell = cell_row + std::size_t{x / 8} * CELL_BYTES + 4 * std::size_t{x % 8};
    for (std::size_t j = 0; j < 8; ++j) std::memcpy(cell + 32 * j, bytes + (B == ROW_FLOATS ? 0 : 4 * j), 4);
}

}  // namespace

struct HorizontalKernels {
    // X output columns from next_column_ on whose windows lie within the
    // strip from s0: all their taps at once, then their pixels. `tabled`
    // holds their weights from the axis' table, or is null when the axis
    // has none (they are computed here).
    template <std::size_t W, std::size_t B, std::size_t X>
    [[gnu::always_inline]] static inline void closed_columns(HorizontalPass& p, std::uint32_t s0,
                                                             const Window* windows, const float* const* tabled,
                                                             std::uint8_t* __restrict cell_row) {
        constexpr std::size_t N = B / W;
        const float* weights[X];
        const float* in[X];
        std::uint32_t taps[X];
        for (std::size_t i = 0; i < X; ++i) {
            if (tabled != nullptr) {
                weights[i] = tabled[i];
            } else {
                auto& scratch = p.scratch_[i];
                if (scratch.size() < windows[i].count) scratch.resize(windows[i].count);
                p.axis_.axis().weights(windows[i], scratch.data());
                weights[i] = scratch.data();
            }
            in[i] = p.in_ + std::size_t{windows[i].first - s0} * B;
            taps[i] = windows[i].count;
        }
        typename Vec<W>::F acc[X][N] = {};
        add_taps<W, B, X>(acc, weights, in, taps);
        for (std::size_t i = 0; i < X; ++i) {
            finish_column<W, B>(p.premultiplied_, acc[i], p.next_column_ + static_cast<std::uint32_t>(i), cell_row);
        }
        p.next_column_ += X;
    }

    // X open columns from first on go on from s0 (or the start of their
    // windows, for columns that begin in this strip) to the end of their
    // windows or the strip, whichever comes first: their taps side by side
    // (the columns are independent, so their addition chains overlap), then
    // each is finished or keeps its sums.
    template <std::size_t W, std::size_t B, std::size_t X>
    [[gnu::always_inline]] static inline void continue_open_group(HorizontalPass& p, HorizontalPass::OpenColumn* first,
                                                                  std::uint32_t s0, std::uint32_t s1,
                                                                  std::uint8_t* __restrict cell_row) {
        constexpr std::size_t N = B / W;
        const AxisTable* table = p.axis_.table();
        typename Vec<W>::F acc[X][N];
        const float* weights[X];
        const float* in[X];
        std::uint32_t taps[X];
        for (std::size_t i = 0; i < X; ++i) {
            HorizontalPass::OpenColumn& c = first[i];
            const std::uint32_t a = std::max(c.window.first, s0), b = std::min(c.window.end(), s1);
            for (std::size_t n = 0; n < N; ++n) acc[i][n] = load<W>(c.acc + n * W);
            weights[i] = table ? table->at(c.x, a) : c.weights.part(p.axis_.axis(), a, b, p.scratch_[i]);
            in[i] = p.in_ + std::size_t{a - s0} * B;
            taps[i] = b - a;
        }
        add_taps<W, B, X>(acc, weights, in, taps);
        for (std::size_t i = 0; i < X; ++i) {
            HorizontalPass::OpenColumn& c = first[i];
            if (c.window.end() <= s1) {
                finish_column<W, B>(p.premultiplied_, acc[i], c.x, cell_row);
            } else {
                std::memcpy(c.acc, acc[i], sizeof acc[i]);
            }
        }
    }

    // Four open columns of a one-row cell row in one 16-lane sum (AVX-512),
    // lanes 4i .. 4i + 3 column i's RGBA: from the first of their parts
    // in the strip to the last, every source column x adds w_i(x) * value(x)
    // to all 16 lanes, w_i(x) 0 outside column i's window. The weights of
    // 16 source columns are loaded per column, transposed to 4 columns per
    // 128-bit lane and spread to the lanes of their column; the value is
    // one pixel repeated. A product 0 * value is +0 or -0 (the values are
    // finite), and adding either leaves a sum unchanged, since no sum is
    // ever -0 (it starts at +0, and a rounded sum is -0 only when both terms
    // are): each output sample still sees exactly the taps of its window in
    // ascending order from 0. Where one source pixel lies in about six
    // windows, each pixel costs one 16-lane multiply and add per four
    // columns instead of a 4-lane one per column.
    __attribute__((target("avx512f"))) static void quad_row(HorizontalPass& p, HorizontalPass::OpenColumn* c,
                                                       std::uint32_t s0, std::uint32_t s1,
                                                       std::uint8_t* __restrict cell_row) {
        const AxisTable* table = p.axis_.table();
        std::uint32_t a[4], b[4];
        const float* weights[4];
        alignas(64) float sums[16];
        std::uint32_t lo = s1, hi = s0;
        for (std::size_t i = 0; i < 4; ++i) {
            a[i] = std::max(c[i].window.first, s0);
            b[i] = std::min(c[i].window.end(), s1);
            weights[i] = a[i] >= b[i] ? nullptr
                         : table      ? table->at(c[i].x, a[i])
                                      : c[i].weights.part(p.axis_.axis(), a[i], b[i], p.scratch_[i]);
            if (a[i] < b[i]) {
                lo = std::min(lo, a[i]);
                hi = std::max(hi, b[i]);
            }
            std::memcpy(sums + 4 * i, c[i].acc, 4 * sizeof(float));
        }
        __m512 acc = _mm512_load_ps(sums);
        // Lane group q of the transposed weights to the lanes of the 4 columns.
        __m512i spread[4];
        for (int q = 0; q < 4; ++q) {
            spread[q] = _mm512_set_epi32(4 * q + 3, 4 * q + 3, 4 * q + 3, 4 * q + 3, 4 * q + 2, 4 * q + 2, 4 * q + 2,
                                         4 * q + 2, 4 * q + 1, 4 * q + 1, 4 * q + 1, 4 * q + 1, 4 * q, 4 * q, 4 * q,
                                         4 * q);
        }
        const float* in = p.in_;
        // All lanes: the unmasked forms of these intrinsics start from an
        // undefined vector, which GCC 12 takes for an uninitialised one.
        constexpr __mmask16 ALL = 0xFFFF;
        for (std::uint32_t x0 = lo; x0 < hi; x0 += 16) {
            const std::uint32_t n = std::min<std::uint32_t>(16, hi - x0);
            __m512 w[4];
            for (std::size_t i = 0; i < 4; ++i) {
                // Source columns x0 + k inside [a, b): k in [from, to),
                // read from weight x0 + k - a. Only a window's first and
                // last blocks are partial; they go through a buffer, so
                // nothing outside the weights is read.
                const std::uint32_t from = weights[i] ? std::min(n, a[i] > x0 ? a[i] - x0 : 0) : 0;
                const std::uint32_t to = weights[i] ? std::min(n, b[i] > x0 ? b[i] - x0 : 0) : 0;
                if (from == 0 && to == 16) {
                    w[i] = _mm512_loadu_ps(weights[i] + (x0 - a[i]));
                } else if (from < to) {
                    alignas(64) float part[16] = {};
                    for (std::uint32_t k = from; k < to; ++k) part[k] = weights[i][x0 + k - a[i]];
                    w[i] = _mm512_load_ps(part);
                } else {
                    w[i] = _mm512_setzero_ps();
                }
            }
            const __m512 t0 = _mm512_maskz_unpacklo_ps(ALL, w[0], w[1]), t1 = _mm512_maskz_unpackhi_ps(ALL, w[0], w[1]);
            const __m512 t2 = _mm512_maskz_unpacklo_ps(ALL, w[2], w[3]), t3 = _mm512_maskz_unpackhi_ps(ALL, w[2], w[3]);
            // Lane group q of by[r] holds the 4 columns' weights of x0 + 4q + r.
            const __m512 by[4] = {_mm512_maskz_shuffle_ps(ALL, t0, t2, 0x44), _mm512_maskz_shuffle_ps(ALL, t0, t2, 0xEE),
                                  _mm512_maskz_shuffle_ps(ALL, t1, t3, 0x44), _mm512_maskz_shuffle_ps(ALL, t1, t3, 0xEE)};
            const float* value = in + std::size_t{x0 - s0} * ROW_FLOATS;
            if (n == 16) {
                for (std::uint32_t k = 0; k < 16; ++k) {
                    const __m512 weight = _mm512_maskz_permutexvar_ps(ALL, spread[k / 4], by[k % 4]);
                    const __m512 v = _mm512_maskz_broadcast_f32x4(ALL, _mm_loadu_ps(value + 4 * k));
                    acc = _mm512_add_ps(acc, _mm512_mul_ps(weight, v));
                }
            } else {
                for (std::uint32_t k = 0; k < n; ++k) {
                    const __m512 weight = _mm512_maskz_permutexvar_ps(ALL, spread[k / 4], by[k % 4]);
                    const __m512 v = _mm512_maskz_broadcast_f32x4(ALL, _mm_loadu_ps(value + 4 * k));
                    acc = _mm512_add_ps(acc, _mm512_mul_ps(weight, v));
                }
            }
        }
        _mm512_store_ps(sums, acc);
        for (std::size_t i = 0; i < 4; ++i) {
            if (c[i].window.end() <= s1) {
                typename Vec<4>::F column;
                std::memcpy(&column, sums + 4 * i, sizeof column);
                finish_column<4, ROW_FLOATS>(p.premultiplied_, &column, c[i].x, cell_row);
            } else {
                std::memcpy(c[i].acc, sums + 4 * i, 4 * sizeof(float));
            }
        }
    }

    // The open columns [c, end): X at a time, then the rest in one smaller
    // group; with Quad (one row, AVX-512) first four at a time in one sum.
    template <std::size_t W, std::size_t B, std::size_t X, bool Quad = false>
    [[gnu::always_inline]] static inline void open_groups(HorizontalPass& p, HorizontalPass::OpenColumn* c,
                                                          HorizontalPass::OpenColumn* end, std::uint32_t s0,
                                                          std::uint32_t s1, std::uint8_t* __restrict cell_row) {
        if constexpr (Quad) {
            for (; c + 4 <= end; c += 4) quad_row(p, c, s0, s1, cell_row);
        }
        for (; c + X <= end; c += X) continue_open_group<W, B, X>(p, c, s0, s1, cell_row);
        if constexpr (X > 1) {
            if (c < end) open_groups<W, B, X - 1>(p, c, end, s0, s1, cell_row);
        }
    }

    template <std::size_t W, std::size_t B, bool Quad>
    [[gnu::always_inline]] static inline void continue_open(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1,
                                                            std::uint8_t* __restrict cell_row) {
        constexpr std::size_t X = COLUMNS_AT_ONCE<W, B>;
        HorizontalPass::OpenColumn* c = p.open_.data();
        HorizontalPass::OpenColumn* const end = c + p.open_.size();
        open_groups<W, B, X, Quad>(p, c, end, s0, s1, cell_row);
        std::size_t finished = 0;
        for (HorizontalPass::OpenColumn& open : p.open_) {
            if (open.window.end() > s1) continue;
            if (!p.axis_.table()) open.weights.release(p.room_);
            ++finished;
        }
        p.open_.erase(p.open_.begin(), p.open_.begin() + static_cast<std::ptrdiff_t>(finished));
    }

    template <std::size_t W, std::size_t B>
    [[gnu::always_inline]] static inline void closed(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1,
                                                     std::uint8_t* __restrict cell_row) {
        constexpr std::size_t X = COLUMNS_AT_ONCE<W, B>;
        const std::uint32_t m = p.axis_.outputs();
        const AxisTable* table = p.axis_.table();
        Window windows[X];
        const float* weights[X];
        if (s1 == p.axis_.axis().inputs() && table) {
            // The last strip, where every window left ends: no tests needed
            // (the only strip of an ordinary picture).
            for (; p.next_column_ + X <= m;) {
                for (std::size_t i = 0; i < X; ++i) {
                    const std::uint32_t x = p.next_column_ + static_cast<std::uint32_t>(i);
                    windows[i] = table->window(x);
                    weights[i] = table->at(x, windows[i].first);
                }
                closed_columns<W, B, X>(p, s0, windows, weights, cell_row);
            }
            while (p.next_column_ < m) {
                windows[0] = table->window(p.next_column_);
                weights[0] = table->at(p.next_column_, windows[0].first);
                closed_columns<W, B, 1>(p, s0, windows, weights, cell_row);
            }
            return;
        }
        while (p.next_column_ < m) {
            windows[0] = p.axis_.window(p.next_column_);
            if (windows[0].end() > s1) return;
            std::size_t take = 1;
            while (take < X && p.next_column_ + take < m) {
                windows[take] = p.axis_.window(p.next_column_ + static_cast<std::uint32_t>(take));
                if (windows[take].end() > s1) break;
                ++take;
            }
            for (std::size_t i = 0; i < take && table; ++i) {
                weights[i] = table->at(p.next_column_ + static_cast<std::uint32_t>(i), windows[i].first);
            }
            if (take == X) {
                closed_columns<W, B, X>(p, s0, windows, table ? weights : nullptr, cell_row);
            } else {
                closed_columns<W, B, 1>(p, s0, windows, table ? weights : nullptr, cell_row);
            }
        }
    }

    template <std::size_t W, std::size_t B, bool Quad>
    [[gnu::always_inline]] static inline void start_open(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1,
                                                         std::uint8_t* __restrict cell_row) {
        // Every column that begins here ends in a later strip (the ones
        // ending here were closed), so none finishes: they are opened
        // first, then their taps run X columns side by side.
        const std::uint32_t m = p.axis_.outputs();
        const std::size_t begun = p.open_.size();
        while (p.next_column_ < m) {
            const Window window = p.axis_.window(p.next_column_);
            if (window.first >= s1) break;
            HorizontalPass::OpenColumn& c = p.open_.emplace_back();
            c.x = p.next_column_++;
            c.window = window;
            std::fill(std::begin(c.acc), std::end(c.acc), 0.0f);
            if (!p.axis_.table()) c.weights.make(p.axis_.axis(), c.window, p.room_);
        }
        constexpr std::size_t X = COLUMNS_AT_ONCE<W, B>;
        HorizontalPass::OpenColumn* c = p.open_.data() + begun;
        HorizontalPass::OpenColumn* const end = p.open_.data() + p.open_.size();
        open_groups<W, B, X, Quad>(p, c, end, s0, s1, cell_row);
    }
};

namespace {

#define MORLU_HORIZONTAL_KERNELS(NAME, TARGET, W, B, QUAD)                                                     \
    TARGET void continue_open_##NAME(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) { \
        HorizontalKernels::continue_open<W, B, QUAD>(p, s0, s1, out);                                        \
    }                                                                                                        \
    TARGET void closed_##NAME(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {        \
        HorizontalKernels::closed<W, B>(p, s0, s1, out);                                                     \
    }                                                                                                        \
    TARGET void start_open_##NAME(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {    \
        HorizontalKernels::start_open<W, B, QUAD>(p, s0, s1, out);                                           \
    }

MORLU_HORIZONTAL_KERNELS(avx512, __attribute__((target("avx512f"))), 16, BLOCK_FLOATS, false)
MORLU_HORIZONTAL_KERNELS(avx2, __attribute__((target("avx2"))), 8, BLOCK_FLOATS, false)
MORLU_HORIZONTAL_KERNELS(sse2, , 4, BLOCK_FLOATS, false)
// One row: a column's 4 floats fill a 4-lane vector whatever the variant;
// the wider targets still give the compiler their encodings and registers,
// and AVX-512 runs open columns four to a register (quad_row).
MORLU_HORIZONTAL_KERNELS(row_avx512, __attribute__((target("avx512f"))), 4, ROW_FLOATS, true)
MORLU_HORIZONTAL_KERNELS(row_avx2, __attribute__((target("avx2"))), 4, ROW_FLOATS, false)
MORLU_HORIZONTAL_KERNELS(row_sse2, , 4, ROW_FLOATS, false)
#undef MORLU_HORIZONTAL_KERNELS

}  // namespace

HorizontalPass::HorizontalPass(bool premultiplied, const AxisWeights& axis, std::uint32_t strip, Variant variant,
                               KeptRoom& room)
    : premultiplied_(premultiplied), axis_(axis), room_(room), block_(std::size_t{strip} * BLOCK_FLOATS) {
    static constexpr Kernels AVX512{continue_open_avx512, closed_avx512, start_open_avx512};
    static constexpr Kernels AVX2{continue_open_avx2, closed_avx2, start_open_avx2};
    static constexpr Kernels SSE2{continue_open_sse2, closed_sse2, start_open_sse2};
    static constexpr Kernels ROW_AVX512{continue_open_row_avx512, closed_row_avx512, start_open_row_avx512};
    static constexpr Kernels ROW_AVX2{continue_open_row_avx2, closed_row_avx2, start_open_row_avx2};
    static constexpr Kernels ROW_SSE2{continue_open_row_sse2, closed_row_sse2, start_open_row_sse2};
    rows_kernels_ = variant == Variant::avx512 ? &AVX512 : variant == Variant::avx2 ? &AVX2 : &SSE2;
    row_kernels_ = variant == Variant::avx512 ? &ROW_AVX512 : variant == Variant::avx2 ? &ROW_AVX2 : &ROW_SSE2;
    kernels_ = rows_kernels_;
}

HorizontalPass::~HorizontalPass() {
    for (OpenColumn& c : open_) c.weights.release(room_);
}

void HorizontalPass::begin_cell_row(RowLayout layout) {
    next_column_ = 0;
    layout_ = layout;
    kernels_ = layout == RowLayout::one_row ? row_kernels_ : rows_kernels_;
}

void HorizontalPass::interleave(const float* rows, std::uint32_t s0, std::uint32_t s1) {
    if (layout_ != RowLayout::rows) {
        // Row 0 already has a column's 4 floats at 4 * (x - s0), or the
        // strip comes interleaved.
        in_ = rows;
        return;
    }
    in_ = block_.data();
    const std::size_t count = std::size_t{s1 - s0} * 4;
    for (std::size_t x = 0; x < s1 - s0; ++x) {
        for (std::size_t j = 0; j < 8; ++j) {
            std::memcpy(&block_[x * BLOCK_FLOATS + 4 * j], &rows[j * count + 4 * x], 4 * sizeof(float));
        }
    }
}

}  // namespace morlu::sampling
