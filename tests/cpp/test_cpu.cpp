// The production CPU scorer against the literal reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "cpu/scorer.hpp"
#include "cpu/scorer_plan.hpp"
#include "glyphs/glyph_cost.h"
#include "glyphs/table.hpp"
#include "reference_scorer.hpp"
#include "image/source_image.hpp"
#include "options/options.hpp"

namespace {

using morlu::GLYPH_COUNT;
using morlu::GLYPHS;
using morlu::reference::same_choice;
using Cell = std::array<std::uint8_t, 256>;

constexpr std::uint64_t FULL_ALPHA_ERROR = 3183624000ull;  // 765 * 64 * 65025

std::vector<const morlu::cpu::Variant*> runnable_variants() {
    std::vector<const morlu::cpu::Variant*> out;
    for (const auto& v : morlu::cpu::variants())
        if (v.supported) out.push_back(&v);
    return out;
}

std::string describe(const Choice& c) { return morlu::reference::describe_choice(c); }

std::string hex(const Cell& cell) {
    std::string out;
    char byte[3];
    for (std::size_t i = 0; i < cell.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", cell[i]);
        out += byte;
        if (i % 32 == 31) out += '\n';
    }
    return out;
}

Cell fill(std::array<std::uint8_t, 4> rgba) {
    Cell cell;
    for (int p = 0; p < 64; ++p)
        for (int i = 0; i < 4; ++i) cell[4 * p + i] = rgba[i];
    return cell;
}

// Set pixels of `mask` get `ink`, clear pixels `paper`.
Cell two_colour(std::uint64_t mask, std::array<std::uint8_t, 4> ink, std::array<std::uint8_t, 4> paper) {
    Cell cell;
    for (int p = 0; p < 64; ++p) {
        const auto& c = (mask >> (63 - p)) & 1 ? ink : paper;
        for (int i = 0; i < 4; ++i) cell[4 * p + i] = c[i];
    }
    return cell;
}

TEST(CpuThreshold, ScalingRoundsInSinglePrecisionAndSaturates) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float threshold;
        std::uint64_t scaled;
    } cases[] = {
        {0.10f, 318362400ull},
        {0.5f, 1591811968ull},
        {1.0f, 3183623936ull},
        {0.0f, 0},
        {-0.0f, 0},
        {-1.0f, 0},
        {std::nanf(""), 0},
        {inf, UINT64_MAX},
        {1e30f, UINT64_MAX},
        {-inf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        EXPECT_EQ(morlu::scaled_threshold(c.threshold), c.scaled);
        EXPECT_EQ(morlu::reference::scaled_threshold(c.threshold), c.scaled);
    }
}

// Opaque cells divide a class's channel sum s by its pixel count n in 16-bit
// lanes: every quotient the scorer can meet must be exact, and no step may
// leave 16 bits.
TEST(CpuOpaqueDivision, ExactForEveryCountAndSum) {
    using morlu::cpu::detail::opaque_divisor;
    using morlu::cpu::detail::opaque_quotient;
    EXPECT_EQ(opaque_divisor(0).scale, 0);
    EXPECT_EQ(opaque_divisor(0).magic, 0);
    for (unsigned n = 1; n <= 64; ++n) {
        const auto d = opaque_divisor(n);
        ASSERT_LE(255u * n * d.scale, 0xffffu) << n;
        std::size_t wrong = 0;
        for (unsigned s = 0; s <= 255 * n; ++s)
            if (opaque_quotient(static_cast<std::uint16_t>(s), d) != s / n && ++wrong <= 3)
                ADD_FAILURE() << "n " << n << " s " << s << ": " << opaque_quotient(static_cast<std::uint16_t>(s), d);
    }
}

TEST(CpuVariants, BaselineFirstAndActiveIsTheMostCapableSupported) {
    const auto list = morlu::cpu::variants();
    ASSERT_GE(list.size(), 1u);
    EXPECT_STREQ(list[0].name, "generic");
    EXPECT_TRUE(list[0].supported);
    const morlu::cpu::Variant* last = nullptr;
    for (const auto& v : list)
        if (v.supported) last = &v;
    EXPECT_EQ(&morlu::cpu::active_variant(), last);

    // What the processor reports must switch the variants on.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            flags = line + " ";
            break;
        }
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
    const auto has = [&](const char* f) { return flags.find(std::string(" ") + f + " ") != std::string::npos; };
    for (const auto& v : list) {
        if (std::string(v.name) == "avx2") {
            EXPECT_EQ(v.supported, has("avx2"));
        }
        if (std::string(v.name) == "avx512") {
            EXPECT_EQ(v.supported, has("avx512f") && has("avx512bw") && has("avx512dq") && has("avx512vl"));
        }
    }
}

