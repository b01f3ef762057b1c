// The CPU scorer with glyph sets and palettes: microseconds per cell for each
// named set and palette, and the ratio to the default (every glyph, 24-bit
// colour), measured in one run.
//
// `bench_options [ROUNDS [VARIANT]]`: rounds of 256 consecutive cells (a
// different run of cells each round), every combination once per round in an
// order that turns with the round, on one thread with the given variant
// (generic, avx2, avx512; by default the fastest this processor runs),
// thread CPU time. Prints the median per cell and the median
// of the per-round ratios to the default; "max ratio" is the largest of
// those ratios. Cell sets: "photo", the 8x8 blocks of kodim23.png (opaque),
// and "icon", those of tango-address-book-128.png (transparent, translucent
// and opaque cells). The default goes through the scorer's own entry (as a
// render without options does), the others through the set's plans.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cpu/scorer.hpp"
#include "cpu/scorer_plan.hpp"
#include "glyphs/glyph_cost.h"
#include "image/source_image.hpp"
#include "options/options.hpp"

namespace {

constexpr float THRESHOLD = 0.10f;

std::vector<std::uint8_t> image_cells(const char* file) {
    std::vector<std::uint8_t> cells;
    const auto image = morlu::SourceImage::open(std::string(MORLU_TESTDATA_DIR "/images/") + file);
    if (!image) {
        std::fprintf(stderr, "%s: %s\n", file, image.error().message().c_str());
        std::exit(1);
    }
    const std::uint32_t w = image->width(), h = image->height();
    const auto px = image->pixels();
    for (std::uint32_t cy = 0; cy + 8 <= h; cy += 8)
        for (std::uint32_t cx = 0; cx + 8 <= w; cx += 8)
            for (std::uint32_t y = 0; y < 8; ++y) {
                const auto* row = px.data() + (std::size_t{cy + y} * w + cx) * 4;
                cells.insert(cells.end(), row, row + 32);
            }
    return cells;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Combo {
    std::string set_name;
    morlu::Palette palette;
    morlu::cpu::detail::SetPlans plans;
    bool is_default;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    const morlu::cpu::Variant* chosen = &morlu::cpu::active_variant();
    if (argc > 2) {
        chosen = nullptr;
        for (const auto& candidate : morlu::cpu::variants())
            if (candidate.supported && std::string(candidate.name) == argv[2]) chosen = &candidate;
        if (chosen == nullptr) {
            std::fprintf(stderr, "variant %s is not built or not supported here\n", argv[2]);
            return 2;
        }
    }
    const morlu::cpu::Variant& v = *chosen;
    const std::uint64_t threshold = morlu::scaled_threshold(THRESHOLD);

    std::vector<Combo> combos;
    for (const char* name : {"all", "mosaic", "sextants", "blocks", "ascii"})
        for (const morlu::Palette p : {morlu::Palette::truecolor, morlu::Palette::xterm256, morlu::Palette::ansi16}) {
            const morlu::GlyphSet set = *morlu::glyph_set_named(name);
            combos.push_back({name, p, morlu::cpu::detail::plans_for(set),
                              set.is_all() && p == morlu::Palette::truecolor});
        }

    const struct {
        const char* name;
        std::vector<std::uint8_t> cells;
    } cell_sets[] = {{"photo", image_cells("kodim23.png")}, {"icon", image_cells("tango-address-book-128.png")}};

    std::printf("glyph sets and palettes, variant %s, one thread, threshold %.2f, median of %d rounds of 256 cells\n",
                v.name, THRESHOLD, rounds);
    std::printf("%-6s %-9s %-9s %10s %10s %10s\n", "cells", "set", "palette", "us/cell", "ratio", "max ratio");
    for (const auto& cs : cell_sets) {
        const std::size_t total = cs.cells.size() / 256;
        const std::size_t chunk = std::min<std::size_t>(256, total);
        std::vector<std::vector<double>> seconds(combos.size()), ratios(combos.size());
        std::vector<Choice> out(chunk);
        std::vector<double> t(combos.size());
        for (int r = 0; r < rounds; ++r) {
            const std::size_t first = (static_cast<std::size_t>(r) * 97) % (total - chunk + 1);
            const std::uint8_t* cells = cs.cells.data() + 256 * first;
            for (std::size_t k = 0; k < combos.size(); ++k) {
                const std::size_t c = (k + static_cast<std::size_t>(r)) % combos.size();
                const Combo& combo = combos[c];
                const double start = thread_cpu_seconds();
                if (combo.is_default)
                    v.score_cells(cells, chunk, threshold, out.data());
                else
                    v.score_cells_with(*combo.plans.general, *combo.plans.opaque, combo.palette, cells, chunk, threshold,
                                       out.data());
                benchmark::DoNotOptimize(out.data());
                t[c] = (thread_cpu_seconds() - start) / static_cast<double>(chunk);
            }
            for (std::size_t c = 0; c < combos.size(); ++c) {
                seconds[c].push_back(t[c]);
                ratios[c].push_back(t[c] / t[0]);
            }
        }
        for (std::size_t c = 0; c < combos.size(); ++c)
            std::printf("%-6s %-9s %-9s %10.3f %10.3f %10.3f\n", cs.name, combos[c].set_name.c_str(),
                        std::string(morlu::palette_name(combos[c].palette)).c_str(), median(seconds[c]) * 1e6,
                        median(ratios[c]), *std::max_element(ratios[c].begin(), ratios[c].end()));
        std::fflush(stdout);
    }
    return 0;
}
