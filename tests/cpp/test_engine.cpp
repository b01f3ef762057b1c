#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/scorer.hpp"
#include "engine.hpp"

namespace morlu {
namespace {

// ------------------------------------------------------------------ fixtures

SourceImage raw_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes) {
    Result<SourceImage> image = SourceImage::from_raw(width, height, std::move(bytes));
    if (!image) throw std::runtime_error(image.error().message());
    return *image;
}

// An opaque image of one colour whose red byte is `tag`.
SourceImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t tag) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = tag;
        bytes[i + 1] = 40;
        bytes[i + 2] = 80;
        bytes[i + 3] = 255;
    }
    return raw_image(width, height, std::move(bytes));
}

// Pseudo-random bytes, alpha included, so that regrouping mistakes show.
SourceImage noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return raw_image(width, height, std::move(bytes));
}

RenderRequest request(const SourceImage& image, std::uint32_t columns, float font_ratio = 2.0f,
                      float threshold = 0.1f) {
    return RenderRequest{&image, columns, font_ratio, threshold};
}

// A one-row request of exactly `columns` cells from a 1x1 image: cheap to
// sample at any width, and its cells all carry the image's tag.
RenderRequest one_row(const SourceImage& pixel, std::uint32_t columns, float threshold = 0.1f) {
    return request(pixel, columns, static_cast<float>(columns), threshold);
}

// A stand-in scorer: cell i of the batch gets glyph = the red byte of its
// first pixel, foreground red/green = i's low two bytes.
std::vector<Choice> tag_cells(std::span<const std::uint8_t> cells) {
    std::vector<Choice> out(cells.size() / 256);
    for (std::size_t i = 0; i < out.size(); ++i) {
        Choice c{};
        c.glyph = cells[256 * i];
        c.foreground[0] = static_cast<std::uint8_t>(i);
        c.foreground[1] = static_cast<std::uint8_t>(i >> 8);
        out[i] = c;
    }
    return out;
}

// Records what a renderer asks of its hooks. The scorers are stand-ins
// (tag_cells) unless told otherwise; preparation is the real one.
struct Spy {
    struct Call {
        char scorer;  // 'c' cpu, 'g' cuda
        std::uint64_t cells;
        float threshold;
    };
    int prepares = 0;
    std::vector<Call> calls;
    std::vector<std::uint8_t> last_batch;
    // When set, the GPU stand-in fails with this error.
    std::optional<Error> gpu_error;
    // Added to the count of choices each scorer returns.
    int lie = 0;
    // What the last call of the options scorer was given.
    std::optional<Palette> last_palette;
    std::size_t last_set_size = 0;

    EngineHooks hooks() {
        EngineHooks h;
        h.prepare = [this](std::span<const RenderRequest> requests) {
            ++prepares;
            return prepare_batch(requests);
        };
        h.cpu = [this](std::span<const std::uint8_t> cells, float threshold) {
            return record('c', cells, threshold);
        };
        h.cuda = [this](std::span<const std::uint8_t> cells, float threshold) -> Result<std::vector<Choice>> {
            if (gpu_error) {
                calls.push_back({'g', cells.size() / 256, threshold});
                return std::unexpected(*gpu_error);
            }
            return record('g', cells, threshold);
        };
        h.cpu_options = [this](std::span<const std::uint8_t> cells, float threshold, const RenderOptions& options) {
            last_palette = options.palette;
            last_set_size = options.glyphs.size();
            return record('o', cells, threshold);
        };
        return h;
    }

    std::vector<Choice> record(char scorer, std::span<const std::uint8_t> cells, float threshold) {
        calls.push_back({scorer, cells.size() / 256, threshold});
        last_batch.assign(cells.begin(), cells.end());
        std::vector<Choice> out = tag_cells(cells);
        if (lie > 0) out.resize(out.size() + static_cast<std::size_t>(lie));
        if (lie < 0) out.resize(out.size() - static_cast<std::size_t>(-lie));
        return out;
    }

    std::vector<std::uint64_t> cells_per_call() const {
        std::vector<std::uint64_t> out;
        for (const Call& c : calls) out.push_back(c.cells);
        return out;
    }
};

