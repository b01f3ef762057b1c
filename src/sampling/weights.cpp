// The Lanczos-3 weights of one axis.
//
// The result is defined to the last bit, so every arithmetic step here is a
// single-precision operation in a fixed order: no fused multiply-add (the
// build sets -ffp-contract=off), and sums accumulated in ascending input
// order starting from 0.0f.
#include "sampling/weights.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace morlu::sampling {

namespace {

constexpr float PI = 3.14159274f;  // pi rounded to single precision

constexpr std::uint32_t KERNEL_BATCH = 64;

// sin(a) for n <= KERNEL_BATCH floats, each the double sine of a rounded once
// to float: the C library's sinf is not correctly rounded and differs
// between processors, while the double sine rounded to float gives the same
// bits on every machine this runs on.
//
// Calling the double sine for every weight would dominate the cost of
// pictures whose other axis is short, so each lane first takes a polynomial
// in double, vectorised: r = a - k pi with pi in three parts (a - k * P1 is
// exact, P2 and P3 carry the rest), then sin(r) by its Taylor series to
// r^21 (the first term left out is below 2^-59 on |r| <= pi / 2), with the
// sign of (-1)^k. Its relative error is below 2^-48 (the reduction loses at
// most an ulp of r, the series a few ulps), and the library's sine is within
// an ulp of the true one. So when everything within 2^-45 of the polynomial
// rounds to the same float, that float is the library's sine rounded; the
// few lanes where it does not (about one in a million), and lanes beyond
// the polynomial's range, take the library's sine itself.
[[gnu::always_inline]] inline void sine_lanes(const float* __restrict arg, float* __restrict out, std::uint32_t n) {
    using D = double __attribute__((vector_size(64)));
    using L = std::int64_t __attribute__((vector_size(64)));
    using F = float __attribute__((vector_size(32)));
    using I = std::int32_t __attribute__((vector_size(32)));
    constexpr std::uint32_t LANES = 8;
    constexpr double INV_PI = 0x1.45f306dc9c883p-2;
    constexpr double SHIFTER = 0x1.8p52;  // adding and subtracting it rounds to an integer
    constexpr double P1 = 0x1.921fb54800000p+1, P2 = -0x1.de973dc800000p-30, P3 = -0x1.9d9cceba3f91fp-61;
    constexpr double C[] = {-0x1.5555555555555p-3,  0x1.1111111111111p-7,  -0x1.a01a01a01a01ap-13,
                            0x1.71de3a556c734p-19,  -0x1.ae64567f544e4p-26, 0x1.6124613a86d09p-33,
                            -0x1.ae7f3e733b81fp-41, 0x1.952c77030ad4ap-49,  -0x1.2f49b46814157p-57,
                            0x1.71b8ef6dcf572p-66};
    // Each step runs over all vectors of the batch before the next, so that
    // their dependency chains overlap.
    constexpr std::uint32_t VECTORS = KERNEL_BATCH / LANES;
    float in[KERNEL_BATCH] = {}, result[KERNEL_BATCH];
    std::int32_t exact[KERNEL_BATCH];
    std::memcpy(in, arg, n * sizeof(float));
    const std::uint32_t vectors = (n + LANES - 1) / LANES;
    D a[VECTORS], r[VECTORS], r2[VECTORS], p[VECTORS];
    L odd[VECTORS];
    for (std::uint32_t v = 0; v < vectors; ++v) {
        F af;
        std::memcpy(&af, in + v * LANES, sizeof af);
        a[v] = __builtin_convertvector(af, D);
        const D turns = (a[v] * INV_PI + SHIFTER) - SHIFTER;
        r[v] = ((a[v] - turns * P1) - turns * P2) - turns * P3;
        r2[v] = r[v] * r[v];
        // turns is odd when half of it is not a whole number.
        const D half = turns * 0.5;
        odd[v] = half != (half + SHIFTER) - SHIFTER;
        p[v] = D{} + C[9];
    }
    for (int c = 8; c >= 0; --c) {
        for (std::uint32_t v = 0; v < vectors; ++v) p[v] = p[v] * r2[v] + C[c];
    }
    I every_exact = I{} - 1;
    for (std::uint32_t v = 0; v < vectors; ++v) {
        const D s = r[v] + (r[v] * r2[v]) * p[v];
        // The reduction turns -0 into +0; the sine of a zero is that zero.
        const D sine = a[v] == 0.0 ? a[v] : odd[v] ? -s : s;
        const D margin = (sine < 0.0 ? -sine : sine) * 0x1p-45;
        const F rounded = __builtin_convertvector(sine, F);
        const I same = __builtin_convertvector(sine - margin, F) == __builtin_convertvector(sine + margin, F);
        const I in_range = __builtin_convertvector((a[v] < 16.0) & (a[v] > -16.0), I);
        const I ok = same & in_range;
        std::memcpy(result + v * LANES, &rounded, sizeof rounded);
        std::memcpy(exact + v * LANES, &ok, sizeof ok);
        every_exact &= ok;
    }
    // Lanes past n hold sin(0), exact.
    bool all_exact = true;
    for (std::uint32_t k = 0; k < LANES; ++k) all_exact &= every_exact[k] != 0;
    if (all_exact) {
        std::memcpy(out, result, n * sizeof(float));
        return;
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        out[k] = exact[k] ? result[k] : static_cast<float>(std::sin(static_cast<double>(arg[k])));
    }
}

// The Lanczos-3 kernel K(x) = sinc(x) * sinc(x / 3) for |x| < 3, else 0,
// with sinc(t) = sin(pi t) / (pi t) and sinc(0) = 1, at x = diff[k] / scale
// for k < n <= KERNEL_BATCH, where diff[k] is the single-precision
// difference i - base of an input index and a window's base.
//
// The work is done in three sweeps: the arithmetic before the sines, the
// sines, the arithmetic after them, each of which vectorises. A lane whose x
// is 0 or out of range gets its value from the selects at the end; what its
// other lanes computed (0 / 0 included) is not used.
[[gnu::always_inline]] inline void kernel_lanes(const float* __restrict diff, std::uint32_t n, float scale,
                                                float* __restrict out) {
    float x[KERNEL_BATCH], x3[KERNEL_BATCH], arg[KERNEL_BATCH], arg3[KERNEL_BATCH];
    float sine[KERNEL_BATCH], sine3[KERNEL_BATCH];
    for (std::uint32_t k = 0; k < n; ++k) {
        x[k] = diff[k] / scale;
        x3[k] = x[k] / 3.0f;
        arg[k] = PI * x[k];
        arg3[k] = PI * x3[k];
    }
    sine_lanes(arg, sine, n);
    sine_lanes(arg3, sine3, n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const float s = x[k] == 0.0f ? 1.0f : sine[k] / arg[k];
        const float s3 = x3[k] == 0.0f ? 1.0f : sine3[k] / arg3[k];
        out[k] = std::fabs(x[k]) < 3.0f ? s * s3 : 0.0f;
    }
}

// The kernel for inputs i = a .. a + n - 1 of a window with this base.
__attribute__((target_clones("avx512f", "avx2", "default"))) void kernel_batch(std::uint32_t a, std::uint32_t n,
                                                                               float base, float scale,
                                                                               float* __restrict out) {
    float diff[KERNEL_BATCH];
    for (std::uint32_t k = 0; k < n; ++k) {
        // The index as a float, through double, where every index is exact.
        const auto i = static_cast<float>(static_cast<double>(a) + static_cast<double>(k));
        diff[k] = i - base;
    }
    kernel_lanes(diff, n, scale, out);
}

// The kernel for the differences d - phase, d = first .. first + n - 1,
// each of which a float holds exactly.
__attribute__((target_clones("avx512f", "avx2", "default"))) void kernel_phase_batch(std::int64_t first,
                                                                                     std::uint32_t n, double phase,
                                                                                     float scale,
                                                                                     float* __restrict out) {
    // Offsets are below 2^31 in magnitude (reach_ is), and 32-bit integers
    // convert to double in vectors.
    float diff[KERNEL_BATCH];
    const auto from = static_cast<std::int32_t>(first);
    for (std::uint32_t k = 0; k < n; ++k) {
        diff[k] = static_cast<float>(static_cast<double>(from + static_cast<std::int32_t>(k)) - phase);
    }
    kernel_lanes(diff, n, scale, out);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void sines_batch(const float* arg, float* out,
                                                                              std::uint32_t n) {
    sine_lanes(arg, out, n);
}

std::int64_t saturate_to_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace

void sines(const float* args, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; i += KERNEL_BATCH) {
        sines_batch(args + i, out + i, static_cast<std::uint32_t>(std::min<std::size_t>(KERNEL_BATCH, n - i)));
    }
}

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
    if (const float* cached = phase_kernels(a, b, base)) {
        std::memcpy(out, cached, std::size_t{b - a} * sizeof(float));
        return;
    }
    if (whole_differences(a, b, base)) {
        whole_kernels(a, b, base, out);
        return;
    }
    for (std::uint32_t i = a; i < b; i += KERNEL_BATCH) {
        const std::uint32_t n = std::min(KERNEL_BATCH, b - i);
        kernel_batch(i, n, base, scale_, out + (i - a));
    }
}

