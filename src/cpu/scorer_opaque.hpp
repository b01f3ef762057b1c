// The scorer of fully opaque cells (scorer_plan.hpp, OpaquePlan): score_opaque
// and its helpers. Groups of W slots go through vectors of 2W 16-bit lanes,
// two per slot: lane 2j holds class 1 of the group's slot j and lane 2j + 1
// its class 0, so that one 16 x 16 -> 32-bit multiply-add sums a slot's two
// classes into its 32-bit lane j. W is 4 (SSE2), 8 (AVX2) or 16 (AVX-512).
//
// Part of the cell scorer: included by scorer_kernel.hpp only, after
// fill_nibbles and MORLU_KERNEL_INLINE, inside the variant's anonymous
// namespace and under its #pragma GCC target, so each instruction set gets
// its own copy. Only the vector size W of the variant's own translation unit
// is instantiated.
//
// Invariants: every cell given is fully opaque; a field of a part sum is at
// most 255 * 64 = 16320, so the 16-bit fields never carry into one another,
// and the products fit the 32-bit lanes (OpaquePlan); the choice equals the
// literal scorer's, which the tests check.

template <int W>
struct OpaqueLanes;

template <>
struct OpaqueLanes<4> {
    typedef std::uint16_t u16 __attribute__((vector_size(16)));
    typedef std::uint32_t u32 __attribute__((vector_size(16)));
    typedef std::uint64_t u64 __attribute__((vector_size(16)));
};

template <>
struct OpaqueLanes<8> {
    typedef std::uint16_t u16 __attribute__((vector_size(32)));
    typedef std::uint32_t u32 __attribute__((vector_size(32)));
    typedef std::uint64_t u64 __attribute__((vector_size(32)));
};

template <>
struct OpaqueLanes<16> {
    typedef std::uint16_t u16 __attribute__((vector_size(64)));
    typedef std::uint32_t u32 __attribute__((vector_size(64)));
    typedef std::uint64_t u64 __attribute__((vector_size(64)));
};

// The few operations GCC's vector extensions do not spell, by vector size.
// Only the size of the variant's own translation unit is ever instantiated.
#define MORLU_BY_SIZE(V, op, a, b)                                               \
    do {                                                                         \
        if constexpr (sizeof(V) == 64) return (V)_mm512_##op((__m512i)(a), (__m512i)(b)); \
        else if constexpr (sizeof(V) == 32) return (V)_mm256_##op((__m256i)(a), (__m256i)(b)); \
        else return (V)_mm_##op((__m128i)(a), (__m128i)(b));                     \
    } while (0)

template <class V> MORLU_KERNEL_INLINE V mulhi_u16(const V& a, const V& b) { MORLU_BY_SIZE(V, mulhi_epu16, a, b); }
template <class V> MORLU_KERNEL_INLINE V madd_i16(const V& a, const V& b) { MORLU_BY_SIZE(V, madd_epi16, a, b); }

// Source element of element i of an unpack of vectors of `count` elements,
// `per_block` to a 128-bit block: elements alternate between the two
// operands, taken from the low (or high) half of each block.
constexpr int unpack_source(int count, int per_block, bool high, int i) {
    const int block = i / per_block, k = i % per_block;
    return (k % 2 ? count : 0) + per_block * block + k / 2 + (high ? per_block / 2 : 0);
}

template <bool High, class V, std::size_t... I>
MORLU_KERNEL_INLINE V unpack(const V& a, const V& b, std::index_sequence<I...>) {
    constexpr int count = sizeof(V) / sizeof(a[0]);
    constexpr int per_block = 16 / sizeof(a[0]);
    return __builtin_shufflevector(a, b, unpack_source(count, per_block, High, I)...);
}

// The unpack instructions (punpckl/h of words, double words, quad words,
// by the element type of V). Each level of unpacks is written in its own
// element type: GCC then emits the unpack itself, where a 32-bit interleave
// written on 16-bit elements becomes, with AVX-512, a two-source word permute
// of three micro-operations.
template <bool High, class V>
MORLU_KERNEL_INLINE V unpack(const V& a, const V& b) {
    return unpack<High>(a, b, std::make_index_sequence<sizeof(V) / sizeof(a[0])>{});
}

