// Cell sampling: resamples a request's image to 8 pixels per cell in both
// directions with a separable Lanczos-3 filter and cuts the result into cell
// blocks.
//
// The result is defined to the last bit, so every arithmetic step here is a
// single-precision operation in a fixed order: no fused multiply-add (the
// build sets -ffp-contract=off and nothing here uses FMA intrinsics), sums
// accumulated in ascending input order starting from 0.0f, and both passes
// run even along an axis whose size does not change. The speed comes from
// computing each axis' weights once per request (when they fit a small
// table) and from vectorising across the other axis and the channels, which
// leaves each output sample's own sequence of operations untouched.
//
// Working memory is bounded whatever the image's shape (see
// sampling_detail::Budget): the source is filtered in strips of columns and
// chunks of rows, and weights that do not fit their budget are computed when
// they are needed, so a one-row image millions of pixels wide, or a tall one,
// needs no more than an ordinary photo besides its own pixels and the cells.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "sampling/request.hpp"
#include "sampling/sampling_internal.hpp"

// The vector helpers pass vectors by value between always-inlined functions
// of one target, never across a call, so the ABI note is moot; the note is
// raised where templates are instantiated, at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morlu {

namespace {

using sampling_detail::finish_opaque;
using sampling_detail::finish_translucent;
using sampling_detail::load;
using sampling_detail::splat;

constexpr float PI = 3.14159274f;  // pi rounded to single precision
constexpr std::size_t CELL_BYTES = 256;

// The Lanczos-3 kernel K(x) = sinc(x) * sinc(x / 3) for |x| < 3, else 0,
// with sinc(t) = sin(pi t) / (pi t) and sinc(0) = 1, at x = (i - base) / scale
// for i = a .. a + n - 1 (n at most KERNEL_BATCH).
//
// The sine is taken in double and rounded once to float: the C library's
// sinf is not correctly rounded and differs between processors, while the
// double sine rounded to float gives the same bits on every machine this
// runs on.
//
// The work is done in three sweeps: the arithmetic before the sines, the
// sines, the arithmetic after them. The
// sweeps without calls vectorise, and the sines of a batch, independent of
// each other, overlap instead of waiting on each other's divisions. A lane
// whose x is 0 or out of range gets its value from the selects at the end;
// what its other lanes computed (0 / 0 included) is not used.
constexpr std::uint32_t KERNEL_BATCH = 64;

__attribute__((target_clones("avx512f", "avx2", "default"))) void kernel_batch(std::uint32_t a, std::uint32_t n,
                                                                               float base, float scale,
                                                                               float* __restrict out) {
    float x[KERNEL_BATCH], x3[KERNEL_BATCH], arg[KERNEL_BATCH], arg3[KERNEL_BATCH];
    float sine[KERNEL_BATCH], sine3[KERNEL_BATCH];
    for (std::uint32_t k = 0; k < n; ++k) {
        // The index as a float, through double, where every index is exact.
        const auto i = static_cast<float>(static_cast<double>(a) + static_cast<double>(k));
        x[k] = (i - base) / scale;
        x3[k] = x[k] / 3.0f;
        arg[k] = PI * x[k];
        arg3[k] = PI * x3[k];
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        sine[k] = static_cast<float>(std::sin(static_cast<double>(arg[k])));
        sine3[k] = static_cast<float>(std::sin(static_cast<double>(arg3[k])));
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        const float s = x[k] == 0.0f ? 1.0f : sine[k] / arg[k];
        const float s3 = x3[k] == 0.0f ? 1.0f : sine3[k] / arg3[k];
        out[k] = std::fabs(x[k]) < 3.0f ? s * s3 : 0.0f;
    }
}

std::int64_t saturate_to_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The window of one output sample of a pass: inputs first .. first + count - 1,
// weights K((i - base) / scale) divided by their sum.
struct Window {
    std::uint32_t first;
    std::uint32_t count;
    float base;
    std::uint32_t end() const { return first + count; }
};

// One pass along one axis, n inputs to m outputs. Windows and weights are
// computed from the output index alone, so any of them can be made when it
// is needed, in any order, with the same bits. Both ends of the windows
// never decrease with the output index (centre does not, and floor, ceil and
// the clamps keep that order), which lets the passes sweep the source once.
class Axis {
public:
    Axis(std::uint32_t n, std::uint32_t m)
        : n_(n),
          m_(m),
          ratio_(static_cast<float>(n) / static_cast<float>(m)),
          scale_(std::max(ratio_, 1.0f)),
          support_(3.0f * scale_) {}

    std::uint32_t outputs() const { return m_; }

