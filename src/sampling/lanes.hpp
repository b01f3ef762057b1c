// Lane arithmetic of the resampling passes: the vector types and the last
// step that turns sums into bytes, kept apart so that tests can check it on
// its own.
//
// Vec<W> holds W single-precision lanes, whole RGBA pixels (W is 4, 8 or 16:
// SSE, AVX and AVX-512 registers). The element-wise operations of these
// vector types are the IEEE operations of scalar code, each rounded
// separately; they never fuse a multiply and an add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The helpers below take and return vectors by value. They are always
// inlined into functions compiled for the matching target, so no call ever
// crosses the ABI boundary this warning is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morlu::sampling {

template <std::size_t W>
struct Vec;
template <>
struct Vec<4> {
    using F = float __attribute__((vector_size(16)));
    using I = std::int32_t __attribute__((vector_size(16)));
    using B = std::uint8_t __attribute__((vector_size(4)));
};
template <>
struct Vec<8> {
    using F = float __attribute__((vector_size(32)));
    using I = std::int32_t __attribute__((vector_size(32)));
    using B = std::uint8_t __attribute__((vector_size(8)));
};
template <>
struct Vec<16> {
    using F = float __attribute__((vector_size(64)));
    using I = std::int32_t __attribute__((vector_size(64)));
    using B = std::uint8_t __attribute__((vector_size(16)));
};

template <std::size_t W>
[[gnu::always_inline]] inline typename Vec<W>::F splat(float v) {
    return typename Vec<W>::F{} + v;
}

template <std::size_t W>
[[gnu::always_inline]] inline typename Vec<W>::F load(const float* p) {
    typename Vec<W>::F v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Clamps every lane to [0, hi]. Written as comparisons so that it compiles
// to max/min instructions; a NaN lane becomes 0 and -0.0 becomes +0.0, which
// differ from std::clamp only in ways no byte result can see.
template <std::size_t W>
[[gnu::always_inline]] inline typename Vec<W>::F clamp_lanes(typename Vec<W>::F v, float hi) {
    const typename Vec<W>::F zero = {};
    const typename Vec<W>::F top = splat<W>(hi);
    v = v > zero ? v : zero;
    return v < top ? v : top;
}

// round() with halves away from zero, lane by lane, for lanes already in
// [0, 255]. v - trunc(v) is exact for floats below 2^23, so comparing it
// with 0.5 decides the half-way cases exactly, without a library call.
template <std::size_t W>
[[gnu::always_inline]] inline typename Vec<W>::I round_lanes(typename Vec<W>::F v) {
    const auto whole = __builtin_convertvector(v, typename Vec<W>::I);
    const auto fraction = v - __builtin_convertvector(whole, typename Vec<W>::F);
    return whole - (fraction >= splat<W>(0.5f));  // a true comparison is -1
}

// The W output bytes of W / 4 pixels on the opaque path: clamp to [0, 255],
// round half away from zero.
template <std::size_t W>
[[gnu::always_inline]] inline void finish_opaque(typename Vec<W>::F v, std::uint8_t* out) {
    const auto bytes = __builtin_convertvector(round_lanes<W>(clamp_lanes<W>(v, 255.0f)), typename Vec<W>::B);
    std::memcpy(out, &bytes, W);
}

// The same for premultiplied pixels on the translucent path: clamp to
// [0, 1]; a pixel whose alpha byte round(a * 255) is 0 becomes (0, 0, 0, 0);
// otherwise each colour byte is round(c / a * 255), computed in that order,
// and the alpha byte is round(a * 255). Rounding after the clamp to [0, 255]
// equals clamping after the rounding, since both bounds are whole numbers.
// Lanes of a pixel with alpha 0 may divide by zero; their values are
// discarded.
template <std::size_t W>
[[gnu::always_inline]] inline void finish_translucent(typename Vec<W>::F v, std::uint8_t* out) {
    using I = typename Vec<W>::I;
    I alpha_of;      // lane of the pixel's alpha, for every lane
    I is_alpha;      // -1 on alpha lanes
    for (std::size_t k = 0; k < W; ++k) {
        alpha_of[k] = static_cast<std::int32_t>(k | 3);
        is_alpha[k] = (k & 3) == 3 ? -1 : 0;
    }
    const auto p = clamp_lanes<W>(v, 1.0f);
    const auto a = __builtin_shuffle(p, alpha_of);
    const auto scaled = is_alpha != 0 ? a * splat<W>(255.0f) : p / a * splat<W>(255.0f);
    const I q = round_lanes<W>(clamp_lanes<W>(scaled, 255.0f));
    const I visible = __builtin_shuffle(q, alpha_of) != 0;
    const I zero = {};
    const auto bytes = __builtin_convertvector(visible ? q : zero, typename Vec<W>::B);
    std::memcpy(out, &bytes, W);
}

}  // namespace morlu::sampling

#pragma GCC diagnostic pop