// Where the sums of a group's slot j go, so that the unpacks of opaque_best
// put slot j in 32-bit lane j: 128-bit block L of the result
// takes slots 2L, 2L + 1 from the first half of the stage and W/2 + 2L,
// W/2 + 2L + 1 from the second.
template <int W>
constexpr std::size_t opaque_stage_position(std::size_t j) {
    const std::size_t block = j / 4, q = j % 4;
    return q < 2 ? 2 * block + q : W / 2 + 2 * block + (q - 2);
}

// Four pixels (16 bytes R, G, B, A) -> four table entries (16-bit fields).
MORLU_KERNEL_INLINE void widen_pixels(const std::uint8_t* p, std::uint64_t (&out)[4]) {
    typedef std::uint8_t Bytes __attribute__((vector_size(16)));
    typedef std::uint16_t Words __attribute__((vector_size(32)));
    Bytes bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    const Words words = __builtin_convertvector(bytes, Words);
    std::memcpy(out, &words, sizeof out);
}

// The table entries of two cells side by side (lane k = cell k): one table
// serves two cells at once, with the same loads of the plan and half the
// additions per cell.
typedef std::uint64_t OpaquePair __attribute__((vector_size(16)));

// Where the sums of a group's slot j are staged: pairs of entries placed so
// that 64-bit unpacks of consecutive quarters of the group give each cell's
// vectors with slot j's sums at opaque_stage_position (see opaque_best).
template <int W>
constexpr std::size_t opaque_stage_slot(std::size_t j) {
    const std::size_t position = opaque_stage_position<W>(j);
    const std::size_t base = position / (W / 2) * (W / 2), i = position % (W / 2);
    return base + (i % 2) * (W / 4) + i / 2;
}

// Entry e of an opaque table, given 2e (OpaquePlan).
template <class E>
MORLU_KERNEL_INLINE const E& opaque_entry(const E* table, std::uint16_t twice) {
    return *reinterpret_cast<const E*>(reinterpret_cast<const char*>(table) + std::size_t{twice} * (sizeof(E) / 2));
}

// The least key (cost, then glyph index) over every slot, from the staged
// class-1 sums of cell k (0 or 1); returns the glyph index.
template <int W, int k>
MORLU_KERNEL_INLINE std::size_t opaque_best(const OpaquePlan& pl, const OpaquePair* staged, std::uint64_t total,
                                            std::uint32_t q) {
    using L = OpaqueLanes<W>;
    using V16 = typename L::u16;
    using V32 = typename L::u32;
    using V64 = typename L::u64;
    const V64 total_lanes = V64{} + total;
    const V32 q_lanes = V32{} + q;
    V32 best = V32{} + UINT32_MAX;
    for (std::size_t g = 0; g < pl.slot_count; g += W) {
        V64 q0, q1, q2, q3;
        std::memcpy(&q0, &staged[g], sizeof q0);
        std::memcpy(&q1, &staged[g + W / 4], sizeof q1);
        std::memcpy(&q2, &staged[g + W / 2], sizeof q2);
        std::memcpy(&q3, &staged[g + 3 * W / 4], sizeof q3);
        const V16 a = (V16)unpack<k == 1>(q0, q1);
        const V16 b = (V16)unpack<k == 1>(q2, q3);
        // Class 0 = cell total - class 1, field by field (no borrows: every
        // field of the total is at least the same field of a part).
        const V16 a0 = (V16)total_lanes - a, b0 = (V16)total_lanes - b;
        V16 alo = unpack<false>(a, a0), ahi = unpack<true>(a, a0);
        V16 blo = unpack<false>(b, b0), bhi = unpack<true>(b, b0);
        V64 t0 = (V64)unpack<false>((V32)alo, (V32)ahi), t1 = (V64)unpack<false>((V32)blo, (V32)bhi);
        V64 t2 = (V64)unpack<true>((V32)alo, (V32)ahi), t3 = (V64)unpack<true>((V32)blo, (V32)bhi);
        const V16 sums[3] = {(V16)unpack<false>(t0, t1), (V16)unpack<true>(t0, t1), (V16)unpack<false>(t2, t3)};

        V16 scale, magic, count;
        std::memcpy(&scale, &pl.scale[g], sizeof scale);
        std::memcpy(&magic, &pl.magic[g], sizeof magic);
        std::memcpy(&count, &pl.count[g], sizeof count);
        V32 gain{};
        for (int ch = 0; ch < 3; ++ch) {
            const V16 s = sums[ch];
            const V16 m = mulhi_u16(V16(s * scale), magic) >> 4;  // floor(s / n)
            const V16 t = (s + s) - count * m;                     // 2s - nm = s + remainder
            gain += (V32)madd_i16(m, t);
        }
        V32 index;
        std::memcpy(&index, &pl.index[g], sizeof index);
        const V32 key = ((q_lanes - gain) << INDEX_BITS) | index;
        best = key < best ? key : best;
    }
    std::uint32_t key = best[0];
    for (int j = 1; j < W; ++j) key = best[j] < key ? best[j] : key;
    return key & ((1u << INDEX_BITS) - 1);
}