// The cells the definition itself works through, with their exact results.
TEST(CpuScorer, DefinedExamples) {
    const std::array<std::uint8_t, 4> colour = {200, 100, 37, 255};
    Cell half = fill({0, 0, 0, 0});
    for (int p = 0; p < 32; ++p)
        for (int i = 0; i < 4; ++i) half[4 * p + i] = colour[i];

    struct Case {
        const char* name;
        Cell cell;
        std::uint64_t threshold;
        Choice expected;
    };
    const Choice transparent_space{0x20, {0, 0, 0}, {0, 0, 0}, 1, 0};
    const Choice opaque_space_black{0x20, {0, 0, 0}, {0, 0, 0}, 0, 0};
    const Choice coloured_space{0x20, {200, 100, 37}, {200, 100, 37}, 0, 0};
    const Choice upper_half{0x2580, {200, 100, 37}, {0, 0, 0}, 1, 0};
    const Case cases[] = {
        {"transparent, threshold 0", fill({0, 0, 0, 0}), 0, transparent_space},
        {"transparent, threshold 0.10", fill({0, 0, 0, 0}), 318362400, transparent_space},
        {"transparent, threshold 0.5", fill({0, 0, 0, 0}), 1591811968, transparent_space},
        {"transparent, threshold 1.0", fill({0, 0, 0, 0}), 3183623936, transparent_space},
        {"transparent with colour, threshold 1.0", fill({90, 10, 250, 0}), 3183623936, transparent_space},
        // Past the largest error the transparent option only ties, then loses.
        {"transparent, T one below the full alpha error", fill({0, 0, 0, 0}), FULL_ALPHA_ERROR - 1,
         transparent_space},
        {"transparent, T equal to the full alpha error", fill({0, 0, 0, 0}), FULL_ALPHA_ERROR, opaque_space_black},
        {"transparent, saturated T", fill({0, 0, 0, 0}), UINT64_MAX, opaque_space_black},
        {"uniform opaque, threshold 0", fill(colour), 0, coloured_space},
        {"uniform opaque, threshold 0.10", fill(colour), 318362400, coloured_space},
        {"upper opaque, lower clear, 0.10", half, 318362400, upper_half},
        {"upper opaque, lower clear, 0.5", half, 1591811968, upper_half},
        {"upper opaque, lower clear, 1.0", half, 3183623936, coloured_space},
    };
    const auto variants = runnable_variants();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Choice ref = morlu::reference::score_cell(c.cell.data(), c.threshold);
        EXPECT_TRUE(same_choice(ref, c.expected)) << describe(ref) << " expected " << describe(c.expected);
        for (const auto* v : variants) {
            const Choice got = v->score(c.cell.data(), c.threshold);
            EXPECT_TRUE(same_choice(got, c.expected)) << v->name << ": " << describe(got);
        }
    }
}

// On equal costs the background stays opaque: the shared per-glyph arithmetic
// and the reference on a one-glyph table (the full block against a uniform
// opaque cell at T = 0: both options cost 0).
TEST(CpuScorer, EqualCostsKeepTheBackgroundOpaque) {
    const Cell cell = fill({10, 20, 30, 255});
    const morlu::Glyph full[] = {{~std::uint64_t{0}, 0x2588}};
    const Choice ref = morlu::reference::score_cell(cell.data(), 0, full);
    EXPECT_TRUE(same_choice(ref, Choice{0x2588, {10, 20, 30}, {10, 20, 30}, 0, 0})) << describe(ref);

    const morlu::GlyphOption option = morlu::evaluate_glyph(morlu::accumulate_glyph(cell.data(), ~std::uint64_t{0}), 0);
    EXPECT_EQ(option.cost, 0u);
    EXPECT_EQ(option.transparent, 0);
    EXPECT_EQ(option.background[0], 10);
}

// A threshold scaled to 2^64 - 1 must mean "never transparent": the
// transparent cost saturates instead of wrapping round to a tiny value.
TEST(CpuScorer, SaturatedThresholdNeverLeavesTheBackgroundTransparent) {
    Cell half = fill({0, 0, 0, 0});
    for (int p = 0; p < 32; ++p) half[4 * p + 3] = 255, half[4 * p] = 77;
    const Choice ref = morlu::reference::score_cell(half.data(), UINT64_MAX);
    EXPECT_EQ(ref.transparent, 0) << describe(ref);
    for (const auto* v : runnable_variants()) EXPECT_TRUE(same_choice(v->score(half.data(), UINT64_MAX), ref)) << v->name;

    morlu::GlyphSums sums = morlu::accumulate_glyph(half.data(), 0xffffffff00000000ull);
    EXPECT_EQ(morlu::evaluate_glyph(sums, UINT64_MAX).transparent, 0);
    EXPECT_EQ(morlu::evaluate_glyph(sums, 0).transparent, 1);
}