    Window window(std::uint32_t o) const {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio_;
        const auto last = static_cast<std::int64_t>(n_) - 1;
        const std::int64_t left = std::clamp(saturate_to_i64(std::floor(centre - support_)), std::int64_t{0}, last);
        const std::int64_t right =
            std::clamp(saturate_to_i64(std::ceil(centre + support_)), left + 1, static_cast<std::int64_t>(n_));
        return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right - left), centre - 0.5f};
    }

    // K((i - base) / scale) for i = a .. b - 1 into out[0 .. b - a).
    void kernels(std::uint32_t a, std::uint32_t b, float base, float* out) const {
        for (std::uint32_t i = a; i < b; i += KERNEL_BATCH) {
            const std::uint32_t n = std::min(KERNEL_BATCH, b - i);
            kernel_batch(i, n, base, scale_, out + (i - a));
        }
    }

    // The sum of a window's weights, added in ascending input order from 0.
    float sum(const Window& w) const {
        float values[KERNEL_BATCH];
        float sum = 0.0f;
        for (std::uint32_t i = w.first; i < w.end(); i += KERNEL_BATCH) {
            const std::uint32_t n = std::min(KERNEL_BATCH, w.end() - i);
            kernel_batch(i, n, w.base, scale_, values);
            for (std::uint32_t k = 0; k < n; ++k) sum += values[k];
        }
        return sum;
    }

    // The normalised weights of the whole window into out[0 .. count).
    void weights(const Window& w, float* out) const {
        kernels(w.first, w.end(), w.base, out);
        float sum = 0.0f;
        for (std::uint32_t k = 0; k < w.count; ++k) sum += out[k];
        for (std::uint32_t k = 0; k < w.count; ++k) out[k] /= sum;
    }

    // The normalised weights of inputs [a, b) of a window whose sum is
    // known: each is the kernel value divided by the sum, as above.
    void weights(const Window& w, float sum, std::uint32_t a, std::uint32_t b, float* out) const {
        kernels(a, b, w.base, out);
        for (std::uint32_t k = 0; k < b - a; ++k) out[k] /= sum;
    }

private:
    std::uint32_t n_, m_;
    float ratio_, scale_, support_;
};

// All windows and weights of an axis, computed once per request, for axes
// where they fit the budget (every ordinary picture): output o reads inputs
// first[o] .. first[o] + count[o] - 1 with the weights from
// weights[offset[o]].
struct AxisTable {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;

    Window window(std::uint32_t o) const { return {first[o], count[o], 0.0f}; }
    const float* at(std::uint32_t o, std::uint32_t input) const {
        return weights.data() + offset[o] + (input - first[o]);
    }
};

std::optional<AxisTable> make_table(const Axis& axis, std::size_t budget_bytes) {
    const std::uint32_t m = axis.outputs();
    constexpr std::size_t PER_OUTPUT = 2 * sizeof(std::uint32_t) + sizeof(std::size_t);
    if (std::size_t{m} * PER_OUTPUT > budget_bytes) return std::nullopt;
    std::size_t taps = 0;
    for (std::uint32_t o = 0; o < m; ++o) {
        taps += axis.window(o).count;
        if (std::size_t{m} * PER_OUTPUT + taps * sizeof(float) > budget_bytes) return std::nullopt;
    }
    AxisTable table;
    table.first.resize(m);
    table.count.resize(m);
    table.offset.resize(m);
    table.weights.resize(taps);
    std::size_t at = 0;
    for (std::uint32_t o = 0; o < m; ++o) {
        const Window w = axis.window(o);
        table.first[o] = w.first;
        table.count[o] = w.count;
        table.offset[o] = at;
        axis.weights(w, table.weights.data() + at);
        at += w.count;
    }
    return table;
}

// The weights of one output made outside a table: all of them when they fit
// what is left of the kept budget, otherwise only their sum, and the
// weights of each part of the window are computed again when it is read.
struct OutputWeights {
    Window window{};
    float sum = 0.0f;
    std::vector<float> kept;

    // Takes from `room` (floats) what it keeps.
    void make(const Axis& axis, const Window& w, std::size_t& room) {
        window = w;
        kept.clear();
        if (w.count <= room) {
            room -= w.count;
            kept.resize(w.count);
            axis.weights(w, kept.data());
        } else {
            sum = axis.sum(w);
        }
    }
    void release(std::size_t& room) {
        room += kept.size();
        kept = {};
    }
    // The weights of inputs [a, b), which lie inside the window.
    const float* part(const Axis& axis, std::uint32_t a, std::uint32_t b, std::vector<float>& scratch) const {
        if (!kept.empty()) return kept.data() + (a - window.first);
        if (scratch.size() < b - a) scratch.resize(b - a);
        axis.weights(window, sum, a, b, scratch.data());
        return scratch.data();
    }
};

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

// The 8 rows of one cell row after the vertical pass, interleaved by source
// column: the RGBA of the 8 rows at source column x are the 32 floats at
// 32 * (x - strip start), so the horizontal pass reads one contiguous run per
// tap.
constexpr std::size_t BLOCK_FLOATS = 32;

// An output column whose window reaches past the current strip: its 8 sums
// so far (the 32 floats of one block column), carried to the next strip.
struct OpenColumn {
    std::uint32_t x;
    OutputWeights weights;  // used only when the horizontal axis has no table
    Window window;
    alignas(64) float acc[BLOCK_FLOATS];
};

