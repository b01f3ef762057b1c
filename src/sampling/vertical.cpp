// The vertical pass. See vertical.hpp; the arithmetic is that of the
// two-pass definition, each output sample adding w * row over its window in
// ascending row order from 0, in single precision without fused operations.
#include "sampling/vertical.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sampling/lanes.hpp"

// The vector helpers pass vectors by value between always-inlined functions
// of one target, never across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morlu::sampling {

namespace {

// The most source rows a cell row's windows may span for the interleaved
// layout (its weights take 128 bytes a row).
constexpr std::uint32_t MAX_ACROSS_SPAN = 64;

// The 4 floats at p repeated across W lanes.
template <std::size_t W>
[[gnu::always_inline]] inline typename Vec<W>::F repeat4(const float* p) {
    typename Vec<W>::F v;
    for (std::size_t k = 0; k < W; ++k) v[k] = p[k % 4];
    return v;
}

// P source pixels from column x of the strip, for the interleaved layout:
// lane 4j + c of a pixel's 32 sums is channel c of output row j, and every
// source row of the span adds weight * value to all 32, the weight 0 where
// the row lies outside row j's window. Adding 0 * value (+0, the values
// being finite and not negative) leaves a sum unchanged, since no sum is
// ever -0 (it starts at +0, and a rounded sum is -0 only when both terms
// are), so each output sample still sees exactly the taps of its window in
// ascending order from 0.
template <std::size_t W, std::size_t P>
[[gnu::always_inline]] inline void across_pixels(float* __restrict out, const float* const* rows,
                                                 const float* across, std::uint32_t span, std::uint32_t x) {
    using F = typename Vec<W>::F;
    constexpr std::size_t N = 32 / W;
    F acc[P][N] = {};
    for (std::uint32_t y = 0; y < span; ++y) {
        F weight[N];
        for (std::size_t n = 0; n < N; ++n) weight[n] = load<W>(across + 32 * std::size_t{y} + n * W);
        const float* row = rows[y] + 4 * std::size_t{x};
        for (std::size_t q = 0; q < P; ++q) {
            const F value = repeat4<W>(row + 4 * q);
            for (std::size_t n = 0; n < N; ++n) acc[q][n] = acc[q][n] + weight[n] * value;
        }
    }
    for (std::size_t q = 0; q < P; ++q) {
        for (std::size_t n = 0; n < N; ++n) std::memcpy(out + 32 * (x + q) + n * W, &acc[q][n], sizeof acc[q][n]);
    }
}

// A source row as the vertical pass reads it: 4 floats per pixel, the byte
// values themselves (opaque path) or a = A / 255 and c = (C / 255) * a
// (translucent path).
__attribute__((target_clones("avx512f", "avx2", "default"))) void convert_row(
    const std::uint8_t* __restrict in, float* __restrict out, std::size_t count, bool premultiply) {
    if (!premultiply) {
        for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(in[k]);
        return;
    }
    for (std::size_t k = 0; k < count; k += 4) {
        const float a = static_cast<float>(in[k + 3]) / 255.0f;
        out[k + 0] = (static_cast<float>(in[k + 0]) / 255.0f) * a;
        out[k + 1] = (static_cast<float>(in[k + 1]) / 255.0f) * a;
        out[k + 2] = (static_cast<float>(in[k + 2]) / 255.0f) * a;
        out[k + 3] = a;
    }
}

// v in every lane, for the weights of the narrow sweep below. Written
// v - 0, which equals v for every v (-0 included) and so compiles to a
// broadcast from memory alone, where splat's 0 + v stays an addition and a
// shuffle per weight (it turns -0 into +0). Either weight gives the same
// sums: a product of a zero weight is a zero, and adding +0 or -0 leaves a
// sum unchanged, since no sum is ever -0 (it starts at +0, and a rounded
// sum is -0 only when both terms are).
// The 16-lane sweep (a strip 4 pixels wide) keeps splat, which it runs
// faster with.
template <std::size_t V>
[[gnu::always_inline]] inline typename Vec<V>::F broadcast(float v) {
    if constexpr (V == 16) {
        return splat<V>(v);
    } else {
        return v - typename Vec<V>::F{};
    }
}

// Source rows [y0, y1) for A output rows that all take every one of them:
// sums[i] += at_row[i][y - y0] * row y, for y in ascending order.
template <std::size_t V, std::uint32_t A>
[[gnu::always_inline]] inline void sweep_segment(typename Vec<V>::F* sums, const float* const* at_row,
                                                 std::size_t k, const float* const* chunk, std::uint32_t y0,
                                                 std::uint32_t y1) {
    using F = typename Vec<V>::F;
    F v[A];
    const float* w[A];
    for (std::uint32_t i = 0; i < A; ++i) {
        v[i] = sums[i];
        w[i] = at_row[i];
    }
    for (std::uint32_t t = 0; t < y1 - y0; ++t) {
        const F row = load<V>(chunk[y0 + t] + k);
        for (std::uint32_t i = 0; i < A; ++i) v[i] = v[i] + broadcast<V>(w[i][t]) * row;
    }
    for (std::uint32_t i = 0; i < A; ++i) sums[i] = v[i];
}

// The sums of lanes [k, k + V) of the 8 output rows over one chunk, taken
// source row by source row: each source row adds its term to every output
// row whose taps include it, in ascending order, so the addition chains of
// the 8 rows overlap. This is for narrow strips, where a run along the row
// is too short to give each output row's chain company of its own. The
// chunk is cut where a window starts or ends, so that within a piece the
// same output rows take every source row.
template <std::size_t V>
[[gnu::always_inline]] inline void vertical_sweep(float* mid, std::size_t count, std::size_t k,
                                                  const float* const* chunk, const std::uint32_t* from,
                                                  const float* const* weights, const std::uint32_t* taps,
                                                  const bool* fresh) {
    using F = typename Vec<V>::F;
    F v[8];
    std::uint32_t cuts[16];
    std::uint32_t ncuts = 0;
    for (std::uint32_t j = 0; j < 8; ++j) {
        v[j] = F{};
        if (taps[j] == 0) continue;
        if (!fresh[j]) v[j] = load<V>(mid + j * count + k);
        cuts[ncuts++] = from[j];
        cuts[ncuts++] = from[j] + taps[j];
    }
    std::sort(cuts, cuts + ncuts);
    for (std::uint32_t c = 0; c + 1 < ncuts; ++c) {
        const std::uint32_t y0 = cuts[c], y1 = cuts[c + 1];
        if (y0 == y1) continue;
        F sums[8];
        const float* at_row[8];
        std::uint32_t rows[8];
        std::uint32_t active = 0;
        for (std::uint32_t j = 0; j < 8; ++j) {
            if (taps[j] == 0 || y0 < from[j] || y0 >= from[j] + taps[j]) continue;
            rows[active] = j;
            sums[active] = v[j];
            // weights[j] starts at source row from[j] of the chunk.
            at_row[active] = weights[j] + (y0 - from[j]);
            ++active;
        }
        switch (active) {
            case 1: sweep_segment<V, 1>(sums, at_row, k, chunk, y0, y1); break;
            case 2: sweep_segment<V, 2>(sums, at_row, k, chunk, y0, y1); break;
            case 3: sweep_segment<V, 3>(sums, at_row, k, chunk, y0, y1); break;
            case 4: sweep_segment<V, 4>(sums, at_row, k, chunk, y0, y1); break;
            case 5: sweep_segment<V, 5>(sums, at_row, k, chunk, y0, y1); break;
            case 6: sweep_segment<V, 6>(sums, at_row, k, chunk, y0, y1); break;
            case 7: sweep_segment<V, 7>(sums, at_row, k, chunk, y0, y1); break;
            case 8: sweep_segment<V, 8>(sums, at_row, k, chunk, y0, y1); break;
            default: break;
        }
        for (std::uint32_t i = 0; i < active; ++i) v[rows[i]] = sums[i];
    }
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (taps[j] != 0) std::memcpy(mid + j * count + k, &v[j], sizeof v[j]);
    }
}