// A glyph whose mask repeats an earlier entry's is never chosen, even for a
// cell drawn exactly with it: the first glyph with that mask (or with the
// complementary mask, which also reproduces a two-colour cell) wins.
TEST(CpuScorer, DuplicateMasksLoseToTheFirstEntry) {
    std::size_t duplicates = 0;
    const auto variants = runnable_variants();
    for (std::size_t i = 0; i < GLYPH_COUNT; ++i) {
        const std::uint64_t mask = GLYPHS[i].mask;
        std::size_t first = i;
        for (std::size_t j = 0; j < i; ++j)
            if (GLYPHS[j].mask == mask || GLYPHS[j].mask == ~mask) {
                first = j;
                break;
            }
        if (first == i) continue;
        ++duplicates;
        const Cell cell = two_colour(mask, {250, 240, 3, 255}, {4, 60, 128, 255});
        const std::uint32_t expected = GLYPHS[first].code;
        SCOPED_TRACE("glyph index " + std::to_string(i) + ", first " + std::to_string(first));
        // The colours too: for a complement the first glyph's foreground is
        // the paper colour.
        const Choice ref = morlu::reference::score_cell(cell.data(), 318362400);
        EXPECT_EQ(ref.glyph, expected);
        for (const auto* v : variants) {
            const Choice got = v->score(cell.data(), 318362400);
            EXPECT_EQ(got.glyph, expected) << v->name;
            EXPECT_TRUE(same_choice(got, ref)) << v->name << ": " << describe(got) << " expected " << describe(ref);
        }
    }
    EXPECT_GT(duplicates, 0u);
}

// ---------------------------------------------------------------- random cells

enum class Kind {
    Random,
    BinaryAlpha,
    Uniform,
    HalfTransparent,
    FewValues,
    GlyphShaped,
    Opaque,
    OpaqueSmooth,
    NearlyOpaque,
    Count
};

const char* kind_name(Kind k) {
    static const char* names[] = {"random",       "binary alpha", "uniform",       "half transparent", "few values",
                                  "glyph shaped", "opaque",       "opaque smooth", "nearly opaque"};
    return names[static_cast<int>(k)];
}