void Axis::keep_phases(std::size_t bytes, std::size_t shared_bytes) {
    shared_capacity_ = shared_bytes / sizeof(float);
    // Offsets i - floor(base) of every input of every window (each window
    // reaches support_ to either side of its centre, base + 0.5).
    reach_ = static_cast<std::int64_t>(std::ceil(static_cast<double>(support_))) + 2;
    const std::size_t entry_bytes = (2 * static_cast<std::size_t>(reach_) + 1) * sizeof(float);
    phase_capacity_ = bytes / entry_bytes;
}

bool Axis::phase_of(std::uint32_t a, std::uint32_t b, float base, double& phase, std::int64_t& lo) const {
    constexpr double EXACT_INTEGERS = 16777216.0;  // 2^24: every index below it is a float
    if (phase_capacity_ == 0 || b > EXACT_INTEGERS || !(base >= 1.0f) || base >= 16777216.0f) return false;
    // base and every index are multiples of g, the spacing of floats at base
    // (at most 1), so every i - base of magnitude below 2^24 g is a float:
    // the kernel's i - base is then (i - floor(base)) - phase exactly.
    const double g = static_cast<double>(std::nextafter(base, 2.0f * base)) - static_cast<double>(base);
    if (!(static_cast<double>(reach_ + 1) < EXACT_INTEGERS * g)) return false;
    const double whole = std::floor(static_cast<double>(base));
    phase = static_cast<double>(base) - whole;
    lo = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(whole);
    const std::int64_t hi = static_cast<std::int64_t>(b) - 1 - static_cast<std::int64_t>(whole);
    return lo >= -reach_ && hi <= reach_;
}

