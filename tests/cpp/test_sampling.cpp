// Cell sampling: the exact-size, opaque and translucent paths, bit for bit
// against the literal reference, and batches on the thread pool.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_sampling.hpp"
#include "sampling/request.hpp"
#include "sampling/lanes.hpp"
#include "sampling/options.hpp"
#include "sampling/weights.hpp"

namespace morlu {
namespace {

SourceImage raw_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
    auto image = SourceImage::from_raw(w, h, std::move(bytes));
    if (!image) throw std::runtime_error(image.error().message());
    return *image;
}

enum class Alpha { Opaque, Random, Binary, OneTranslucent, Faint };

const char* alpha_name(Alpha a) {
    switch (a) {
        case Alpha::Opaque: return "opaque";
        case Alpha::Random: return "random alpha";
        case Alpha::Binary: return "alpha 0 or 255";
        case Alpha::OneTranslucent: return "one pixel below 255";
        case Alpha::Faint: return "alpha 0..3";
    }
    return "?";
}

std::vector<std::uint8_t> random_pixels(std::uint32_t w, std::uint32_t h, Alpha alpha, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::size_t count = std::size_t{w} * h;
    std::vector<std::uint8_t> px(count * 4);
    for (std::size_t p = 0; p < count; ++p) {
        for (int c = 0; c < 3; ++c) px[4 * p + c] = static_cast<std::uint8_t>(byte(rng));
        int a = 255;
        switch (alpha) {
            case Alpha::Opaque:
            case Alpha::OneTranslucent: a = 255; break;
            case Alpha::Random: a = byte(rng); break;
            case Alpha::Binary: a = byte(rng) < 128 ? 0 : 255; break;
            case Alpha::Faint: a = byte(rng) % 4; break;
        }
        px[4 * p + 3] = static_cast<std::uint8_t>(a);
    }
    if (alpha == Alpha::OneTranslucent) px[4 * (count / 2) + 3] = 254;
    return px;
}

std::uint32_t rows_of(const RenderRequest& request) {
    auto rows = request_rows(request);
    if (!rows) throw std::runtime_error(rows.error().message());
    return *rows;
}

// The instruction-set variants this processor runs, the widest last.
std::vector<sampling::Variant> variants() {
    using sampling::Variant;
    std::vector<Variant> out;
    for (Variant v : {Variant::sse2, Variant::avx2, Variant::avx512}) {
        if (sampling::variant_supported(v)) out.push_back(v);
    }
    return out;
}

const char* variant_name(sampling::Variant v) {
    switch (v) {
        case sampling::Variant::avx512: return "AVX-512";
        case sampling::Variant::avx2: return "AVX2";
        case sampling::Variant::sse2: return "SSE2";
    }
    return "?";
}

struct NamedBudget {
    const char* what;
    sampling::Budget budget;
};

// Working-memory budgets that make small images take every path of the
// strip-wise resampler: strips of a few columns (narrower than a cell, so
// that windows and cells straddle strip boundaries), rows converted a few at
// a time, weights made per output instead of tabled, and weights of open
// windows either kept or recomputed for every strip and chunk.
sampling::Budget tiny(std::uint32_t strip_columns, std::uint32_t chunk_rows, std::size_t table_bytes,
                             std::size_t kept_bytes) {
    sampling::Budget b;
    b.strip_bytes = 1;  // no room beyond chunk_rows
    b.strip_columns = strip_columns;
    b.chunk_rows = chunk_rows;
    b.table_bytes = table_bytes;
    b.kept_bytes = kept_bytes;
    return b;
}

const std::vector<NamedBudget>& all_budgets() {
    static const std::vector<NamedBudget> budgets = {
        {"default budget", {}},
        {"strips of 7 columns, chunks of 3 rows, tables", tiny(7, 3, std::size_t{1} << 30, std::size_t{1} << 30)},
        {"strips of 1 column, chunks of 1 row, weights kept", tiny(1, 1, 0, std::size_t{1} << 30)},
        {"strips of 5 columns, chunks of 2 rows, weights recomputed", tiny(5, 2, 0, 0)},
        {"strips of 3 columns, chunks of 4 rows, some weights kept", tiny(3, 4, 0, 40 * sizeof(float))},
    };
    return budgets;
}

// prepare() must equal the literal reference byte for byte, with every
// instruction-set variant the processor runs and under every budget given.
void expect_matches_reference(const SourceImage& image, std::uint32_t columns, float font_ratio,
                              const std::vector<NamedBudget>& budgets = all_budgets()) {
    const RenderRequest request{&image, columns, font_ratio, 0.1f};
    const std::uint32_t rows = rows_of(request);
    const auto expected = reference::cells(image.width(), image.height(), image.pixels().data(), columns, rows);
    for (const auto& [what, budget] : budgets) {
        for (auto variant : variants()) {
            SCOPED_TRACE(std::string(variant_name(variant)) + ", " + what);
            auto prepared = prepare(request, variant, budget);
            ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
            EXPECT_EQ(prepared->columns, columns);
            EXPECT_EQ(prepared->rows, rows);
            ASSERT_EQ(prepared->cells.size(), expected.size());
            if (std::memcmp(prepared->cells.data(), expected.data(), expected.size()) != 0) {
                std::size_t at = 0;
                while (prepared->cells[at] == expected[at]) ++at;
                ADD_FAILURE() << "first difference at byte " << at << " (cell " << at / 256 << ", pixel "
                              << at % 256 / 4 << ", channel " << at % 4 << "): " << int{prepared->cells[at]}
                              << " instead of " << int{expected[at]};
            }
        }
    }
}

struct Shape {
    const char* what;
    std::uint32_t w, h, columns;
    float font_ratio;
};

TEST(Sampling, MatchesLiteralReferenceBitForBit) {
    // Target sizes are 8 * columns by 8 * rows; the comments give them.
    const std::vector<Shape> shapes = {
        {"enlarge both axes (16x8)", 3, 2, 2, 2.0f},
        {"reduce both axes (24x8)", 100, 37, 3, 2.0f},
        {"enlarge across, reduce down (16x40)", 5, 90, 2, 8.0f},
        {"reduce across, 7 -> 8 down (24x8)", 200, 7, 3, 0.5f},
        {"one pixel wide (8x200)", 1, 50, 1, 2.0f},
        {"one pixel high (16x8)", 50, 1, 2, 2.0f},
        {"one pixel to 24x24", 1, 1, 3, 1.0f},
        {"width unchanged (16x8)", 16, 5, 2, 2.0f},
        {"height unchanged (16x24)", 13, 24, 2, 1.25f},
        // An axis of unchanged size still gets its pass: the weights are not
        // exactly 0 and 1 (pi in single precision), which shows only where a
        // value lies very close to a rounding boundary, so these are large.
        {"width unchanged, larger (256x240)", 256, 120, 32, 0.5f},
        {"height unchanged, larger (240x256)", 200, 256, 30, 1.2f},
        {"strong reduction, wide windows (16x8)", 640, 480, 2, 2.0f},
        {"odd ratios (56x48)", 97, 61, 7, 1.7f},
        {"tall strip (8x160)", 33, 200, 1, 0.3f},
        // Sources 1 to 4 pixels high or wide and long the other way: cell
        // rows of one repeated row, rows filtered across into the
        // interleaved layout, strips a few columns wide swept row by row.
        {"one row, long (80x8)", 2000, 1, 10, 2.0f},
        {"two rows, long (80x8)", 2000, 2, 10, 2.0f},
        {"three rows, long (80x8)", 1999, 3, 10, 2.0f},
        {"four rows, long (80x8)", 2001, 4, 10, 2.0f},
        {"two rows, long, enlarged down (80x40)", 2000, 2, 10, 0.002f},
        {"one column, long (8x40)", 1, 3000, 1, 600.0f},
        {"two columns, long (8x40)", 2, 3000, 1, 300.0f},
        {"three columns, long (16x40)", 3, 2999, 2, 400.0f},
        {"four columns, long (8x48)", 4, 3001, 1, 125.0f},
    };
    const Alpha alphas[] = {Alpha::Opaque, Alpha::Random, Alpha::Binary, Alpha::OneTranslucent, Alpha::Faint};
    std::uint32_t seed = 1;
    for (const auto& s : shapes) {
        for (Alpha a : alphas) {
            SCOPED_TRACE(std::string(s.what) + ", " + alpha_name(a));
            const SourceImage image = raw_image(s.w, s.h, random_pixels(s.w, s.h, a, seed++));
            expect_matches_reference(image, s.columns, s.font_ratio);
        }
    }
}

TEST(Sampling, MatchesLiteralReferenceOnPhotos) {
    struct Photo {
        const char* file;
        std::uint32_t columns;
    };
    // An opaque photo reduced, a translucent picture reduced and an icon
    // with soft alpha edges enlarged.
    for (const Photo& p : {Photo{"kodim23.png", 80}, Photo{"Transparency.png", 30}, Photo{"tango-address-book-128.png", 20}}) {
        SCOPED_TRACE(p.file);
        auto image = SourceImage::open(std::string(MORLU_TESTDATA_DIR) + "/images/" + p.file);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        expect_matches_reference(*image, p.columns, 2.0f);
    }
}

TEST(Sampling, MatchesLiteralReferenceOnExtremeShapes) {
    // Sources far wider or taller than the output, where the windows span
    // many strips (across) or chunks (down) and no table of weights fits
    // the default budget, so the default budget alone takes the strip-wise
    // paths; small tiny-budget runs add the paths that recompute weights.
    // The literal reference is slow here (it recomputes the weights for
    // every sample: about 12 s for 1000000 x 1), so these are as large as a
    // quick test allows.
    const std::vector<NamedBudget> defaults_and_recomputed = {
        all_budgets()[0], {"strips of 4096 columns, chunks of 512 rows, weights recomputed", tiny(4096, 512, 0, 0)}};
    struct Extreme {
        Shape shape;
        Alpha alpha;
    };
    const Extreme cases[] = {
        {{"one row, 200000 wide (640x8)", 200000, 1, 80, 2.0f}, Alpha::Opaque},
        {{"one column, 1000000 tall (8x40)", 1, 1000000, 1, 200000.0f}, Alpha::Random},
        {{"three rows, 100000 wide (800x8)", 100000, 3, 100, 2.0f}, Alpha::Random},
        {{"wide and tall (64x16)", 1200, 900, 8, 3.0f}, Alpha::Binary},
    };
    std::uint32_t seed = 500;
    for (const auto& [s, a] : cases) {
        SCOPED_TRACE(std::string(s.what) + ", " + alpha_name(a));
        const SourceImage image = raw_image(s.w, s.h, random_pixels(s.w, s.h, a, seed++));
        expect_matches_reference(image, s.columns, s.font_ratio, defaults_and_recomputed);
    }
}

TEST(Sampling, LongAxisWeightsMatchTheLiteralWeights) {
    // An axis too long for a table shares kernel values between windows of
    // one phase and whole normalised windows between outputs whose windows
    // have the same kernel values; past 2^24 inputs, where indices round
    // when converted to float, windows with a whole base take phase 0's
    // values at float(i) - base and are shared only within a stretch of one
    // rounding step. Each output's weights, made in order as the passes make
    // them (later ones from the shared copies), must equal the literal ones
    // bit for bit: around the first outputs, where bases are fractions, and
    // around 2^24 and 2^25, where the rounding step changes.
    struct Case {
        std::uint32_t n, m;
        std::vector<std::uint32_t> outputs;
    };
    const auto every_output = [](std::uint32_t m) {
        std::vector<std::uint32_t> all(m);
        for (std::uint32_t o = 0; o < m; ++o) all[o] = o;
        return all;
    };
    const Case cases[] = {
        // 300, 303 and 305 share a window's weights, so do 163 and 165, 164 and
        // 167, and 323 to 325; 159 / 160 and 319 / 320 lie around 2^24 and
        // 2^25.
        {16777216, 640, {0, 1, 2, 3, 300, 303, 305, 639}},
        {67108864, 640, {0, 1, 159, 160, 163, 164, 165, 167, 319, 320, 323, 324, 325, 639}},
        // Every output, where window phases come in mirror pairs p and 1 - p
        // (0.625 and 0.375, 0.875 and 0.125) or are their own mirrors (1/2,
        // 0), whose kept kernel values are taken from each other.
        {199840, 640, every_output(640)},
        {199680, 640, every_output(640)},
        {200320, 640, every_output(640)},
    };
    for (const Case& c : cases) {
        sampling::Axis axis(c.n, c.m);
        axis.keep_phases(std::size_t{8} << 20, std::size_t{16} << 20);
        for (std::uint32_t o : c.outputs) {
            SCOPED_TRACE(std::to_string(c.n) + " -> " + std::to_string(c.m) + ", output " + std::to_string(o));
            std::int64_t left = 0;
            const std::vector<float> expected = reference::window_weights(c.n, c.m, o, left);
            const sampling::Window w = axis.window(o);
            ASSERT_EQ(w.first, left);
            ASSERT_EQ(w.count, expected.size());
            std::vector<float> got(w.count);
            axis.weights(w, got.data());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(expected[k]))
                    << "input " << left + static_cast<std::int64_t>(k);
            }
        }
    }
}

