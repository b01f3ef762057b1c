// Cell sampling cost per cell, set against scoring in the same run.
// prepare() runs on one thread, so these figures are per core; score_cells
// scores the same cells on one thread for the comparison.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpu/scorer.hpp"
#include "glyphs/glyph_cost.h"
#include "sampling/request.hpp"
#include "sampling/options.hpp"

namespace {

morlu::SourceImage load(const char* file) {
    auto opened = morlu::SourceImage::open(std::string(MORLU_TESTDATA_DIR) + "/images/" + file);
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", file, opened.error().message().c_str());
        std::exit(1);
    }
    return *opened;
}

using morlu::sampling::Variant;

// range(0): columns; range(1): the instruction-set variant (Variant as int).
void prepare_image(benchmark::State& state, const char* file) {
    const auto variant = static_cast<Variant>(state.range(1));
    if (!morlu::sampling::variant_supported(variant)) {
        state.SkipWithError("variant not supported by this processor");
        return;
    }
    const morlu::SourceImage image = load(file);  // decoded outside the timed loop
    const morlu::RenderRequest request{&image, static_cast<std::uint32_t>(state.range(0)), 2.0f, 0.1f};
    std::uint64_t cells = 0;
    for (auto _ : state) {
        auto prepared = morlu::prepare(request, variant, {});
        if (!prepared) {
            state.SkipWithError(prepared.error().message().c_str());
            return;
        }
        cells = prepared->cells.size() / 256;
        benchmark::DoNotOptimize(prepared->cells.data());
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["per_cell"] = benchmark::Counter(static_cast<double>(cells),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The scorer on the cells prepare() made, one thread; range(1) picks the
// scorer's variant by its index in cpu::variants() (0 is the baseline).
void score_cells(benchmark::State& state, const char* file) {
    const auto scorers = morlu::cpu::variants();
    const auto which = static_cast<std::size_t>(state.range(1));
    if (which >= scorers.size() || !scorers[which].supported) {
        state.SkipWithError("scorer variant not available");
        return;
    }
    state.SetLabel(scorers[which].name);
    const morlu::SourceImage image = load(file);
    auto prepared = morlu::prepare({&image, static_cast<std::uint32_t>(state.range(0)), 2.0f, 0.1f});
    if (!prepared) {
        state.SkipWithError(prepared.error().message().c_str());
        return;
    }
    const std::size_t cells = prepared->cells.size() / 256;
    const std::uint64_t threshold = morlu::scaled_threshold(0.1f);
    for (auto _ : state) {
        for (std::size_t i = 0; i < cells; ++i) {
            benchmark::DoNotOptimize(scorers[which].score(prepared->cells.data() + 256 * i, threshold));
        }
    }
    state.counters["per_cell"] = benchmark::Counter(static_cast<double>(cells),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// On a shared machine the fastest repetition is the steadiest figure
// (--benchmark_repetitions=N).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// variant: 0 AVX-512, 1 AVX2, 2 SSE2 (the order of sampling::Variant).
void sampling_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"columns", "variant"});
    for (int columns : {80, 200}) {
        for (Variant v : {Variant::avx512, Variant::avx2, Variant::sse2}) b->Args({columns, static_cast<int>(v)});
    }
}

// 768 x 512 opaque photo: reduced at 80 columns, enlarged at 200.
BENCHMARK_CAPTURE(prepare_image, kodim23, "kodim23.png")
    ->Apply(sampling_args)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
// 300 x 300 with alpha: the premultiplied path.
BENCHMARK_CAPTURE(prepare_image, transparency, "Transparency.png")
    ->Apply(sampling_args)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(score_cells, kodim23, "kodim23.png")
    ->ArgNames({"columns", "scorer"})
    ->Args({80, 0})
    ->Args({80, 1})
    ->Args({80, 2})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

// Cost per source pixel by shape: random opaque pixels, 80 columns, the font
// ratio of a terminal (2) unless the picture is taller than wide, where it is
// chosen to give about 40 rows. range(0) x range(1) is the source size.
void prepare_shape(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(x >> 24);
    }
    auto image = morlu::SourceImage::from_raw(w, h, std::move(pixels));
    if (!image) {
        state.SkipWithError(image.error().message().c_str());
        return;
    }
    const float font_ratio = h > w ? 80.0f * static_cast<float>(h) / static_cast<float>(w) / 40.0f : 2.0f;
    const morlu::RenderRequest request{&*image, 80, font_ratio, 0.1f};
    for (auto _ : state) {
        auto prepared = morlu::prepare(request);
        if (!prepared) {
            state.SkipWithError(prepared.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(prepared->cells.data());
    }
    state.counters["per_px"] = benchmark::Counter(static_cast<double>(w) * h,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(prepare_shape)
    ->ArgNames({"w", "h"})
    ->Args({4096, 4096})
    ->Args({16777216, 1})
    ->Args({1048576, 1})
    ->Args({67108864, 1})
    ->Args({1048576, 2})
    ->Args({1048576, 3})
    ->Args({1048576, 4})
    ->Args({1048576, 16})
    ->Args({65536, 256})
    ->Args({1, 16777216})
    ->Args({2, 1048576})
    ->Args({3, 1048576})
    ->Args({4, 1048576})
    ->Args({256, 65536})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
