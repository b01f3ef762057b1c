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
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "request.hpp"
#include "sampling_internal.hpp"

namespace morlu {

namespace {

using sampling_detail::round_clamped_byte;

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
    std::uint32_t max_count = 0;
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
        axis.max_count = std::max(axis.max_count, count);
    }
    return axis;
}

// acc[k] = acc[k] + weight * row[k]: one step of the vertical pass for a
// whole row, every sample independent, so the loop vectorises without
// changing any sample's operations. Compiled for AVX2 and AVX-512 as well,
// picked at run time; none of these enables FMA contraction.
__attribute__((target_clones("avx512f", "avx2", "default"))) void accumulate_row(
    float* __restrict acc, const float* __restrict row, float weight, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) acc[k] = acc[k] + weight * row[k];
}

// Source rows as the vertical pass reads them: 4 floats per pixel, either the
// byte values (opaque path) or premultiplied (translucent path). Rows are
// converted on first use into a ring of `capacity` slots, where capacity is
// the widest filter window, so every row of one window is resident at once
// and each row is converted about once, since windows move forward.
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
            convert(y, out);
            slot_row_[slot] = y;
        }
        return out;
    }

private:
    void convert(std::uint32_t y, float* out) const {
        const std::uint8_t* in = pixels_ + std::size_t{y} * row_floats_;
        if (!premultiply_) {
            for (std::size_t k = 0; k < row_floats_; ++k) out[k] = static_cast<float>(in[k]);
            return;
        }
        for (std::size_t k = 0; k < row_floats_; k += 4) {
            const float a = static_cast<float>(in[k + 3]) / 255.0f;
            out[k + 0] = (static_cast<float>(in[k + 0]) / 255.0f) * a;
            out[k + 1] = (static_cast<float>(in[k + 1]) / 255.0f) * a;
            out[k + 2] = (static_cast<float>(in[k + 2]) / 255.0f) * a;
            out[k + 3] = a;
        }
    }

    const std::uint8_t* pixels_;
    std::size_t row_floats_;
    bool premultiply_;
    std::vector<std::uint32_t> slot_row_;
    std::vector<float> slots_;
};

using Float4 = float __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Byte offset in the cell buffer of resampled pixel (x, y).
inline std::size_t cell_offset(std::uint32_t x, std::uint32_t y, std::uint32_t columns) {
    const std::size_t cell = std::size_t{y / 8} * columns + x / 8;
    return cell * CELL_BYTES + 4 * (8 * std::size_t{y % 8} + x % 8);
}

// Opaque path: clamp to [0, 255], round half away from zero.
inline void store_opaque(Float4 v, std::uint8_t* out) {
    for (int c = 0; c < 4; ++c) out[c] = round_clamped_byte(std::clamp(v[c], 0.0f, 255.0f));
}

// Translucent path: clamp to [0, 1]; a pixel whose alpha byte rounds to 0 is
// (0, 0, 0, 0); otherwise colours are un-premultiplied as c / a * 255, in
// that order. Rounding after the clamp equals clamping after the rounding
// here, since 0 and 255 are whole numbers.
inline void store_translucent(Float4 v, std::uint8_t* out) {
    float p[4];
    for (int c = 0; c < 4; ++c) p[c] = std::clamp(v[c], 0.0f, 1.0f);
    const std::uint8_t alpha = round_clamped_byte(std::clamp(p[3] * 255.0f, 0.0f, 255.0f));
    if (alpha == 0) {
        std::memset(out, 0, 4);
        return;
    }
    for (int c = 0; c < 3; ++c) out[c] = round_clamped_byte(std::clamp(p[c] / p[3] * 255.0f, 0.0f, 255.0f));
    out[3] = alpha;
}

// Both Lanczos passes, written straight into the cell buffer. The vertical
// pass produces one intermediate row (source width x 4 floats, unclamped)
// per output row, and the horizontal pass consumes it at once, so each output
// sample sees exactly the operations of the two-pass definition without the
// whole intermediate image being held.
void resample_into_cells(const SourceImage& image, bool opaque, std::uint32_t columns, std::uint32_t rows,
                         std::uint8_t* cells) {
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    const std::uint32_t out_w = 8 * columns;
    const std::uint32_t out_h = 8 * rows;

    const AxisWeights vertical = axis_weights(h, out_h);
    const AxisWeights horizontal = axis_weights(w, out_w);

    SourceRows source(image, !opaque, vertical.max_count);
    const std::size_t row_floats = std::size_t{w} * 4;
    std::vector<float> mid(row_floats);

    for (std::uint32_t y = 0; y < out_h; ++y) {
        std::fill(mid.begin(), mid.end(), 0.0f);
        const float* vw = vertical.weights.data() + vertical.offset[y];
        for (std::uint32_t t = 0; t < vertical.count[y]; ++t) {
            accumulate_row(mid.data(), source.row(vertical.first[y] + t), vw[t], row_floats);
        }

        for (std::uint32_t x = 0; x < out_w; ++x) {
            const float* hw = horizontal.weights.data() + horizontal.offset[x];
            const float* in = mid.data() + std::size_t{horizontal.first[x]} * 4;
            Float4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
            for (std::uint32_t t = 0; t < horizontal.count[x]; ++t) acc = acc + hw[t] * load4(in + 4 * std::size_t{t});
            std::uint8_t* out = cells + cell_offset(x, y, columns);
            if (opaque) {
                store_opaque(acc, out);
            } else {
                store_translucent(acc, out);
            }
        }
    }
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

bool all_opaque(const SourceImage& image) {
    const std::size_t count = std::size_t{image.width()} * image.height();
    const std::uint8_t* pixels = image.pixels().data();
    for (std::size_t i = 0; i < count; ++i) {
        if (pixels[4 * i + 3] != 255) return false;
    }
    return true;
}

}  // namespace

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