// Everything one request's resampling keeps between strips and cell rows.
//
// A cell row is made strip by strip: the strip's source columns are filtered
// down (in chunks of source rows) into the 8 intermediate rows, which the
// horizontal pass consumes at once. An output column whose window lies
// within the strip is finished there; one whose window goes on keeps its
// sums in an OpenColumn until the strip where its window ends. Strips and
// chunks are taken in ascending order and each sum adds its taps in
// ascending order, so every output sample sees exactly the operations of
// the two-pass definition while only a strip's worth of the intermediate
// image exists.
struct Resampler {
    Resampler(const SourceImage& image, bool opaque_, std::uint32_t out_w, std::uint32_t out_h)
        : pixels(image.pixels().data()),
          width(image.width()),
          opaque(opaque_),
          vertical(image.height(), out_h),
          horizontal(image.width(), out_w) {}

    const std::uint8_t* pixels;
    std::uint32_t width;
    bool opaque;
    Axis vertical;
    Axis horizontal;
    std::optional<AxisTable> vertical_table;
    std::optional<AxisTable> horizontal_table;
    std::uint32_t strip = 0;  // source columns per strip
    std::uint32_t chunk = 0;  // source rows per chunk (ring slots)

    // Converted source rows of the current strip, chunk slots of strip * 4
    // floats; slot_tag says which (strip, row) a slot holds. Row y lives in
    // slot y % chunk, so the rows of a chunk, being consecutive, all fit.
    std::vector<float> ring;
    std::vector<std::uint64_t> slot_tag;
    std::vector<const float*> chunk_rows;
    std::vector<float> mid;    // 8 rows of strip * 4 floats, the vertical pass' output
    std::vector<float> block;  // the same, interleaved (BLOCK_FLOATS per source column)

    // The cell row in progress.
    Window row_window[8];
    OutputWeights row_weights[8];  // used only when the vertical axis has no table
    std::uint32_t span_lo = 0, span_hi = 0;
    std::vector<float> row_scratch[8];
    std::uint32_t next_column = 0;  // the first output column not yet started
    std::vector<OpenColumn> open;
    std::vector<float> column_scratch[2];
    std::size_t room = 0;  // floats of weights that may still be kept

    Window column_window(std::uint32_t x) const {
        return horizontal_table ? horizontal_table->window(x) : horizontal.window(x);
    }

    const float* source_row(std::uint32_t y, std::uint32_t s0, std::uint32_t s1) {
        const std::size_t slot = y % chunk;
        const std::uint64_t tag = (std::uint64_t{s0 / strip} << 32) | y;
        float* out = ring.data() + slot * std::size_t{strip} * 4;
        if (slot_tag[slot] != tag) {
            convert_row(pixels + (std::size_t{y} * width + s0) * 4, out, std::size_t{s1 - s0} * 4, !opaque);
            slot_tag[slot] = tag;
        }
        return out;
    }

    void begin_cell_row(std::uint32_t r) {
        span_lo = std::numeric_limits<std::uint32_t>::max();
        span_hi = 0;
        for (std::uint32_t j = 0; j < 8; ++j) {
            if (!vertical_table) row_weights[j].release(room);
        }
        for (std::uint32_t j = 0; j < 8; ++j) {
            const std::uint32_t y = 8 * r + j;
            row_window[j] = vertical_table ? vertical_table->window(y) : vertical.window(y);
            if (!vertical_table) row_weights[j].make(vertical, row_window[j], room);
            span_lo = std::min(span_lo, row_window[j].first);
            span_hi = std::max(span_hi, row_window[j].end());
        }
        next_column = 0;
    }

    // The weights of output row j for source rows [a, b).
    const float* row_part(std::uint32_t r, std::uint32_t j, std::uint32_t a, std::uint32_t b) {
        if (vertical_table) return vertical_table->at(8 * r + j, a);
        return row_weights[j].part(vertical, a, b, row_scratch[j]);
    }
};

// W consecutive sums of the vertical pass for one output row, from 0 or
// from the sums in out, adding w0 * rows[0][k..] + w1 * rows[1][k..] + ...
// in ascending tap order.
template <std::size_t W>
[[gnu::always_inline]] inline void vertical_lanes(float* out, const float* const* rows, const float* weights,
                                                  std::uint32_t taps, bool fresh, std::size_t k) {
    typename sampling_detail::Vec<W>::F v = {};
    if (!fresh) v = load<W>(out + k);
    for (std::uint32_t t = 0; t < taps; ++t) v = v + splat<W>(weights[t]) * load<W>(rows[t] + k);
    std::memcpy(out + k, &v, sizeof v);
}