// The Choice of glyph `index` for an opaque cell, from the sums over its
// slot's mask (`sums`) and over the cell (`total`): the means s_k / n_k, or
// the cell mean for an empty class.
MORLU_KERNEL_INLINE Choice opaque_choice(const OpaquePlan& pl, std::size_t index, std::uint64_t sums,
                                         std::uint64_t total) {
    const std::size_t slot = pl.slot_of[index];
    std::uint64_t set = sums;
    unsigned n1 = pl.count[slot] & 0xffff;
    if (pl.complemented[slot]) {
        set = total - set;
        n1 = 64 - n1;
    }
    const std::uint64_t clear = total - set;
    const unsigned n0 = 64 - n1;
    Choice c{};
    c.glyph = GLYPHS[index].code;
    for (int ch = 0; ch < 3; ++ch) {
        const unsigned all = (total >> (16 * ch)) & 0xffff;
        const unsigned s1 = (set >> (16 * ch)) & 0xffff, s0 = (clear >> (16 * ch)) & 0xffff;
        c.foreground[ch] = static_cast<std::uint8_t>(n1 > 0 ? s1 / n1 : all / 64);
        c.background[ch] = static_cast<std::uint8_t>(n0 > 0 ? s0 / n0 : all / 64);
    }
    return c;
}

// K fully opaque cells (1 or 2), each result to its own slot of `out`. One
// cell alone fills both lanes of the table with itself.
template <int W, int K>
__attribute__((noinline)) void score_opaque(const OpaquePlan& pl, const std::uint8_t* const (&cells)[K],
                                            Choice* const (&out)[K]) {
    using E = OpaquePair;
    const std::uint8_t* const lanes[2] = {cells[0], cells[K - 1]};

    // Part sums (entry 0 zero, then nibbles, then the plan's additions).
    alignas(64) E table[MAX_OPAQUE_TABLE];
    table[0] = E{};
    E total{};
    for (std::size_t row = 0; row < 8; ++row) {
        for (std::size_t half = 0; half < 2; ++half) {
            std::uint64_t widened[2][4];
            for (int k = 0; k < 2; ++k) widen_pixels(lanes[k] + 4 * (8 * row + 4 * half), widened[k]);
            E px[4];
            for (int c = 0; c < 4; ++c) px[c] = E{widened[0][c], widened[1][c]};
            total += fill_nibbles(table, row, half, px);
        }
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < pl.addition_count; ++k)
        table[NIBBLE_ENTRIES + k] = opaque_entry(table, pl.additions[k][0]) + opaque_entry(table, pl.additions[k][1]);

    // Class-1 sums of every slot, in each group's stage order.
    alignas(64) E staged[MAX_SLOTS];
    for (std::size_t g = 0; g < pl.slot_count; g += W)
#pragma GCC unroll 16
        for (std::size_t j = 0; j < std::size_t{W}; ++j)
            staged[g + opaque_stage_slot<W>(j)] =
                opaque_entry(table, pl.halves[g + j][0]) + opaque_entry(table, pl.halves[g + j][1]);

    // Cell k's winner and Choice; k is a constant so that the unpacks of
    // opaque_best are fixed.
    const auto finish = [&]<int k>() {
        // q = sum of v^2 over the colour bytes (the alpha bytes add 64 * 65025).
        std::uint32_t squares = 0;
        for (int i = 0; i < 256; ++i) squares += std::uint32_t{cells[k][i]} * cells[k][i];
        const std::uint64_t cell_total = total[k];
        const std::size_t index = opaque_best<W, k>(pl, staged, cell_total, squares - 64u * 65025u);
        const std::size_t slot = pl.slot_of[index];
        const E sums = opaque_entry(table, pl.halves[slot][0]) + opaque_entry(table, pl.halves[slot][1]);
        *out[k] = opaque_choice(pl, index, sums[k], cell_total);
    };
    finish.template operator()<0>();
    if constexpr (K == 2) finish.template operator()<1>();
}