std::string message_of(const Result<std::vector<Frame>>& result) {
    return result ? std::string("<success>") : result.error().message();
}

bool gpu_present() {
    std::vector<std::uint8_t> cell(256, 0);
    return render_cuda(cell, 0.1f).has_value();
}

const std::string NO_GPU_WARNING = "CUDA unavailable (CUDA initialization failed); falling back to CPU";

// ------------------------------------------------------------------ creation

TEST(Renderer, CreationClampsMaxBatchCells) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1},
        {1, 1},
        {262144, 262144},
        {4294967295u, 4294967295u},
        {4294967296u, 4294967295u},
        {std::numeric_limits<std::uint64_t>::max(), 4294967295u},
    };
    for (auto [requested, stored] : cases) {
        Renderer renderer(Backend::cuda, requested);
        EXPECT_EQ(renderer.max_batch_cells(), stored) << requested;
        EXPECT_EQ(renderer.backend(), Backend::cuda);
        EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt);
    }
}

// ------------------------------------------------------------------ validation

TEST(Renderer, ValidationFailsBeforeAnySampling) {
    const SourceImage image = solid(16, 16, 1);
    const SourceImage empty = raw_image(0, 5, {});
    const SourceImage tall = solid(1024, 2050, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::string COLUMNS = "columns must be greater than zero";
    const std::string FONT = "font_ratio must be a positive finite number";
    const std::string THRESHOLD = "transparent_threshold must be between 0 and 1";
    const std::string SAME = "all requests in a batch must use the same transparent_threshold";

    struct Case {
        const char* name;
        std::vector<RenderRequest> requests;
        std::string message;
    };
    const Case cases[] = {
        {"columns 0", {request(image, 0)}, COLUMNS},
        {"font NaN", {request(image, 4, nan)}, FONT},
        {"font +inf", {request(image, 4, inf)}, FONT},
        {"font -inf", {request(image, 4, -inf)}, FONT},
        {"font +0", {request(image, 4, 0.0f)}, FONT},
        {"font -0", {request(image, 4, -0.0f)}, FONT},
        {"font -1", {request(image, 4, -1.0f)}, FONT},
        {"font subnormal passes, then the geometry fails", {request(image, 4, tiny)}, "render height is too large"},
        {"threshold below 0", {request(image, 4, 2.0f, -0.001f)}, THRESHOLD},
        {"threshold above 1", {request(image, 4, 2.0f, 1.001f)}, THRESHOLD},
        {"threshold NaN", {request(image, 4, 2.0f, nan)}, THRESHOLD},
        {"threshold inf", {request(image, 4, 2.0f, inf)}, THRESHOLD},
        {"empty image", {request(empty, 4)}, "source image must not be empty"},
        {"cell limit", {request(tall, 1024)}, "render exceeds the 1048576-cell frame limit"},
        // Within one request the checks run in a fixed order.
        {"columns before font", {request(image, 0, nan, nan)}, COLUMNS},
        {"font before threshold", {request(image, 4, nan, nan)}, FONT},
        {"threshold before geometry", {request(empty, 4, 2.0f, 2.0f)}, THRESHOLD},
        // Each request completely before the next.
        {"third request has columns 0", {request(image, 4), request(image, 4), request(image, 0)}, COLUMNS},
        {"an earlier geometry error wins over a later columns error", {request(empty, 4), request(image, 0)},
         "source image must not be empty"},
        {"an earlier threshold error wins over a later columns error",
         {request(image, 4, 2.0f, 7.0f), request(image, 0)}, THRESHOLD},
        // Agreement is checked only once every request is valid alone.
        {"thresholds differ", {request(image, 4, 2.0f, 0.1f), request(image, 4, 2.0f, 0.2f)}, SAME},
        {"invalid request reported before disagreement",
         {request(image, 4, 2.0f, 0.1f), request(image, 4, 2.0f, 0.2f), request(image, 0)}, COLUMNS},
    };
    for (const Case& c : cases) {
        Spy spy;
        Renderer renderer(Backend::auto_, 262144, spy.hooks());
        Result<std::vector<Frame>> result = renderer.render_many(c.requests);
        EXPECT_EQ(message_of(result), c.message) << c.name;
        EXPECT_EQ(spy.prepares, 0) << c.name;
        EXPECT_TRUE(spy.calls.empty()) << c.name;
        EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt) << c.name;
    }
}

