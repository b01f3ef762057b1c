// Cell sampling: resamples a request's image to 8 pixels per cell in both
// directions with a separable Lanczos-3 filter and cuts the result into cell
// blocks.
//
// The result is defined to the last bit, so every arithmetic step here is a
// single-precision operation in a fixed order: no fused multiply-add (the
// build sets -ffp-contract=off and nothing here uses FMA intrinsics), sums
// accumulated in ascending input order starting from 0.0f, and both passes
// run even along an axis whose size does not change. The speed comes from
// computing each axis' weights once per request and from vectorising across
// the other axis and the channels, which leaves each output sample's own
// sequence of operations untouched.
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

#include "request.hpp"
#include "sampling_internal.hpp"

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

// sin(pi t) / (pi t). The sine is taken in double and rounded once to float:
// the C library's sinf is not correctly rounded and differs between
// processors, while the double sine rounded to float gives the same bits on
// every machine this runs on.
float sinc(float t) {
    if (t == 0.0f) return 1.0f;
    const float arg = PI * t;
    return static_cast<float>(std::sin(static_cast<double>(arg))) / arg;
}

float lanczos3(float x) {
    if (std::fabs(x) < 3.0f) return sinc(x) * sinc(x / 3.0f);
    return 0.0f;
}

std::int64_t saturate_to_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The normalised filter weights of one pass along one axis (n inputs to m
// outputs). Output o reads inputs first[o] .. first[o] + count[o] - 1 with
// the weights starting at weights[offset[o]]. They depend only on n and m.
struct AxisWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;

    // The inputs read by outputs 8r .. 8r + 7 (one cell's extent), as
    // [begin, end). Requires m to be a multiple of 8.
    std::pair<std::uint32_t, std::uint32_t> cell_row_span(std::uint32_t r) const {
        std::uint32_t lo = first[8 * r], hi = first[8 * r] + count[8 * r];
        for (std::uint32_t o = 8 * r + 1; o < 8 * r + 8; ++o) {
            lo = std::min(lo, first[o]);
            hi = std::max(hi, first[o] + count[o]);
        }
        return {lo, hi};
    }
    // The largest cell_row_span over all cells.
    std::uint32_t max_cell_row_span() const {
        std::uint32_t widest = 0;
        for (std::uint32_t r = 0; r < first.size() / 8; ++r) {
            const auto [lo, hi] = cell_row_span(r);
            widest = std::max(widest, hi - lo);
        }
        return widest;
    }
};