TEST(Sampling, ExactSizeIsRegroupedUnchanged) {
    // 16 x 24 at 2 columns and font ratio 1 is a 2 x 3 grid: no resampling.
    // Colour bytes under alpha 0 must survive, and the bytes past the image
    // in a longer buffer must not appear anywhere.
    const std::uint32_t w = 16, h = 24;
    std::vector<std::uint8_t> px = random_pixels(w, h, Alpha::Binary, 42);
    const std::vector<std::uint8_t> original = px;
    px.resize(px.size() + 64, 0xEE);
    const SourceImage image = raw_image(w, h, std::move(px));

    auto prepared = prepare({&image, 2, 1.0f, 0.1f});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_EQ(prepared->rows, 3u);
    ASSERT_EQ(prepared->cells.size(), 6u * 256);
    for (std::uint32_t r = 0; r < 3; ++r) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            for (std::uint32_t py = 0; py < 8; ++py) {
                for (std::uint32_t px_ = 0; px_ < 8; ++px_) {
                    const std::size_t src = ((8 * r + py) * w + 8 * c + px_) * 4;
                    const std::size_t dst = (r * 2 + c) * 256 + 4 * (8 * py + px_);
                    ASSERT_EQ(std::memcmp(&prepared->cells[dst], &original[src], 4), 0)
                        << "cell (" << r << ", " << c << ") pixel (" << px_ << ", " << py << ")";
                }
            }
        }
    }
}

