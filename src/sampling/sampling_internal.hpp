// Lane arithmetic of the cell sampler's last step, kept apart so that its
// tests can check it on its own.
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

namespace morlu::sampling_detail {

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

// The instruction-set variants of the resampling passes. prepare() uses the
// widest one the processor runs; tests switch between them (process-wide)
// to check that every variant gives the same bytes.
enum class Variant { avx512, avx2, sse2 };
bool variant_supported(Variant variant);
void use_variant(Variant variant);

// How much working memory one request's resampling may hold, apart from the
// source image and the cell buffer. The source is processed in strips of
// columns and, within a strip, in chunks of rows, so every buffer below is
// bounded whatever the image's shape. With the defaults an ordinary picture
// needs its strips and two small tables (at most 12 MiB), and no shape more
// than about 30 MiB; tests shrink them (process-wide) so that small images
// cross strip and chunk boundaries and take the paths that recompute
// weights.
struct Budget {
    // Converted source rows, the 8 vertically filtered rows of a cell row and
    // their interleaved copy, for one strip.
    std::size_t strip_bytes = std::size_t{8} << 20;
    // Source columns per strip; 0 derives them from strip_bytes.
    std::uint32_t strip_columns = 0;
    // Source rows converted at once when a cell row's rows do not fit the
    // strip's budget.
    std::uint32_t chunk_rows = 64;
    // An axis' weights are computed once per request and kept in a table
    // when the table fits this; otherwise each output's weights are made
    // when the output is processed.
    std::size_t table_bytes = std::size_t{2} << 20;
    // Normalised weights kept for outputs whose windows span several
    // strips (across) or chunks (down); past it, only their sum is kept and
    // the weights are computed again for every part of the window.
    std::size_t kept_bytes = std::size_t{16} << 20;
};
Budget budget();
void set_budget(const Budget& budget);

}  // namespace morlu::sampling_detail

#pragma GCC diagnostic pop
