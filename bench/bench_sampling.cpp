// Cell sampling cost per cell, to set against scoring (about 3 us per cell
// per core). prepare() runs on one thread, so these figures are per core.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "render/request.hpp"

namespace {

morlu::SourceImage load(const char* file) {
    auto opened = morlu::SourceImage::open(std::string(MORLU_TESTDATA_DIR) + "/images/" + file);
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", file, opened.error().message().c_str());
        std::exit(1);
    }
    return *opened;
}

void prepare_image(benchmark::State& state, const char* file) {
    const morlu::SourceImage image = load(file);  // decoded outside the timed loop
    const morlu::RenderRequest request{&image, static_cast<std::uint32_t>(state.range(0)), 2.0f, 0.1f};
    std::uint64_t cells = 0;
    for (auto _ : state) {
        auto prepared = morlu::prepare(request);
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

// On a shared machine the fastest repetition is the steadiest figure
// (--benchmark_repetitions=N).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// 768 x 512 opaque photo: reduced at 80 columns, enlarged at 200.
BENCHMARK_CAPTURE(prepare_image, kodim23, "kodim23.png")
    ->Arg(80)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
// 300 x 300 with alpha: the premultiplied path.
BENCHMARK_CAPTURE(prepare_image, transparency, "Transparency.png")
    ->Arg(80)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