Cell random_cell(std::mt19937_64& rng, Kind kind) {
    std::uniform_int_distribution<int> byte(0, 255);
    Cell cell;
    switch (kind) {
    case Kind::Random:
        for (auto& b : cell) b = static_cast<std::uint8_t>(byte(rng));
        break;
    case Kind::BinaryAlpha:
        for (int p = 0; p < 64; ++p) {
            for (int i = 0; i < 3; ++i) cell[4 * p + i] = static_cast<std::uint8_t>(byte(rng));
            cell[4 * p + 3] = rng() & 1 ? 255 : 0;
        }
        break;
    case Kind::Uniform: {
        // Mostly opaque; otherwise any alpha, transparent included.
        const int r = byte(rng);
        const std::uint8_t a = r < 160 ? 255 : r < 200 ? 0 : static_cast<std::uint8_t>(byte(rng));
        cell = fill({static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(byte(rng)),
                     static_cast<std::uint8_t>(byte(rng)), a});
        break;
    }
    case Kind::HalfTransparent: {
        // Some pixels (a random set of rows, columns or pixels) fully clear.
        const std::array<std::uint8_t, 4> ink = {static_cast<std::uint8_t>(byte(rng)),
                                                 static_cast<std::uint8_t>(byte(rng)),
                                                 static_cast<std::uint8_t>(byte(rng)), 255};
        const int shape = static_cast<int>(rng() % 3);
        const std::uint64_t rows = rng() & 0xff;
        const std::uint64_t bits = rng();
        for (int p = 0; p < 64; ++p) {
            const bool clear = shape == 0 ? (rows >> (p / 8)) & 1 : shape == 1 ? (rows >> (p % 8)) & 1 : (bits >> p) & 1;
            for (int i = 0; i < 4; ++i) cell[4 * p + i] = ink[i];
            if (clear) cell[4 * p + 3] = 0;
            if (rng() % 8 == 0) cell[4 * p + static_cast<int>(rng() % 3)] = static_cast<std::uint8_t>(byte(rng));
        }
        break;
    }
    case Kind::FewValues: {
        // Two or three levels per channel: many glyphs tie.
        static const std::uint8_t levels[][3] = {{0, 255, 255}, {0, 1, 2}, {0, 128, 255}, {254, 255, 255}};
        const auto& colour = levels[rng() % 4];
        const auto& alpha = levels[rng() % 4];
        for (int p = 0; p < 64; ++p) {
            for (int i = 0; i < 3; ++i) cell[4 * p + i] = colour[rng() % 3];
            cell[4 * p + 3] = alpha[rng() % 3];
        }
        break;
    }
    case Kind::GlyphShaped: {
        // A glyph drawn in two colours, sometimes with a clear background or
        // a little noise: zero-cost ties between glyphs, duplicates, complements.
        const std::uint64_t mask = GLYPHS[rng() % GLYPH_COUNT].mask;
        std::array<std::uint8_t, 4> ink, paper;
        for (int i = 0; i < 3; ++i) ink[i] = static_cast<std::uint8_t>(byte(rng)), paper[i] = static_cast<std::uint8_t>(byte(rng));
        ink[3] = rng() % 4 ? 255 : static_cast<std::uint8_t>(byte(rng));
        paper[3] = rng() % 2 ? 255 : rng() % 2 ? 0 : static_cast<std::uint8_t>(byte(rng));
        cell = two_colour(mask, ink, paper);
        if (rng() % 3 == 0) cell[rng() % 256] = static_cast<std::uint8_t>(byte(rng));
        break;
    }
    case Kind::Opaque:
        for (int p = 0; p < 64; ++p) {
            for (int i = 0; i < 3; ++i) cell[4 * p + i] = static_cast<std::uint8_t>(byte(rng));
            cell[4 * p + 3] = 255;
        }
        break;
    case Kind::OpaqueSmooth:
    case Kind::NearlyOpaque: {
        // Like a block of a photo: a colour, a gradient, a little noise and
        // sometimes an edge; near-ties between many glyphs. The nearly opaque
        // ones have one to three pixels that are not.
        int base[3], dx[3], dy[3], edge[3];
        for (int i = 0; i < 3; ++i) {
            base[i] = byte(rng);
            dx[i] = static_cast<int>(rng() % 13) - 6;
            dy[i] = static_cast<int>(rng() % 13) - 6;
            edge[i] = rng() % 3 ? 0 : static_cast<int>(rng() % 161) - 80;
        }
        const int noise = static_cast<int>(rng() % 5);
        const int slope = static_cast<int>(rng() % 9) - 4;
        for (int p = 0; p < 64; ++p) {
            const int x = p % 8, y = p / 8;
            for (int i = 0; i < 3; ++i) {
                int v = base[i] + dx[i] * x + dy[i] * y + (y > slope * (x - 4) + 4 ? edge[i] : 0);
                if (noise > 0) v += static_cast<int>(rng() % (2 * noise + 1)) - noise;
                cell[4 * p + i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
            cell[4 * p + 3] = 255;
        }
        if (kind == Kind::NearlyOpaque) {
            static const std::uint8_t alphas[] = {254, 0, 128};
            for (std::uint64_t k = 0, spots = 1 + rng() % 3; k < spots; ++k)
                cell[4 * (rng() % 64) + 3] = alphas[rng() % 3];
        }
        break;
    }
    case Kind::Count:
        break;
    }
    return cell;
}

std::uint64_t random_threshold(std::mt19937_64& rng) {
    static const std::uint64_t fixed[] = {0, 318362400, 1591811968, 3183623936, FULL_ALPHA_ERROR,
                                          FULL_ALPHA_ERROR + 1, std::uint64_t{1} << 41, UINT64_MAX};
    const auto pick = rng() % 16;
    if (pick < 8) return fixed[pick];
    return morlu::scaled_threshold(std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
}

// Every runnable variant against the reference on `count` cells from `seed`.
// The reference result of each cell is computed once and shared.
void compare_random_cells(std::uint64_t seed, std::size_t count) {
    std::mt19937_64 rng(seed);
    const auto variants = runnable_variants();
    std::size_t failures = 0;
    for (std::size_t n = 0; n < count && failures < 5; ++n) {
        const Kind kind = static_cast<Kind>(n % static_cast<std::size_t>(Kind::Count));
        const Cell cell = random_cell(rng, kind);
        const std::uint64_t threshold = random_threshold(rng);
        const Choice ref = morlu::reference::score_cell(cell.data(), threshold);
        for (const auto* v : variants) {
            const Choice got = v->score(cell.data(), threshold);
            if (!same_choice(got, ref)) {
                ++failures;
                ADD_FAILURE() << "seed " << seed << ", cell " << n << " (" << kind_name(kind) << "), T " << threshold
                              << ", variant " << v->name << "\n  got      " << describe(got) << "\n  expected "
                              << describe(ref) << "\n" << hex(cell);
            }
        }
    }
}

class CpuRandomCells : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CpuRandomCells, EveryVariantEqualsTheReference) {
    compare_random_cells(GetParam(), 5000);
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, CpuRandomCells, ::testing::Values(1u, 20240611u, 0x5eedfaceu));

TEST(CpuRandomCellsFresh, EveryVariantEqualsTheReference) {
    const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    std::printf("fresh seed %llu\n", static_cast<unsigned long long>(seed));
    compare_random_cells(seed, 5000);
}

// ---------------------------------------------------------------- photo cells

// The 8x8 blocks of a test image cut straight from the picture, every
// `step`-th one.
std::vector<Cell> image_cells(const char* file, std::size_t step) {
    std::vector<Cell> cells;
    const auto image = morlu::SourceImage::open(std::string(MORLU_TESTDATA_DIR "/images/") + file);
    if (!image) {
        ADD_FAILURE() << file << ": " << image.error().message();
        return cells;
    }
    const std::uint32_t w = image->width(), h = image->height();
    const auto px = image->pixels();
    std::size_t n = 0;
    for (std::uint32_t cy = 0; cy + 8 <= h; cy += 8)
        for (std::uint32_t cx = 0; cx + 8 <= w; cx += 8, ++n) {
            if (n % step) continue;
            Cell cell;
            for (std::uint32_t y = 0; y < 8; ++y)
                std::copy_n(px.data() + (std::size_t{cy + y} * w + cx) * 4, 32, cell.data() + 32 * y);
            cells.push_back(cell);
        }
    return cells;
}

// Real pictures: an opaque photo, and two images whose cells are transparent,
// translucent, opaque or uniform. Every variant against the reference at a
// low, a middle and the highest threshold, cell by cell and as runs (where
// opaque cells are scored in pairs); the test insists that each kind of cell
// occurs.
TEST(CpuPhotoCells, EveryVariantEqualsTheReference) {
    const struct {
        const char* file;
        std::size_t step;
    } images[] = {{"kodim23.png", 11}, {"Transparency.png", 3}, {"tango-address-book-128.png", 1}};
    const std::uint64_t thresholds[] = {318362400, 1591811968, 3183623936};
    const auto variants = runnable_variants();
    std::size_t opaque = 0, transparent = 0, translucent = 0, uniform = 0;
    for (const auto& image : images) {
        const std::vector<Cell> cells = image_cells(image.file, image.step);
        for (std::size_t t = 0; t < 3; ++t) {
            const std::uint64_t threshold = thresholds[t];
            std::vector<std::uint8_t> run;
            std::vector<Choice> refs;
            for (std::size_t i = t; i < cells.size(); i += 3) {
                const Cell& cell = cells[i];
                bool all_opaque = true, all_clear = true, same = true;
                for (int p = 0; p < 64; ++p) {
                    all_opaque = all_opaque && cell[4 * p + 3] == 255;
                    all_clear = all_clear && cell[4 * p + 3] == 0;
                    same = same && std::equal(cell.begin(), cell.begin() + 4, cell.begin() + 4 * p);
                }
                opaque += all_opaque;
                transparent += all_clear;
                translucent += !all_opaque && !all_clear;
                uniform += same;
                run.insert(run.end(), cell.begin(), cell.end());
                refs.push_back(morlu::reference::score_cell(cell.data(), threshold));
            }
            for (const auto* v : variants) {
                std::vector<Choice> together(refs.size());
                v->score_cells(run.data(), refs.size(), threshold, together.data());
                for (std::size_t n = 0; n < refs.size(); ++n) {
                    const std::uint8_t* cell = run.data() + 256 * n;
                    const Choice alone = v->score(cell, threshold);
                    const auto where = [&] {
                        Cell c;
                        std::copy_n(cell, 256, c.begin());
                        return std::string(image.file) + ", variant " + v->name + ", T " + std::to_string(threshold) +
                               "\n  expected " + describe(refs[n]) + "\n" + hex(c);
                    };
                    ASSERT_TRUE(same_choice(alone, refs[n])) << "alone: " << describe(alone) << "\n" << where();
                    ASSERT_TRUE(same_choice(together[n], refs[n])) << "in a run: " << describe(together[n]) << "\n"
                                                                   << where();
                }
            }
        }
    }
    EXPECT_GT(opaque, 500u);
    EXPECT_GT(transparent, 20u);
    EXPECT_GT(translucent, 100u);
    EXPECT_GT(uniform, 20u);
}

// ---------------------------------------------------------------- render

std::vector<std::uint8_t> random_buffer(std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> buffer;
    buffer.reserve(bytes);
    while (buffer.size() + 256 <= bytes) {
        const Cell cell = random_cell(rng, static_cast<Kind>(rng() % static_cast<std::uint64_t>(Kind::Count)));
        buffer.insert(buffer.end(), cell.begin(), cell.end());
    }
    while (buffer.size() < bytes) buffer.push_back(static_cast<std::uint8_t>(rng()));
    return buffer;
}

void expect_per_cell(const std::vector<Choice>& got, const std::vector<std::uint8_t>& buffer, float threshold,
                     morlu::cpu::CellScorer score) {
    ASSERT_EQ(got.size(), buffer.size() / 256);
    const std::uint64_t t = morlu::scaled_threshold(threshold);
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(same_choice(got[i], score(buffer.data() + 256 * i, t))) << "cell " << i;
}

TEST(CpuRender, OneChoicePerWholeBlockInOrder) {
    const std::size_t lengths[] = {0, 1, 255, 256, 257, 511, 512, 256 * 7 + 100, 256 * 100, 256 * 1000 + 255};
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const auto buffer = random_buffer(length, length);
        expect_per_cell(morlu::cpu::render(buffer, 0.1f), buffer, 0.1f, morlu::cpu::score_cell);
        for (const auto* v : runnable_variants())
            expect_per_cell(morlu::cpu::render(buffer, 0.5f, *v), buffer, 0.5f, v->score);
    }
}

TEST(CpuRender, ScalesTheThresholdLikeTheReference) {
    const auto buffer = random_buffer(256 * 40, 99);
    for (const float threshold : {0.0f, 0.1f, 0.37f, 1.0f}) {
        const auto got = morlu::cpu::render(buffer, threshold);
        const auto ref = morlu::reference::render(buffer, threshold);
        ASSERT_EQ(got.size(), ref.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(same_choice(got[i], ref[i])) << "threshold " << threshold << " cell " << i;
    }
}

// The same result whatever the pool: a wide explicit arena, a single-thread
// arena, and from inside a pool worker (nested parallelism).
TEST(CpuRender, IndependentOfThreadsAndPools) {
    const auto buffer = random_buffer(256 * 3000 + 17, 5);
    const auto expected = morlu::cpu::render(buffer, 0.1f);
    expect_per_cell(expected, buffer, 0.1f, morlu::cpu::score_cell);

    // Let arenas have more workers than this machine has cores.
    const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
    for (const int threads : {1, 4, 8}) {
        tbb::task_arena arena(threads);
        std::vector<Choice> got;
        arena.execute([&] { got = morlu::cpu::render(buffer, 0.1f); });
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_choice(got[i], expected[i])) << threads << " " << i;
    }

    std::vector<std::vector<Choice>> nested(4);
    tbb::parallel_for(0, 4, [&](int k) {
        const std::span<const std::uint8_t> part(buffer.data() + 256 * 700 * k, 256 * 700);
        nested[k] = morlu::cpu::render(part, 0.1f);
    });
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(nested[k].size(), 700u);
        for (std::size_t i = 0; i < 700; ++i) ASSERT_TRUE(same_choice(nested[k][i], expected[700 * k + i]));
    }
}