// The vertical pass of one chunk of source rows for the 8 output rows of a
// cell row, into s.mid (row j at j * count). Output row j adds the taps
// rows[j][0 .. taps[j]) with weights[j]; `fresh` rows start from 0, the
// others go on from the sums in s.mid. It runs along the row in runs of
// C * W floats and computes all 8 output rows of a run before moving on, so
// the source floats of a run, shared by the overlapping windows, are fetched
// once and then read from the first-level cache. Within a run each sum stays
// in a register over all its taps, several side by side so that their
// addition chains overlap. count is a multiple of 4 (whole pixels).
template <std::size_t W>
[[gnu::always_inline]] inline void vertical_chunk(float* mid, std::size_t count, const float* const* const* rows,
                                                  const float* const* weights, const std::uint32_t* taps,
                                                  const bool* fresh) {
    using F = typename sampling_detail::Vec<W>::F;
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
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (taps[j] == 0) continue;
        float* out = mid + j * count;
        std::size_t tail = k;
        for (; tail + W <= count; tail += W) vertical_lanes<W>(out, rows[j], weights[j], taps[j], fresh[j], tail);
        for (; tail < count; tail += 4) vertical_lanes<4>(out, rows[j], weights[j], taps[j], fresh[j], tail);
    }
}

// The vertical pass of cell row r over source columns [s0, s1), into s.mid.
template <std::size_t W>
[[gnu::always_inline]] inline void vertical_strip(Resampler& s, std::uint32_t r, std::uint32_t s0, std::uint32_t s1) {
    const std::size_t count = std::size_t{s1 - s0} * 4;
    for (std::uint32_t c0 = s.span_lo; c0 < s.span_hi;) {
        const std::uint32_t c1 = std::min(s.span_hi, c0 + std::min(s.chunk, s.span_hi - c0));
        for (std::uint32_t y = c0; y < c1; ++y) s.chunk_rows[y - c0] = s.source_row(y, s0, s1);
        const float* const* rows[8];
        const float* weights[8];
        std::uint32_t taps[8];
        bool fresh[8];
        for (std::uint32_t j = 0; j < 8; ++j) {
            const Window& w = s.row_window[j];
            const std::uint32_t a = std::max(w.first, c0), b = std::min(w.end(), c1);
            taps[j] = a < b ? b - a : 0;
            if (taps[j] == 0) continue;
            rows[j] = s.chunk_rows.data() + (a - c0);
            weights[j] = s.row_part(r, j, a, b);
            fresh[j] = a == w.first;
        }
        vertical_chunk<W>(s.mid.data(), count, rows, weights, taps, fresh);
        c0 = c1;
    }
}

// Adds taps to the sums of X output columns: column i adds taps[i] block
// columns from in[i] with weights[i]. The 8 rows share their weights, so
// each tap is one multiply and one add over 32 independent lanes, W at a
// time; the addition chains of all 8 * X pixels run side by side, and each
// lane still sees exactly its own sequence of operations.
template <std::size_t W, std::size_t X>
[[gnu::always_inline]] inline void add_column_taps(typename sampling_detail::Vec<W>::F (&acc)[X][BLOCK_FLOATS / W],
                                                   const float* const* weights, const float* const* in,
                                                   const std::uint32_t* taps) {
    using F = typename sampling_detail::Vec<W>::F;
    constexpr std::size_t N = BLOCK_FLOATS / W;
    // Local copies, so that the sums stay in registers over the loops.
    F v[X][N];
    for (std::size_t i = 0; i < X; ++i) {
        for (std::size_t n = 0; n < N; ++n) v[i][n] = acc[i][n];
    }
    std::uint32_t common = taps[0];
    for (std::size_t i = 1; i < X; ++i) common = std::min(common, taps[i]);
    for (std::uint32_t t = 0; t < common; ++t) {
        for (std::size_t i = 0; i < X; ++i) {
            const F weight = splat<W>(weights[i][t]);
            const float* column = in[i] + std::size_t{t} * BLOCK_FLOATS;
            for (std::size_t n = 0; n < N; ++n) v[i][n] = v[i][n] + weight * load<W>(column + n * W);
        }
    }
    for (std::size_t i = 0; i < X; ++i) {
        for (std::uint32_t t = common; t < taps[i]; ++t) {
            const F weight = splat<W>(weights[i][t]);
            const float* column = in[i] + std::size_t{t} * BLOCK_FLOATS;
            for (std::size_t n = 0; n < N; ++n) v[i][n] = v[i][n] + weight * load<W>(column + n * W);
        }
    }
    for (std::size_t i = 0; i < X; ++i) {
        for (std::size_t n = 0; n < N; ++n) acc[i][n] = v[i][n];
    }
}

// Turns the sums of output column x into its 8 pixels, written straight into
// their cells: output pixel (x, 8R + j) is pixel (x % 8, j) of cell x / 8.
template <std::size_t W>
[[gnu::always_inline]] inline void finish_column(bool opaque, const typename sampling_detail::Vec<W>::F* acc,
                                                 std::uint32_t x, std::uint8_t* __restrict cell_row) {
    constexpr std::size_t N = BLOCK_FLOATS / W;
    std::uint8_t bytes[BLOCK_FLOATS];
    for (std::size_t n = 0; n < N; ++n) {
        if (opaque) {
            finish_opaque<W>(acc[n], bytes + n * W);
        } else {
            finish_translucent<W>(acc[n], bytes + n * W);
        }
    }
    std::uint8_t* cell = cell_row + std::size_t{x / 8} * CELL_BYTES + 4 * std::size_t{x % 8};
    for (std::size_t j = 0; j < 8; ++j) std::memcpy(cell + 32 * j, bytes + 4 * j, 4);
}