std::shared_ptr<const std::vector<float>> Axis::shared_weights(const Window& w) const {
    double phase = 0.0;
    std::int64_t lo = 0;
    std::int64_t pattern = 0;
    if (w.count > shared_capacity_) return nullptr;
    if (!phase_of(w.first, w.end(), w.base, phase, lo)) {
        // Whole differences float(i) - base: below 2^24 they are i - base;
        // within [2^e, 2^(e+1)) above it indices round to multiples of
        // s = 2^(e - 23), halves to even multiples, so the rounding repeats
        // every 2s inputs and two windows there with the same first - base
        // and the same first modulo 2s have the same differences. Windows
        // across such a boundary are not shared.
        if (!whole_differences(w.first, w.end(), w.base)) return nullptr;
        phase = -1.0;  // apart from the phases above
        lo = static_cast<std::int64_t>(w.first) - static_cast<std::int64_t>(w.base);
        constexpr std::uint32_t EXACT = std::uint32_t{1} << 24;
        if (w.end() > EXACT) {
            if (w.first < EXACT) return nullptr;
            const int e = std::bit_width(w.first) - 1;
            if (static_cast<std::uint64_t>(w.end()) - 1 >= (std::uint64_t{1} << (e + 1))) return nullptr;
            const std::uint32_t period = std::uint32_t{2} << (e - 23);
            pattern = (static_cast<std::int64_t>(e) << 32) | (w.first % period);
        }
    }
    for (SharedWeights& s : shared_) {
        if (s.phase == phase && s.lo == lo && s.count == w.count && s.pattern == pattern) {
            s.used = ++clock_;
            return s.values;
        }
    }
    while (shared_floats_ + w.count > shared_capacity_) {
        const auto oldest = std::min_element(shared_.begin(), shared_.end(), [](const SharedWeights& x,
                                                                                 const SharedWeights& y) {
            return x.used < y.used;
        });
        shared_floats_ -= oldest->count;
        shared_.erase(oldest);
    }
    auto values = std::make_shared<std::vector<float>>(w.count);
    kernels(w.first, w.end(), w.base, values->data());
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < w.count; ++k) sum += (*values)[k];
    for (std::uint32_t k = 0; k < w.count; ++k) (*values)[k] /= sum;
    shared_.push_back({phase, lo, w.count, pattern, ++clock_, values});
    shared_floats_ += w.count;
    return values;
}

