// The production cell scorer, written once with GCC vector extensions (and
// two 16-bit multiply intrinsics) and compiled per instruction set.
//
// Cells are classified first: uniform opaque and fully transparent cells are
// resolved at once, fully opaque cells go to score_opaque (scorer_opaque.hpp;
// its arithmetic and exactness are set out in scorer_plan.hpp, OpaquePlan),
// the others to score_cell_kernel's general path, whose exactness is argued
// below. Under a palette every cell that is not resolved at once takes the
// general path, with the class errors of palette_error (scorer_palette.hpp).
//
// Not a normal header: a variant's translation unit includes every header it
// needs first (<cstdint>, <cstring>, <span>, <utility>, <immintrin.h>,
// glyphs/choice.h, scorer_plan.hpp, glyphs/glyph_cost.h, cpu/palette_cost.hpp),
// then switches the target with #pragma GCC target, then includes this file
// inside an anonymous namespace, so that each variant gets its own copy of
// these functions compiled for its instruction set and no inline definition
// is shared between translation units built for different processors. This
// file includes scorer_palette.hpp and scorer_opaque.hpp at the point where
// their helpers are defined, so they are compiled in the same context.
//
// Exactness (checked against the literal scorer by the tests):
//  - class-1 sums are table sums, class 0 = cell total - class 1; all sums are
//    exact 32-bit integers (see scorer_plan.hpp);
//  - means: for S < 2^22 and 0 < W <= 16320, float(S) / float(W) is within
//    255 * 2^-24 of S / W, closer than the gap 1/W to the next integer, so
//    truncating it gives the integer quotient. An empty class has S = Q = 0,
//    so its error is 0 whatever its mean; its mean is only needed for the
//    winning glyph, which is evaluated again with glyphs/glyph_cost.h;
//  - class error per channel Q - m(2S - Wm) lies in [0, 64 * 255^3] and the
//    sum over the three channels below 2^32, so arithmetic modulo 2^32 is exact;
//  - A_T = sum(alpha^2) + 65025 * popcount - 510 * W_1 (per set pixel
//    (255 - a)^2 = a^2 + 65025 - 510a, per clear pixel a^2);
//  - costs are at most 2^41 once T is capped at 2^40, which changes nothing:
//    a transparent cost >= T > 2^40 never beats an opaque cost (< 2^34), so
//    the cost and the glyph index fit one signed 64-bit key.

#define MORLU_KERNEL_INLINE inline __attribute__((always_inline))

typedef std::uint32_t Entry __attribute__((vector_size(32)));

template <int N>
struct Lanes;

template <>
struct Lanes<8> {
    typedef std::uint32_t u32 __attribute__((vector_size(32)));
    typedef std::int32_t i32 __attribute__((vector_size(32)));
    typedef float f32 __attribute__((vector_size(32)));
    typedef std::int64_t i64 __attribute__((vector_size(64)));
};

template <>
struct Lanes<16> {
    typedef std::uint32_t u32 __attribute__((vector_size(64)));
    typedef std::int32_t i32 __attribute__((vector_size(64)));
    typedef float f32 __attribute__((vector_size(64)));
    typedef std::int64_t i64 __attribute__((vector_size(128)));
};

constexpr std::uint64_t FULL_ALPHA_ERROR = 765ull * 64 * 65025;  // 3183624000
constexpr std::int64_t COST_CAP = std::int64_t{1} << 40;

MORLU_KERNEL_INLINE std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The 15 nibble entries of one half row (scorer_plan.hpp, nibble_entry)
// from its four pixels, px[0] being the half's first column (nibble bit 3):
// entry v sums the pixels whose bits v sets. Returns entry 15, the half row.
template <class E>
MORLU_KERNEL_INLINE const E& fill_nibbles(E* table, std::size_t row, std::size_t half, const E (&px)[4]) {
    E* n = &table[nibble_entry(row, half, 1)] - 1;
    n[1] = px[3];
    n[2] = px[2];
    n[3] = px[2] + px[3];
    n[4] = px[1];
    for (int x = 5; x < 8; ++x) n[x] = px[1] + n[x - 4];
    n[8] = px[0];
    for (int x = 9; x < 16; ++x) n[x] = px[0] + n[x - 8];
    return n[15];
}