// One chunk of source rows for the 8 output rows, into mid (row j at
// j * count). Output row j adds the taps rows[j][0 .. taps[j]) with
// weights[j]; `fresh` rows start from 0, the others go on from the sums in
// mid. It runs along the row in runs of C * W floats and computes all 8
// output rows of a run before moving on, so the source floats of a run,
// shared by the overlapping windows, are fetched once and then read from the
// first-level cache. Within a run each sum stays in a register over all its
// taps, several side by side so that their addition chains overlap. count
// is a multiple of 4 (whole pixels).
template <std::size_t W>
[[gnu::always_inline]] inline void vertical_chunk(float* mid, std::size_t count, const float* const* const* rows,
                                                  const float* const* weights, const std::uint32_t* taps,
                                                  const bool* fresh, const float* const* chunk,
                                                  const std::uint32_t* from) {
    using F = typename Vec<W>::F;
    // Independent sums per run: enough to cover the latency of an addition
    // on both adders, few enough to stay in registers (16 of them for SSE2).
    constexpr std::size_t C = 8;
    std::size_t k = 0;
    for (; k + C * W <= count; k += C * W) {
        for (std::uint32_t j = 0; j < 8; ++j) {
            if (taps[j] == 0) continue;
            float* out = mid + j * count + k;
            F v[C];
            for (std::size_t c = 0; c < C; ++c) v[c] = fresh[j] ? F{} : load<W>(out + c * W);
            for (std::uint32_t t = 0; t < taps[j]; ++t) {
                const F weight = splat<W>(weights[j][t]);
                const float* row = rows[j][t] + k;
                for (std::size_t c = 0; c < C; ++c) v[c] = v[c] + weight * load<W>(row + c * W);
            }
            for (std::size_t c = 0; c < C; ++c) std::memcpy(out + c * W, &v[c], sizeof v[c]);
        }
    }
    for (; k + W <= count; k += W) vertical_sweep<W>(mid, count, k, chunk, from, weights, taps, fresh);
    for (; k < count; k += 4) vertical_sweep<4>(mid, count, k, chunk, from, weights, taps, fresh);
}

}  // namespace