// X output columns from next_column on whose windows lie within the strip
// [s0, s1): all their taps at once, then their pixels.
template <std::size_t W, std::size_t X>
[[gnu::always_inline]] inline void closed_columns(Resampler& s, std::uint32_t s0, const Window* windows,
                                                  const float* const* tabled, std::uint8_t* __restrict cell_row) {
    constexpr std::size_t N = BLOCK_FLOATS / W;
    const std::uint32_t x0 = s.next_column;
    const float* weights[X];
    const float* in[X];
    std::uint32_t taps[X];
    for (std::size_t i = 0; i < X; ++i) {
        if (tabled != nullptr) {
            weights[i] = tabled[i];
        } else {
            auto& scratch = s.column_scratch[i];
            if (scratch.size() < windows[i].count) scratch.resize(windows[i].count);
            s.horizontal.weights(windows[i], scratch.data());
            weights[i] = scratch.data();
        }
        in[i] = s.block.data() + std::size_t{windows[i].first - s0} * BLOCK_FLOATS;
        taps[i] = windows[i].count;
    }
    // The taps and the finish written out here rather than through
    // add_column_taps and finish_column, which take the sums by reference:
    // this way they never leave the registers.
    using F = typename sampling_detail::Vec<W>::F;
    F acc[X][N] = {};
    std::uint32_t common = taps[0];
    for (std::size_t i = 1; i < X; ++i) common = std::min(common, taps[i]);
    for (std::uint32_t t = 0; t < common; ++t) {
        for (std::size_t i = 0; i < X; ++i) {
            const F weight = splat<W>(weights[i][t]);
            const float* column = in[i] + std::size_t{t} * BLOCK_FLOATS;
            for (std::size_t n = 0; n < N; ++n) acc[i][n] = acc[i][n] + weight * load<W>(column + n * W);
        }
    }
    for (std::size_t i = 0; i < X; ++i) {
        for (std::uint32_t t = common; t < taps[i]; ++t) {
            const F weight = splat<W>(weights[i][t]);
            const float* column = in[i] + std::size_t{t} * BLOCK_FLOATS;
            for (std::size_t n = 0; n < N; ++n) acc[i][n] = acc[i][n] + weight * load<W>(column + n * W);
        }
    }
    for (std::size_t i = 0; i < X; ++i) {
        std::uint8_t bytes[BLOCK_FLOATS];
        for (std::size_t n = 0; n < N; ++n) {
            if (s.opaque) {
                finish_opaque<W>(acc[i][n], bytes + n * W);
            } else {
                finish_translucent<W>(acc[i][n], bytes + n * W);
            }
        }
        const std::uint32_t x = x0 + static_cast<std::uint32_t>(i);
        std::uint8_t* cell = cell_row + std::size_t{x / 8} * CELL_BYTES + 4 * std::size_t{x % 8};
        for (std::size_t j = 0; j < 8; ++j) std::memcpy(cell + 32 * j, bytes + 4 * j, 4);
    }
    s.next_column += X;
}

// Taps [a, b) of an open column (within the strip from s0), from and back
// to its stored sums; finishes it when b ends its window.
template <std::size_t W>
[[gnu::always_inline]] inline void open_column_taps(Resampler& s, OpenColumn& c, std::uint32_t s0, std::uint32_t a,
                                                    std::uint32_t b, std::uint8_t* __restrict cell_row) {
    constexpr std::size_t N = BLOCK_FLOATS / W;
    typename sampling_detail::Vec<W>::F acc[1][N];
    for (std::size_t n = 0; n < N; ++n) acc[0][n] = load<W>(c.acc + n * W);
    const float* weights[1] = {s.horizontal_table ? s.horizontal_table->at(c.x, a)
                                                  : c.weights.part(s.horizontal, a, b, s.column_scratch[0])};
    const float* in[1] = {s.block.data() + std::size_t{a - s0} * BLOCK_FLOATS};
    const std::uint32_t taps[1] = {b - a};
    add_column_taps<W, 1>(acc, weights, in, taps);
    if (b == c.window.end()) {
        finish_column<W>(s.opaque, acc[0], c.x, cell_row);
    } else {
        std::memcpy(c.acc, acc[0], sizeof c.acc);
    }
}

// The tabled weights of the X columns from next_column on, or none when the
// axis has no table (closed_columns then computes them).
template <std::size_t X>
struct TabledWeights {
    const float* weights[X];
    bool present;
    operator const float* const*() const { return present ? weights : nullptr; }
};
template <std::size_t X>
TabledWeights<X> tabled_weights(const Resampler& s, const Window* windows) {
    TabledWeights<X> out{};
    out.present = s.horizontal_table.has_value();
    if (out.present) {
        for (std::size_t i = 0; i < X; ++i) {
            out.weights[i] = s.horizontal_table->at(s.next_column + static_cast<std::uint32_t>(i), windows[i].first);
        }
    }
    return out;
}