TEST(Renderer, EmptyListCallsNothingAndLeavesStateAlone) {
    Spy spy;
    spy.gpu_error = Error("CUDA initialization failed");
    Renderer renderer(Backend::auto_, 262144, spy.hooks());
    // A poisoned state would stop any call that took the lock.
    renderer.poison_state();
    Result<std::vector<Frame>> result = renderer.render_many({});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(spy.prepares, 0);
    EXPECT_TRUE(spy.calls.empty());
}

TEST(Renderer, ThresholdsEqualAsFloatsAgreeAndTheFirstIsPassedOn) {
    const SourceImage image = solid(1, 1, 1);
    Spy spy;
    Renderer renderer(Backend::cpu, 262144, spy.hooks());
    const RenderRequest requests[] = {one_row(image, 3, -0.0f), one_row(image, 3, 0.0f)};
    Result<std::vector<Frame>> frames = renderer.render_many(requests);
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    EXPECT_EQ(frames->size(), 2u);
    ASSERT_EQ(spy.calls.size(), 1u);
    EXPECT_TRUE(std::signbit(spy.calls[0].threshold));

    spy.calls.clear();
    const RenderRequest quarter[] = {one_row(image, 3, 0.25f), one_row(image, 3, 0.25f)};
    ASSERT_TRUE(renderer.render_many(quarter).has_value());
    ASSERT_EQ(spy.calls.size(), 1u);
    EXPECT_EQ(spy.calls[0].threshold, 0.25f);
}

// ------------------------------------------------------------------ batching

TEST(Renderer, BatchesConsecutiveRequestsByCellCount) {
    struct Case {
        const char* name;
        std::uint64_t max_batch_cells;
        std::vector<std::uint32_t> cells;  // per request
        std::vector<std::uint64_t> calls;  // cells per backend call
    };
    const Case cases[] = {
        {"two requests over the limit", 262144, {200000, 200000}, {200000, 200000}},
        {"two requests within the limit", 400000, {200000, 200000}, {400000}},
        {"one request above the limit alone", 262144, {300000}, {300000}},
        {"limit 0 is stored as 1: every request alone", 0, {3, 1, 2}, {3, 1, 2}},
        // Fills to exactly the limit, lets an oversized request stand alone and
        // starts afresh after it.
        {"mixed", 10, {4, 4, 4, 20, 3, 7, 1}, {8, 4, 20, 10, 1}},
    };
    for (const Case& c : cases) {
        std::vector<SourceImage> images;
        for (std::size_t i = 0; i < c.cells.size(); ++i) images.push_back(solid(1, 1, static_cast<std::uint8_t>(i + 1)));
        std::vector<RenderRequest> requests;
        for (std::size_t i = 0; i < c.cells.size(); ++i) requests.push_back(one_row(images[i], c.cells[i]));

        Spy spy;
        Renderer renderer(Backend::cpu, c.max_batch_cells, spy.hooks());
        Result<std::vector<Frame>> frames = renderer.render_many(requests);
        ASSERT_TRUE(frames.has_value()) << c.name << ": " << frames.error().message();
        EXPECT_EQ(spy.cells_per_call(), c.calls) << c.name;
        EXPECT_EQ(spy.prepares, static_cast<int>(c.calls.size())) << c.name;

        // Frames come back in request order, each cut from its own cells.
        ASSERT_EQ(frames->size(), c.cells.size()) << c.name;
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const Frame& f = (*frames)[i];
            EXPECT_EQ(f.rows, 1u) << c.name;
            EXPECT_EQ(f.columns, c.cells[i]) << c.name;
            EXPECT_EQ(f.backend, Backend::cpu) << c.name;
            ASSERT_EQ(f.choices.size(), c.cells[i]) << c.name;
            EXPECT_EQ(f.choices.capacity(), f.choices.size()) << c.name;
            std::size_t wrong = 0;
            for (const Choice& choice : f.choices) wrong += choice.glyph != i + 1;
            EXPECT_EQ(wrong, 0u) << c.name << " frame " << i;
        }
    }
}

