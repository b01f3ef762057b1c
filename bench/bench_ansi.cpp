// to_ansi throughput, in nanoseconds per cell.
//
// Synthetic frames: smooth colour fields with a little noise, so that colours
// change at most cells (the expensive case) but repeat in flat areas, a mix of
// 1- to 4-byte glyphs, and a transparent region. Real frames: a photo and an
// icon with alpha rendered by the CPU backend, when the test data is present.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine.hpp"

namespace {

using morlu::Frame;

Frame synthetic_frame(std::uint32_t columns) {
    const std::uint32_t rows = columns * 3 / 8;
    Frame frame;
    frame.columns = columns;
    frame.rows = rows;
    frame.backend = morlu::Backend::cpu;
    frame.choices.resize(std::size_t{rows} * columns);
    static constexpr std::uint32_t GLYPHS[] = {' ', '#', 'o', 0xB7, 0x2580, 0x2584, 0x2588, 0x259A, 0x1FB00, 0x1FB3C};
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    auto level = [](double v) { return static_cast<std::uint8_t>(std::lround(127.5 + 127.5 * std::sin(v))); };
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            Choice& cell = frame.choices[std::size_t{r} * columns + c];
            const double x = static_cast<double>(c) / columns * 6.0;
            const double y = static_cast<double>(r) / rows * 4.0;
            // Flat bands in the top quarter: long runs without a sequence.
            const bool flat = r < rows / 4;
            const std::uint32_t jitter = flat ? 0 : next() % 4;
            cell.glyph = flat ? ' ' : GLYPHS[next() % std::size(GLYPHS)];
            cell.foreground[0] = static_cast<std::uint8_t>(level(x + y) ^ jitter);
            cell.foreground[1] = level(x * 0.7 - y);
            cell.foreground[2] = level(y * 1.3);
            // A transparent disc in the lower right.
            const double dx = c - columns * 0.75, dy = (r - rows * 0.7) * 2.0;
            cell.transparent = dx * dx + dy * dy < columns * columns / 36.0 ? 1 : 0;
            if (cell.transparent == 0) {
                cell.background[0] = level(y - x);
                cell.background[1] = static_cast<std::uint8_t>(level(x * 1.9) ^ (flat ? 0 : next() % 2));
                cell.background[2] = level(x + 2.0 * y);
            }
        }
    }
    return frame;
}

// Renders an image from the test data on the CPU once per process.
const Frame* rendered_frame(const std::string& name, std::uint32_t columns) {
    static std::map<std::pair<std::string, std::uint32_t>, std::unique_ptr<Frame>> cache;
    auto key = std::make_pair(name, columns);
    if (auto it = cache.find(key); it != cache.end()) return it->second.get();
    std::unique_ptr<Frame> frame;
    auto image = morlu::SourceImage::open(std::string(MORLU_TESTDATA_DIR) + "/images/" + name);
    if (image) {
        morlu::Renderer renderer(morlu::Backend::cpu, 262144);
        auto result = renderer.render(morlu::RenderRequest{&*image, columns, 2.0f, 0.1f});
        if (result) frame = std::make_unique<Frame>(std::move(*result));
    }
    return (cache[key] = std::move(frame)).get();
}

void run(benchmark::State& state, const Frame& frame) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = morlu::to_ansi(frame);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    const double cells = static_cast<double>(frame.choices.size());
    state.counters["cells"] = cells;
    state.counters["bytes_per_cell"] = static_cast<double>(bytes) / cells;
    state.counters["ns_per_cell"] =
        benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_ToAnsiSynthetic(benchmark::State& state) {
    const Frame frame = synthetic_frame(static_cast<std::uint32_t>(state.range(0)));
    run(state, frame);
}
BENCHMARK(BM_ToAnsiSynthetic)->Arg(80)->Arg(200)->Arg(1000);

void BM_ToAnsiRendered(benchmark::State& state, const char* name) {
    const Frame* frame = rendered_frame(name, static_cast<std::uint32_t>(state.range(0)));
    if (frame == nullptr) {
        state.SkipWithError("test image not available");
        return;
    }
    run(state, *frame);
}
BENCHMARK_CAPTURE(BM_ToAnsiRendered, photo, "kodim23.png")->Arg(80)->Arg(200);
BENCHMARK_CAPTURE(BM_ToAnsiRendered, icon, "tango-address-book-128.png")->Arg(80);

}  // namespace

BENCHMARK_MAIN();
