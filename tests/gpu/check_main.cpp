// The GPU check: on a machine with a CUDA device, the GPU backend against the
// CPU scorer on random and hand-made cells, the device buffer cache, two
// threads rendering at once, and the timing of full batches. Without a device
// (or with --cpu-only) it runs the checks that need none and says so.
//
//   gpu_check [--cpu-only] [--cells N] [--seed S] [--repetitions R]
//
// Exit status 0 when every check that ran passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "check_device.h"
#include "cpu/scorer.hpp"
#include "glyphs/table.hpp"
#include "gpu/bridge.hpp"
#include "gpu/kernel_block.h"
#include "reference_scorer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t FULL_BATCH = 262144;

int failures = 0;

void fail(const std::string& what) {
    ++failures;
    std::printf("FAIL  %s\n", what.c_str());
}

void pass(const std::string& what) { std::printf("ok    %s\n", what.c_str()); }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using morlu::reference::describe_choice;
using morlu::reference::same_choice;

// Field-wise comparison of two result vectors; reports the first few differences.
bool compare(const std::string& what, std::span<const Choice> got, std::span<const Choice> want,
             std::size_t offset = 0) {
    if (got.size() != want.size()) {
        fail(what + ": " + std::to_string(got.size()) + " records, expected " + std::to_string(want.size()));
        return false;
    }
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (same_choice(got[i], want[i])) continue;
        if (++bad <= 3) {
            std::printf("      cell %zu: got %s, expected %s\n", offset + i, describe_choice(got[i]).c_str(),
                        describe_choice(want[i]).c_str());
        }
    }
    if (bad != 0) {
        fail(what + ": " + std::to_string(bad) + " of " + std::to_string(got.size()) + " cells differ");
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ cells
using Rgba = std::array<std::uint8_t, 4>;

void put(std::vector<std::uint8_t>& cells, std::size_t cell, int p, Rgba c) {
    std::memcpy(&cells[256 * cell + 4 * p], c.data(), 4);
}

void put_mask(std::vector<std::uint8_t>& cells, std::size_t cell, std::uint64_t mask, Rgba on, Rgba off) {
    for (int p = 0; p < 64; ++p) put(cells, cell, p, ((mask >> (63 - p)) & 1) ? on : off);
}

// Noise, binary alpha, two-colour glyph patterns (exact and near ties),
// sparse alpha and flat colours, in turn.
std::vector<std::uint8_t> random_cells(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> cells(256 * n);
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<std::uint8_t>(rng() >> 24); };
    for (std::size_t i = 0; i < n; ++i) {
        switch (i % 5) {
            case 0:
                for (int b = 0; b < 256; ++b) cells[256 * i + b] = byte();
                break;
            case 1:
                for (int p = 0; p < 64; ++p) {
                    put(cells, i, p, {byte(), byte(), byte(), static_cast<std::uint8_t>((rng() & 1) ? 255 : 0)});
                }
                break;
            case 2: {
                const std::uint64_t mask = morlu::GLYPHS[rng() % morlu::GLYPH_COUNT].mask;
                const Rgba off{byte(), byte(), byte(), (rng() & 1) ? std::uint8_t{255} : byte()};
                put_mask(cells, i, mask, {byte(), byte(), byte(), 255}, off);
                if (rng() & 1) cells[256 * i + rng() % 256] = byte();
                break;
            }
            case 3:
                for (int p = 0; p < 64; ++p) {
                    const std::uint8_t a = (rng() % 4 == 0) ? byte() : 0;
                    put(cells, i, p, {byte(), byte(), byte(), a});
                }
                break;
            default: {
                const Rgba c{byte(), byte(), byte(), byte()};
                for (int p = 0; p < 64; ++p) put(cells, i, p, c);
                break;
            }
        }
    }
    return cells;
}

// One cell per glyph: its mask drawn opaque on a transparent ground. At
// threshold 0 the glyph's transparent cost is 0, so the first glyph with that
// mask wins: this puts a winner on every thread and in every pass.
std::vector<std::uint8_t> glyph_cells() {
    std::vector<std::uint8_t> cells(256 * morlu::GLYPH_COUNT);
    for (std::size_t g = 0; g < morlu::GLYPH_COUNT; ++g) {
        put_mask(cells, g, morlu::GLYPHS[g].mask, {30, 60, 90, 255}, {0, 0, 0, 0});
    }
    return cells;
}

struct Example {
    const char* name;
    float threshold;
    Choice want;
};