struct VerticalKernels {
    // The pass over source columns [s0, s1) in chunks of source rows.
    // The interleaved layout: the span in one chunk, 8 sums side by side.
    template <std::size_t W>
    [[gnu::always_inline]] static inline void filter_across(VerticalPass& p, std::uint32_t s0, std::uint32_t s1) {
        constexpr std::size_t P = W == 16 ? 4 : W == 8 ? 2 : 1;
        const std::uint32_t span = p.span_hi_ - p.span_lo_;
        p.source_rows(p.span_lo_, p.span_hi_, s0, s1);
        const std::uint32_t n = s1 - s0;
        std::uint32_t x = 0;
        for (; x + P <= n; x += P) across_pixels<W, P>(p.mid_.data(), p.chunk_rows_.data(), p.across_.data(), span, x);
        for (; x < n; ++x) across_pixels<W, 1>(p.mid_.data(), p.chunk_rows_.data(), p.across_.data(), span, x);
    }

    template <std::size_t W>
    [[gnu::always_inline]] static inline void filter(VerticalPass& p, std::uint32_t s0, std::uint32_t s1) {
        if (p.copies_row_) {
            p.source_rows(p.span_lo_, p.span_hi_, s0, s1);
            p.out_ = p.chunk_rows_[0];
            return;
        }
        p.out_ = p.mid_.data();
        if (p.layout_ == RowLayout::interleaved) {
            filter_across<W>(p, s0, s1);
            return;
        }
        const std::size_t count = std::size_t{s1 - s0} * 4;
        for (std::uint32_t c0 = p.span_lo_; c0 < p.span_hi_;) {
            const std::uint32_t c1 = std::min(p.span_hi_, c0 + std::min(p.chunk_, p.span_hi_ - c0));
            p.source_rows(c0, c1, s0, s1);
            const float* const* rows[8];
            const float* weights[8];
            std::uint32_t taps[8];
            std::uint32_t from[8];
            bool fresh[8];
            for (std::uint32_t j = 0; j < 8; ++j) {
                const Window& w = p.windows_[j];
                const std::uint32_t a = std::max(w.first, c0), b = std::min(w.end(), c1);
                taps[j] = a < b && (j == 0 || p.layout_ != RowLayout::one_row) ? b - a : 0;
                from[j] = a - c0;
                if (taps[j] == 0) continue;
                rows[j] = p.chunk_rows_.data() + (a - c0);
                weights[j] = p.row_weights(j, a, b);
                fresh[j] = a == w.first;
            }
            vertical_chunk<W>(p.mid_.data(), count, rows, weights, taps, fresh, p.chunk_rows_.data(), from);
            c0 = c1;
        }
    }
};

