// The device buffer cache of the GPU bridge, over a fake runtime whose
// "device memory" is host memory and whose launch runs the block emulation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gpu/device_cache.h"
#include "gpu/kernel_block.h"

namespace {

using morlu::DeviceCache;

enum class Op { Malloc, Free, CopyToDevice, CopyToHost, Launch, LastError };

struct Call {
    Op op;
    std::uint64_t bytes = 0;  // malloc and copies
    const void* pointer = nullptr;  // free: the pointer; copies: the device side
    bool operator==(const Call&) const = default;
};

// Records every call; `fail(op, nth, code)` makes the nth (0-based) upcoming
// call of that kind return `code`. A failed malloc leaves the pointer as it
// was, as the runtime does.
struct FakeRuntime {
    std::vector<Call> calls;
    std::map<void*, std::uint64_t> live;  // device allocations and their sizes
    struct Injection {
        Op op;
        int remaining;
        std::int32_t code;
    };
    std::vector<Injection> injections;
    std::string error_text = "fake error";
    std::uint64_t launched_threshold = 0;
    std::uint32_t launched_blocks = 0;

    void fail(Op op, int nth, std::int32_t code) { injections.push_back({op, nth, code}); }

    std::int32_t injected(Op op) {
        for (auto it = injections.begin(); it != injections.end(); ++it) {
            if (it->op != op) continue;
            if (it->remaining-- == 0) {
                const std::int32_t code = it->code;
                injections.erase(it);
                return code;
            }
        }
        return 0;
    }

    std::int32_t malloc(void** pointer, std::uint64_t bytes) {
        calls.push_back({Op::Malloc, bytes, nullptr});
        if (const std::int32_t code = injected(Op::Malloc)) return code;
        void* p = std::malloc(bytes);
        std::memset(p, 0xAB, bytes);  // stale device contents
        live[p] = bytes;
        *pointer = p;
        return 0;
    }
    void free(void* pointer) {
        calls.push_back({Op::Free, 0, pointer});
        if (pointer == nullptr) return;
        EXPECT_EQ(live.erase(pointer), 1u) << "free of an unknown pointer";
        std::free(pointer);
    }
    std::int32_t copy_to_device(void* device, const void* host, std::uint64_t bytes) {
        calls.push_back({Op::CopyToDevice, bytes, device});
        if (const std::int32_t code = injected(Op::CopyToDevice)) return code;
        check_range(device, bytes);
        std::memcpy(device, host, bytes);
        return 0;
    }
    std::int32_t copy_to_host(void* host, const void* device, std::uint64_t bytes) {
        calls.push_back({Op::CopyToHost, bytes, device});
        if (const std::int32_t code = injected(Op::CopyToHost)) return code;
        check_range(device, bytes);
        std::memcpy(host, device, bytes);
        return 0;
    }
    void launch(const std::uint8_t* pixels, std::uint32_t cell_count, const std::uint64_t* masks,
                const std::uint32_t* codes, std::uint32_t glyph_count, std::uint64_t threshold, Choice* output) {
        calls.push_back({Op::Launch, cell_count, pixels});
        launched_threshold = threshold;
        launched_blocks = cell_count;
        for (std::uint32_t b = 0; b < cell_count; ++b) {
            morlu::emulate_block(pixels + 256ull * b, masks, codes, glyph_count, threshold, output + b);
        }
    }
    std::int32_t last_error() {
        calls.push_back({Op::LastError});
        return injected(Op::LastError);
    }
    const char* error_string(std::int32_t) { return error_text.c_str(); }

    void check_range(const void* device, std::uint64_t bytes) {
        auto it = live.upper_bound(const_cast<void*>(device));
        ASSERT_NE(it, live.begin()) << "copy outside device memory";
        --it;
        const auto* base = static_cast<const std::uint8_t*>(it->first);
        ASSERT_LE(static_cast<const std::uint8_t*>(device) + bytes, base + it->second) << "copy past the allocation";
    }

    std::vector<std::uint64_t> malloc_sizes() const {
        std::vector<std::uint64_t> sizes;
        for (const Call& c : calls) {
            if (c.op == Op::Malloc) sizes.push_back(c.bytes);
        }
        return sizes;
    }
    int count(Op op) const {
        int n = 0;
        for (const Call& c : calls) n += c.op == op;
        return n;
    }