// ---------------------------------------------------------------- glyph sets and palettes

using morlu::Palette;
using morlu::RenderOptions;

struct OptionCase {
    std::string set_name;
    morlu::GlyphSet set;
    Palette palette;
};

morlu::GlyphSet custom_set(const std::u32string& text) {
    auto set = morlu::glyph_set_from_codes(text);
    EXPECT_TRUE(set.has_value());
    return *set;
}

// Every named set and a few made ones (no empty glyph; one glyph; a mask and
// its complement; letters), each with every palette.
std::vector<OptionCase> option_cases() {
    std::vector<std::pair<std::string, morlu::GlyphSet>> sets;
    for (const char* name : {"blocks", "sextants", "mosaic", "all", "ascii"})
        sets.emplace_back(name, *morlu::glyph_set_named(name));
    sets.emplace_back("full block only", custom_set(U"\u2588"));
    sets.emplace_back("upper and lower halves", custom_set(U"\u2580\u2584"));
    sets.emplace_back("letters and a dot", custom_set(U"AgQ.\u2800"));
    std::vector<OptionCase> out;
    for (const auto& [name, set] : sets)
        for (const Palette p : {Palette::truecolor, Palette::xterm256, Palette::ansi16}) out.push_back({name, set, p});
    return out;
}

std::vector<morlu::Glyph> glyphs_of(const morlu::GlyphSet& set) {
    std::vector<morlu::Glyph> out;
    for (const auto i : set.indices()) out.push_back(GLYPHS[i]);
    return out;
}

