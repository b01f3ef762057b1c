// The scorer with a glyph set and a palette.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cpu/palette_cost.hpp"
#include "cpu/scorer.hpp"
#include "glyphs/glyph_cost.h"
#include "glyphs/table.hpp"

namespace morlu::cpu {

namespace {

Choice score_cell_with(const std::uint8_t* cell, std::uint64_t threshold, std::span<const std::uint16_t> glyphs,
                       std::span<const Rgb> palette) {
    const CellTotals totals = cell_totals(cell);
    std::uint64_t best_cost = UINT64_MAX;
    Choice best{};
    for (const std::uint16_t index : glyphs) {
        const GlyphSums sums = accumulate_glyph_from_totals(cell, GLYPHS[index].mask, totals);
        const GlyphOption option =
            palette.empty() ? evaluate_glyph(sums, threshold) : evaluate_glyph_in_palette(sums, threshold, palette);
        if (option.cost < best_cost || best_cost == UINT64_MAX) {
            best_cost = option.cost;
            best = Choice{};
            best.glyph = GLYPHS[index].code;
            for (int ch = 0; ch < 3; ++ch) {
                best.foreground[ch] = option.foreground[ch];
                best.background[ch] = option.background[ch];
            }
            best.transparent = option.transparent;
        }
    }
    return best;
}

}  // namespace

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                           const RenderOptions& options, const Variant& variant) {
    if (options.is_default()) return render(cells, transparent_threshold, variant);
    const std::size_t count = cells.size() / 256;
    std::vector<Choice> out(count);
    if (count == 0) return out;
    const std::uint64_t threshold = scaled_threshold(transparent_threshold);
    const std::span<const std::uint16_t> glyphs = options.glyphs.indices();
    const std::span<const Rgb> palette = palette_colors(options.palette);
    const std::uint8_t* data = cells.data();
    Choice* slots = out.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4), [=](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i < range.end(); ++i)
            slots[i] = score_cell_with(data + 256 * i, threshold, glyphs, palette);
    });
    return out;
}

std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                           const RenderOptions& options) {
    return render(cells, transparent_threshold, options, active_variant());
}

}  // namespace morlu::cpu