TEST(Sampling, SinglePixelFillsItsBlock) {
    // One input sample with a normalised weight of exactly 1 in both passes:
    // every output equals the input, also through premultiplication.
    const std::uint8_t pixels[][4] = {{10, 200, 30, 255}, {200, 100, 50, 128}, {7, 250, 3, 1}, {0, 0, 0, 0}};
    for (const auto& p : pixels) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(p, p + 4)));
        const SourceImage image = raw_image(1, 1, std::vector<std::uint8_t>(p, p + 4));
        auto prepared = prepare({&image, 1, 2.0f, 0.1f});
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
        ASSERT_EQ(prepared->rows, 1u);
        ASSERT_EQ(prepared->cells.size(), 256u);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(std::memcmp(&prepared->cells[4 * i], p, 4), 0) << "pixel " << i;
    }
}

TEST(Sampling, FaintAlphaBecomesTransparentBlack) {
    // White everywhere; alpha 0 except one pixel of alpha 1. Reduced 8 times,
    // that pixel leaves an alpha far below half a step, which must give
    // (0, 0, 0, 0) and not the white that c / a would restore.
    const std::uint32_t w = 64, h = 64;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 255);
    for (std::size_t p = 0; p < std::size_t{w} * h; ++p) px[4 * p + 3] = 0;
    px[(32 * w + 32) * 4 + 3] = 1;
    const SourceImage image = raw_image(w, h, std::move(px));

    auto prepared = prepare({&image, 1, 1.0f, 0.1f});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_EQ(prepared->cells.size(), 256u);
    EXPECT_EQ(prepared->cells, std::vector<std::uint8_t>(256, 0));
}