const float* Axis::phase_kernels(std::uint32_t a, std::uint32_t b, float base) const {
    double phase;
    std::int64_t lo;
    if (!phase_of(a, b, base, phase, lo)) return nullptr;
    return phase_entry(phase) + (lo + reach_);
}

// K is even, and so is its computation bit for bit: every step of
// kernel_lanes and of the polynomial sine maps -v to the negation of what it
// maps v to (round to nearest is symmetric, and the shifter's rounding to a
// whole number breaks ties to even on either side), and the C library's
// double sine, for the rare lanes that take it, is odd (it works on |a| and
// sets the sign). So the value at offset d of phase p, from
// float(d - p), is the value at offset c - d of phase q, from float(p - d),
// where q = 1 - p and c = 1 (q = p = 0 and c = 0 for phase 0): both
// differences are exact in double. Phase p's entry takes what it can from
// q's when q is kept, and phases 0 and 1/2 take half of theirs from
// themselves.
void Axis::fill_phase(double phase, float* values, const float* mirror) const {
    const std::int64_t c = phase == 0.0 ? 0 : 1;
    const auto compute = [&](std::int64_t from, std::int64_t to) {  // offsets [from, to]
        for (std::int64_t d = from; d <= to; d += KERNEL_BATCH) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(KERNEL_BATCH, to + 1 - d));
            kernel_phase_batch(d, n, phase, scale_, values + (d + reach_));
        }
    };
    if (mirror == nullptr && phase != 0.0 && phase != 0.5) {
        compute(-reach_, reach_);
        return;
    }
    // Offsets d with c - d within -reach_ .. reach_ mirror offsets c - d;
    // the others (d = -reach_ when c = 1) are computed.
    const std::int64_t lo = c - reach_;
    if (mirror == nullptr) {
        // Its own mirror: the offsets from c / 2 up are computed first.
        const std::int64_t half = c;  // 0 for phase 0, 1 for phase 1/2
        compute(half, reach_);
        mirror = values;
        for (std::int64_t d = lo; d < half; ++d) values[d + reach_] = mirror[c - d + reach_];
    } else {
        for (std::int64_t d = lo; d <= reach_; ++d) values[d + reach_] = mirror[c - d + reach_];
    }
    if (lo > -reach_) compute(-reach_, lo - 1);
}