// The transparent, uniform and upper-half cells, each at 0.10, 0.5 and 1.0.
std::vector<std::uint8_t> example_cells(std::vector<Example>& examples) {
    const Rgba c{200, 100, 50, 255};
    const Rgba clear{0, 0, 0, 0};
    const Choice transparent{0x20, {0, 0, 0}, {0, 0, 0}, 1, 0};
    const Choice uniform{0x20, {200, 100, 50}, {200, 100, 50}, 0, 0};
    const Choice upper{0x2580, {200, 100, 50}, {0, 0, 0}, 1, 0};
    std::vector<std::uint8_t> cells;
    auto add = [&](const char* name, std::uint64_t mask, Rgba on, Rgba off, std::array<Choice, 3> want) {
        const float thresholds[3] = {0.10f, 0.5f, 1.0f};
        for (int k = 0; k < 3; ++k) {
            cells.resize(cells.size() + 256);
            put_mask(cells, cells.size() / 256 - 1, mask, on, off);
            examples.push_back({name, thresholds[k], want[k]});
        }
    };
    add("transparent", 0, clear, clear, {transparent, transparent, transparent});
    add("uniform", 0, c, c, {uniform, uniform, uniform});
    add("upper half", 0xFFFFFFFF00000000ull, c, clear, {upper, upper, uniform});
    return cells;
}

struct Glyphs {
    std::vector<std::uint64_t> masks;
    std::vector<std::uint32_t> codes;
    Glyphs() {
        for (const morlu::Glyph& g : morlu::GLYPHS) {
            masks.push_back(g.mask);
            codes.push_back(g.code);
        }
    }
};

std::span<const std::uint8_t> cell(std::span<const std::uint8_t> cells, std::size_t i) {
    return cells.subspan(256 * i, 256);
}

// ------------------------------------------------------------------ checks that need no device
void check_examples_on_cpu() {
    std::vector<Example> examples;
    const std::vector<std::uint8_t> cells = example_cells(examples);
    bool ok = true;
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const std::vector<Choice> got = morlu::cpu::render(cell(cells, i), examples[i].threshold);
        ok &= compare(std::string("CPU ") + examples[i].name, got, std::span(&examples[i].want, 1));
    }
    if (ok) pass("CPU scorer on the example cells at 0.10, 0.5, 1.0");
}

void check_emulation(std::uint32_t seed) {
    const Glyphs glyphs;
    struct Set {
        const char* name;
        std::vector<std::uint8_t> cells;
        float threshold;
    };
    const Set sets[] = {
        {"random cells at 0.10", random_cells(1000, seed), 0.10f},
        {"random cells at 1.0", random_cells(1000, seed + 1), 1.0f},
        {"glyph cells at 0", glyph_cells(), 0.0f},
    };
    for (const Set& s : sets) {
        const std::size_t n = s.cells.size() / 256;
        std::vector<Choice> emulated(n);
        for (std::size_t i = 0; i < n; ++i) {
            morlu::emulate_block(&s.cells[256 * i], glyphs.masks.data(), glyphs.codes.data(), morlu::GLYPH_COUNT,
                                 morlu::scaled_threshold(s.threshold), &emulated[i]);
        }
        if (compare(std::string("host block emulation, ") + s.name, emulated, morlu::cpu::render(s.cells, s.threshold))) {
            pass(std::string("host block emulation = CPU scorer, ") + s.name);
        }
    }
}

// ------------------------------------------------------------------ checks on the device
void check_examples_on_gpu() {
    std::vector<Example> examples;
    const std::vector<std::uint8_t> cells = example_cells(examples);
    bool ok = true;
    for (std::size_t i = 0; i < examples.size(); ++i) {
        const auto got = morlu::gpu::render(cell(cells, i), examples[i].threshold);
        if (!got) {
            fail(std::string("GPU ") + examples[i].name + ": " + got.error().message());
            ok = false;
            continue;
        }
        ok &= compare(std::string("GPU ") + examples[i].name + " at " + std::to_string(examples[i].threshold), *got,
                      std::span(&examples[i].want, 1));
    }
    if (ok) pass("GPU on the example cells at 0.10, 0.5, 1.0");

    const std::vector<std::uint8_t> by_glyph = glyph_cells();
    const auto got = morlu::gpu::render(by_glyph, 0.0f);
    if (!got) {
        fail("GPU glyph cells: " + got.error().message());
    } else if (compare("GPU glyph cells", *got, morlu::cpu::render(by_glyph, 0.0f))) {
        pass("GPU = CPU with a winner on every glyph index (every thread, every pass)");
    }
}

