// The kernel's block work (per-thread glyph loop, shared-memory reduction,
// record write) run on the processor through emulate_block, checked against
// the literal reference scorer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "glyphs/table.hpp"
#include "gpu/kernel_block.h"
#include "reference_scorer.hpp"

namespace {

using morlu::GLYPH_COUNT;
using morlu::GLYPHS;
using morlu::Glyph;

struct Table {
    std::vector<std::uint64_t> masks;
    std::vector<std::uint32_t> codes;
    std::vector<Glyph> glyphs;

    explicit Table(std::span<const Glyph> g) : glyphs(g.begin(), g.end()) {
        for (const Glyph& x : g) {
            masks.push_back(x.mask);
            codes.push_back(x.code);
        }
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(glyphs.size()); }
};

const Table& full_table() {
    static const Table table{std::span<const Glyph>(GLYPHS)};
    return table;
}

using Cell = std::array<std::uint8_t, 256>;

Choice emulate(const Cell& cell, float threshold, const Table& table = full_table()) {
    Choice out{};
    out.padding = 0x5A;
    morlu::emulate_block(cell.data(), table.masks.data(), table.codes.data(), table.size(),
                         morlu::scaled_threshold(threshold), &out);
    EXPECT_EQ(out.padding, 0x5A) << "byte 11 written";
    return out;
}

Choice reference(const Cell& cell, float threshold, const Table& table = full_table()) {
    return morlu::reference::score_cell(cell.data(), morlu::reference::scaled_threshold(threshold), table.glyphs);
}

std::string describe(const Choice& c) { return morlu::reference::describe_choice(c); }

void set_pixel(Cell& cell, int p, std::array<std::uint8_t, 4> rgba) { std::memcpy(&cell[4 * p], rgba.data(), 4); }

// Set pixels of `mask` get `on`, clear pixels `off`.
Cell cell_from_mask(std::uint64_t mask, std::array<std::uint8_t, 4> on, std::array<std::uint8_t, 4> off) {
    Cell cell{};
    for (int p = 0; p < 64; ++p) set_pixel(cell, p, ((mask >> (63 - p)) & 1) ? on : off);
    return cell;
}

// Cells of several kinds: noise, binary alpha, two-colour patterns drawn from
// glyph masks (exact and near ties), sparse alpha, flat colours.
std::vector<Cell> random_cells(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<std::uint8_t>(rng() >> 24); };
    std::vector<Cell> cells(count);
    for (std::size_t i = 0; i < count; ++i) {
        Cell& cell = cells[i];
        switch (i % 5) {
            case 0:
                for (auto& b : cell) b = byte();
                break;
            case 1:
                for (int p = 0; p < 64; ++p) set_pixel(cell, p, {byte(), byte(), byte(), static_cast<std::uint8_t>((rng() & 1) ? 255 : 0)});
                break;
            case 2: {
                const std::uint64_t mask = GLYPHS[rng() % GLYPH_COUNT].mask;
                const std::array<std::uint8_t, 4> on{byte(), byte(), byte(), 255};
                const std::array<std::uint8_t, 4> off{byte(), byte(), byte(), (rng() & 1) ? std::uint8_t{255} : byte()};
                cell = cell_from_mask(mask, on, off);
                // A little noise turns exact matches into near ties.
                if (rng() & 1) cell[rng() % 256] = byte();
                break;
            }
            case 3:
                for (int p = 0; p < 64; ++p) {
                    const std::uint8_t a = (rng() % 4 == 0) ? byte() : 0;
                    set_pixel(cell, p, {byte(), byte(), byte(), a});
                }
                break;
            default: {
                const std::array<std::uint8_t, 4> c{byte(), byte(), byte(), byte()};
                for (int p = 0; p < 64; ++p) set_pixel(cell, p, c);
                break;
            }
        }
    }
    return cells;
}

TEST(GpuKernel, BlockEmulationMatchesTheReferenceOnRandomCells) {
    const std::vector<Cell> cells = random_cells(1500, 20261212);
    for (float threshold : {0.0f, 0.10f, 0.5f, 1.0f}) {
        int mismatches = 0;
        for (std::size_t i = 0; i < cells.size() && mismatches < 5; ++i) {
            // Each threshold takes a different third of the cells (and all
            // take the first 100) to spend the time on variety.
            if (i >= 100 && (i + static_cast<std::size_t>(threshold * 10)) % 3 != 0) continue;
            const Choice want = reference(cells[i], threshold);
            const Choice got = emulate(cells[i], threshold);
            if (!morlu::reference::same_choice(want, got)) {
                ++mismatches;
                ADD_FAILURE() << "cell " << i << " threshold " << threshold << ": kernel " << describe(got)
                              << ", reference " << describe(want);
            }
        }
    }
}