TEST(Sampling, OpaqueImagesStayOpaque) {
    // Lanczos overshoot must not lift or lower alpha: all-255 inputs under
    // normalised weights come back as 255 whatever the shape.
    const Shape shapes[] = {{"enlarge", 7, 5, 6, 1.0f}, {"reduce", 300, 200, 5, 2.0f}, {"mixed", 9, 400, 4, 3.0f}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        const SourceImage image = raw_image(s.w, s.h, random_pixels(s.w, s.h, Alpha::Opaque, 7));
        auto prepared = prepare({&image, s.columns, s.font_ratio, 0.1f});
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
        for (std::size_t i = 3; i < prepared->cells.size(); i += 4) ASSERT_EQ(prepared->cells[i], 255) << "byte " << i;
    }
}

TEST(Sampling, SineMatchesTheDoubleSineRoundedToFloat) {
    // The weights' sine takes a polynomial where it can prove the rounded
    // result and the library's double sine elsewhere; either way it must be
    // (float)std::sin((double)a). Checked on a sweep of the bit patterns of
    // [-16, 16] (every float there was checked once, outside the tests),
    // around every multiple of pi / 2 (where the reduction cancels) and on
    // arguments the kernel never uses (beyond 16, NaN, infinities).
    std::vector<float> args;
    const std::uint32_t top = std::bit_cast<std::uint32_t>(16.0f);
    for (std::uint32_t bits = 0; bits <= top; bits += 1009) {
        const float a = std::bit_cast<float>(bits);
        args.insert(args.end(), {a, -a});
    }
    for (int k = -10; k <= 10; ++k) {
        float a = static_cast<float>(k * 1.5707963267948966);
        for (int i = 0; i < 64; ++i) a = std::nextafter(a, -100.0f);
        for (int i = 0; i < 128; ++i, a = std::nextafter(a, 100.0f)) args.push_back(a);
    }
    args.insert(args.end(), {16.5f, -1000.0f, 1e30f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()});
    std::vector<float> out(args.size());
    sampling::sines(args.data(), args.size(), out.data());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const float expected = static_cast<float>(std::sin(static_cast<double>(args[i])));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected))
            << "a = " << args[i] << " (" << std::hexfloat << args[i] << ")";
    }
}