AxisWeights axis_weights(std::uint32_t n, std::uint32_t m) {
    AxisWeights axis;
    axis.first.resize(m);
    axis.count.resize(m);
    axis.offset.resize(m);

    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    const float scale = std::max(ratio, 1.0f);
    const float support = 3.0f * scale;
    const auto last = static_cast<std::int64_t>(n) - 1;

    for (std::uint32_t o = 0; o < m; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        const std::int64_t left = std::clamp(saturate_to_i64(std::floor(centre - support)), std::int64_t{0}, last);
        const std::int64_t right =
            std::clamp(saturate_to_i64(std::ceil(centre + support)), left + 1, static_cast<std::int64_t>(n));
        const float base = centre - 0.5f;

        const std::size_t start = axis.weights.size();
        float sum = 0.0f;
        for (std::int64_t i = left; i < right; ++i) {
            const float w = lanczos3((static_cast<float>(i) - base) / scale);
            axis.weights.push_back(w);
            sum += w;
        }
        for (std::size_t k = start; k < axis.weights.size(); ++k) axis.weights[k] /= sum;

        const auto count = static_cast<std::uint32_t>(right - left);
        axis.first[o] = static_cast<std::uint32_t>(left);
        axis.count[o] = count;
        axis.offset[o] = start;
    }
    return axis;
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

// Source rows as the vertical pass reads them, converted on first use into a
// ring of `capacity` slots. Capacity is the most rows that the 8 windows of
// one cell row span together; those rows are consecutive, so they occupy
// distinct slots and are all resident at once. Since the spans only move
// forward, each row is converted once.
class SourceRows {
public:
    SourceRows(const SourceImage& image, bool premultiply, std::uint32_t capacity)
        : pixels_(image.pixels().data()),
          row_floats_(std::size_t{image.width()} * 4),
          premultiply_(premultiply),
          slot_row_(capacity, std::numeric_limits<std::uint32_t>::max()),
          slots_(row_floats_ * capacity) {}

    const float* row(std::uint32_t y) {
        const std::size_t slot = y % slot_row_.size();
        float* out = slots_.data() + slot * row_floats_;
        if (slot_row_[slot] != y) {
            convert_row(pixels_ + std::size_t{y} * row_floats_, out, row_floats_, premultiply_);
            slot_row_[slot] = y;
        }
        return out;
    }

private:
    const std::uint8_t* pixels_;
    std::size_t row_floats_;
    bool premultiply_;
    std::vector<std::uint32_t> slot_row_;
    std::vector<float> slots_;
};

// The 8 rows of one cell row after the vertical pass, interleaved by source
// column: the RGBA of the 8 rows at source column x are the 32 floats at
// 32 * x, so the horizontal pass reads one contiguous run per tap.
constexpr std::size_t BLOCK_FLOATS = 32;

// Everything one request's resampling keeps between cell rows.
struct Resampler {
    const AxisWeights& vertical;
    const AxisWeights& horizontal;
    SourceRows& source;
    bool opaque;
    std::uint32_t out_w;
    std::size_t row_floats;          // source width * 4
    std::vector<float> mid;          // 8 rows of the vertical pass, row_floats each
    std::vector<float> block;        // the same, interleaved (BLOCK_FLOATS per source column)
    std::vector<const float*> window;  // source rows window_first, window_first + 1, ...
    std::uint32_t window_first = 0;
};

// W consecutive outputs of the vertical pass for one output row:
// 0 + w0 * rows[0][k..] + w1 * rows[1][k..] + ..., added in ascending tap
// order.
template <std::size_t W>
[[gnu::always_inline]] inline void vertical_lanes(float* out, const float* const* rows, const float* weights,
                                                  std::uint32_t taps, std::size_t k) {
    typename sampling_detail::Vec<W>::F v = {};
    for (std::uint32_t t = 0; t < taps; ++t) v = v + splat<W>(weights[t]) * load<W>(rows[t] + k);
    std::memcpy(out + k, &v, sizeof v);
}

// The vertical pass for the 8 output rows of a cell row, into s.mid. It runs
// along the row in runs of C * W floats and computes all 8 output rows of a
// run before moving on, so the source rows' floats of a run, shared by the
// overlapping windows, are fetched from memory once and then read from the
// first-level cache. Within a run each sum stays in a register over all its
// taps, several side by side so that their addition chains overlap.
// row_floats is a multiple of 4 (whole pixels).
template <std::size_t W>
[[gnu::always_inline]] inline void vertical_cell_row(Resampler& s, std::uint32_t r) {
    using F = typename sampling_detail::Vec<W>::F;
    const std::size_t count = s.row_floats;
    const float* const* windows[8];
    const float* weights[8];
    std::uint32_t taps[8];
    for (std::uint32_t j = 0; j < 8; ++j) {
        const std::uint32_t y = 8 * r + j;
        windows[j] = s.window.data() + (s.vertical.first[y] - s.window_first);
        weights[j] = s.vertical.weights.data() + s.vertical.offset[y];
        taps[j] = s.vertical.count[y];
    }
    // Independent sums per run: enough to cover the latency of an addition
    // on both adders, few enough to stay in registers (16 of them for SSE2).
    constexpr std::size_t C = 8;
    std::size_t k = 0;
    for (; k + C * W <= count; k += C * W) {
        for (std::uint32_t j = 0; j < 8; ++j) {
            F v[C] = {};
            for (std::uint32_t t = 0; t < taps[j]; ++t) {
                const F weight = splat<W>(weights[j][t]);
                const float* row = windows[j][t] + k;
                for (std::size_t c = 0; c < C; ++c) v[c] = v[c] + weight * load<W>(row + c * W);
            }
            std::memcpy(s.mid.data() + j * count + k, v, sizeof v);
        }
    }
    for (std::uint32_t j = 0; j < 8; ++j) {
        float* out = s.mid.data() + j * count;
        std::size_t tail = k;
        for (; tail + W <= count; tail += W) vertical_lanes<W>(out, windows[j], weights[j], taps[j], tail);
        for (; tail < count; tail += 4) vertical_lanes<4>(out, windows[j], weights[j], taps[j], tail);
    }
}

// The horizontal pass for X adjacent output columns of one cell row,
// straight into their cells. The 8 rows share their weights, so each tap is
// one multiply and one add over 32 independent lanes, W at a time, for each
// column; the addition chains of all 8 * X pixels run side by side, and
// each lane still sees exactly its own sequence of operations.
template <std::size_t W, std::size_t X>
[[gnu::always_inline]] inline void horizontal_columns(const Resampler& s, std::uint32_t x0,
                                                      std::uint8_t* __restrict cell_row) {
    using F = typename sampling_detail::Vec<W>::F;
    constexpr std::size_t N = BLOCK_FLOATS / W;
    const float* weights[X];
    const float* in[X];
    std::uint32_t taps[X];
    std::uint32_t common = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i < X; ++i) {
        weights[i] = s.horizontal.weights.data() + s.horizontal.offset[x0 + i];
        in[i] = s.block.data() + std::size_t{s.horizontal.first[x0 + i]} * BLOCK_FLOATS;
        taps[i] = s.horizontal.count[x0 + i];
        common = std::min(common, taps[i]);
    }
    F acc[X][N] = {};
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
        // Output pixel (x, 8R + j) is pixel (x % 8, j) of cell x / 8.
        const std::uint32_t x = x0 + static_cast<std::uint32_t>(i);
        std::uint8_t* cell = cell_row + std::size_t{x / 8} * CELL_BYTES + 4 * std::size_t{x % 8};
        for (std::size_t j = 0; j < 8; ++j) std::memcpy(cell + 32 * j, bytes + 4 * j, 4);
    }
}

