// gpu::render: the availability check outside the lock, the lock, the host
// glyph arrays, the result vector and the error texts; first over a fake
// bridge, then over the bridge this build really carries (the CUDA runtime
// without a device here, or the stand-in when CUDA is not built).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glyphs/table.hpp"
#include "gpu/bridge.hpp"
#include "gpu/bridge_abi.h"

#ifdef MORLU_HAVE_CUDA
#include <cuda_runtime_api.h>
#endif

namespace {

using morlu::gpu::Bridge;
using morlu::gpu::message_text;

// ------------------------------------------------------------ fake bridge
// Bridge holds plain function pointers, so the fakes keep their state here.
struct FakeBridge {
    std::int32_t available_code = 0;
    std::string available_text;     // written when available_code != 0
    std::int32_t render_code = 0;
    std::vector<char> render_text;  // written raw (no terminator added) when render_code != 0
    bool fill_on_success = true;

    int available_calls = 0;
    int render_calls = 0;
    bool message_zeroed = false;
    std::uint64_t capacity = 0;
    const unsigned char* cells = nullptr;
    std::uint32_t cell_count = 0;
    std::vector<std::uint64_t> masks;
    std::vector<std::uint32_t> codes;
    std::uint32_t glyph_count = 0;
    bool out_zeroed = false;
    float threshold = -1;
};
FakeBridge fake;

std::int32_t fake_available(char* message, std::uint64_t capacity) {
    ++fake.available_calls;
    if (fake.available_code != 0) {
        std::memcpy(message, fake.available_text.data(), std::min<std::size_t>(fake.available_text.size(), capacity));
    } else {
        std::strcpy(message, "left over");  // render must clear it again
    }
    return fake.available_code;
}

std::int32_t fake_render(const unsigned char* cells, std::uint32_t cell_count, const std::uint64_t* masks,
                         const std::uint32_t* codes, std::uint32_t glyph_count, Choice* out, float threshold,
                         char* message, std::uint64_t capacity) {
    ++fake.render_calls;
    fake.message_zeroed = true;
    for (std::uint64_t i = 0; i < capacity; ++i) fake.message_zeroed &= message[i] == 0;
    fake.capacity = capacity;
    fake.cells = cells;
    fake.cell_count = cell_count;
    fake.masks.assign(masks, masks + glyph_count);
    fake.codes.assign(codes, codes + glyph_count);
    fake.glyph_count = glyph_count;
    fake.threshold = threshold;
    const std::vector<char> zero(sizeof(Choice) * cell_count, 0);
    fake.out_zeroed = std::memcmp(out, zero.data(), zero.size()) == 0;
    if (fake.render_code != 0) {
        std::memcpy(message, fake.render_text.data(), std::min<std::size_t>(fake.render_text.size(), capacity));
        return fake.render_code;
    }
    if (fake.fill_on_success) {
        for (std::uint32_t i = 0; i < cell_count; ++i) out[i].glyph = cells[256ull * i];
    }
    return 0;
}

constexpr Bridge FAKE{fake_available, fake_render};

// What a render returned, in a form that crosses a std::future cheaply.
struct Outcome {
    bool ok;
    std::string message;
    std::string cause;
};
Outcome outcome(const morlu::Result<std::vector<Choice>>& r) {
    if (r) return {true, {}, {}};
    return {false, r.error().message(), r.error().cause() ? r.error().cause()->message() : std::string()};
}

class GpuRenderFake : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeBridge{}; }
    morlu::PoisonMutex lock{morlu::gpu::LOCK_POISONED};
};

std::vector<std::uint8_t> cells_with_ids(std::size_t n, std::size_t trailing = 0) {
    std::vector<std::uint8_t> cells(256 * n + trailing, 0xEE);
    for (std::size_t i = 0; i < n; ++i) cells[256 * i] = static_cast<std::uint8_t>(i + 1);
    return cells;
}

