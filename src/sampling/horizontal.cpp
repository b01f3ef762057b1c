// The horizontal pass. See horizontal.hpp; the arithmetic is that of the
// two-pass definition, each output sample adding w * value over its window
// in ascending column order from 0, in single precision without fused
// operations, whichever strips the window spans.
#include "sampling/horizontal.hpp"

#include <algorithm>
#include <cstring>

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
            const F weight = splat<W>(weights[i][t]);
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
            const F weight = splat<W>(weights[i][t]);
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

    // The open columns [c, end): X at a time, then the rest in one smaller
    // group.
    template <std::size_t W, std::size_t B, std::size_t X>
    [[gnu::always_inline]] static inline void open_groups(HorizontalPass& p, HorizontalPass::OpenColumn* c,
                                                          HorizontalPass::OpenColumn* end, std::uint32_t s0,
                                                          std::uint32_t s1, std::uint8_t* __restrict cell_row) {
        for (; c + X <= end; c += X) continue_open_group<W, B, X>(p, c, s0, s1, cell_row);
        if constexpr (X > 1) {
            if (c < end) open_groups<W, B, X - 1>(p, c, end, s0, s1, cell_row);
        }
    }

    template <std::size_t W, std::size_t B>
    [[gnu::always_inline]] static inline void continue_open(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1,
                                                            std::uint8_t* __restrict cell_row) {
        constexpr std::size_t X = COLUMNS_AT_ONCE<W, B>;
        HorizontalPass::OpenColumn* c = p.open_.data();
        HorizontalPass::OpenColumn* const end = c + p.open_.size();
        open_groups<W, B, X>(p, c, end, s0, s1, cell_row);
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

    template <std::size_t W, std::size_t B>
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
        open_groups<W, B, X>(p, c, end, s0, s1, cell_row);
    }
};

namespace {

#define MORLU_HORIZONTAL_KERNELS(NAME, TARGET, W, B)                                                           \
    TARGET void continue_open_##NAME(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) { \
        HorizontalKernels::continue_open<W, B>(p, s0, s1, out);                                              \
    }                                                                                                        \
    TARGET void closed_##NAME(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {        \
        HorizontalKernels::closed<W, B>(p, s0, s1, out);                                                     \
    }                                                                                                        \
    TARGET void start_open_##NAME(HorizontalPass& p, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {    \
        HorizontalKernels::start_open<W, B>(p, s0, s1, out);                                                 \
    }

MORLU_HORIZONTAL_KERNELS(avx512, __attribute__((target("avx512f"))), 16, BLOCK_FLOATS)
MORLU_HORIZONTAL_KERNELS(avx2, __attribute__((target("avx2"))), 8, BLOCK_FLOATS)
MORLU_HORIZONTAL_KERNELS(sse2, , 4, BLOCK_FLOATS)
// One row: a column's 4 floats fill a 4-lane vector whatever the variant;
// the wider targets still give the compiler their encodings and registers.
MORLU_HORIZONTAL_KERNELS(row_avx512, __attribute__((target("avx512f"))), 4, ROW_FLOATS)
MORLU_HORIZONTAL_KERNELS(row_avx2, __attribute__((target("avx2"))), 4, ROW_FLOATS)
MORLU_HORIZONTAL_KERNELS(row_sse2, , 4, ROW_FLOATS)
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