MORLU_KERNEL_INLINE const Entry& entry_at(const char* table, std::uint16_t offset) {
    return *reinterpret_cast<const Entry*>(table + 8 * std::size_t{offset});
}

// 8x8 transposes of 32-bit lanes, one per 8-lane block of the vectors:
// out[f] lane 8b + j = in[j] lane 8b + f.
#define MORLU_TRANSPOSE(in, out, A0, A1, B0, B1, C0, C1)                                        \
    do {                                                                                        \
        const V t0 = __builtin_shufflevector(in[0], in[1], A0), t1 = __builtin_shufflevector(in[0], in[1], A1); \
        const V t2 = __builtin_shufflevector(in[2], in[3], A0), t3 = __builtin_shufflevector(in[2], in[3], A1); \
        const V t4 = __builtin_shufflevector(in[4], in[5], A0), t5 = __builtin_shufflevector(in[4], in[5], A1); \
        const V t6 = __builtin_shufflevector(in[6], in[7], A0), t7 = __builtin_shufflevector(in[6], in[7], A1); \
        const V u0 = __builtin_shufflevector(t0, t2, B0), u1 = __builtin_shufflevector(t0, t2, B1);          \
        const V u2 = __builtin_shufflevector(t1, t3, B0), u3 = __builtin_shufflevector(t1, t3, B1);          \
        const V u4 = __builtin_shufflevector(t4, t6, B0), u5 = __builtin_shufflevector(t4, t6, B1);          \
        const V u6 = __builtin_shufflevector(t5, t7, B0), u7 = __builtin_shufflevector(t5, t7, B1);          \
        out[0] = __builtin_shufflevector(u0, u4, C0);                                            \
        out[4] = __builtin_shufflevector(u0, u4, C1);                                            \
        out[1] = __builtin_shufflevector(u1, u5, C0);                                            \
        out[5] = __builtin_shufflevector(u1, u5, C1);                                            \
        out[2] = __builtin_shufflevector(u2, u6, C0);                                            \
        out[6] = __builtin_shufflevector(u2, u6, C1);                                            \
        out[3] = __builtin_shufflevector(u3, u7, C0);                                            \
        out[7] = __builtin_shufflevector(u3, u7, C1);                                            \
    } while (0)

#define MORLU_L8(...) __VA_ARGS__

