// The processor scorer: per-glyph plan, variant selection and the parallel map.
#include "cpu/scorer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cpu/scorer_plan.hpp"
#include "error.hpp"
#include "glyphs/glyph_cost.h"
#include "glyphs/table.hpp"

namespace morlu::cpu {

namespace detail {

namespace {

// Entries of a part-sum table (scorer_plan.hpp): each sum over a part of a
// mask (row byte, row pair, half cell) with two non-empty sub-parts is one
// addition of two earlier entries, made once per (level, position, pattern).
class PartSums {
public:
    PartSums(std::uint16_t (*additions)[2], std::size_t max_additions, std::size_t& count)
        : additions_(additions), max_(max_additions), count_(count) {
        count_ = 0;
    }

    std::size_t row(std::size_t r, std::uint64_t byte) {
        return sum_of(0, r, byte, nibble_entry(r, 0, byte >> 4), nibble_entry(r, 1, byte & 15));
    }
    std::size_t pair(std::size_t p, std::uint64_t bits) {
        return sum_of(1, p, bits, row(2 * p, bits >> 8), row(2 * p + 1, bits & 0xff));
    }
    std::size_t half(std::size_t h, std::uint64_t bits) {
        return sum_of(2, h, bits, pair(2 * h, bits >> 16), pair(2 * h + 1, bits & 0xffff));
    }

    // Level by level, so that an addition never reads an entry stored just
    // before it (the scorer runs them in this order); the halves follow as
    // the caller asks for them.
    template <class Masks>
    void rows_and_pairs(const Masks& masks) {
        for (const std::uint64_t mask : masks)
            for (std::size_t r = 0; r < 8; ++r) row(r, (mask >> (56 - 8 * r)) & 0xff);
        for (const std::uint64_t mask : masks)
            for (std::size_t p = 0; p < 4; ++p) pair(p, (mask >> (48 - 16 * p)) & 0xffff);
    }

private:
    std::size_t sum_of(int level, std::size_t position, std::uint64_t pattern, std::size_t a, std::size_t b) {
        if (a == 0) return b;
        if (b == 0) return a;
        const auto [it, added] = made_.try_emplace({level, position, pattern}, NIBBLE_ENTRIES + count_);
        if (added) {
            if (count_ == max_) throw Fault("glyph table needs more scorer table entries");
            additions_[count_][0] = static_cast<std::uint16_t>(a);
            additions_[count_][1] = static_cast<std::uint16_t>(b);
            ++count_;
        }
        return it->second;
    }