TEST(Sampling, OpaqueLaneRoundingMatchesRound) {
    using namespace sampling;
    // finish_opaque must be (uint8_t)std::round(std::clamp(v, 0, 255)) in
    // every lane, checked around every whole number and every half (where a
    // truncation-based rounding goes wrong first), outside both bounds, and
    // over a sweep of the bit patterns of [0, 255].
    std::vector<float> values = {-0.0f, -3.7f, 1e9f, 0.49999997f, 255.49998f};
    for (int k = 0; k <= 255; ++k) {
        for (float v : {static_cast<float>(k), k + 0.5f}) {
            values.insert(values.end(), {v, std::nextafter(v, -1.0f), std::nextafter(v, 300.0f)});
        }
    }
    const std::uint32_t top = std::bit_cast<std::uint32_t>(255.0f);
    for (std::uint32_t bits = 0; bits <= top; bits += 101) values.push_back(std::bit_cast<float>(bits));
    while (values.size() % 4 != 0) values.push_back(0.0f);

    for (std::size_t i = 0; i < values.size(); i += 4) {
        std::uint8_t bytes[4];
        finish_opaque<4>(load<4>(&values[i]), bytes);
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const float v = values[i + lane];
            ASSERT_EQ(bytes[lane], static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)))) << "v = " << v;
        }
    }
}

TEST(Sampling, FailsWithTheGeometryError) {
    const SourceImage empty = raw_image(0, 3, {});
    auto prepared = prepare({&empty, 4, 2.0f, 0.1f});
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), "source image must not be empty");
}

TEST(SamplingBatch, KeepsRequestOrder) {
    // Requests of very different sizes, so they finish out of order on the
    // pool; each result must still be the one of its own request.
    std::vector<SourceImage> images;
    std::vector<RenderRequest> requests;
    for (std::uint32_t i = 0; i < 24; ++i) {
        const std::uint32_t w = 3 + 37 * (i % 5), h = 2 + 23 * (i % 7);
        images.push_back(raw_image(w, h, random_pixels(w, h, i % 2 ? Alpha::Random : Alpha::Opaque, 100 + i)));
    }
    for (std::uint32_t i = 0; i < images.size(); ++i) requests.push_back({&images[i], 1 + (i * 7) % 30, 2.0f, 0.1f});

    auto batch = prepare_batch(requests);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        auto alone = prepare(requests[i]);
        ASSERT_TRUE(alone.has_value());
        EXPECT_EQ((*batch)[i].columns, alone->columns);
        EXPECT_EQ((*batch)[i].rows, alone->rows);
        EXPECT_EQ((*batch)[i].cells, alone->cells);
    }

    auto none = prepare_batch({});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(SamplingBatch, ReturnsAnErrorOfAFailingRequest) {
    const SourceImage good = raw_image(40, 30, random_pixels(40, 30, Alpha::Random, 5));
    const SourceImage empty = raw_image(7, 0, {});
    const SourceImage tall = raw_image(1024, 2050, std::vector<std::uint8_t>(1024 * 2050 * 4));

    std::vector<RenderRequest> one_bad(16, RenderRequest{&good, 10, 2.0f, 0.1f});
    one_bad[11] = {&empty, 10, 2.0f, 0.1f};
    auto result = prepare_batch(one_bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "source image must not be empty");

    // With two failing requests either error may be the result.
    std::vector<RenderRequest> two_bad(16, RenderRequest{&good, 10, 2.0f, 0.1f});
    two_bad[0] = {&tall, 1024, 2.0f, 0.1f};
    two_bad[15] = {&empty, 10, 2.0f, 0.1f};
    result = prepare_batch(two_bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message() == "source image must not be empty" ||
                result.error().message() == "render exceeds the 1048576-cell frame limit")
        << result.error().message();
}

}  // namespace
}  // namespace morlu