template <int N>
MORLU_KERNEL_INLINE void transpose(const Entry (&acc)[N], typename Lanes<N>::u32 (&fields)[8]) {
    using V = typename Lanes<N>::u32;
    if constexpr (N == 8) {
        MORLU_TRANSPOSE(acc, fields, MORLU_L8(0, 8, 1, 9, 4, 12, 5, 13), MORLU_L8(2, 10, 3, 11, 6, 14, 7, 15),
                        MORLU_L8(0, 1, 8, 9, 4, 5, 12, 13), MORLU_L8(2, 3, 10, 11, 6, 7, 14, 15),
                        MORLU_L8(0, 1, 2, 3, 8, 9, 10, 11), MORLU_L8(4, 5, 6, 7, 12, 13, 14, 15));
    } else {
        // Glyph j in the low half, glyph j + 8 in the high half.
        V rows[8];
        for (int j = 0; j < 8; ++j)
            rows[j] = __builtin_shufflevector(acc[j], acc[j + 8], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        MORLU_TRANSPOSE(rows, fields,
                        MORLU_L8(0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29),
                        MORLU_L8(2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31),
                        MORLU_L8(0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29),
                        MORLU_L8(2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31),
                        MORLU_L8(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27),
                        MORLU_L8(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31));
    }
}

#undef MORLU_L8
#undef MORLU_TRANSPOSE

// Adds the colour error of one class in one channel to `error`, modulo 2^32
// (exact, see above). `w_div` is W with 0 replaced by 1, as float. Vectors go
// by reference so that no vector crosses a call in the baseline build.
template <int N>
MORLU_KERNEL_INLINE void add_channel_error(typename Lanes<N>::u32& error, const typename Lanes<N>::u32& s,
                                           const typename Lanes<N>::u32& q, const typename Lanes<N>::u32& w,
                                           const typename Lanes<N>::f32& w_div) {
    using L = Lanes<N>;
    const typename L::f32 quotient = __builtin_convertvector((typename L::i32)s, typename L::f32) / w_div;
    const typename L::u32 m = (typename L::u32)__builtin_convertvector(quotient, typename L::i32);
    error += q - m * ((s + s) - w * m);
}

// The palette class errors and the opaque-cell scorer: same target, same
// anonymous namespace, and the helpers above.
#include "cpu/scorer_palette.hpp"
#include "cpu/scorer_opaque.hpp"

// What a cell needs: a uniform opaque cell and a fully transparent one are
// resolved at once (see score_cell_kernel), a fully opaque one goes to
// score_opaque, the others to the general scorer.
enum class CellKind { Uniform, Clear, Opaque, Mixed };

MORLU_KERNEL_INLINE CellKind classify(const std::uint8_t* cell) {
    const std::uint32_t first = load_u32(cell);
    std::uint32_t differ = 0;
    std::uint32_t any = 0;
    std::uint32_t all = ~0u;
    for (int p = 0; p < 64; ++p) {
        const std::uint32_t v = load_u32(cell + 4 * p);
        differ |= v ^ first;
        any |= v;
        all &= v;
    }
    if (differ == 0 && cell[3] == 255) return CellKind::Uniform;
    if ((any >> 24) == 0) return CellKind::Clear;
    return (all >> 24) == 0xff ? CellKind::Opaque : CellKind::Mixed;
}

// One cell against the set of plan `pl` (and `opl`, its opaque plan) under
// palette P, whose colours are `colours` (empty for truecolor).
template <int N, int W, Palette P>
Choice score_cell_kernel(const Plan& pl, const OpaquePlan& opl, std::span<const Rgb> colours,
                         const std::uint8_t* cell, std::uint64_t threshold) {
    using L = Lanes<N>;
    using V = typename L::u32;

    // Uniform opaque cell: every glyph has the same opaque cost (0, or in a
    // palette 16320 times the squared distance of the cell's colour to the nearest
    // palette colour, which both classes take), and the set's first glyph
    // keeps it: its transparent cost adds at least the largest possible
    // error of its clear pixels, 765 * 65025 each, so it never wins
    // strictly. Fully transparent cell: every opaque cost is
    // FULL_ALPHA_ERROR, the least transparent cost is T for an empty glyph.
    // Without weight every palette colour has error 0 and the first (black
    // in both palettes, as the mean of no pixels is) is taken.
    const CellKind kind = classify(cell);
    if (kind == CellKind::Uniform) {
        Choice c{};
        c.glyph = GLYPHS[pl.first_index].code;
        if constexpr (P == Palette::truecolor) {
            for (int ch = 0; ch < 3; ++ch) c.foreground[ch] = c.background[ch] = cell[ch];
        } else {
            std::uint32_t s[3], q[3];
            for (int ch = 0; ch < 3; ++ch) s[ch] = 16320u * cell[ch], q[ch] = s[ch] * cell[ch];
            const Rgb near = colours[nearest_entry(P, 16320u, s, q)];
            c.foreground[0] = c.background[0] = near.r;
            c.foreground[1] = c.background[1] = near.g;
            c.foreground[2] = c.background[2] = near.b;
        }
        return c;
    }
    if (kind == CellKind::Clear && pl.first_glyph_empty) {
        Choice c{};
        c.glyph = GLYPHS[pl.first_index].code;
        c.transparent = threshold < FULL_ALPHA_ERROR ? 1 : 0;
        if constexpr (P != Palette::truecolor) {
            const Rgb first = colours[0];
            c.foreground[0] = first.r, c.foreground[1] = first.g, c.foreground[2] = first.b;
            if (!c.transparent) c.background[0] = first.r, c.background[1] = first.g, c.background[2] = first.b;
        }
        return c;
    }
    if (P == Palette::truecolor && kind == CellKind::Opaque) {
        Choice c;
        score_opaque<W, 1>(opl, {cell}, {&c});
        return c;
    }

    // The table of part sums (scorer_plan.hpp).
    alignas(64) Entry table[MAX_TABLE];
    table[0] = Entry{};
    Entry total{};
    for (std::size_t row = 0; row < 8; ++row) {
        for (std::size_t half = 0; half < 2; ++half) {
            Entry px[4];
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t* p = cell + 4 * (8 * row + 4 * half + c);
                const std::uint32_t r = p[0], g = p[1], b = p[2], a = p[3];
                px[c] = Entry{1, r, g, b, r * r, g * g, b * b, a} * a;
            }
            total += fill_nibbles(table, row, half, px);
        }
    }
    for (std::size_t k = 0; k < pl.addition_count; ++k)
        table[NIBBLE_ENTRIES + k] = table[pl.additions[k][0]] + table[pl.additions[k][1]];

    const std::uint32_t w_total = total[0];
    const std::uint32_t alpha_sq = total[7];
    const std::uint32_t a_o = 64u * 65025u - 510u * w_total + alpha_sq;  // exact modulo 2^32
    const std::int64_t opaque_alpha = 765 * std::int64_t{a_o};
    const std::int64_t t_capped = threshold > std::uint64_t(COST_CAP) ? COST_CAP : std::int64_t(threshold);

    const V w_all = V{} + w_total;
    V s_all[3], q_all[3];
    for (int ch = 0; ch < 3; ++ch) {
        s_all[ch] = V{} + total[1 + ch];
        q_all[ch] = V{} + total[4 + ch];
    }

    const char* tb = reinterpret_cast<const char*>(table);
    typename L::i64 best = typename L::i64{} + INT64_MAX;
    for (std::size_t g = 0; g < pl.slot_count; g += N) {
        Entry acc[N];
        for (int j = 0; j < N; ++j) {
            acc[j] = entry_at(tb, pl.halves[g + j][0]) + entry_at(tb, pl.halves[g + j][1]);
        }
        V f[8];
        transpose<N>(acc, f);

        const V w1 = f[0];
        const V w0 = w_all - w1;
        V e0 = {}, e1 = {};
        if constexpr (P == Palette::truecolor) {
            const typename L::f32 w1_div =
                __builtin_convertvector((typename L::i32)(w1 - (V)(w1 == 0)), typename L::f32);
            const typename L::f32 w0_div =
                __builtin_convertvector((typename L::i32)(w0 - (V)(w0 == 0)), typename L::f32);
            for (int ch = 0; ch < 3; ++ch) {
                const V s0 = s_all[ch] - f[1 + ch], q0 = q_all[ch] - f[4 + ch];
                add_channel_error<N>(e1, f[1 + ch], f[4 + ch], w1, w1_div);
                add_channel_error<N>(e0, s0, q0, w0, w0_div);
            }
        } else {
            const V s1[3] = {f[1], f[2], f[3]}, q1[3] = {f[4], f[5], f[6]};
            const V s0[3] = {s_all[0] - f[1], s_all[1] - f[2], s_all[2] - f[3]};
            const V q0[3] = {q_all[0] - f[4], q_all[1] - f[5], q_all[2] - f[6]};
            e1 = palette_error<N, P>(w1, s1, q1);
            e0 = palette_error<N, P>(w0, s0, q0);
        }
        V pop;
        std::memcpy(&pop, &pl.popcount_65025[g], sizeof pop);
        const V a_t = (alpha_sq + pop) - 510u * w1;
        const V d = 765u * a_t;

        const typename L::i64 e1w = __builtin_convertvector(e1, typename L::i64);
        const typename L::i64 opaque = (__builtin_convertvector(e0, typename L::i64) + e1w) + opaque_alpha;
        const typename L::i64 transparent = (e1w + __builtin_convertvector(d, typename L::i64)) + t_capped;
        const typename L::i64 cost = transparent < opaque ? transparent : opaque;
        typename L::i64 index;
        std::memcpy(&index, &pl.index[g], sizeof index);
        const typename L::i64 key = (cost << INDEX_BITS) | index;
        best = key < best ? key : best;
    }

    std::int64_t key = best[0];
    for (int j = 1; j < N; ++j) key = best[j] < key ? best[j] : key;
    const std::size_t index = std::size_t(key) & ((std::size_t{1} << INDEX_BITS) - 1);

    // The winner again, with the shared per-glyph arithmetic for its colours.
    const std::uint16_t* halves = pl.halves[pl.slot_of[index]];
    const Entry acc = entry_at(tb, halves[0]) + entry_at(tb, halves[1]);
    GlyphSums sums;
    sums.w[1] = acc[0];
    sums.w[0] = w_total - acc[0];
    for (int ch = 0; ch < 3; ++ch) {
        sums.s[1][ch] = acc[1 + ch];
        sums.s[0][ch] = total[1 + ch] - acc[1 + ch];
        sums.q[1][ch] = acc[4 + ch];
        sums.q[0][ch] = total[4 + ch] - acc[4 + ch];
    }
    sums.a_t = alpha_sq + pl.popcount_65025[pl.slot_of[index]] - 510u * acc[0];
    sums.a_o = a_o;
    GlyphOption option;
    if constexpr (P == Palette::truecolor) {
        option = evaluate_glyph(sums, threshold);
    } else {
        option = evaluate_glyph_in_palette(sums, threshold, P);
    }

    Choice c{};
    c.glyph = GLYPHS[index].code;
    for (int ch = 0; ch < 3; ++ch) {
        c.foreground[ch] = option.foreground[ch];
        c.background[ch] = option.background[ch];
    }
    c.transparent = option.transparent;
    return c;
}