std::vector<morlu::reference::Colour> colours_of(Palette palette) {
    switch (palette) {
    case Palette::xterm256: return morlu::reference::xterm256_colours();
    case Palette::ansi16: return morlu::reference::ansi16_colours();
    case Palette::truecolor: break;
    }
    return {};
}

std::string describe_case(const OptionCase& c) {
    return c.set_name + " / " + std::string(morlu::palette_name(c.palette));
}

// Cells whose class means sit exactly between two palette colours: pixels of
// two neighbouring cube levels, greys, or 16-colour entries, in equal numbers,
// so that the tie rule decides.
Cell palette_tie_cell(std::mt19937_64& rng) {
    static const std::uint8_t cube[] = {0, 95, 135, 175, 215, 255};
    static const std::uint8_t ansi[][3] = {{0, 0, 0}, {205, 0, 0}, {0, 0, 238}, {127, 127, 127}, {229, 229, 229}, {255, 255, 255}};
    const std::uint64_t mask = GLYPHS[rng() % GLYPH_COUNT].mask;
    Cell cell;
    const int style = static_cast<int>(rng() % 3);
    std::array<std::array<std::uint8_t, 3>, 2> pair[2];
    for (auto& cls : pair) {
        if (style == 0) {
            for (int ch = 0; ch < 3; ++ch) {
                const int i = static_cast<int>(rng() % 5);
                cls[0][ch] = cube[i], cls[1][ch] = cube[i + (rng() % 2)];
            }
        } else if (style == 1) {
            const int j = static_cast<int>(rng() % 23);
            const auto lo = static_cast<std::uint8_t>(8 + 10 * j), hi = static_cast<std::uint8_t>(18 + 10 * j);
            cls[0] = {lo, lo, lo}, cls[1] = {hi, hi, hi};
        } else {
            const auto& a = ansi[rng() % 6];
            const auto& b = ansi[rng() % 6];
            cls[0] = {a[0], a[1], a[2]}, cls[1] = {b[0], b[1], b[2]};
        }
    }
    // Alternate the two colours of each class pixel by pixel (checker order).
    for (int p = 0; p < 64; ++p) {
        const int k = static_cast<int>((mask >> (63 - p)) & 1);
        const auto& c = pair[k][(p + p / 8) % 2];
        for (int ch = 0; ch < 3; ++ch) cell[4 * p + ch] = c[ch];
        cell[4 * p + 3] = 255;
    }
    return cell;
}