    ~FakeRuntime() {
        for (auto& [p, bytes] : live) std::free(p);
    }
};

// A small glyph table keeps the emulated launch fast: empty, left half, full.
constexpr std::uint32_t GLYPHS_USED = 3;
const std::uint64_t MASKS[GLYPHS_USED] = {0, 0xF0F0F0F0F0F0F0F0ull, ~0ull};
const std::uint32_t CODES[GLYPHS_USED] = {0x20, 0x258C, 0x2588};

constexpr std::uint64_t MASK_BYTES = GLYPHS_USED * 8;
constexpr std::uint64_t CODE_BYTES = GLYPHS_USED * 4;

std::vector<std::uint8_t> make_cells(std::uint32_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> cells(256ull * n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : cells) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return cells;
}

struct Outcome {
    std::int32_t code;
    std::vector<Choice> out;
    std::string message;
};

Outcome run(DeviceCache<FakeRuntime>& cache, std::uint32_t n, float threshold = 0.1f, std::uint32_t seed = 1,
            const std::uint64_t* masks = MASKS, const std::uint32_t* codes = CODES,
            std::uint32_t glyph_count = GLYPHS_USED) {
    const std::vector<std::uint8_t> cells = make_cells(n, seed);
    Outcome o{0, std::vector<Choice>(n), std::string(512, '\0')};
    std::memset(o.out.data(), 0, o.out.size() * sizeof(Choice));
    o.code = cache.render(cells.data(), n, masks, codes, glyph_count, o.out.data(), threshold, o.message.data(),
                          o.message.size());
    o.message.resize(std::strlen(o.message.c_str()));
    if (o.code == 0) {
        for (std::uint32_t b = 0; b < n; ++b) {
            Choice expected{};
            morlu::emulate_block(cells.data() + 256ull * b, masks, codes, glyph_count,
                                 morlu::scaled_threshold(threshold), &expected);
            EXPECT_EQ(std::memcmp(&expected, &o.out[b], 11), 0) << "cell " << b;
        }
    }
    return o;
}

TEST(GpuCache, GrowsToExactlyTheLargestBatchAndNeverShrinks) {
    DeviceCache<FakeRuntime> cache;
    for (std::uint32_t n : {1000u, 500u, 1000u}) ASSERT_EQ(run(cache, n, 0.1f, n).code, 0);
    EXPECT_EQ(cache.runtime.malloc_sizes(),
              (std::vector<std::uint64_t>{1000 * 256, 1000 * 12, MASK_BYTES, CODE_BYTES}));
    EXPECT_EQ(cache.cached_cells, 1000u);

    void* old_pixels = cache.cached_pixels;
    void* old_output = cache.cached_output;
    cache.runtime.calls.clear();
    ASSERT_EQ(run(cache, 1001).code, 0);
    // Both cell buffers are freed, pixels first, then exactly 1001 cells' worth
    // is allocated; the glyph arrays stay.
    const std::vector<Call> growth(cache.runtime.calls.begin(), cache.runtime.calls.begin() + 4);
    EXPECT_EQ(growth, (std::vector<Call>{{Op::Free, 0, old_pixels},
                                         {Op::Free, 0, old_output},
                                         {Op::Malloc, 1001 * 256, nullptr},
                                         {Op::Malloc, 1001 * 12, nullptr}}));
    EXPECT_EQ(cache.runtime.malloc_sizes().size(), 2u);
    EXPECT_EQ(cache.cached_cells, 1001u);
    EXPECT_EQ(cache.runtime.live.size(), 4u);

    cache.runtime.calls.clear();
    ASSERT_EQ(run(cache, 7).code, 0);
    EXPECT_EQ(cache.runtime.count(Op::Malloc), 0);
    EXPECT_EQ(cache.runtime.count(Op::Free), 0);
    EXPECT_EQ(cache.cached_cells, 1001u);
}

TEST(GpuCache, SteadyCallUploadsCellsLaunchesOnceAndCopiesBackOnlyTheBatch) {
    DeviceCache<FakeRuntime> cache;
    ASSERT_EQ(run(cache, 40).code, 0);
    cache.runtime.calls.clear();
    ASSERT_EQ(run(cache, 30, 0.5f).code, 0);
    EXPECT_EQ(cache.runtime.calls, (std::vector<Call>{{Op::CopyToDevice, 30 * 256, cache.cached_pixels},
                                                      {Op::Launch, 30, cache.cached_pixels},
                                                      {Op::LastError},
                                                      {Op::CopyToHost, 30 * 12, cache.cached_output}}));
}

TEST(GpuCache, PassesTheScaledThresholdToTheLaunch) {
    struct Case {
        float threshold;
        std::uint64_t scaled;
    };
    for (const Case c : {Case{0.0f, 0}, Case{0.10f, 318362400}, Case{0.5f, 1591811968}, Case{1.0f, 3183623936}}) {
        DeviceCache<FakeRuntime> cache;
        ASSERT_EQ(run(cache, 2, c.threshold).code, 0);
        EXPECT_EQ(cache.runtime.launched_threshold, c.scaled) << c.threshold;
        EXPECT_EQ(cache.runtime.launched_blocks, 2u);
    }
}

TEST(GpuCache, GlyphArraysAreUploadedOncePerGlyphCount) {
    DeviceCache<FakeRuntime> cache;
    ASSERT_EQ(run(cache, 4).code, 0);
    EXPECT_EQ(cache.runtime.count(Op::CopyToDevice), 3);  // masks, codes, cells
    EXPECT_EQ(cache.cached_symbols, GLYPHS_USED);

    // Same count, other contents: not uploaded again, the device keeps the
    // first arrays (the fixed table makes this an upload once per process).
    const std::uint64_t other_masks[GLYPHS_USED] = {~0ull, ~0ull, ~0ull};
    const std::uint32_t other_codes[GLYPHS_USED] = {1, 2, 3};
    cache.runtime.calls.clear();
    std::vector<std::uint8_t> cells = make_cells(1, 9);
    Choice out{};
    ASSERT_EQ(cache.render(cells.data(), 1, other_masks, other_codes, GLYPHS_USED, &out, 0.1f, nullptr, 0), 0);
    EXPECT_EQ(cache.runtime.count(Op::CopyToDevice), 1);
    EXPECT_TRUE(out.glyph == 0x20 || out.glyph == 0x258C || out.glyph == 0x2588) << out.glyph;

    // Another count: both arrays are freed and uploaded again.
    cache.runtime.calls.clear();
    ASSERT_EQ(run(cache, 1, 0.1f, 3, MASKS, CODES, 2).code, 0);
    EXPECT_EQ(cache.runtime.count(Op::Free), 2);
    EXPECT_EQ(cache.runtime.malloc_sizes(), (std::vector<std::uint64_t>{16, 8}));
    EXPECT_EQ(cache.cached_symbols, 2u);
}

// A failure in any step returns its code with the runtime's text, and leaves
// the cache so that the next call redoes exactly what did not complete.
TEST(GpuCache, FailureLeavesTheCacheForTheNextCallToRepairOrReuse) {
    struct Case {
        const char* name;
        Op op;
        int nth;
        std::uint32_t cells_after;    // cached_cells after the failure
        std::uint32_t symbols_after;  // cached_symbols after the failure
        std::vector<std::uint64_t> next_mallocs;
    };
    const std::vector<std::uint64_t> everything{10 * 256, 10 * 12, MASK_BYTES, CODE_BYTES};
    const std::vector<std::uint64_t> glyphs_only{MASK_BYTES, CODE_BYTES};
    const Case cases[] = {
        {"pixel buffer allocation", Op::Malloc, 0, 0, 0, everything},
        {"output buffer allocation", Op::Malloc, 1, 0, 0, everything},
        {"mask allocation", Op::Malloc, 2, 10, 0, glyphs_only},
        {"code allocation", Op::Malloc, 3, 10, 0, glyphs_only},
        {"mask upload", Op::CopyToDevice, 0, 10, 0, glyphs_only},
        {"code upload", Op::CopyToDevice, 1, 10, 0, glyphs_only},
        {"cell upload", Op::CopyToDevice, 2, 10, GLYPHS_USED, {}},
        {"launch", Op::LastError, 0, 10, GLYPHS_USED, {}},
        {"copy back", Op::CopyToHost, 0, 10, GLYPHS_USED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceCache<FakeRuntime> cache;
        cache.runtime.error_text = "out of memory";
        cache.runtime.fail(c.op, c.nth, 2);
        const Outcome failed = run(cache, 10);
        EXPECT_EQ(failed.code, 2);
        EXPECT_EQ(failed.message, "out of memory");
        EXPECT_EQ(cache.cached_cells, c.cells_after);
        EXPECT_EQ(cache.cached_symbols, c.symbols_after);
        // The first failure ends the call: no launch after a failed upload.
        const bool launched = c.op == Op::LastError || c.op == Op::CopyToHost;
        EXPECT_EQ(cache.runtime.count(Op::Launch), launched ? 1 : 0);

        cache.runtime.calls.clear();
        ASSERT_EQ(run(cache, 10, 0.1f, 2).code, 0);
        EXPECT_EQ(cache.runtime.malloc_sizes(), c.next_mallocs);
        EXPECT_EQ(cache.cached_cells, 10u);
        EXPECT_EQ(cache.cached_symbols, GLYPHS_USED);
        // Nothing leaks: exactly the four cached buffers are alive.
        EXPECT_EQ(cache.runtime.live.size(), 4u);
    }
}

TEST(GpuCache, FailedGrowthForgetsTheFreedBuffers) {
    // The old buffers are freed before the larger ones are allocated, so a
    // failed growth must leave capacity 0: a later smaller batch allocates
    // anew instead of using the freed (now null) pointers.
    for (int nth : {0, 1}) {
        SCOPED_TRACE(nth == 0 ? "pixel buffer" : "output buffer");
        DeviceCache<FakeRuntime> cache;
        ASSERT_EQ(run(cache, 10).code, 0);
        cache.runtime.fail(Op::Malloc, nth, 2);
        EXPECT_EQ(run(cache, 20).code, 2);
        EXPECT_EQ(cache.cached_cells, 0u);
        EXPECT_EQ(cache.cached_symbols, GLYPHS_USED);

        cache.runtime.calls.clear();
        ASSERT_EQ(run(cache, 5).code, 0);
        EXPECT_EQ(cache.runtime.malloc_sizes(), (std::vector<std::uint64_t>{5 * 256, 5 * 12}));
        EXPECT_EQ(cache.cached_cells, 5u);
        EXPECT_EQ(cache.runtime.live.size(), 4u);
    }
}

TEST(GpuCache, FailureTextIsTruncatedToTheCapacityAndNeverWrittenWithoutABuffer) {
    DeviceCache<FakeRuntime> cache;
    cache.runtime.error_text = std::string(600, 'x');

    std::vector<char> message(512, '\x7F');
    std::vector<std::uint8_t> cells = make_cells(1, 1);
    Choice out{};
    cache.runtime.fail(Op::CopyToDevice, 0, 1);
    EXPECT_EQ(cache.render(cells.data(), 1, MASKS, CODES, GLYPHS_USED, &out, 0.1f, message.data(), 512), 1);
    EXPECT_EQ(std::string(message.data()), std::string(511, 'x'));

    // Capacity 0 with a buffer, and a null buffer: nothing is written, the
    // code still comes back.
    std::vector<char> untouched(16, '\x7F');
    cache.runtime.fail(Op::CopyToDevice, 0, 1);
    EXPECT_EQ(cache.render(cells.data(), 1, MASKS, CODES, GLYPHS_USED, &out, 0.1f, untouched.data(), 0), 1);
    EXPECT_EQ(untouched, std::vector<char>(16, '\x7F'));
    cache.runtime.fail(Op::CopyToDevice, 0, 1);
    EXPECT_EQ(cache.render(cells.data(), 1, MASKS, CODES, GLYPHS_USED, &out, 0.1f, nullptr, 512), 1);

    // Success writes nothing either.
    EXPECT_EQ(cache.render(cells.data(), 1, MASKS, CODES, GLYPHS_USED, &out, 0.1f, untouched.data(), 16), 0);
    EXPECT_EQ(untouched, std::vector<char>(16, '\x7F'));
}

TEST(GpuCache, CopyBackMovesWholeRecordsPaddingIncluded) {
    // The kernel leaves byte 11 alone, so it carries whatever the device
    // buffer held (the fake's fill 0xAB); every other byte is the result.
    DeviceCache<FakeRuntime> cache;
    const Outcome o = run(cache, 3);
    ASSERT_EQ(o.code, 0);
    for (const Choice& c : o.out) EXPECT_EQ(c.padding, 0xAB);
}

}  // namespace