void check_random(std::uint32_t count, std::uint32_t seed, double& gpu_seconds, double& cpu_seconds) {
    const float thresholds[] = {0.10f, 0.5f, 1.0f, 0.0f};
    std::uint32_t done = 0;
    bool ok = true;
    for (int batch = 0; done < count; ++batch) {
        const std::uint32_t n = std::min(FULL_BATCH, count - done);
        const float t = thresholds[batch % 4];
        const std::vector<std::uint8_t> cells = random_cells(n, seed + 1000 + batch);
        auto start = Clock::now();
        const auto got = morlu::gpu::render(cells, t);
        gpu_seconds += seconds_since(start);
        start = Clock::now();
        const std::vector<Choice> want = morlu::cpu::render(cells, t);
        cpu_seconds += seconds_since(start);
        if (!got) {
            fail("GPU random batch: " + got.error().message());
            return;
        }
        ok &= compare("GPU random batch " + std::to_string(batch) + " at " + std::to_string(t), *got, want, done);
        done += n;
    }
    if (ok) pass("GPU = CPU on " + std::to_string(count) + " random cells (thresholds 0.10, 0.5, 1.0, 0)");
}

void check_cache(std::uint32_t seed) {
    const Glyphs glyphs;
    const std::vector<std::uint8_t> cells = random_cells(1001, seed + 7);

    // The cache logic over the real runtime, every allocation recorded.
    const std::vector<std::uint32_t> sizes{1000, 500, 1000, 1001, 10};
    std::vector<check::CacheEvent> events;
    std::vector<Choice> got;
    const std::string error = check::run_counting_cache(cells.data(), sizes, glyphs.masks.data(), glyphs.codes.data(),
                                                        morlu::GLYPH_COUNT, 0.10f, events, got);
    if (!error.empty()) {
        fail("counting cache: " + error);
        return;
    }
    const std::vector<check::CacheEvent> expected{{true, 1000 * 256}, {true, 1000 * 12}, {true, 1014 * 8},
                                                  {true, 1014 * 4},   {false, 0},         {false, 0},
                                                  {true, 1001 * 256}, {true, 1001 * 12}};
    bool pattern = events.size() == expected.size();
    for (std::size_t i = 0; pattern && i < events.size(); ++i) {
        pattern = events[i].allocation == expected[i].allocation && events[i].bytes == expected[i].bytes;
    }
    if (!pattern) {
        std::string seen;
        for (const auto& e : events) seen += e.allocation ? " malloc " + std::to_string(e.bytes) : " free";
        fail("cache allocations for 1000, 500, 1000, 1001, 10 cells:" + seen);
    } else {
        pass("cache: 1000, 500, 1000 cells allocate once; 1001 frees both and allocates 1001 cells' worth");
    }
    std::vector<Choice> want;
    for (std::uint32_t n : sizes) {
        const std::vector<Choice> part = morlu::cpu::render(std::span(cells).first(256ull * n), 0.10f);
        want.insert(want.end(), part.begin(), part.end());
    }
    if (compare("counting cache results", got, want)) pass("cache: every batch's results equal the CPU's");

    // The module's own bridge: batches of changing size give their own cells'
    // results (no stale records), and smaller or equal batches allocate nothing.
    bool ok = true;
    for (std::uint32_t n : {1000u, 500u, 1000u, 1001u}) {
        const auto part = std::span(cells).first(256ull * n);
        const auto r = morlu::gpu::render(part, 0.5f);
        if (!r) {
            fail("bridge batch of " + std::to_string(n) + ": " + r.error().message());
            return;
        }
        ok &= compare("bridge batch of " + std::to_string(n), *r, morlu::cpu::render(part, 0.5f));
    }
    const std::uint64_t used = check::device_memory_used();
    for (std::uint32_t n : {1u, 999u, 1001u}) ok &= morlu::gpu::render(std::span(cells).first(256ull * n), 0.5f).has_value();
    if (check::device_memory_used() != used) {
        fail("bridge: device memory changed for batches no larger than the largest so far");
        ok = false;
    }
    if (ok) pass("bridge: changing batch sizes give correct results; no growth without a larger batch");
}

void check_two_threads(std::uint32_t seed) {
    const std::vector<std::uint8_t> a = random_cells(3000, seed + 11);
    const std::vector<std::uint8_t> b = random_cells(5000, seed + 12);
    const std::vector<Choice> want_a = morlu::cpu::render(a, 0.10f);
    const std::vector<Choice> want_b = morlu::cpu::render(b, 1.0f);
    int bad_a = 0;
    int bad_b = 0;
    auto worker = [](const std::vector<std::uint8_t>& cells, float t, const std::vector<Choice>& want, int& bad) {
        for (int i = 0; i < 20; ++i) {
            const auto got = morlu::gpu::render(cells, t);
            if (!got || got->size() != want.size() || !std::equal(got->begin(), got->end(), want.begin(), same_choice)) ++bad;
        }
    };
    std::thread ta(worker, std::cref(a), 0.10f, std::cref(want_a), std::ref(bad_a));
    std::thread tb(worker, std::cref(b), 1.0f, std::cref(want_b), std::ref(bad_b));
    ta.join();
    tb.join();
    if (bad_a + bad_b != 0) {
        fail("two threads: " + std::to_string(bad_a) + " + " + std::to_string(bad_b) + " of 20 + 20 renders wrong");
    } else {
        pass("two threads rendering at once (3000 and 5000 cells, 20 times each) get their own results");
    }
}

