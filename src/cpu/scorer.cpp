// The processor scorer: per-glyph plan, variant selection and the parallel map.
#include "cpu/scorer.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cpu/scorer_plan.hpp"
#include "error.hpp"
#include "glyphs/glyph_cost.h"
#include "glyphs/table.hpp"

namespace morlu::cpu {

namespace detail {

namespace {

std::unique_ptr<Plan> build_plan() {
    auto pl = std::make_unique<Plan>();
    // (level, position, pattern) -> entry; levels 0..2 are row bytes, row
    // pairs and half cells, the position is the row, pair or half.
    std::map<std::tuple<int, std::size_t, std::uint64_t>, std::size_t> made;
    const auto sum_of = [&](int level, std::size_t position, std::uint64_t pattern, std::size_t a,
                            std::size_t b) -> std::size_t {
        if (a == 0) return b;
        if (b == 0) return a;
        const auto [it, added] = made.try_emplace({level, position, pattern}, NIBBLE_ENTRIES + pl->addition_count);
        if (added) {
            if (pl->addition_count == MAX_ADDITIONS) throw Fault("glyph table needs more scorer table entries");
            pl->additions[pl->addition_count][0] = static_cast<std::uint16_t>(a);
            pl->additions[pl->addition_count][1] = static_cast<std::uint16_t>(b);
            ++pl->addition_count;
        }
        return it->second;
    };
    const auto row_entry = [&](std::size_t row, std::uint64_t byte) {
        return sum_of(0, row, byte, nibble_entry(row, 0, byte >> 4), nibble_entry(row, 1, byte & 15));
    };
    const auto pair_entry = [&](std::size_t pair, std::uint64_t bits) {
        return sum_of(1, pair, bits, row_entry(2 * pair, bits >> 8), row_entry(2 * pair + 1, bits & 0xff));
    };
    const auto half_entry = [&](std::size_t half, std::uint64_t bits) {
        return sum_of(2, half, bits, pair_entry(2 * half, bits >> 16), pair_entry(2 * half + 1, bits & 0xffff));
    };

    // Level by level, so that an addition never reads an entry stored just
    // before it (the scorer runs them in this order).
    for (const Glyph& glyph : GLYPHS)
        for (std::size_t row = 0; row < 8; ++row) row_entry(row, (glyph.mask >> (56 - 8 * row)) & 0xff);
    for (const Glyph& glyph : GLYPHS)
        for (std::size_t pair = 0; pair < 4; ++pair) pair_entry(pair, (glyph.mask >> (48 - 16 * pair)) & 0xffff);

    std::unordered_map<std::uint64_t, std::uint16_t> slot_of_mask;
    std::size_t slots = 0;
    for (std::size_t i = 0; i < GLYPH_COUNT; ++i) {
        const std::uint64_t mask = GLYPHS[i].mask;
        const auto [it, added] = slot_of_mask.try_emplace(mask, static_cast<std::uint16_t>(slots));
        pl->slot_of[i] = it->second;
        if (!added) continue;
        pl->halves[slots][0] = static_cast<std::uint16_t>(4 * half_entry(0, mask >> 32));
        pl->halves[slots][1] = static_cast<std::uint16_t>(4 * half_entry(1, mask & 0xffffffffu));
        pl->popcount_65025[slots] = static_cast<std::uint32_t>(std::popcount(mask)) * 65025u;
        pl->index[slots] = static_cast<std::int64_t>(i);
        ++slots;
    }
    // Padding slots repeat the last glyph: same cost, same index, same key.
    pl->slot_count = (slots + SLOT_GROUP - 1) / SLOT_GROUP * SLOT_GROUP;
    for (std::size_t s = slots; s < pl->slot_count; ++s) {
        pl->halves[s][0] = pl->halves[slots - 1][0];
        pl->halves[s][1] = pl->halves[slots - 1][1];
        pl->popcount_65025[s] = pl->popcount_65025[slots - 1];
        pl->index[s] = pl->index[slots - 1];
    }
    pl->first_glyph_empty = GLYPHS[0].mask == 0;
    return pl;
}

}  // namespace

const Plan& plan() {
    // Never destroyed: pool workers may still be scoring while exit() runs the
    // static destructors (a daemon thread rendering when the interpreter ends).
    static const Plan* const instance = build_plan().release();
    return *instance;
}

}  // namespace detail

std::span<const Variant> variants() {
    static const std::array<Variant, 3> list = [] {
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2");
        const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
        return std::array<Variant, 3>{{
            {"generic", detail::score_cell_generic, true},
            {"avx2", detail::score_cell_avx2, avx2},
            {"avx512", detail::score_cell_avx512, avx512 && avx2},
        }};
    }();
    return list;
}

const Variant& active_variant() {
    static const Variant& chosen = [] () -> const Variant& {
        const auto list = variants();
        for (std::size_t i = list.size(); i-- > 1;)
            if (list[i].supported) return list[i];
        return list[0];
    }();
    return chosen;
}

Choice score_cell(const std::uint8_t* cell, std::uint64_t threshold) {
    return active_variant().score(cell, threshold);
}

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold, const Variant& variant) {
    const std::size_t count = cells.size() / 256;
    std::vector<Choice> out(count);
    if (count == 0) return out;
    const std::uint64_t threshold = scaled_threshold(transparent_threshold);
    const CellScorer score = variant.score;
    const std::uint8_t* data = cells.data();
    Choice* slots = out.data();
    // A cell costs a few microseconds: 16 cells per task keeps the pool's
    // overhead small while splitting even short buffers over all workers.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 16), [=](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) slots[i] = score(data + 256 * i, threshold);
    });
    return out;
}

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold) {
    return render(cells, transparent_threshold, active_variant());
}

}  // namespace morlu::cpu
