// The Lanczos-3 weights of one axis.
//
// The result is defined to the last bit, so every arithmetic step here is a
// single-precision operation in a fixed order: no fused multiply-add (the
// build sets -ffp-contract=off), and sums accumulated in ascending input
// order starting from 0.0f.
#include "sampling/weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morlu::sampling {

namespace {

constexpr float PI = 3.14159274f;  // pi rounded to single precision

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
// sines, the arithmetic after them. The sweeps without calls vectorise, and
// the sines of a batch, independent of each other, overlap instead of
// waiting on each other's divisions. A lane whose x is 0 or out of range gets
// its value from the selects at the end; what its other lanes computed
// (0 / 0 included) is not used.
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

}  // namespace

Axis::Axis(std::uint32_t n, std::uint32_t m)
    : n_(n),
      m_(m),
      ratio_(static_cast<float>(n) / static_cast<float>(m)),
      scale_(std::max(ratio_, 1.0f)),
      support_(3.0f * scale_) {}

Window Axis::window(std::uint32_t o) const {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio_;
    const auto last = static_cast<std::int64_t>(n_) - 1;
    const std::int64_t left = std::clamp(saturate_to_i64(std::floor(centre - support_)), std::int64_t{0}, last);
    const std::int64_t right =
        std::clamp(saturate_to_i64(std::ceil(centre + support_)), left + 1, static_cast<std::int64_t>(n_));
    return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right - left), centre - 0.5f};
}

void Axis::kernels(std::uint32_t a, std::uint32_t b, float base, float* out) const {
    for (std::uint32_t i = a; i < b; i += KERNEL_BATCH) {
        const std::uint32_t n = std::min(KERNEL_BATCH, b - i);
        kernel_batch(i, n, base, scale_, out + (i - a));
    }
}

float Axis::sum(const Window& w) const {
    float values[KERNEL_BATCH];
    float sum = 0.0f;
    for (std::uint32_t i = w.first; i < w.end(); i += KERNEL_BATCH) {
        const std::uint32_t n = std::min(KERNEL_BATCH, w.end() - i);
        kernel_batch(i, n, w.base, scale_, values);
        for (std::uint32_t k = 0; k < n; ++k) sum += values[k];
    }
    return sum;
}

void Axis::weights(const Window& w, float* out) const {
    kernels(w.first, w.end(), w.base, out);
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < w.count; ++k) sum += out[k];
    for (std::uint32_t k = 0; k < w.count; ++k) out[k] /= sum;
}

void Axis::weights(const Window& w, float sum, std::uint32_t a, std::uint32_t b, float* out) const {
    kernels(a, b, w.base, out);
    for (std::uint32_t k = 0; k < b - a; ++k) out[k] /= sum;
}

std::optional<AxisTable> AxisTable::make(const Axis& axis, std::size_t budget_bytes) {
    const std::uint32_t m = axis.outputs();
    constexpr std::size_t PER_OUTPUT = 2 * sizeof(std::uint32_t) + sizeof(std::size_t);
    if (std::size_t{m} * PER_OUTPUT > budget_bytes) return std::nullopt;
    std::size_t taps = 0;
    for (std::uint32_t o = 0; o < m; ++o) {
        taps += axis.window(o).count;
        if (std::size_t{m} * PER_OUTPUT + taps * sizeof(float) > budget_bytes) return std::nullopt;
    }
    AxisTable table;
    table.first_.resize(m);
    table.count_.resize(m);
    table.offset_.resize(m);
    table.weights_.resize(taps);
    std::size_t at = 0;
    for (std::uint32_t o = 0; o < m; ++o) {
        const Window w = axis.window(o);
        table.first_[o] = w.first;
        table.count_[o] = w.count;
        table.offset_[o] = at;
        axis.weights(w, table.weights_.data() + at);
        at += w.count;
    }
    return table;
}

void OutputWeights::make(const Axis& axis, const Window& w, KeptRoom& room) {
    window_ = w;
    kept_.clear();
    if (room.take(w.count)) {
        kept_.resize(w.count);
        axis.weights(w, kept_.data());
    } else {
        sum_ = axis.sum(w);
    }
}

void OutputWeights::release(KeptRoom& room) {
    room.give(kept_.size());
    kept_ = {};
}

const float* OutputWeights::part(const Axis& axis, std::uint32_t a, std::uint32_t b,
                                 std::vector<float>& scratch) const {
    if (!kept_.empty()) return kept_.data() + (a - window_.first);
    if (scratch.size() < b - a) scratch.resize(b - a);
    axis.weights(window_, sum_, a, b, scratch.data());
    return scratch.data();
}

}  // namespace morlu::sampling