struct Row {
    std::string what;
    double ms;
};

void time_full_batch(std::uint32_t seed, int repetitions, std::vector<Row>& rows) {
    const Glyphs glyphs;
    const std::vector<std::uint8_t> cells = random_cells(FULL_BATCH, seed + 99);
    const std::vector<Choice> want = morlu::cpu::render(cells, 0.10f);

    std::vector<Choice> out(FULL_BATCH);
    std::string error;
    const double kernel_ms = check::time_kernel(cells.data(), FULL_BATCH, glyphs.masks.data(), glyphs.codes.data(),
                                                morlu::GLYPH_COUNT, 0.10f, repetitions, out.data(), error);
    if (kernel_ms < 0) {
        fail("kernel timing: " + error);
    } else {
        compare("timed kernel results", out, want);
        rows.push_back({"kernel score (CUDA events, fastest)", kernel_ms});
    }

    double best = -1;
    for (int r = -1; r < repetitions; ++r) {
        const auto start = Clock::now();
        const auto got = morlu::gpu::render(cells, 0.10f);
        const double ms = seconds_since(start) * 1000;
        if (!got) {
            fail("gpu::render timing: " + got.error().message());
            return;
        }
        if (r == -1) compare("gpu::render full batch", *got, want);
        if (r >= 0 && (best < 0 || ms < best)) best = ms;
    }
    rows.push_back({"gpu::render (render_cuda) end to end, fastest", best});

    const auto start = Clock::now();
    (void)morlu::cpu::render(cells, 0.10f);
    rows.push_back({"cpu::render (render_cpu), " + std::string(morlu::cpu::active_variant().name) + ", " +
                        std::to_string(std::thread::hardware_concurrency()) + " threads",
                    seconds_since(start) * 1000});
}

void print_table(const std::vector<Row>& rows) {
    std::printf("\nfull batch of %u cells\n", FULL_BATCH);
    std::printf("%-44s %12s %14s %12s\n", "", "ms/batch", "cells/s", "ns/cell");
    for (const Row& r : rows) {
        std::printf("%-44s %12.3f %14.0f %12.1f\n", r.what.c_str(), r.ms, FULL_BATCH / (r.ms / 1000),
                    r.ms * 1e6 / FULL_BATCH);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool cpu_only = false;
    std::uint32_t count = 1u << 20;
    std::uint32_t seed = 20261212;
    int repetitions = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cpu-only") {
            cpu_only = true;
        } else if (arg == "--cells" && i + 1 < argc) {
            count = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--repetitions" && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--cpu-only] [--cells N] [--seed S] [--repetitions R]\n", argv[0]);
            return 2;
        }
    }

    const auto start = Clock::now();
    std::printf("CPU scorer variant: %s\n", morlu::cpu::active_variant().name);
    check_examples_on_cpu();
    check_emulation(seed);

    const check::DeviceInfo device = cpu_only ? check::DeviceInfo{} : check::device_info();
    if (!device.present) {
        // Without a device the GPU backend must fail with the initialisation
        // error, before taking the lock.
        const std::vector<std::uint8_t> cells(256, 0);
        const auto r = morlu::gpu::render(cells, 0.1f);
        if (!cpu_only) {
            if (r || r.error().message() != "CUDA initialization failed") {
                fail("gpu::render without a device must fail with \"CUDA initialization failed\"");
            } else {
                pass("gpu::render without a device: CUDA initialization failed (" +
                     (r.error().cause() ? r.error().cause()->message() : std::string()) + ")");
            }
        }
        std::printf("\nno CUDA device (%s): GPU checks skipped; %d failure(s), %.1f s\n",
                    cpu_only ? "--cpu-only" : device.reason.c_str(), failures, seconds_since(start));
        return failures == 0 ? 0 : 1;
    }

    std::printf("device: %s, compute capability %d.%d, %d SMs, %.0f MHz\n", device.name.c_str(), device.major,
                device.minor, device.sms, device.clock_khz / 1000.0);
    check_examples_on_gpu();
    double gpu_seconds = 0;
    double cpu_seconds = 0;
    check_random(count, seed, gpu_seconds, cpu_seconds);
    check_cache(seed);
    check_two_threads(seed);
    std::vector<Row> rows;
    time_full_batch(seed, repetitions, rows);

    std::printf("\nrandom cells: GPU %.2f s, CPU %.2f s; whole check %.1f s, %d failure(s)\n", gpu_seconds, cpu_seconds,
                seconds_since(start), failures);
    print_table(rows);
    return failures == 0 ? 0 : 1;
}