TEST_F(GpuRenderFake, PassesWholeBlocksGlyphTableAndZeroedBuffers) {
    const std::vector<std::uint8_t> cells = cells_with_ids(3, 100);
    const auto result = morlu::gpu::render_with(FAKE, lock, cells, 0.25f);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->size(), 3u);  // the 100 trailing bytes are not a cell
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*result)[i].glyph, i + 1);

    EXPECT_EQ(fake.cells, cells.data());
    EXPECT_EQ(fake.cell_count, 3u);
    EXPECT_EQ(fake.glyph_count, morlu::GLYPH_COUNT);
    ASSERT_EQ(fake.masks.size(), morlu::GLYPH_COUNT);
    for (std::size_t i = 0; i < morlu::GLYPH_COUNT; ++i) {
        ASSERT_EQ(fake.masks[i], morlu::GLYPHS[i].mask) << i;
        ASSERT_EQ(fake.codes[i], morlu::GLYPHS[i].code) << i;
    }
    EXPECT_EQ(fake.threshold, 0.25f);
    EXPECT_TRUE(fake.out_zeroed);
    EXPECT_TRUE(fake.message_zeroed) << "message buffer not cleared after the availability check";
    EXPECT_EQ(fake.capacity, 512u);
}

TEST_F(GpuRenderFake, EmptyBatchIsEmptyWithoutALaunch) {
    // Fewer than 256 bytes: no cell. A launch of zero blocks would be
    // rejected by the runtime, so the bridge is not called at all.
    for (std::size_t size : {0u, 255u}) {
        const std::vector<std::uint8_t> cells(size, 1);
        const auto result = morlu::gpu::render_with(FAKE, lock, cells, 0.1f);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->empty());
    }
    EXPECT_EQ(fake.render_calls, 0);
}

TEST_F(GpuRenderFake, UnavailableDeviceFailsBeforeTheLock) {
    fake.available_code = 35;
    fake.available_text = "CUDA driver version is insufficient for CUDA runtime version";
    lock.poison();  // taking the lock would throw
    const auto result = morlu::gpu::render_with(FAKE, lock, cells_with_ids(2), 0.1f);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "CUDA initialization failed");
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), fake.available_text);
    EXPECT_EQ(result.error().cause()->cause(), nullptr);
    EXPECT_EQ(fake.render_calls, 0);
}

TEST_F(GpuRenderFake, PoisonedLockIsAFaultOnceADeviceIsThere) {
    lock.poison();
    try {
        (void)morlu::gpu::render_with(FAKE, lock, cells_with_ids(1), 0.1f);
        ADD_FAILURE() << "no fault";
    } catch (const morlu::Fault& f) {
        EXPECT_STREQ(f.what(), "CUDA renderer lock poisoned");
    }
    EXPECT_EQ(fake.render_calls, 0);
}

