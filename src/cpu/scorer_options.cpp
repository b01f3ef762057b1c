// The scorer with a glyph set and a palette: the set's plans, then the same
// parallel map as the whole table's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cpu/scorer.hpp"
#include "cpu/scorer_plan.hpp"
#include "glyphs/glyph_cost.h"

namespace morlu::cpu {

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                           const RenderOptions& options, const Variant& variant) {
    if (options.is_default()) return render(cells, transparent_threshold, variant);
    const std::size_t count = cells.size() / 256;
    std::vector<Choice> out(count);
    if (count == 0) return out;
    const detail::SetPlans plans = detail::plans_for(options.glyphs);
    const detail::Plan* general = plans.general.get();
    const detail::OpaquePlan* opaque = plans.opaque.get();
    const Palette palette = options.palette;
    const std::uint64_t threshold = scaled_threshold(transparent_threshold);
    const CellsScorerWith score = variant.score_cells_with;
    const std::uint8_t* data = cells.data();
    Choice* slots = out.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 16), [=](const tbb::blocked_range<std::size_t>& range) {
        score(*general, *opaque, palette, data + 256 * range.begin(), range.size(), threshold, slots + range.begin());
    });
    return out;
}

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                           const RenderOptions& options) {
    return render(cells, transparent_threshold, options, active_variant());
}

}  // namespace morlu::cpu