// `count` cells into out[0..count): fully opaque cells two at a time where
// two come, the others one by one.
template <int N, int W, Palette P>
void score_cells_kernel(const Plan& pl, const OpaquePlan& opl, std::span<const Rgb> colours,
                        const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out) {
    if constexpr (P != Palette::truecolor) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = score_cell_kernel<N, W, P>(pl, opl, colours, cells + 256 * i, threshold);
    } else {
        const std::uint8_t* waiting = nullptr;
        Choice* waiting_out = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* cell = cells + 256 * i;
            if (classify(cell) != CellKind::Opaque) {
                out[i] = score_cell_kernel<N, W, P>(pl, opl, colours, cell, threshold);
            } else if (waiting == nullptr) {
                waiting = cell;
                waiting_out = &out[i];
            } else {
                score_opaque<W, 2>(opl, {waiting, cell}, {waiting_out, &out[i]});
                waiting = nullptr;
            }
        }
        if (waiting != nullptr) score_opaque<W, 1>(opl, {waiting}, {waiting_out});
    }
}

// The whole table in 24-bit colour.
template <int N, int W>
Choice score_cell_kernel(const std::uint8_t* cell, std::uint64_t threshold) {
    return score_cell_kernel<N, W, Palette::truecolor>(plan(), opaque_plan(), {}, cell, threshold);
}

template <int N, int W>
void score_cells_kernel(const std::uint8_t* cells, std::size_t count, std::uint64_t threshold, Choice* out) {
    score_cells_kernel<N, W, Palette::truecolor>(plan(), opaque_plan(), {}, cells, count, threshold, out);
}

// A glyph set's plans and any palette.
template <int N, int W>
void score_cells_with_kernel(const Plan& pl, const OpaquePlan& opl, Palette palette, const std::uint8_t* cells,
                             std::size_t count, std::uint64_t threshold, Choice* out) {
    const std::span<const Rgb> colours = palette_colors(palette);
    switch (palette) {
    case Palette::xterm256:
        score_cells_kernel<N, W, Palette::xterm256>(pl, opl, colours, cells, count, threshold, out);
        return;
    case Palette::ansi16:
        score_cells_kernel<N, W, Palette::ansi16>(pl, opl, colours, cells, count, threshold, out);
        return;
    case Palette::truecolor:
        break;
    }
    score_cells_kernel<N, W, Palette::truecolor>(pl, opl, colours, cells, count, threshold, out);
}

#undef MORLU_KERNEL_INLINE
