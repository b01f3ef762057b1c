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
// `bench_cpu --compare[=ROUNDS]` instead times the current scorer against the
// previous one (bench/scorer_before.cpp) for every variant, interleaved in
// short rounds in one process, on the photo cells (opaque), the cells of a small
// icon with transparent and translucent edges, and random cells, and prints
// the medians over the rounds; it also checks that both give the same Choice
// for every cell.
#include <benchmark/benchmark.h>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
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
#include "scorer_before.hpp"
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

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Thread CPU seconds per cell of scoring cells [first, first + count) of
// `cells` (wrapping round), every `step`-th one.
template <class Score>
double seconds_per_cell(const std::vector<std::uint8_t>& cells, std::size_t first, std::size_t count, std::size_t step,
                        Score score) {
    const std::size_t total = cells.size() / 256;
    std::size_t scored = 0;
    const double start = thread_cpu_seconds();
    for (std::size_t i = 0; i < count; i += step, ++scored)
        benchmark::DoNotOptimize(score(cells.data() + 256 * ((first + i) % total)));
    return (thread_cpu_seconds() - start) / static_cast<double>(scored);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

int compare(int rounds) {
    struct Set {
        const char* name;
        std::vector<std::uint8_t> cells;
    };
    const Set sets[] = {{"photo", photo_cells()},
                        {"icon", image_cells("tango-address-book-128.png")},
                        {"random", random_cells()}};
    int mismatches = 0;
    std::printf("current scorer against the previous one, thread CPU time, threshold %.2f, median of %d rounds of up "
                "to 512 cells (reference: every 31st cell, median of 3)\n",
                THRESHOLD, rounds);
    std::printf("  after: the current single-cell scorer; cells: its run scorer (score_cells, as render uses it)\n");
    std::printf("%-8s %-8s %7s %12s %12s %8s %8s %8s %12s %8s %12s %12s %12s\n", "set", "variant", "cells", "before us",
                "after us", "ratio", "min", "max", "cells us", "ratio", "ref us", "after x ref", "cells x ref");
    for (const Set& set : sets) {
        const std::size_t count = set.cells.size() / 256;
        if (count == 0) continue;
        for (const auto& v : morlu::cpu::variants()) {
            if (!v.supported) continue;
            const morlu::cpu::CellScorer after = v.score;
            const morlu::cpu::CellScorer before = morlu::bench::scorer_before(v.name);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* cell = set.cells.data() + 256 * i;
                if (!morlu::reference::same_choice(after(cell, T), before(cell, T)) && ++mismatches <= 5)
                    std::printf("MISMATCH %s %s cell %zu\n", set.name, v.name, i);
            }
            // Short rounds of up to 512 cells, the two scorers in alternating
            // order, so that both see the same load from the rest of the machine.
            const std::size_t chunk = std::min<std::size_t>(count, 512);
            std::vector<double> b, a, ratio, ref, batch, batch_ratio;
            std::vector<Choice> out(chunk);
            for (int r = 0; r < rounds; ++r) {
                const std::size_t first = (static_cast<std::size_t>(r) * chunk) % (count - chunk + 1);
                const auto time_batch = [&] {
                    const double start = thread_cpu_seconds();
                    v.score_cells(set.cells.data() + 256 * first, chunk, T, out.data());
                    benchmark::DoNotOptimize(out.data());
                    return (thread_cpu_seconds() - start) / static_cast<double>(chunk);
                };
                const auto time_before = [&] {
                    return seconds_per_cell(set.cells, first, chunk, 1, [&](const std::uint8_t* c) { return before(c, T); });
                };
                const auto time_after = [&] {
                    return seconds_per_cell(set.cells, first, chunk, 1, [&](const std::uint8_t* c) { return after(c, T); });
                };
                double tb, ta, tc;
                if (r % 2) {
                    tc = time_batch();
                    ta = time_after();
                    tb = time_before();
                } else {
                    tb = time_before();
                    ta = time_after();
                    tc = time_batch();
                }
                b.push_back(tb);
                a.push_back(ta);
                batch.push_back(tc);
                ratio.push_back(tb / ta);
                batch_ratio.push_back(tb / tc);
            }
            // The literal reference (some 100 times slower) on every 31st cell.
            for (int r = 0; r < 3; ++r)
                ref.push_back(seconds_per_cell(set.cells, static_cast<std::size_t>(r), count, 31, [](const std::uint8_t* c) {
                    return morlu::reference::score_cell(c, T);
                }));
            std::printf("%-8s %-8s %7zu %12.3f %12.3f %8.2f %8.2f %8.2f %12.3f %8.2f %12.1f %12.1f %12.1f\n", set.name,
                        v.name, count, median(b) * 1e6, median(a) * 1e6, median(ratio),
                        *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                        median(batch) * 1e6, median(batch_ratio), median(ref) * 1e6, median(ref) / median(a),
                        median(ref) / median(batch));
            std::fflush(stdout);
        }
    }
    if (mismatches) std::printf("%d cells scored differently\n", mismatches);
    return mismatches ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--compare") return compare(41);
        if (arg.rfind("--compare=", 0) == 0) return compare(std::max(1, std::atoi(arg.c_str() + 10)));
    }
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