TEST(GpuKernel, ExampleCellsAtEachThreshold) {
    const std::array<std::uint8_t, 4> c{200, 100, 50, 255};
    const std::array<std::uint8_t, 4> clear{0, 0, 0, 0};
    const Cell transparent = cell_from_mask(0, clear, clear);
    const Cell uniform = cell_from_mask(0, c, c);
    const Cell upper_half = cell_from_mask(0xFFFFFFFF00000000ull, c, clear);

    struct Case {
        const char* name;
        const Cell* cell;
        float threshold;
        Choice want;
    };
    const Case cases[] = {
        {"transparent", &transparent, 0.10f, {0x20, {0, 0, 0}, {0, 0, 0}, 1, 0}},
        {"transparent", &transparent, 0.5f, {0x20, {0, 0, 0}, {0, 0, 0}, 1, 0}},
        {"transparent", &transparent, 1.0f, {0x20, {0, 0, 0}, {0, 0, 0}, 1, 0}},
        {"uniform", &uniform, 0.0f, {0x20, {200, 100, 50}, {200, 100, 50}, 0, 0}},
        {"uniform", &uniform, 0.10f, {0x20, {200, 100, 50}, {200, 100, 50}, 0, 0}},
        {"uniform", &uniform, 0.5f, {0x20, {200, 100, 50}, {200, 100, 50}, 0, 0}},
        {"uniform", &uniform, 1.0f, {0x20, {200, 100, 50}, {200, 100, 50}, 0, 0}},
        {"upper half", &upper_half, 0.10f, {0x2580, {200, 100, 50}, {0, 0, 0}, 1, 0}},
        {"upper half", &upper_half, 0.5f, {0x2580, {200, 100, 50}, {0, 0, 0}, 1, 0}},
        {"upper half", &upper_half, 1.0f, {0x20, {200, 100, 50}, {200, 100, 50}, 0, 0}},
    };
    for (const Case& k : cases) {
        const Choice got = emulate(*k.cell, k.threshold);
        EXPECT_TRUE(morlu::reference::same_choice(got, k.want))
            << k.name << " at " << k.threshold << ": got " << describe(got) << ", want " << describe(k.want);
        EXPECT_TRUE(morlu::reference::same_choice(got, reference(*k.cell, k.threshold))) << k.name;
    }
}

// U+0020 (index 0, thread 0) and U+2800 (index 1, thread 1) have the same
// empty mask, so they tie on every cell; the reduction must keep index 0.
TEST(GpuKernel, TieBetweenThreadsGoesToTheLowerIndex) {
    ASSERT_EQ(GLYPHS[0].code, 0x20u);
    ASSERT_EQ(GLYPHS[1].code, 0x2800u);
    ASSERT_EQ(GLYPHS[0].mask, GLYPHS[1].mask);
    for (const Cell& cell : random_cells(10, 7)) {
        // Only cells where the empty mask wins show the tie.
        const Choice want = reference(cell, 0.10f);
        if (want.glyph != 0x20) continue;
        EXPECT_EQ(emulate(cell, 0.10f).glyph, 0x20u);
    }
    const Cell grey = cell_from_mask(0, {9, 9, 9, 255}, {9, 9, 9, 255});
    EXPECT_EQ(emulate(grey, 0.5f).glyph, 0x20u);
}

// A cell drawn from one glyph's mask (set pixels opaque, clear pixels alpha 0)
// at threshold 0 has cost 0 for that mask only, so the first glyph carrying
// the mask must win wherever it sits among the threads and passes.
TEST(GpuKernel, WinnerIsFoundInEveryPassAndOnThreadBoundaries) {
    const std::size_t targets[] = {2, 117, 118, 127, 128, 129, 500, 895, 896, 1000, 1013};
    for (std::size_t target : targets) {
        // The nearest index in the same pass whose mask no earlier glyph has
        // (and neither empty nor full, which would make a uniform cell).
        auto seen_before = [](std::size_t i) {
            if (GLYPHS[i].mask == 0 || GLYPHS[i].mask == ~0ull) return true;
            for (std::size_t j = 0; j < i; ++j) {
                if (GLYPHS[j].mask == GLYPHS[i].mask) return true;
            }
            return false;
        };
        std::size_t g = target;
        for (std::size_t d = 0; d < GLYPH_COUNT; ++d) {
            if (target + d < GLYPH_COUNT && !seen_before(target + d)) {
                g = target + d;
                break;
            }
            if (d <= target && !seen_before(target - d)) {
                g = target - d;
                break;
            }
        }
        ASSERT_FALSE(seen_before(g));
        ASSERT_EQ(g / morlu::BLOCK_THREADS, target / morlu::BLOCK_THREADS) << "no unique mask near " << target;
        const Cell cell = cell_from_mask(GLYPHS[g].mask, {30, 60, 90, 255}, {0, 0, 0, 0});
        const Choice got = emulate(cell, 0.0f);
        EXPECT_EQ(got.glyph, GLYPHS[g].code) << "index " << g << ", got " << describe(got);
        EXPECT_TRUE(morlu::reference::same_choice(got, reference(cell, 0.0f))) << "index " << g;
    }
}