namespace {

__attribute__((target("avx512f"))) void filter_avx512(VerticalPass& p, std::uint32_t s0, std::uint32_t s1) {
    VerticalKernels::filter<16>(p, s0, s1);
}
__attribute__((target("avx2"))) void filter_avx2(VerticalPass& p, std::uint32_t s0, std::uint32_t s1) {
    VerticalKernels::filter<8>(p, s0, s1);
}
void filter_sse2(VerticalPass& p, std::uint32_t s0, std::uint32_t s1) { VerticalKernels::filter<4>(p, s0, s1); }

}  // namespace

VerticalPass::VerticalPass(const SourceImage& image, bool premultiply, const AxisWeights& axis, std::uint32_t strip,
                           std::uint32_t chunk, Variant variant, KeptRoom& room)
    : pixels_(image.pixels().data()),
      width_(image.width()),
      premultiply_(premultiply),
      axis_(axis),
      room_(room),
      strip_(strip),
      chunk_(chunk),
      filter_(variant == Variant::avx512 ? filter_avx512 : variant == Variant::avx2 ? filter_avx2 : filter_sse2),
      ring_(std::size_t{strip} * 4 * chunk),
      slot_tag_(chunk, std::numeric_limits<std::uint64_t>::max()),
      chunk_rows_(chunk),
      mid_(std::size_t{strip} * 4 * 8) {}

VerticalPass::~VerticalPass() {
    for (OutputWeights& w : weights_) w.release(room_);
}

void VerticalPass::begin_cell_row(std::uint32_t r) {
    first_row_ = 8 * r;
    span_lo_ = std::numeric_limits<std::uint32_t>::max();
    span_hi_ = 0;
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (!axis_.table()) weights_[j].release(room_);
    }
    for (std::uint32_t j = 0; j < 8; ++j) {
        windows_[j] = axis_.window(first_row_ + j);
        if (!axis_.table()) weights_[j].make(axis_.axis(), windows_[j], room_);
        span_lo_ = std::min(span_lo_, windows_[j].first);
        span_hi_ = std::max(span_hi_, windows_[j].end());
    }
    // Rows of one window and bitwise equal weights (compared in the table,
    // the only place they all are at hand).
    layout_ = RowLayout::rows;
    copies_row_ = false;
    const AxisTable* table = axis_.table();
    if (!table) return;
    bool same = true;
    const Window& w0 = windows_[0];
    for (std::uint32_t j = 1; j < 8 && same; ++j) {
        same = windows_[j].first == w0.first && windows_[j].count == w0.count &&
               std::memcmp(table->at(first_row_ + j, w0.first), table->at(first_row_, w0.first),
                           std::size_t{w0.count} * sizeof(float)) == 0;
    }
    if (same) {
        layout_ = RowLayout::one_row;
        copies_row_ = w0.count == 1 && *table->at(first_row_, w0.first) == 1.0f;
        return;
    }
    // Across: every source row of the span costs all 8 rows' arithmetic, so
    // it is taken when at least half of that is the windows' own taps, over
    // a span that one chunk holds.
    const std::uint32_t span = span_hi_ - span_lo_;
    std::uint32_t taps = 0;
    for (const Window& w : windows_) taps += w.count;
    if (span > chunk_ || span > MAX_ACROSS_SPAN || 2 * taps < 8 * span) return;
    layout_ = RowLayout::interleaved;
    across_.assign(std::size_t{span} * 32, 0.0f);
    for (std::uint32_t j = 0; j < 8; ++j) {
        const float* w = table->at(first_row_ + j, windows_[j].first);
        for (std::uint32_t t = 0; t < windows_[j].count; ++t) {
            float* lanes = &across_[std::size_t{windows_[j].first - span_lo_ + t} * 32 + 4 * j];
            for (int c = 0; c < 4; ++c) lanes[c] = w[t];
        }
    }
}