TEST(Renderer, BetweenBatchesHookIsAskedOnlyBetweenBatchesAndCanStop) {
    // Four requests of one cell each, one batch each: the hook is asked
    // before batches 2, 3 and 4, never before the first or after the last.
    std::vector<SourceImage> images;
    for (int i = 0; i < 4; ++i) images.push_back(solid(1, 1, static_cast<std::uint8_t>(i + 1)));
    std::vector<RenderRequest> requests;
    for (const SourceImage& image : images) requests.push_back(one_row(image, 1));

    for (int stop_at : {0, 1, 2, 3}) {  // 0: never stops
        Spy spy;
        Renderer renderer(Backend::cpu, 1, spy.hooks());
        int asked = 0;
        std::vector<std::size_t> scored_when_asked;
        const BetweenBatches hook = [&] {
            ++asked;
            scored_when_asked.push_back(spy.calls.size());
            return asked == stop_at;
        };
        Result<std::vector<Frame>> frames = renderer.render_many(requests, hook);
        if (stop_at == 0) {
            ASSERT_TRUE(frames.has_value()) << frames.error().message();
            EXPECT_EQ(frames->size(), 4u);
            EXPECT_EQ(scored_when_asked, (std::vector<std::size_t>{1, 2, 3}));
        } else {
            // All or nothing: no frame, and nothing sampled or scored after.
            EXPECT_EQ(message_of(frames), STOPPED_MESSAGE) << stop_at;
            EXPECT_EQ(asked, stop_at);
            EXPECT_EQ(spy.prepares, stop_at);
            EXPECT_EQ(spy.calls.size(), static_cast<std::size_t>(stop_at));
            // The renderer is unharmed: the next call renders everything.
            EXPECT_TRUE(renderer.render_many(requests).has_value());
        }
    }
}

TEST(Renderer, BatchBufferIsTheRequestsCellBuffersInOrder) {
    // Exact-size images pass through sampling unchanged, so every block differs.
    const SourceImage a = noise(24, 16, 1);  // 3 columns x 2 rows
    const SourceImage b = noise(8, 24, 2);   // 1 column x 3 rows at font ratio 1
    const SourceImage c = noise(40, 8, 3);   // 5 columns x 1 row
    const RenderRequest requests[] = {request(a, 3, 1.0f), request(b, 1, 1.0f),
                                      request(c, 5, 1.0f)};
    std::vector<std::uint8_t> expected;
    std::vector<std::uint32_t> sizes;
    for (const RenderRequest& r : requests) {
        Result<Prepared> p = prepare(r);
        ASSERT_TRUE(p.has_value()) << p.error().message();
        expected.insert(expected.end(), p->cells.begin(), p->cells.end());
        sizes.push_back(p->rows * p->columns);
    }
    ASSERT_EQ(sizes, (std::vector<std::uint32_t>{6, 3, 5}));

    Spy spy;
    Renderer renderer(Backend::cpu, 262144, spy.hooks());
    Result<std::vector<Frame>> frames = renderer.render_many(requests);
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    ASSERT_EQ(spy.calls.size(), 1u);
    EXPECT_TRUE(spy.last_batch == expected);

    // The stand-in numbers the batch's cells; each frame starts where the
    // previous one ended.
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const Frame& f = (*frames)[i];
        ASSERT_EQ(f.choices.size(), sizes[i]);
        for (const Choice& choice : f.choices) EXPECT_EQ(choice.foreground[0], next++) << "frame " << i;
    }
    EXPECT_EQ((*frames)[1].rows, 3u);
    EXPECT_EQ((*frames)[1].columns, 1u);
}

TEST(Renderer, WrongNumberOfChoicesFailsTheCall) {
    const SourceImage image = solid(1, 1, 1);
    const RenderRequest requests[] = {one_row(image, 2), one_row(image, 4)};
    struct Case {
        Backend backend;
        int lie;
        const char* message;
    };
    const Case cases[] = {
        {Backend::cpu, -1, "backend returned 5 cells, expected 6"},
        {Backend::cpu, 1, "backend returned 7 cells, expected 6"},
        {Backend::cuda, -6, "backend returned 0 cells, expected 6"},
        {Backend::auto_, 2, "backend returned 8 cells, expected 6"},
    };
    for (const Case& c : cases) {
        Spy spy;
        spy.lie = c.lie;
        Renderer renderer(c.backend, 262144, spy.hooks());
        EXPECT_EQ(message_of(renderer.render_many(requests)), c.message);
    }
}