// The horizontal pass over the strip [s0, s1) comes in three parts: the open
// columns go on, then the columns whose windows start in the strip begin,
// first those that also end there (finished at once), then those that stay
// open. Since window ends do not decrease, the open columns finish in order
// and the columns that start in a strip come in that order. The parts are
// separate functions so that the common one, closed columns, keeps its sums
// in registers.
template <std::size_t W>
[[gnu::always_inline]] inline void continue_open_columns(Resampler& s, std::uint32_t s0, std::uint32_t s1,
                                                         std::uint8_t* __restrict cell_row) {
    std::size_t finished = 0;
    for (OpenColumn& c : s.open) {
        const std::uint32_t b = std::min(c.window.end(), s1);
        open_column_taps<W>(s, c, s0, s0, b, cell_row);
        if (b < c.window.end()) continue;
        if (!s.horizontal_table) c.weights.release(s.room);
        ++finished;
    }
    s.open.erase(s.open.begin(), s.open.begin() + static_cast<std::ptrdiff_t>(finished));
}

template <std::size_t W>
[[gnu::always_inline]] inline void closed_columns_of_strip(Resampler& s, std::uint32_t s0, std::uint32_t s1,
                                                           std::uint8_t* __restrict cell_row) {
    // SSE2, with 16 registers, takes one column at a time.
    constexpr std::size_t X = W == 4 ? 1 : 2;
    const std::uint32_t m = s.horizontal.outputs();
    if (s1 == s.width && s.horizontal_table) {
        // The last strip, where every window left ends: no tests needed
        // (the only strip of an ordinary picture).
        const std::uint32_t* first = s.horizontal_table->first.data();
        const std::uint32_t* count = s.horizontal_table->count.data();
        const std::size_t* offset = s.horizontal_table->offset.data();
        const float* table = s.horizontal_table->weights.data();
        Window windows[X];
        const float* weights[X];
        for (; s.next_column + X <= m;) {
            for (std::size_t i = 0; i < X; ++i) {
                const std::uint32_t x = s.next_column + static_cast<std::uint32_t>(i);
                windows[i] = {first[x], count[x], 0.0f};
                weights[i] = table + offset[x];
            }
            closed_columns<W, X>(s, s0, windows, weights, cell_row);
        }
        if (s.next_column < m) {
            const std::uint32_t x = s.next_column;
            windows[0] = {first[x], count[x], 0.0f};
            weights[0] = table + offset[x];
            closed_columns<W, 1>(s, s0, windows, weights, cell_row);
        }
        return;
    }
    while (s.next_column < m) {
        Window windows[X];
        windows[0] = s.column_window(s.next_column);
        if (windows[0].first >= s1 || windows[0].end() > s1) return;
        if constexpr (X == 2) {
            if (s.next_column + 1 < m) {
                windows[1] = s.column_window(s.next_column + 1);
                if (windows[1].end() <= s1) {
                    closed_columns<W, 2>(s, s0, windows, tabled_weights<2>(s, windows), cell_row);
                    continue;
                }
            }
        }
        closed_columns<W, 1>(s, s0, windows, tabled_weights<1>(s, windows), cell_row);
    }
}

template <std::size_t W>
[[gnu::always_inline]] inline void start_open_columns(Resampler& s, std::uint32_t s0, std::uint32_t s1,
                                                      std::uint8_t* __restrict cell_row) {
    const std::uint32_t m = s.horizontal.outputs();
    while (s.next_column < m) {
        const Window window = s.column_window(s.next_column);
        if (window.first >= s1) return;
        OpenColumn& c = s.open.emplace_back();
        c.x = s.next_column++;
        c.window = window;
        std::fill(std::begin(c.acc), std::end(c.acc), 0.0f);
        if (!s.horizontal_table) c.weights.make(s.horizontal, c.window, s.room);
        open_column_taps<W>(s, c, s0, c.window.first, s1, cell_row);
    }
}

// The passes of one instruction-set variant.
struct Kernels {
    void (*vertical)(Resampler&, std::uint32_t r, std::uint32_t s0, std::uint32_t s1);
    void (*continue_open)(Resampler&, std::uint32_t s0, std::uint32_t s1, std::uint8_t* cell_row);
    void (*closed)(Resampler&, std::uint32_t s0, std::uint32_t s1, std::uint8_t* cell_row);
    void (*start_open)(Resampler&, std::uint32_t s0, std::uint32_t s1, std::uint8_t* cell_row);
};

