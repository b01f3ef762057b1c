// The CPU cell scorer: the literal reference against every production variant
// this processor runs, on one thread and on the whole pool.
//
// Cell sets: "photo", the 8x8 blocks of testdata/images/kodim23.png cut
// straight from the decoded picture (opaque, smooth and detailed regions), and
// "random", cells of random bytes (random alpha included).
//
// After the runs a summary prints microseconds per cell per core and the
// speed-up of each variant over the reference, all measured in this one run.
//
// An earlier scorer is compared by building its commit and running the same
// benchmarks there (bench/RESULTS.md).
#include <benchmark/benchmark.h>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu/scorer.hpp"
#include "glyphs/glyph_cost.h"
#include "reference_scorer.hpp"
#include "image/source_image.hpp"

namespace {

constexpr float THRESHOLD = 0.10f;

// The 8x8 blocks of a test image, cut straight from the decoded picture.
std::vector<std::uint8_t> image_cells(const char* file) {
    std::vector<std::uint8_t> cells;
    const auto image = morlu::SourceImage::open(std::string(MORLU_TESTDATA_DIR "/images/") + file);
    if (!image) {
        std::fprintf(stderr, "%s: %s\n", file, image.error().message().c_str());
        return cells;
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

std::vector<std::uint8_t> photo_cells() { return image_cells("kodim23.png"); }

std::vector<std::uint8_t> random_cells() {
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> cells(256 * 4096);
    for (auto& b : cells) b = static_cast<std::uint8_t>(rng());
    return cells;
}

const std::vector<std::uint8_t>& cell_set(const std::string& name) {
    static const std::vector<std::uint8_t> photo = photo_cells();
    static const std::vector<std::uint8_t> random = random_cells();
    return name == "photo" ? photo : random;
}

const std::uint64_t T = morlu::scaled_threshold(THRESHOLD);

// One thread, one cell per iteration, walking the set cyclically. Items per
// second are per CPU second of this thread, so other load on the machine
// counts less than in wall time.
template <class Score>
void score_cells(benchmark::State& state, const std::string& set, Score score) {
    const auto& cells = cell_set(set);
    const std::size_t count = cells.size() / 256;
    if (count == 0) {
        state.SkipWithError("no cells");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(score(cells.data() + 256 * i));
        i = i + 1 == count ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_cell"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}

// The whole set through cpu::render on the pool; the calling thread takes part.
// Besides wall time, the CPU time of the whole process over the loop gives
// the cost per cell per core even when other work shares the machine.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void render_pool(benchmark::State& state, const std::string& set, const morlu::cpu::Variant* variant) {
    const auto& cells = cell_set(set);
    const double start = process_cpu_seconds();
    for (auto _ : state) benchmark::DoNotOptimize(morlu::cpu::render(cells, THRESHOLD, *variant).data());
    const double cpu = process_cpu_seconds() - start;
    const auto items = state.iterations() * static_cast<std::int64_t>(cells.size() / 256);
    state.SetItemsProcessed(items);
    state.counters["threads"] = tbb::this_task_arena::max_concurrency();
    state.counters["cpu_us_per_cell"] = items > 0 ? cpu * 1e6 / static_cast<double>(items) : 0.0;
}

// "avx2/photo/pool/real_time" -> "avx2/photo/pool".
std::string base_name(const std::string& name) {
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part != "real_time" && part.find(':') == std::string::npos) out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return out;
}

// Collects every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds_per_item;     // wall (pool) or thread CPU time
    std::map<std::string, double> cpu_seconds_per_item;  // process CPU time, pool runs

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto items = run.counters.find("items_per_second");
            if (run.error_occurred || items == run.counters.end() || items->second.value <= 0) continue;
            seconds_per_item[base_name(run.benchmark_name())] = 1.0 / items->second.value;
            const auto cpu = run.counters.find("cpu_us_per_cell");
            if (cpu != run.counters.end()) cpu_seconds_per_item[base_name(run.benchmark_name())] = cpu->second.value * 1e-6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int cores = tbb::this_task_arena::max_concurrency();
    for (const char* set : {"photo", "random"}) {
        const std::string s = set;
        benchmark::RegisterBenchmark(("reference/" + s).c_str(), [s](benchmark::State& st) {
            score_cells(st, s, [](const std::uint8_t* c) { return morlu::reference::score_cell(c, T); });
        });
        for (const auto& v : morlu::cpu::variants()) {
            if (!v.supported) continue;
            const auto* variant = &v;
            benchmark::RegisterBenchmark((std::string(v.name) + "/" + s).c_str(), [s, variant](benchmark::State& st) {
                score_cells(st, s, [variant](const std::uint8_t* c) { return variant->score(c, T); });
            });
            benchmark::RegisterBenchmark((std::string(v.name) + "/" + s + "/pool").c_str(),
                                         [s, variant](benchmark::State& st) { render_pool(st, s, variant); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nsummary, threshold %.2f, pool of %d threads\n"
                "  one thread: CPU time of the thread per cell\n"
                "  pool: wall time x threads per cell, and CPU time of the process per cell\n",
                THRESHOLD, cores);
    std::printf("%-20s %16s %12s %18s %12s\n", "benchmark", "us/cell/core", "x reference", "pool cpu us/cell", "x reference");
    for (const auto& [name, seconds] : reporter.seconds_per_item) {
        const bool pool = name.ends_with("/pool");
        const double per_core = seconds * 1e6 * (pool ? cores : 1);
        const std::size_t slash = name.find('/');
        const std::string set = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
        const auto ref = reporter.seconds_per_item.find("reference/" + set);
        const double ref_us = ref != reporter.seconds_per_item.end() ? ref->second * 1e6 : 0.0;
        std::printf("%-20s %16.3f %12.1f", name.c_str(), per_core, ref_us / per_core);
        const auto cpu = reporter.cpu_seconds_per_item.find(name);
        if (cpu != reporter.cpu_seconds_per_item.end())
            std::printf(" %18.3f %12.1f", cpu->second * 1e6, ref_us / (cpu->second * 1e6));
        std::printf("\n");
    }
    return 0;
}