// ------------------------------------------------------------------ backends and fallback

TEST(Renderer, AutoFallsBackOnceOnAMachineWithoutGpu) {
    if (gpu_present()) GTEST_SKIP() << "a CUDA device is present";
    const SourceImage image = noise(100, 100, 7);
    const RenderRequest req = request(image, 3);

    int gpu_tries = 0;
    auto counting_hooks = [&] {
        EngineHooks h;
        h.cuda = [&](std::span<const std::uint8_t> cells, float t) {
            ++gpu_tries;
            return render_cuda(cells, t);
        };
        return h;
    };

    Renderer renderer(Backend::auto_, 262144, counting_hooks());
    Result<Frame> first = renderer.render(req);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->backend, Backend::cpu);
    EXPECT_EQ(gpu_tries, 1);
    // The fallback scored the same cells the GPU was offered.
    Result<Prepared> prepared = prepare(req);
    ASSERT_TRUE(prepared.has_value());
    const std::vector<Choice> reference = render_cpu(prepared->cells, req.transparent_threshold);
    ASSERT_EQ(first->choices.size(), reference.size());
    EXPECT_EQ(0, std::memcmp(first->choices.data(), reference.data(), reference.size() * sizeof(Choice)));

    EXPECT_EQ(renderer.take_fallback_warning(), NO_GPU_WARNING);
    EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt);

    Result<Frame> second = renderer.render(req);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->backend, Backend::cpu);
    EXPECT_EQ(gpu_tries, 1);
    EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt);

    // A new renderer starts with an empty state and tries again.
    Renderer fresh(Backend::auto_, 262144, counting_hooks());
    ASSERT_TRUE(fresh.render(req).has_value());
    EXPECT_EQ(gpu_tries, 2);
    EXPECT_EQ(fresh.take_fallback_warning(), NO_GPU_WARNING);
}

TEST(Renderer, CudaBackendReportsEveryFailureAndKeepsNoState) {
    if (gpu_present()) GTEST_SKIP() << "a CUDA device is present";
    const SourceImage image = solid(1, 1, 1);
    Renderer renderer(Backend::cuda, 262144);
    for (int i = 0; i < 2; ++i) {
        Result<Frame> frame = renderer.render(one_row(image, 2));
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error().message(), "CUDA initialization failed");
    }
    EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt);
}

TEST(Renderer, CudaBackendFailureInALaterBatchFailsTheWholeCall) {
    const SourceImage image = solid(1, 1, 1);
    const RenderRequest requests[] = {one_row(image, 2), one_row(image, 2)};
    Spy spy;
    EngineHooks hooks = spy.hooks();
    int calls = 0;
    hooks.cuda = [&](std::span<const std::uint8_t> cells, float) -> Result<std::vector<Choice>> {
        if (++calls == 2) return fail("CUDA renderer failed: unspecified launch failure");
        return tag_cells(cells);
    };
    Renderer renderer(Backend::cuda, 2, std::move(hooks));
    // Never reads the state: a poisoned one would throw.
    renderer.poison_state();
    EXPECT_EQ(message_of(renderer.render_many(requests)), "CUDA renderer failed: unspecified launch failure");
    EXPECT_EQ(calls, 2);
}