// Cells of every kind (and palette ties), each with its threshold.
struct CellRun {
    std::vector<std::uint8_t> bytes;
    std::uint64_t threshold;
};

// One variant's choices for `cells` under the case's options, through the
// variant's entry directly (any threshold) in runs of up to 37 cells.
std::vector<Choice> variant_choices(const morlu::cpu::Variant& v, const OptionCase& c, const std::uint8_t* cells,
                                    std::size_t count, std::uint64_t threshold) {
    const auto plans = morlu::cpu::detail::plans_for(c.set);
    std::vector<Choice> out(count);
    for (std::size_t i = 0; i < count; i += 37)
        v.score_cells_with(*plans.general, *plans.opaque, c.palette, cells + 256 * i, std::min<std::size_t>(37, count - i),
                           threshold, out.data() + i);
    return out;
}

void compare_option_cells(const OptionCase& c, const std::vector<CellRun>& runs, const std::string& source) {
    const auto glyphs = glyphs_of(c.set);
    const auto colours = colours_of(c.palette);
    const auto variants = runnable_variants();
    for (const CellRun& run : runs) {
        const std::size_t count = run.bytes.size() / 256;
        std::vector<Choice> refs(count);
        for (std::size_t i = 0; i < count; ++i)
            refs[i] = morlu::reference::score_cell(run.bytes.data() + 256 * i, run.threshold, glyphs, colours);
        for (const auto* v : variants) {
            const auto got = variant_choices(*v, c, run.bytes.data(), count, run.threshold);
            for (std::size_t i = 0; i < count; ++i) {
                if (same_choice(got[i], refs[i])) continue;
                Cell cell;
                std::copy_n(run.bytes.data() + 256 * i, 256, cell.begin());
                FAIL() << describe_case(c) << ", " << source << " cell " << i << ", T " << run.threshold << ", variant "
                       << v->name << "\n  got      " << describe(got[i]) << "\n  expected " << describe(refs[i]) << "\n"
                       << hex(cell);
            }
        }
    }
}

// Every set and palette, every variant, against the reference that tries
// every glyph of the set and every colour of the palette.
TEST(CpuOptions, RandomCellsEqualTheReference) {
    const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    std::printf("fresh seed %llu\n", static_cast<unsigned long long>(seed));
    for (const std::uint64_t s : {std::uint64_t{7}, seed}) {
        std::mt19937_64 rng(s);
        for (const OptionCase& c : option_cases()) {
            // Fewer cells where the reference is slow (the whole table).
            const std::size_t count = c.set.size() > 200 ? 150 : 600;
            std::vector<CellRun> runs;
            for (std::size_t n = 0; n < count;) {
                CellRun run{{}, random_threshold(rng)};
                for (std::size_t k = 0; k < 50 && n < count; ++k, ++n) {
                    const std::size_t kinds = static_cast<std::size_t>(Kind::Count);
                    const Cell cell = n % (kinds + 1) == kinds ? palette_tie_cell(rng)
                                                               : random_cell(rng, static_cast<Kind>(n % (kinds + 1)));
                    run.bytes.insert(run.bytes.end(), cell.begin(), cell.end());
                }
                runs.push_back(std::move(run));
            }
            compare_option_cells(c, runs, "seed " + std::to_string(s));
            if (HasFatalFailure()) return;
        }
    }
}