// The horizontal pass for one cell row. out_w is a multiple of 8, so pairs
// of columns cover it; SSE2, with 16 registers, takes one column at a time.
template <std::size_t W>
[[gnu::always_inline]] inline void horizontal_cell_row(const Resampler& s, std::uint8_t* __restrict cell_row) {
    constexpr std::size_t X = W == 4 ? 1 : 2;
    for (std::uint32_t x = 0; x < s.out_w; x += X) horizontal_columns<W, X>(s, x, cell_row);
}

// Both passes for grid row r: the vertical pass makes the 8 intermediate
// rows (source width x 4 floats each, unclamped) that the cell row needs,
// and the horizontal pass consumes them at once, so each output sample sees
// exactly the operations of the two-pass definition without the whole
// intermediate image being held.
template <std::size_t W>
[[gnu::always_inline]] inline void resample_cell_row(Resampler& s, std::uint32_t r, std::uint8_t* cell_row) {
    // The source rows any of the 8 windows reads, converted in ascending
    // order; the ring holds at least this many, so all stay resident.
    const auto [lo, hi] = s.vertical.cell_row_span(r);
    s.window_first = lo;
    for (std::uint32_t y = lo; y < hi; ++y) s.window[y - lo] = s.source.row(y);
    vertical_cell_row<W>(s, r);

    const std::size_t w = s.row_floats / 4;
    for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t j = 0; j < 8; ++j) {
            std::memcpy(&s.block[x * BLOCK_FLOATS + 4 * j], &s.mid[j * s.row_floats + 4 * x], 4 * sizeof(float));
        }
    }
    horizontal_cell_row<W>(s, cell_row);
}

__attribute__((target("avx512f"))) void resample_cell_row_avx512(Resampler& s, std::uint32_t r, std::uint8_t* out) {
    resample_cell_row<16>(s, r, out);
}
__attribute__((target("avx2"))) void resample_cell_row_avx2(Resampler& s, std::uint32_t r, std::uint8_t* out) {
    resample_cell_row<8>(s, r, out);
}
void resample_cell_row_sse2(Resampler& s, std::uint32_t r, std::uint8_t* out) { resample_cell_row<4>(s, r, out); }

using CellRowPass = void (*)(Resampler&, std::uint32_t, std::uint8_t*);

CellRowPass pass_of(sampling_detail::Variant variant) {
    switch (variant) {
        case sampling_detail::Variant::avx512: return &resample_cell_row_avx512;
        case sampling_detail::Variant::avx2: return &resample_cell_row_avx2;
        case sampling_detail::Variant::sse2: break;
    }
    return &resample_cell_row_sse2;
}

// The widest variant the processor runs unless a test chose another; all
// give the same bytes.
std::atomic<CellRowPass>& current_pass() {
    static std::atomic<CellRowPass> pass = [] {
        for (auto v : {sampling_detail::Variant::avx512, sampling_detail::Variant::avx2}) {
            if (sampling_detail::variant_supported(v)) return pass_of(v);
        }
        return pass_of(sampling_detail::Variant::sse2);
    }();
    return pass;
}

void resample_into_cells(const SourceImage& image, bool opaque, std::uint32_t columns, std::uint32_t rows,
                         std::uint8_t* cells) {
    const std::uint32_t w = image.width();
    const AxisWeights vertical = axis_weights(image.height(), 8 * rows);
    const AxisWeights horizontal = axis_weights(w, 8 * columns);
    const std::uint32_t span = vertical.max_cell_row_span();
    SourceRows source(image, !opaque, span);
    const std::size_t row_floats = std::size_t{w} * 4;
    Resampler s{vertical,
                horizontal,
                source,
                opaque,
                8 * columns,
                row_floats,
                std::vector<float>(row_floats * 8),
                std::vector<float>(std::size_t{w} * BLOCK_FLOATS),
                std::vector<const float*>(span)};

    const CellRowPass pass = current_pass().load(std::memory_order_relaxed);
    for (std::uint32_t r = 0; r < rows; ++r) pass(s, r, cells + std::size_t{r} * columns * CELL_BYTES);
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

void use_variant(Variant variant) { current_pass().store(pass_of(variant), std::memory_order_relaxed); }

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