TEST(Renderer, AutoBatchesBeforeTheFirstGpuFailureStayOnTheGpu) {
    const SourceImage image = solid(1, 1, 1);
    const RenderRequest requests[] = {one_row(image, 2), one_row(image, 2), one_row(image, 2)};
    Spy spy;
    EngineHooks hooks = spy.hooks();
    int gpu_tries = 0;
    hooks.cuda = [&](std::span<const std::uint8_t> cells, float) -> Result<std::vector<Choice>> {
        if (++gpu_tries == 2) {
            return fail("CUDA renderer failed: out of memory", Error("cause that must not be shown"));
        }
        return tag_cells(cells);
    };
    Renderer renderer(Backend::auto_, 2, std::move(hooks));
    Result<std::vector<Frame>> frames = renderer.render_many(requests);
    ASSERT_TRUE(frames.has_value()) << frames.error().message();
    ASSERT_EQ(frames->size(), 3u);
    EXPECT_EQ((*frames)[0].backend, Backend::cuda);
    EXPECT_EQ((*frames)[1].backend, Backend::cpu);
    EXPECT_EQ((*frames)[2].backend, Backend::cpu);
    EXPECT_EQ(gpu_tries, 2);
    EXPECT_EQ(spy.cells_per_call(), (std::vector<std::uint64_t>{2, 2}));  // the two CPU batches
    EXPECT_EQ(renderer.take_fallback_warning(),
              "CUDA unavailable (CUDA renderer failed: out of memory); falling back to CPU");
}

TEST(Renderer, ConcurrentGpuFailuresLeaveOnlyTheLatestWarning) {
    // Two threads of one auto renderer both try the GPU before either has
    // recorded its failure; this can only happen because the state lock is
    // free while the GPU is tried. Thread A fails last, so its message stays.
    const SourceImage image = solid(1, 1, 1);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool b_recorded = false;

    EngineHooks hooks;
    hooks.cpu = [&](std::span<const std::uint8_t> cells, float) {
        std::lock_guard lock(m);
        b_recorded = true;
        cv.notify_all();
        return tag_cells(cells);
    };
    std::thread::id thread_a;
    hooks.cuda = [&](std::span<const std::uint8_t>, float) -> Result<std::vector<Choice>> {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return inside == 2; });
        if (std::this_thread::get_id() == thread_a) {
            // Wait until B has recorded its failure and moved on to the CPU.
            cv.wait(lock, [&] { return b_recorded; });
            return fail("first");
        }
        return fail("second");
    };
    Renderer renderer(Backend::auto_, 262144, std::move(hooks));

    std::optional<Result<Frame>> result_a, result_b;
    std::thread a([&] { result_a = renderer.render(one_row(image, 2)); });
    {
        std::lock_guard lock(m);
        thread_a = a.get_id();
    }
    std::thread b([&] {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return inside >= 1; });
        }
        result_b = renderer.render(one_row(image, 2));
    });
    a.join();
    b.join();
    ASSERT_TRUE(result_a->has_value());
    ASSERT_TRUE(result_b->has_value());
    EXPECT_EQ(renderer.take_fallback_warning(), "CUDA unavailable (first); falling back to CPU");
    EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt);
}

TEST(Renderer, PoisonedStateIsAFaultWhereverTheStateIsNeeded) {
    const SourceImage image = solid(1, 1, 1);
    Spy spy;
    Renderer automatic(Backend::auto_, 262144, spy.hooks());
    automatic.poison_state();
    try {
        (void)automatic.render(one_row(image, 2));
        FAIL() << "expected a fault";
    } catch (const Fault& fault) {
        EXPECT_STREQ(fault.what(), "renderer state poisoned");
    }
    EXPECT_THROW((void)automatic.take_fallback_warning(), Fault);
    EXPECT_EQ(spy.calls.size(), 0u);

    // A cpu renderer never needs the state.
    Spy cpu_spy;
    Renderer cpu(Backend::cpu, 262144, cpu_spy.hooks());
    cpu.poison_state();
    EXPECT_TRUE(cpu.render(one_row(image, 2)).has_value());
}

// ------------------------------------------------------------------ render

TEST(Renderer, RenderGivesOneFrameOfTheRequestsGeometry) {
    const SourceImage image = noise(100, 100, 11);
    const RenderRequest req = request(image, 3, 2.0f, 0.5f);
    Renderer renderer(Backend::cpu, 262144);
    Result<Frame> frame = renderer.render(req);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    Result<std::uint32_t> rows = request_rows(req);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(frame->rows, *rows);
    EXPECT_EQ(frame->rows, 2u);
    EXPECT_EQ(frame->columns, 3u);
    EXPECT_EQ(frame->backend, Backend::cpu);
    ASSERT_EQ(frame->choices.size(), 6u);

    Result<Prepared> prepared = prepare(req);
    ASSERT_TRUE(prepared.has_value());
    const std::vector<Choice> reference = render_cpu(prepared->cells, 0.5f);
    ASSERT_EQ(reference.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(frame->choices[i].glyph, reference[i].glyph) << i;
        EXPECT_EQ(0, std::memcmp(frame->choices[i].foreground, reference[i].foreground, 3)) << i;
        EXPECT_EQ(0, std::memcmp(frame->choices[i].background, reference[i].background, 3)) << i;
        EXPECT_EQ(frame->choices[i].transparent, reference[i].transparent) << i;
    }
}