#define MORLU_SAMPLING_KERNELS(NAME, TARGET, W)                                                                 \
    TARGET void vertical_##NAME(Resampler& s, std::uint32_t r, std::uint32_t s0, std::uint32_t s1) {            \
        vertical_strip<W>(s, r, s0, s1);                                                                      \
    }                                                                                                         \
    TARGET void continue_open_##NAME(Resampler& s, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {     \
        continue_open_columns<W>(s, s0, s1, out);                                                             \
    }                                                                                                         \
    TARGET void closed_##NAME(Resampler& s, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {            \
        closed_columns_of_strip<W>(s, s0, s1, out);                                                           \
    }                                                                                                         \
    TARGET void start_open_##NAME(Resampler& s, std::uint32_t s0, std::uint32_t s1, std::uint8_t* out) {        \
        start_open_columns<W>(s, s0, s1, out);                                                                \
    }                                                                                                         \
    constexpr Kernels NAME##_kernels{&vertical_##NAME, &continue_open_##NAME, &closed_##NAME, &start_open_##NAME};

MORLU_SAMPLING_KERNELS(avx512, __attribute__((target("avx512f"))), 16)
MORLU_SAMPLING_KERNELS(avx2, __attribute__((target("avx2"))), 8)
MORLU_SAMPLING_KERNELS(sse2, , 4)
#undef MORLU_SAMPLING_KERNELS

// Both passes for grid row r, strip by strip.
void resample_cell_row(Resampler& s, const Kernels& k, std::uint32_t r, std::uint8_t* cell_row) {
    s.begin_cell_row(r);
    for (std::uint32_t s0 = 0; s0 < s.width; s0 += std::min(s.strip, s.width - s0)) {
        const std::uint32_t s1 = s0 + std::min(s.strip, s.width - s0);
        k.vertical(s, r, s0, s1);
        const std::size_t count = std::size_t{s1 - s0} * 4;
        for (std::size_t x = 0; x < s1 - s0; ++x) {
            for (std::size_t j = 0; j < 8; ++j) {
                std::memcpy(&s.block[x * BLOCK_FLOATS + 4 * j], &s.mid[j * count + 4 * x], 4 * sizeof(float));
            }
        }
        if (!s.open.empty()) k.continue_open(s, s0, s1, cell_row);
        k.closed(s, s0, s1, cell_row);
        k.start_open(s, s0, s1, cell_row);
    }
}

const Kernels* kernels_of(sampling_detail::Variant variant) {
    switch (variant) {
        case sampling_detail::Variant::avx512: return &avx512_kernels;
        case sampling_detail::Variant::avx2: return &avx2_kernels;
        case sampling_detail::Variant::sse2: break;
    }
    return &sse2_kernels;
}

// The widest variant the processor runs unless a test chose another; all
// give the same bytes.
std::atomic<const Kernels*>& current_kernels() {
    static std::atomic<const Kernels*> kernels = [] {
        for (auto v : {sampling_detail::Variant::avx512, sampling_detail::Variant::avx2}) {
            if (sampling_detail::variant_supported(v)) return kernels_of(v);
        }
        return kernels_of(sampling_detail::Variant::sse2);
    }();
    return kernels;
}

std::mutex budget_mutex;
sampling_detail::Budget current_budget;

// The most source rows that the 8 windows of one cell row span together.
std::uint32_t widest_span(const Axis& axis, const std::optional<AxisTable>& table) {
    std::uint32_t widest = 0;
    for (std::uint32_t y = 0; y < axis.outputs(); y += 8) {
        std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
        for (std::uint32_t j = y; j < y + 8; ++j) {
            const Window w = table ? table->window(j) : axis.window(j);
            lo = std::min(lo, w.first);
            hi = std::max(hi, w.end());
        }
        widest = std::max(widest, hi - lo);
    }
    return widest;
}

void resample_into_cells(const SourceImage& image, bool opaque, std::uint32_t columns, std::uint32_t rows,
                         std::uint8_t* cells) {
    const sampling_detail::Budget limits = sampling_detail::budget();
    const std::uint32_t w = image.width();
    Resampler s(image, opaque, 8 * columns, 8 * rows);
    s.vertical_table = make_table(s.vertical, limits.table_bytes);
    s.horizontal_table = make_table(s.horizontal, limits.table_bytes);

    // A strip column costs 256 bytes in mid and block plus 16 per converted
    // row. Strips are made wide enough for the ring to hold a cell row's
    // whole span (each source row is then converted once while a single
    // strip covers the image) or chunk_rows rows, whichever is fewer.
    const std::uint32_t span = widest_span(s.vertical, s.vertical_table);
    const std::uint32_t chunk_floor = std::max<std::uint32_t>(1, std::min(span, limits.chunk_rows));
    std::size_t strip = limits.strip_columns;
    if (strip == 0) strip = std::max<std::size_t>(16, limits.strip_bytes / (256 + 16 * std::size_t{chunk_floor}));
    s.strip = static_cast<std::uint32_t>(std::min<std::size_t>(strip, w));
    const std::size_t per_column = limits.strip_bytes / s.strip;
    const std::size_t rows_fitting = per_column > 256 ? (per_column - 256) / 16 : 0;
    s.chunk = static_cast<std::uint32_t>(std::min<std::size_t>(span, std::max<std::size_t>(chunk_floor, rows_fitting)));

    const std::size_t strip_floats = std::size_t{s.strip} * 4;
    s.ring.resize(strip_floats * s.chunk);
    s.slot_tag.assign(s.chunk, std::numeric_limits<std::uint64_t>::max());
    s.chunk_rows.resize(s.chunk);
    s.mid.resize(strip_floats * 8);
    s.block.resize(std::size_t{s.strip} * BLOCK_FLOATS);
    s.room = limits.kept_bytes / sizeof(float);

    const Kernels& kernels = *current_kernels().load(std::memory_order_relaxed);
    for (std::uint32_t r = 0; r < rows; ++r) resample_cell_row(s, kernels, r, cells + std::size_t{r} * columns * CELL_BYTES);
}