// Small tables put duplicates of one mask on chosen indices: several threads
// then hold exact ties, and with fewer glyphs than threads some threads keep
// the initial candidate (cost 2^64 - 1, index t), which must never win.
TEST(GpuKernel, DuplicateMasksAndIdleThreadsOnSmallTables) {
    const std::uint64_t target = 0x8142241818244281ull;  // an X
    const std::uint64_t decoy = 0x00FF00FF00FF00FFull;
    struct Case {
        std::size_t size;
        std::vector<std::size_t> at;  // indices holding the target mask
    };
    const Case cases[] = {
        {1, {0}}, {3, {2}}, {5, {4, 1}}, {127, {126, 70}}, {128, {127, 0}},
        {129, {128, 127}}, {300, {260, 132, 4}}, {300, {299, 171}},
    };
    const Cell cell = cell_from_mask(target, {250, 10, 10, 255}, {10, 10, 250, 255});
    for (const Case& c : cases) {
        std::vector<Glyph> glyphs(c.size);
        for (std::size_t i = 0; i < c.size; ++i) glyphs[i] = {decoy ^ (i * 0x0101010101ull), 0x1000u + std::uint32_t(i)};
        std::size_t first = c.size;
        for (std::size_t i : c.at) {
            glyphs[i].mask = target;
            first = std::min(first, i);
        }
        const Table table{glyphs};
        const Choice got = emulate(cell, 0.10f, table);
        EXPECT_EQ(got.glyph, 0x1000u + first) << "table of " << c.size;
        EXPECT_TRUE(morlu::reference::same_choice(got, reference(cell, 0.10f, table))) << "table of " << c.size;
    }
}

TEST(GpuKernel, ReductionKeepsTheLeastCostThenTheLeastIndex) {
    // Thread 5 holds the least cost; threads 9 and 3 tie at a higher cost
    // with 3 the lower index; everything else is higher.
    std::array<morlu::Candidate, morlu::BLOCK_THREADS> c{};
    for (std::uint32_t t = 0; t < morlu::BLOCK_THREADS; ++t) c[t] = {1000 + t, t, {}, {}, 0};
    auto run = [](std::array<morlu::Candidate, morlu::BLOCK_THREADS> v) {
        for (std::uint32_t s = morlu::BLOCK_THREADS / 2; s > 0; s /= 2) {
            // Threads of one step in reverse order: the outcome may not depend on it.
            for (std::uint32_t t = morlu::BLOCK_THREADS; t-- > 0;) morlu::reduce_step(v.data(), t, s);
        }
        return v[0];
    };
    c[9] = {10, 9 + 128, {1, 1, 1}, {}, 0};
    c[3] = {10, 3 + 128, {2, 2, 2}, {}, 0};
    EXPECT_EQ(run(c).index, 3u + 128);
    EXPECT_EQ(run(c).foreground[0], 2);
    c[127] = {9, 127 + 896, {3, 3, 3}, {4, 4, 4}, 1};
    const morlu::Candidate w = run(c);
    EXPECT_EQ(w.index, 127u + 896);
    EXPECT_EQ(w.background[2], 4);
    EXPECT_EQ(w.transparent, 1);
}

}  // namespace

namespace {

bool same_sums(const morlu::GlyphSums& a, const morlu::GlyphSums& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// The kernel sums only each glyph's set pixels and derives the rest from the
// cell's totals; every sum must equal the pixel-by-pixel one, for every glyph
// of the table and for random and extreme masks (empty, full, one pixel).
TEST(GpuKernel, SumsFromCellTotalsEqualThePixelByPixelSums) {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> masks = {0, ~std::uint64_t{0}, std::uint64_t{1} << 63, 1};
    for (int i = 0; i < 64; ++i) masks.push_back(rng());
    std::vector<Cell> cells = random_cells(200, 11);
    Cell white{};
    white.fill(255);
    cells.push_back(white);
    for (const Cell& cell : cells) {
        const morlu::CellTotals totals = morlu::cell_totals(cell.data());
        for (std::uint64_t mask : masks) {
            ASSERT_TRUE(same_sums(morlu::accumulate_glyph_from_totals(cell.data(), mask, totals),
                                  morlu::accumulate_glyph(cell.data(), mask)))
                << std::hex << "mask " << mask;
        }
        for (const Glyph& g : GLYPHS) {
            ASSERT_TRUE(same_sums(morlu::accumulate_glyph_from_totals(cell.data(), g.mask, totals),
                                  morlu::accumulate_glyph(cell.data(), g.mask)))
                << std::hex << "glyph U+" << g.code;
        }
    }
}