TEST(Renderer, RenderWithoutAFrameFails) {
    const SourceImage image = solid(1, 1, 1);
    EngineHooks hooks;
    hooks.prepare = [](std::span<const RenderRequest>) -> Result<std::vector<Prepared>> {
        return std::vector<Prepared>{};
    };
    hooks.cpu = [](std::span<const std::uint8_t> cells, float) { return tag_cells(cells); };
    Renderer renderer(Backend::cpu, 262144, std::move(hooks));
    Result<Frame> frame = renderer.render(one_row(image, 2));
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), "renderer returned no frame");
}

TEST(Renderer, SamplingErrorFailsTheCallWithoutScoring) {
    const SourceImage image = solid(1, 1, 1);
    Spy spy;
    EngineHooks hooks = spy.hooks();
    hooks.prepare = [](std::span<const RenderRequest>) -> Result<std::vector<Prepared>> {
        return fail("sampling went wrong");
    };
    Renderer renderer(Backend::auto_, 262144, std::move(hooks));
    const RenderRequest requests[] = {one_row(image, 2)};
    EXPECT_EQ(message_of(renderer.render_many(requests)), "sampling went wrong");
    EXPECT_TRUE(spy.calls.empty());
    EXPECT_EQ(renderer.take_fallback_warning(), std::nullopt);
}

// ------------------------------------------------------------------ options

RenderOptions options_of(const char* set, Palette palette) {
    Result<GlyphSet> glyphs = glyph_set_named(set);
    if (!glyphs) throw std::runtime_error(glyphs.error().message());
    return RenderOptions{*glyphs, palette};
}

std::string choices_text(const std::vector<Choice>& choices) {
    // Byte 11 of a Choice is never written: compare the fields.
    std::string out;
    for (const Choice& c : choices) {
        out += std::to_string(c.glyph) + ":";
        for (int k = 0; k < 3; ++k) out += std::to_string(c.foreground[k]) + ",";
        for (int k = 0; k < 3; ++k) out += std::to_string(c.background[k]) + ",";
        out += std::to_string(c.transparent) + " ";
    }
    return out;
}

TEST(RendererOptions, DefaultOptionsTakeTheRoadOfARenderWithoutOptions) {
    const SourceImage pixel = solid(1, 1, 7);
    for (Backend backend : {Backend::auto_, Backend::cpu}) {
        Spy plain, given;
        given.gpu_error = plain.gpu_error = Error("CUDA initialization failed");
        Renderer without(backend, 3, plain.hooks());
        Renderer with(backend, 3, given.hooks());
        const std::vector<RenderRequest> requests = {one_row(pixel, 2), one_row(pixel, 2), one_row(pixel, 1)};
        Result<std::vector<Frame>> a = without.render_many(requests);
        Result<std::vector<Frame>> b = with.render_many(requests, {}, RenderOptions{});
        ASSERT_TRUE(a && b);
        ASSERT_EQ(plain.calls.size(), given.calls.size());
        for (std::size_t i = 0; i < plain.calls.size(); ++i) {
            EXPECT_EQ(plain.calls[i].scorer, given.calls[i].scorer);
            EXPECT_EQ(plain.calls[i].cells, given.calls[i].cells);
        }
        EXPECT_FALSE(given.last_palette.has_value());
        EXPECT_EQ(without.take_fallback_warning(), with.take_fallback_warning());
        for (std::size_t i = 0; i < a->size(); ++i) {
            EXPECT_EQ(choices_text((*a)[i].choices), choices_text((*b)[i].choices));
            EXPECT_EQ((*b)[i].palette, Palette::truecolor);
            EXPECT_EQ((*a)[i].backend, (*b)[i].backend);
        }
    }
}