const float* Axis::phase_entry(double phase) const {
    PhaseKernels* entry = nullptr;
    for (PhaseKernels& p : phases_) {
        if (p.phase == phase) entry = &p;
    }
    if (entry == nullptr) {
        const double mirror_phase = phase == 0.0 ? 0.0 : 1.0 - phase;
        if (phases_.size() < phase_capacity_) {
            entry = &phases_.emplace_back();
        } else {
            // The least recently used entry, the mirror's excepted.
            for (PhaseKernels& p : phases_) {
                if (p.phase != mirror_phase && (entry == nullptr || p.used < entry->used)) entry = &p;
            }
            if (entry == nullptr) entry = &phases_.front();  // room for the mirror alone
        }
        const float* mirror = nullptr;
        for (const PhaseKernels& p : phases_) {
            if (&p != entry && p.phase == mirror_phase) mirror = p.values.data();
        }
        entry->phase = phase;
        entry->values.resize(2 * static_cast<std::size_t>(reach_) + 1);
        fill_phase(phase, entry->values.data(), mirror);
    }
    entry->used = ++clock_;
    return entry->values.data();
}

bool Axis::whole_differences(std::uint32_t a, std::uint32_t b, float base) const {
    // Every index converted to float is a whole number, so with a whole base
    // i - base is a whole number too, exact in float while it is below 2^24
    // (reach_ is far below).
    if (phase_capacity_ == 0 || !(base >= 0.0f) || std::floor(base) != base) return false;
    const auto index = [](std::uint32_t i) { return static_cast<double>(static_cast<float>(static_cast<double>(i))); };
    const double d = static_cast<double>(base);
    return index(a) - d >= static_cast<double>(-reach_) && index(b - 1) - d <= static_cast<double>(reach_);
}

void Axis::whole_kernels(std::uint32_t a, std::uint32_t b, float base, float* out) const {
    const float* zero = phase_entry(0.0) + reach_;
    const auto whole = static_cast<std::int64_t>(base);
    for (std::uint32_t i = a; i < b; ++i) {
        const auto index = static_cast<std::int64_t>(static_cast<float>(static_cast<double>(i)));
        out[i - a] = zero[index - whole];
    }
}

float Axis::sum(const Window& w) const {
    float values[KERNEL_BATCH];
    float sum = 0.0f;
    for (std::uint32_t i = w.first; i < w.end(); i += KERNEL_BATCH) {
        const std::uint32_t n = std::min(KERNEL_BATCH, w.end() - i);
        kernels(i, i + n, w.base, values);
        for (std::uint32_t k = 0; k < n; ++k) sum += values[k];
    }
    return sum;
}

void Axis::weights(const Window& w, float* out) const {
    if (const auto shared = shared_weights(w)) {
        std::memcpy(out, shared->data(), std::size_t{w.count} * sizeof(float));
        return;
    }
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
    shared_.reset();
    held_ = 0;
    if (room.take(w.count)) {
        held_ = w.count;
        shared_ = axis.shared_weights(w);
        if (!shared_) {
            kept_.resize(w.count);
            axis.weights(w, kept_.data());
        }
    } else {
        sum_ = axis.sum(w);
    }
}

void OutputWeights::release(KeptRoom& room) {
    room.give(held_);
    held_ = 0;
    kept_ = {};
    shared_.reset();
}

const float* OutputWeights::part(const Axis& axis, std::uint32_t a, std::uint32_t b,
                                 std::vector<float>& scratch) const {
    if (shared_) return shared_->data() + (a - window_.first);
    if (!kept_.empty()) return kept_.data() + (a - window_.first);
    if (scratch.size() < b - a) scratch.resize(b - a);
    axis.weights(window_, sum_, a, b, scratch.data());
    return scratch.data();
}

}  // namespace morlu::sampling
