// The least colour error of one class over a palette's colours, in every lane
// of the general scorer's vectors (palette_error): the 256-colour palette by
// its cube levels per channel and a binary search over its greys, the 16
// colours one by one.
//
// Part of the cell scorer: included by scorer_kernel.hpp only, after Lanes
// and MORLU_KERNEL_INLINE, inside the variant's anonymous namespace and under
// its #pragma GCC target, so each instruction set gets its own copy.
//
// Invariants: every error lies below 2^32, so unsigned 32-bit lanes hold it
// exactly; the result is the least error over the palette's colours, the one
// palette_cost.hpp finds by trying every entry (checked by the tests against
// the literal scorer).

// The least error E(c) = sum over channels of Q - 2cS + Wc^2 over the
// palette's colours, for one class in every lane (palette_cost.hpp). Each
// E(c) lies in [0, 3 * 16320 * 255^2] < 2^32, so it is exact modulo 2^32 and
// the least of them is an unsigned minimum; a class without weight has
// S = Q = W = 0 and error 0. The colour itself is found again for the
// winning glyph only.
//
// 256 colours: the cube's error is a sum of one term per channel, each convex
// in the level l, so each channel takes its own level: level i + 1 beats
// level i exactly when 2S > W (l_i + l_(i+1)), and these bounds grow with i,
// so the level is the number of bounds 2S exceeds (levels 0, 95, ..., 255:
// bounds 95, 230, 310, 390, 470). The greys g_j = 8 + 10j are one convex
// line: g_(j+1) beats g_j exactly when 2 S_sum > 3W (26 + 20j), and the
// number of such j is found by a binary search over 0..23. Every product
// stays below 2^25. The cube colour is kept on equal errors, as its numbers
// come first; neither choice matters here, only the least error.
//
// 16 colours: every colour tried, E(c) = Q_sum + W |c|^2 - sum of c 2S, the
// colours as constants (so a zero channel costs nothing and a grey one
// product).
template <int N, std::size_t... I>
MORLU_KERNEL_INLINE typename Lanes<N>::u32 ansi16_error(const typename Lanes<N>::u32& w,
                                                        const typename Lanes<N>::u32 (&s2)[3],
                                                        const typename Lanes<N>::u32& q_sum,
                                                        std::index_sequence<I...>) {
    using V = typename Lanes<N>::u32;
    const V s2_sum = (s2[0] + s2[1]) + s2[2];
    V best = V{} + UINT32_MAX;
    const auto one = [&]<std::size_t K>() {
        constexpr Rgb c = ANSI16_COLORS[K];
        constexpr std::uint32_t r = c.r, g = c.g, b = c.b;
        V dot;
        if constexpr (r == g && g == b) {
            dot = s2_sum * r;
        } else {
            dot = V{};
            if constexpr (r != 0) dot += s2[0] * r;
            if constexpr (g != 0) dot += s2[1] * g;
            if constexpr (b != 0) dot += s2[2] * b;
        }
        const V e = (q_sum + w * (r * r + g * g + b * b)) - dot;
        best = e < best ? e : best;
    };
    (one.template operator()<I>(), ...);
    return best;
}

template <int N, Palette P>
MORLU_KERNEL_INLINE typename Lanes<N>::u32 palette_error(const typename Lanes<N>::u32& w,
                                                         const typename Lanes<N>::u32 (&s)[3],
                                                         const typename Lanes<N>::u32 (&q)[3]) {
    using L = Lanes<N>;
    using V = typename L::u32;
    using I = typename L::i32;
    const V s2[3] = {s[0] + s[0], s[1] + s[1], s[2] + s[2]};
    const V q_sum = (q[0] + q[1]) + q[2];
    if constexpr (P == Palette::xterm256) {
        V cube = q_sum;
        for (int ch = 0; ch < 3; ++ch) {
            V level = V{};
            for (const std::uint32_t bound : {95u, 230u, 310u, 390u, 470u})
                level -= (V)((I)s2[ch] > (I)(w * bound));
            const V l = (55u + 40u * level) & (V)(level != 0u);
            cube += l * (w * l - s2[ch]);
        }
        const V s2_sum = (s2[0] + s2[1]) + s2[2];
        V j = V{};
        for (const std::uint32_t step : {16u, 8u, 4u, 2u, 1u}) {
            const V next = j + step;
            const V beats = (V)(next <= 23u) & (V)((I)s2_sum > (I)(w * (18u + 60u * next)));
            j = (next & beats) | (j & ~beats);
        }
        const V g = 8u + 10u * j;
        const V grey = q_sum + g * ((3u * w) * g - s2_sum);
        return cube <= grey ? cube : grey;
    } else {
        return ansi16_error<N>(w, s2, q_sum, std::make_index_sequence<16>{});
    }
}