TEST(RendererOptions, OtherOptionsAreScoredOnTheCpuWithoutTryingTheGpu) {
    const SourceImage pixel = solid(1, 1, 7);
    const RenderOptions blocks_256 = options_of("blocks", Palette::xterm256);
    const RenderOptions all_16 = options_of("all", Palette::ansi16);
    const RenderOptions ascii_true = options_of("ascii", Palette::truecolor);
    for (Backend backend : {Backend::auto_, Backend::cpu}) {
        for (const RenderOptions* options : {&blocks_256, &all_16, &ascii_true}) {
            Spy spy;
            Renderer renderer(backend, 2, spy.hooks());
            Result<std::vector<Frame>> frames =
                renderer.render_many(std::vector<RenderRequest>{one_row(pixel, 2), one_row(pixel, 2)}, {}, *options);
            ASSERT_TRUE(frames) << frames.error().message();
            ASSERT_EQ(spy.cells_per_call(), (std::vector<std::uint64_t>{2, 2}));
            for (const Spy::Call& call : spy.calls) EXPECT_EQ(call.scorer, 'o');
            EXPECT_EQ(spy.last_palette, options->palette);
            EXPECT_EQ(spy.last_set_size, options->glyphs.size());
            for (const Frame& frame : *frames) {
                EXPECT_EQ(frame.backend, Backend::cpu);
                EXPECT_EQ(frame.palette, options->palette);
            }
            EXPECT_FALSE(renderer.take_fallback_warning().has_value());
        }
    }
}

TEST(RendererOptions, CudaRefusesOptionsBeforeAnySampling) {
    const SourceImage pixel = solid(1, 1, 7);
    for (const RenderOptions& options :
         {options_of("blocks", Palette::truecolor), options_of("all", Palette::xterm256)}) {
        Spy spy;
        Renderer renderer(Backend::cuda, 262144, spy.hooks());
        Result<std::vector<Frame>> frames =
            renderer.render_many(std::vector<RenderRequest>{one_row(pixel, 3)}, {}, options);
        EXPECT_EQ(message_of(frames), OPTIONS_NEED_CPU_MESSAGE);
        EXPECT_EQ(spy.prepares, 0);
        EXPECT_TRUE(spy.calls.empty());
        Result<Frame> one = renderer.render(one_row(pixel, 3), options);
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().message(), OPTIONS_NEED_CPU_MESSAGE);
    }
}

// The real engine with every named set and palette: the frames are the
// scorer's own result for the request's cells, cut as without options.
TEST(RendererOptions, EveryNamedSetAndPaletteGivesTheScorersResult) {
    const SourceImage picture = noise(48, 40, 99);
    std::vector<RenderRequest> requests = {request(picture, 6, 2.0f, 0.3f), request(picture, 4, 2.0f, 0.3f)};
    Result<std::vector<Prepared>> prepared = prepare_batch(requests);
    ASSERT_TRUE(prepared);
    for (const char* set : {"blocks", "sextants", "mosaic", "all", "ascii"}) {
        for (Palette palette : {Palette::truecolor, Palette::xterm256, Palette::ansi16}) {
            const RenderOptions options = options_of(set, palette);
            Renderer renderer(Backend::auto_, 262144);
            Result<std::vector<Frame>> frames = renderer.render_many(requests, {}, options);
            ASSERT_TRUE(frames) << frames.error().message();
            ASSERT_EQ(frames->size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                const Prepared& p = (*prepared)[i];
                const Frame& frame = (*frames)[i];
                EXPECT_EQ(frame.columns, p.columns);
                EXPECT_EQ(frame.rows, p.rows);
                EXPECT_EQ(frame.palette, palette);
                EXPECT_EQ(choices_text(frame.choices), choices_text(cpu::render(p.cells, 0.3f, options)))
                    << set << " palette " << static_cast<int>(palette) << " request " << i;
            }
            if (options.is_default()) continue;
            EXPECT_EQ(frames->front().backend, Backend::cpu);
            EXPECT_FALSE(renderer.take_fallback_warning().has_value());
        }
    }
}

}  // namespace
}  // namespace morlu