// Cells of real pictures (opaque, transparent, translucent, uniform), at a
// low, a middle and the highest threshold.
TEST(CpuOptions, PhotoCellsEqualTheReference) {
    const struct {
        const char* file;
        std::size_t step;
    } images[] = {{"kodim23.png", 37}, {"Transparency.png", 7}, {"tango-address-book-128.png", 2}};
    const std::uint64_t thresholds[] = {318362400, 1591811968, 3183623936};
    std::vector<CellRun> runs;
    std::size_t opaque = 0, transparent = 0, translucent = 0;
    for (const auto& image : images) {
        const std::vector<Cell> cells = image_cells(image.file, image.step);
        for (const Cell& cell : cells) {
            std::size_t full = 0, clear = 0;
            for (int p = 0; p < 64; ++p) full += cell[4 * p + 3] == 255, clear += cell[4 * p + 3] == 0;
            opaque += full == 64, transparent += clear == 64, translucent += full < 64 && clear < 64;
        }
        for (std::size_t t = 0; t < 3; ++t) {
            CellRun run{{}, thresholds[t]};
            for (std::size_t i = t; i < cells.size(); i += 3) run.bytes.insert(run.bytes.end(), cells[i].begin(), cells[i].end());
            runs.push_back(std::move(run));
        }
    }
    EXPECT_GT(opaque, 150u);
    EXPECT_GT(transparent, 20u);
    EXPECT_GT(translucent, 40u);
    for (const OptionCase& c : option_cases()) {
        compare_option_cells(c, runs, "photo");
        if (HasFatalFailure()) return;
    }
}

// Default options are today's render; others go through the same parallel
// map, whatever the pool.
TEST(CpuOptions, RenderWithOptions) {
    const auto buffer = random_buffer(256 * 700 + 31, 17);
    const auto today = morlu::cpu::render(buffer, 0.1f);
    const auto with_default = morlu::cpu::render(buffer, 0.1f, RenderOptions{});
    ASSERT_EQ(with_default.size(), today.size());
    for (std::size_t i = 0; i < today.size(); ++i) ASSERT_TRUE(same_choice(with_default[i], today[i])) << i;

    const RenderOptions options{*morlu::glyph_set_named("sextants"), Palette::xterm256};
    const OptionCase c{"sextants", options.glyphs, options.palette};
    const std::uint64_t t = morlu::scaled_threshold(0.1f);
    for (const auto* v : runnable_variants()) {
        const auto got = morlu::cpu::render(buffer, 0.1f, options, *v);
        const auto expected = variant_choices(*v, c, buffer.data(), buffer.size() / 256, t);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_choice(got[i], expected[i])) << v->name << " " << i;
    }
    const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
    tbb::task_arena arena(1);
    std::vector<Choice> single;
    arena.execute([&] { single = morlu::cpu::render(buffer, 0.1f, options); });
    const auto pooled = morlu::cpu::render(buffer, 0.1f, options);
    ASSERT_EQ(single.size(), pooled.size());
    for (std::size_t i = 0; i < single.size(); ++i) ASSERT_TRUE(same_choice(single[i], pooled[i])) << i;
    EXPECT_TRUE(morlu::cpu::render(std::span<const std::uint8_t>(buffer.data(), 255), 0.1f, options).empty());
}

// Plans are built once per set and kept: the same set (by contents) gets the
// same plans, from any thread; more sets than the cache keeps still score
// right, and plans in use outlive their place in the cache.
TEST(CpuOptions, PlansAreKeptPerSet) {
    using morlu::cpu::detail::plans_for;
    const auto all = plans_for(morlu::GlyphSet::all());
    EXPECT_EQ(all.general.get(), &morlu::cpu::detail::plan());
    EXPECT_EQ(all.opaque.get(), &morlu::cpu::detail::opaque_plan());

    const auto blocks = plans_for(*morlu::glyph_set_named("blocks"));
    const auto again = plans_for(custom_set(U" \u2580\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588\u2589\u258a\u258b"
                                            U"\u258c\u258d\u258e\u258f\u2590\u2591\u2592\u2593\u2594\u2595\u2596\u2597"
                                            U"\u2598\u2599\u259a\u259b\u259c\u259d\u259e\u259f"));
    EXPECT_EQ(blocks.general, again.general);
    EXPECT_EQ(blocks.opaque, again.opaque);
    // Only the set's distinct masks get slots, and fewer additions are needed.
    EXPECT_LT(blocks.general->slot_count, 48u + 1);
    EXPECT_LT(blocks.general->addition_count, all.general->addition_count);
    EXPECT_EQ(blocks.general->slot_count % morlu::cpu::detail::SLOT_GROUP, 0u);

    // Many single-glyph sets from several threads at once, each checked.
    const auto buffer = random_buffer(256 * 40, 3);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (std::size_t g = static_cast<std::size_t>(k); g < 200; g += 4) {
                const morlu::GlyphSet set = *morlu::GlyphSet::from_indices(std::vector<std::uint16_t>{
                    static_cast<std::uint16_t>(g * 5), static_cast<std::uint16_t>(1013 - g)});
                const auto got = morlu::cpu::render(buffer, 0.3f, RenderOptions{set, Palette::ansi16});
                const auto glyphs = glyphs_of(set);
                const auto ref = morlu::reference::render(buffer, 0.3f, glyphs, morlu::reference::ansi16_colours());
                for (std::size_t i = 0; i < ref.size(); ++i) wrong[k] += !same_choice(got[i], ref[i]);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_EQ(plans_for(*morlu::glyph_set_named("blocks")).general->slot_count, blocks.general->slot_count);
}

}  // namespace