void VerticalPass::source_rows(std::uint32_t c0, std::uint32_t c1, std::uint32_t s0, std::uint32_t s1) {
    const std::size_t slot_floats = std::size_t{strip_} * 4;
    if (strip_ == width_) {
        // One strip covers the image, so its rows lie end to end in the
        // source, and the ring holds the rows [held_lo_, held_hi_) in their
        // slots: only the rows past them are converted, in runs of
        // consecutive slots (a narrow image has many short rows). Chunks
        // come in ascending order within a cell row, and a cell row's first
        // chunk starts at or after the previous one's.
        std::uint32_t y = c0;
        if (c0 < held_lo_ || c0 > held_hi_) held_lo_ = held_hi_ = c0;
        y = std::max(c0, held_hi_);
        while (y < c1) {
            const std::size_t slot = y % chunk_;
            const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(c1, y + (chunk_ - slot)));
            convert_row(pixels_ + std::size_t{y} * width_ * 4, ring_.data() + slot * slot_floats,
                        slot_floats * (end - y), premultiply_);
            y = end;
        }
        held_hi_ = std::max(held_hi_, c1);
        held_lo_ = std::max(held_lo_, held_hi_ - std::min(held_hi_, chunk_));
        // Slots run on from c0's to the ring's end, then from its start:
        // two arithmetic runs of addresses, which vectorise (a narrow
        // image's chunks are long).
        const std::size_t first_slot = c0 % chunk_;
        const std::size_t before_wrap = std::min<std::size_t>(c1 - c0, chunk_ - first_slot);
        const float* const at = ring_.data() + first_slot * slot_floats;
        const float** const out = chunk_rows_.data();
        for (std::size_t i = 0; i < before_wrap; ++i) out[i] = at + i * slot_floats;
        for (std::size_t i = before_wrap; i < c1 - c0; ++i) out[i] = ring_.data() + (i - before_wrap) * slot_floats;
        return;
    }
    const std::uint64_t strip_tag = std::uint64_t{s0 / strip_} << 32;
    const std::size_t row_floats = std::size_t{s1 - s0} * 4;
    std::size_t slot = c0 % chunk_;
    for (std::uint32_t y = c0; y < c1; ++y) {
        float* out = ring_.data() + slot * slot_floats;
        if (slot_tag_[slot] != (strip_tag | y)) {
            convert_row(pixels_ + (std::size_t{y} * width_ + s0) * 4, out, row_floats, premultiply_);
            slot_tag_[slot] = strip_tag | y;
        }
        chunk_rows_[y - c0] = out;
        slot = slot + 1 == chunk_ ? 0 : slot + 1;
    }
}

const float* VerticalPass::row_weights(std::uint32_t j, std::uint32_t a, std::uint32_t b) {
    if (const AxisTable* table = axis_.table()) return table->at(first_row_ + j, a);
    return weights_[j].part(axis_.axis(), a, b, scratch_[j]);
}

}  // namespace morlu::sampling