    std::uint16_t (*additions_)[2];
    std::size_t max_;
    std::size_t& count_;
    // (level, position, pattern) -> entry; levels 0..2 are row bytes, row
    // pairs and half cells, the position is the row, pair or half.
    std::map<std::tuple<int, std::size_t, std::uint64_t>, std::size_t> made_;
};

// The plans of the glyphs `indices` (ascending table indices, not empty).
std::unique_ptr<Plan> build_plan(std::span<const std::uint16_t> indices) {
    auto pl = std::make_unique<Plan>();
    PartSums parts(pl->additions, MAX_ADDITIONS, pl->addition_count);
    std::vector<std::uint64_t> masks;
    for (const std::uint16_t i : indices) masks.push_back(GLYPHS[i].mask);
    parts.rows_and_pairs(masks);

    std::unordered_map<std::uint64_t, std::uint16_t> slot_of_mask;
    std::size_t slots = 0;
    for (const std::uint16_t i : indices) {
        const std::uint64_t mask = GLYPHS[i].mask;
        const auto [it, added] = slot_of_mask.try_emplace(mask, static_cast<std::uint16_t>(slots));
        pl->slot_of[i] = it->second;
        if (!added) continue;
        pl->halves[slots][0] = static_cast<std::uint16_t>(4 * parts.half(0, mask >> 32));
        pl->halves[slots][1] = static_cast<std::uint16_t>(4 * parts.half(1, mask & 0xffffffffu));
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
    pl->first_index = indices[0];
    pl->first_glyph_empty = GLYPHS[indices[0]].mask == 0;
    return pl;
}

std::unique_ptr<OpaquePlan> build_opaque_plan(std::span<const std::uint16_t> indices) {
    auto pl = std::make_unique<OpaquePlan>();
    // The first glyph of each {mask, complement} class, and the mask its sums
    // run over: the sparser of the two.
    std::vector<std::size_t> firsts;
    std::vector<std::uint64_t> sum_masks;
    std::unordered_map<std::uint64_t, std::uint16_t> slot_of_mask;
    for (const std::uint16_t i : indices) {
        const std::uint64_t mask = GLYPHS[i].mask;
        auto it = slot_of_mask.find(mask);
        if (it == slot_of_mask.end()) it = slot_of_mask.find(~mask);
        if (it != slot_of_mask.end()) {
            pl->slot_of[i] = it->second;
            continue;
        }
        const auto slot = static_cast<std::uint16_t>(firsts.size());
        slot_of_mask.emplace(mask, slot);
        pl->slot_of[i] = slot;
        firsts.push_back(i);
        sum_masks.push_back(std::popcount(mask) <= 32 ? mask : ~mask);
    }

    PartSums parts(pl->additions, MAX_OPAQUE_ADDITIONS, pl->addition_count);
    parts.rows_and_pairs(sum_masks);
    const std::size_t slots = firsts.size();
    for (std::size_t s = 0; s < slots; ++s) {
        const std::uint64_t mask = sum_masks[s];
        const unsigned n1 = static_cast<unsigned>(std::popcount(mask));
        const OpaqueDivisor d1 = opaque_divisor(n1), d0 = opaque_divisor(64 - n1);
        pl->halves[s][0] = static_cast<std::uint16_t>(2 * parts.half(0, mask >> 32));
        pl->halves[s][1] = static_cast<std::uint16_t>(2 * parts.half(1, mask & 0xffffffffu));
        pl->scale[s] = d1.scale | std::uint32_t{d0.scale} << 16;
        pl->magic[s] = d1.magic | std::uint32_t{d0.magic} << 16;
        pl->count[s] = n1 | (64 - n1) << 16;
        pl->index[s] = static_cast<std::uint32_t>(firsts[s]);
        pl->complemented[s] = mask != GLYPHS[firsts[s]].mask;
    }
    for (std::size_t k = 0; k < pl->addition_count; ++k)
        for (auto& operand : pl->additions[k]) operand = static_cast<std::uint16_t>(2 * operand);
    // Padding slots repeat the last one: same key.
    pl->slot_count = (slots + SLOT_GROUP - 1) / SLOT_GROUP * SLOT_GROUP;
    for (std::size_t s = slots; s < pl->slot_count; ++s) {
        pl->halves[s][0] = pl->halves[slots - 1][0];
        pl->halves[s][1] = pl->halves[slots - 1][1];
        pl->scale[s] = pl->scale[slots - 1];
        pl->magic[s] = pl->magic[slots - 1];
        pl->count[s] = pl->count[slots - 1];
        pl->index[s] = pl->index[slots - 1];
        pl->complemented[s] = pl->complemented[slots - 1];
    }
    return pl;
}

}  // namespace

const Plan& plan() {
    // Never destroyed: pool workers may still be scoring while exit() runs the
    // static destructors (a daemon thread rendering when the interpreter ends).
    static const Plan* const instance = build_plan(GlyphSet::all().indices()).release();
    return *instance;
}

const OpaquePlan& opaque_plan() {
    static const OpaquePlan* const instance = build_opaque_plan(GlyphSet::all().indices()).release();
    return *instance;
}

SetPlans plans_for(const GlyphSet& set) {
    if (set.is_all()) {
        // Not owned: the whole table's plans live as long as the process.
        return {std::shared_ptr<const Plan>(&plan(), [](const Plan*) {}),
                std::shared_ptr<const OpaquePlan>(&opaque_plan(), [](const OpaquePlan*) {})};
    }
    // The most recently used sets, newest last. A render holds its plans'
    // shared pointers, so dropping a set from the cache never frees plans in
    // use. Never destroyed, like the whole table's plans.
    struct Cached {
        std::vector<std::uint16_t> indices;
        SetPlans plans;
    };
    static constexpr std::size_t KEPT = 16;
    static std::mutex* const lock = new std::mutex;
    static std::vector<Cached>* const cache = new std::vector<Cached>;

    const auto indices = set.indices();
    const auto same = [&](const Cached& c) { return std::ranges::equal(c.indices, indices); };
    {
        std::lock_guard guard(*lock);
        const auto it = std::ranges::find_if(*cache, same);
        if (it != cache->end()) {
            std::rotate(it, it + 1, cache->end());
            return cache->back().plans;
        }
    }
    // Built outside the lock (a few milliseconds); two threads that miss
    // together build twice and keep the first.
    SetPlans built{build_plan(indices), build_opaque_plan(indices)};
    std::lock_guard guard(*lock);
    const auto it = std::ranges::find_if(*cache, same);
    if (it != cache->end()) return it->plans;
    if (cache->size() == KEPT) cache->erase(cache->begin());
    cache->push_back({std::vector<std::uint16_t>(indices.begin(), indices.end()), built});
    return built;
}

}  // namespace detail

std::span<const Variant> variants() {
    static const std::array<Variant, 3> list = [] {
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2");
        const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
        return std::array<Variant, 3>{{
            {"generic", detail::score_cell_generic, true, detail::score_cells_generic, detail::score_cells_with_generic},
            {"avx2", detail::score_cell_avx2, avx2, detail::score_cells_avx2, detail::score_cells_with_avx2},
            {"avx512", detail::score_cell_avx512, avx512 && avx2, detail::score_cells_avx512,
             detail::score_cells_with_avx512},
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
    const CellsScorer score = variant.score_cells;
    const std::uint8_t* data = cells.data();
    Choice* slots = out.data();
    // A cell costs one to a few microseconds: 16 cells per task keeps the pool's
    // overhead small while splitting even short buffers over all workers.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 16), [=](const tbb::blocked_range<std::size_t>& range) {
        score(data + 256 * range.begin(), range.size(), threshold, slots + range.begin());
    });
    return out;
}

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold) {
    return render(cells, transparent_threshold, active_variant());
}

}  // namespace morlu::cpu