TEST_F(GpuRenderFake, RendersWaitForTheLock) {
    std::optional<morlu::PoisonMutex::Guard> guard;
    guard.emplace(lock);
    auto pending = std::async(std::launch::async, [&] { return outcome(morlu::gpu::render_with(FAKE, lock, cells_with_ids(1), 0.1f)); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(fake.render_calls, 0);
    guard.reset();
    EXPECT_TRUE(pending.get().ok);
    EXPECT_EQ(fake.render_calls, 1);
}

TEST_F(GpuRenderFake, BridgeFailureTextFollowsThePrefix) {
    struct Case {
        std::vector<char> raw;
        std::string want;
    };
    auto bytes = [](const std::string& s) { return std::vector<char>(s.begin(), s.end()); };
    const Case cases[] = {
        {bytes(std::string("out of memory\0junk after the terminator", 40)), "out of memory"},
        {bytes("bad \xFF byte \xC3"), "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"},
        // No terminator at all: all 512 bytes are the text.
        {std::vector<char>(512, 'y'), std::string(512, 'y')},
    };
    for (const Case& c : cases) {
        fake.render_code = 2;
        fake.render_text = c.raw;
        const auto result = morlu::gpu::render_with(FAKE, lock, cells_with_ids(1), 0.1f);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "CUDA renderer failed: " + c.want);
        EXPECT_EQ(result.error().cause(), nullptr);
    }
    // The lock is free again after every failure.
    fake.render_code = 0;
    EXPECT_TRUE(morlu::gpu::render_with(FAKE, lock, cells_with_ids(1), 0.1f).has_value());
}

TEST(GpuMessageText, DecodesUtf8ReplacingEachMaximalInvalidSubpart) {
    struct Case {
        std::string raw;
        std::string want;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain text", "plain text"},
        {std::string("cut\0here", 8), "cut"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x80x", R + "x"},                          // lone continuation byte
        {"a\xC3", "a" + R},                          // sequence cut by the end
        {"\xE2\x82" "A", R + "A"},                   // cut by an ASCII byte: one U+FFFD
        {"\xC0\xAF", R + R},                         // overlong lead byte
        {"\xE0\x80\x80", R + R + R},                 // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},                 // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
        {"\xF0\x9F\x98", R},                         // four-byte sequence missing its last byte
        {"\xF5\xFF", R + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_text(c.raw), c.want) << c.raw;
    }
}

// ------------------------------------------------------------ this build's bridge
bool device_present() {
    char message[512] = {};
    return bridge_cuda_available(message, sizeof message) == 0;
}

TEST(GpuRenderReal, WithoutADeviceFailsWithTheInitErrorWithoutTakingTheLock) {
    if (device_present()) GTEST_SKIP() << "a CUDA device is present";

    char reason[512] = {};
    const std::int32_t code = bridge_cuda_available(reason, sizeof reason);
    EXPECT_NE(code, 0);
    ASSERT_NE(reason[0], '\0');
#ifdef MORLU_HAVE_CUDA
    // The reason is the runtime's own description of its failing code.
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    EXPECT_STREQ(reason, status != cudaSuccess ? cudaGetErrorString(status) : "no CUDA-capable device is detected");
    EXPECT_EQ(code, status != cudaSuccess ? static_cast<std::int32_t>(status) : 100);
#else
    EXPECT_STREQ(reason, "CUDA support was not built into this module");
#endif

    // Another thread holds CUDA_LOCK for the whole call: render must still
    // return promptly, so it never waits for the lock.
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    bool release = false;
    std::thread holder([&] {
        auto guard = morlu::gpu::CUDA_LOCK.lock();
        std::unique_lock<std::mutex> l(m);
        locked = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return locked; });
    }
    const std::vector<std::uint8_t> cells(256 * 4, 128);
    auto pending = std::async(std::launch::async, [&] { return outcome(morlu::gpu::render(cells, 0.1f)); });
    const bool prompt = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    ASSERT_TRUE(prompt) << "render waited for CUDA_LOCK";

    const Outcome result = pending.get();
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.message, "CUDA initialization failed");
    EXPECT_EQ(result.cause, reason);
}

TEST(GpuRenderReal, BridgeWritesNothingWithoutABufferAndTruncatesToTheCapacity) {
    if (device_present()) GTEST_SKIP() << "a CUDA device is present";
    char full[512] = {};
    ASSERT_NE(bridge_cuda_available(full, sizeof full), 0);
    const std::size_t length = std::strlen(full);
    ASSERT_GT(length, 4u);

    EXPECT_NE(bridge_cuda_available(nullptr, 512), 0);
    char untouched[8];
    std::memset(untouched, 0x7F, sizeof untouched);
    EXPECT_NE(bridge_cuda_available(untouched, 0), 0);
    EXPECT_EQ(untouched[0], 0x7F);

    char small[5];
    EXPECT_NE(bridge_cuda_available(small, sizeof small), 0);
    EXPECT_EQ(std::string(small), std::string(full, 4));
}

TEST(GpuRenderReal, RenderBridgeWithoutADeviceReportsTheRuntimeFailure) {
    if (device_present()) GTEST_SKIP() << "a CUDA device is present";
    const std::vector<std::uint8_t> cells(256 * 2, 7);
    std::vector<std::uint64_t> masks(morlu::GLYPH_COUNT);
    std::vector<std::uint32_t> codes(morlu::GLYPH_COUNT);
    std::vector<Choice> out(2);
    char message[512] = {};
    // Twice: a failed allocation leaves nothing behind that breaks the next call.
    for (int i = 0; i < 2; ++i) {
        std::memset(message, 0, sizeof message);
        EXPECT_NE(bridge_render_cuda(cells.data(), 2, masks.data(), codes.data(), morlu::GLYPH_COUNT, out.data(), 0.1f,
                                     message, sizeof message),
                  0);
        EXPECT_NE(message[0], '\0');
    }
}

#ifdef MORLU_HAVE_CUDA
// The device code is registered under the kernel's mangled name, which fixes
// its parameter types and that Choice lives in the global namespace.
TEST(GpuBuild, ExecutableCarriesTheKernelName) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    ASSERT_TRUE(self.good());
    const std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    EXPECT_NE(image.find("_Z5scorePKhjPKmPKjjmP6Choice"), std::string::npos);
}
#endif

}  // namespace