// Byte offset in the cell buffer of resampled pixel (x, y).
inline std::size_t cell_offset(std::uint32_t x, std::uint32_t y, std::uint32_t columns) {
    const std::size_t cell = std::size_t{y / 8} * columns + x / 8;
    return cell * CELL_BYTES + 4 * (8 * std::size_t{y % 8} + x % 8);
}

// The source already has the target size: its bytes are regrouped into
// cells as they are, colour bytes under alpha 0 included.
void copy_into_cells(const SourceImage& image, std::uint32_t columns, std::uint32_t rows, std::uint8_t* cells) {
    const std::uint8_t* pixels = image.pixels().data();
    const std::size_t row_bytes = std::size_t{columns} * 32;
    for (std::uint32_t y = 0; y < 8 * rows; ++y) {
        const std::uint8_t* in = pixels + std::size_t{y} * row_bytes;
        for (std::uint32_t c = 0; c < columns; ++c) {
            std::memcpy(cells + cell_offset(8 * c, y, columns), in + std::size_t{c} * 32, 32);
        }
    }
}

// Scans the alpha bytes in runs of 64 pixels, ANDing whole pixels so the
// run vectorises, and stops after the first run with an alpha below 255.
bool all_opaque(const SourceImage& image) {
    const std::size_t count = std::size_t{image.width()} * image.height();
    const std::uint8_t* pixels = image.pixels().data();
    constexpr std::size_t RUN = 64;
    std::uint32_t all = 0xFFFFFFFFu;
    for (std::size_t start = 0; start < count; start += RUN) {
        const std::size_t end = std::min(count, start + RUN);
        for (std::size_t i = start; i < end; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, pixels + 4 * i, 4);
            all &= pixel;
        }
        // Little or big endian, the alpha byte is byte 3 in memory.
        std::uint8_t bytes[4];
        std::memcpy(bytes, &all, 4);
        if (bytes[3] != 255) return false;
    }
    return true;
}

}  // namespace

namespace sampling_detail {

bool variant_supported(Variant variant) {
    __builtin_cpu_init();
    switch (variant) {
        case Variant::avx512: return __builtin_cpu_supports("avx512f");
        case Variant::avx2: return __builtin_cpu_supports("avx2");
        case Variant::sse2: break;
    }
    return true;
}

void use_variant(Variant variant) { current_kernels().store(kernels_of(variant), std::memory_order_relaxed); }

Budget budget() {
    std::lock_guard lock(budget_mutex);
    return current_budget;
}

void set_budget(const Budget& budget) {
    std::lock_guard lock(budget_mutex);
    current_budget = budget;
}

}  // namespace sampling_detail

Result<Prepared> prepare(const RenderRequest& request) {
    auto rows = request_rows(request);
    if (!rows) return std::unexpected(std::move(rows.error()));

    const SourceImage& image = *request.image;
    const std::uint32_t columns = request.columns;
    Prepared prepared{std::vector<std::uint8_t>(std::size_t{*rows} * columns * CELL_BYTES), columns, *rows};
    if (prepared.cells.empty()) return prepared;

    if (image.width() == 8 * columns && image.height() == 8 * *rows) {
        copy_into_cells(image, columns, *rows, prepared.cells.data());
    } else {
        resample_into_cells(image, all_opaque(image), columns, *rows, prepared.cells.data());
    }
    return prepared;
}

Result<std::vector<Prepared>> prepare_batch(std::span<const RenderRequest> requests) {
    std::vector<Prepared> results(requests.size());
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<Error> error;

    // One request per task: requests differ widely in size, and the caller's
    // thread joins the pool's workers until every started request is done.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, requests.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              if (failed.load(std::memory_order_relaxed)) return;
                              auto prepared = prepare(requests[i]);
                              if (prepared) {
                                  results[i] = std::move(*prepared);
                                  continue;
                              }
                              std::lock_guard lock(error_mutex);
                              if (!error) error.emplace(std::move(prepared.error()));
                              failed.store(true, std::memory_order_relaxed);
                              return;
                          }
                      });

    if (error) return std::unexpected(std::move(*error));
    return results;
}

}  // namespace morlu
