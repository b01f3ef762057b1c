// The processor scorer: per-glyph plan, variant selection and the parallel map.
#include "cpu.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cpu_plan.hpp"
#include "glyph_cost.h"
#include "glyphs.hpp"

namespace morlu::cpu {

namespace detail {

namespace {

std::unique_ptr<Plan> build_plan() {
    auto pl = std::make_unique<Plan>();
    std::map<std::pair<std::size_t, unsigned>, std::size_t> mixed_entry;  // (row, byte) -> entry
    const auto row_entry = [&](std::size_t row, unsigned byte) -> std::size_t {
        const unsigned high = byte >> 4, low = byte & 15u;
        if (low == 0) return nibble_entry(row, 0, high);
        if (high == 0) return nibble_entry(row, 1, low);
        const auto [it, added] = mixed_entry.try_emplace({row, byte}, NIBBLE_ENTRIES + pl->mixed_count);
        if (added) {
            pl->mixed[pl->mixed_count][0] = static_cast<std::uint16_t>(nibble_entry(row, 0, high));
            pl->mixed[pl->mixed_count][1] = static_cast<std::uint16_t>(nibble_entry(row, 1, low));
            ++pl->mixed_count;
        }
        return it->second;
    };

    std::unordered_map<std::uint64_t, std::uint16_t> slot_of_mask;
    std::size_t slots = 0;
    for (std::size_t i = 0; i < GLYPH_COUNT; ++i) {
        const std::uint64_t mask = GLYPHS[i].mask;
        const auto [it, added] = slot_of_mask.try_emplace(mask, static_cast<std::uint16_t>(slots));
        pl->slot_of[i] = it->second;
        if (!added) continue;
        for (std::size_t row = 0; row < 8; ++row) {
            const unsigned byte = static_cast<unsigned>(mask >> (56 - 8 * row)) & 0xffu;
            pl->rows[slots][row] = static_cast<std::uint16_t>(4 * row_entry(row, byte));
        }
        pl->popcount_65025[slots] = static_cast<std::uint32_t>(std::popcount(mask)) * 65025u;
        pl->index[slots] = static_cast<std::int64_t>(i);
        ++slots;
    }
    // Padding slots repeat the last glyph: same cost, same index, same key.
    pl->slot_count = (slots + SLOT_GROUP - 1) / SLOT_GROUP * SLOT_GROUP;
    for (std::size_t s = slots; s < pl->slot_count; ++s) {
        for (std::size_t row = 0; row < 8; ++row) pl->rows[s][row] = pl->rows[slots - 1][row];
        pl->popcount_65025[s] = pl->popcount_65025[slots - 1];
        pl->index[s] = pl->index[slots - 1];
    }
    pl->first_glyph_empty = GLYPHS[0].mask == 0;
    return pl;
}

}  // namespace

const Plan& plan() {
    static const std::unique_ptr<Plan> instance = build_plan();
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
