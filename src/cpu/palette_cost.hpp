// The per-glyph arithmetic of cell matching under a palette: each class takes
// the palette colour c of least error
//   E_k(c) = sum over the channels of (Q_k - 2 c S_k + W_k c^2),
// the alpha-weighted squared distance of the class's pixels to c, with ties
// to the lowest palette index. A class without weight (W_k = 0) has error 0
// whatever its colour; its colour is then the one of least error for the
// whole cell (W_0 + W_1, S_0 + S_1), as the mean of an empty class is the
// cell's mean in 24-bit colour. The costs are those of glyphs/glyph_cost.h
// with these errors in place of the errors at the means.
#pragma once

#include <cstdint>
#include <span>

#include "glyphs/glyph_cost.h"
#include "options/options.hpp"

namespace morlu::cpu {

// E(c) for weight w, channel sums s and q. Q - 2cS + Wc^2 >= 0 per channel;
// adding before subtracting keeps every step non-negative.
inline std::uint64_t palette_error(std::uint32_t w, const std::uint32_t (&s)[3], const std::uint32_t (&q)[3], Rgb c) {
    const std::uint64_t v[3] = {c.r, c.g, c.b};
    std::uint64_t e = 0;
    for (int ch = 0; ch < 3; ++ch) e += (std::uint64_t{q[ch]} + std::uint64_t{w} * v[ch] * v[ch]) - 2 * v[ch] * s[ch];
    return e;
}

// The first palette entry of least error, by trying every entry.
inline std::size_t nearest_entry(std::span<const Rgb> palette, std::uint32_t w, const std::uint32_t (&s)[3],
                                 const std::uint32_t (&q)[3]) {
    std::size_t best = 0;
    std::uint64_t best_error = UINT64_MAX;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const std::uint64_t e = palette_error(w, s, q, palette[i]);
        if (e < best_error) best_error = e, best = i;
    }
    return best;
}

// The same for xterm's 240 colours (entry i = colour number 16 + i), without
// trying them all. The cube's error is a sum of one term per channel, each
// convex in the level l, so each channel takes its own level, the lowest of
// least error: level i + 1 beats level i exactly when 2S > W (l_i + l_(i+1)),
// and these bounds grow with i, so the level is the number of bounds 2S
// exceeds (levels 0, 95, 135, 175, 215, 255: bounds 95, 230, 310, 390, 470).
// The greys g_j = 8 + 10j are one convex line in the same way: g_(j+1) beats
// g_j exactly when 2 S_sum > 3W (26 + 20j). The cube's numbers come before
// the greys', so the cube's colour wins equal errors.
inline std::size_t nearest_xterm256(std::uint32_t w, const std::uint32_t (&s)[3], const std::uint32_t (&q)[3]) {
    constexpr std::uint64_t BOUNDS[5] = {95, 230, 310, 390, 470};
    std::size_t cube = 0;
    for (int ch = 0; ch < 3; ++ch) {
        std::size_t level = 0;
        for (const std::uint64_t bound : BOUNDS) level += 2 * std::uint64_t{s[ch]} > w * bound;
        cube = 6 * cube + level;
    }
    const std::uint64_t s_sum = std::uint64_t{s[0]} + s[1] + s[2];
    std::size_t grey = 0;
    while (grey < 23 && 2 * s_sum > 3 * std::uint64_t{w} * (26 + 20 * grey)) ++grey;
    const auto level = [](std::size_t i) { return static_cast<std::uint8_t>(i == 0 ? 0 : 55 + 40 * i); };
    const Rgb cube_colour{level(cube / 36), level(cube / 6 % 6), level(cube % 6)};
    const auto g = static_cast<std::uint8_t>(8 + 10 * grey);
    return palette_error(w, s, q, cube_colour) <= palette_error(w, s, q, Rgb{g, g, g}) ? cube : 216 + grey;
}

// The first entry of least error of a palette's colours.
inline std::size_t nearest_entry(Palette palette, std::uint32_t w, const std::uint32_t (&s)[3],
                                 const std::uint32_t (&q)[3]) {
    if (palette == Palette::xterm256) return nearest_xterm256(w, s, q);
    return nearest_entry(palette_colors(palette), w, s, q);
}

// The glyph's option under a palette other than truecolor: cost and colours.
inline GlyphOption evaluate_glyph_in_palette(const GlyphSums& sums, std::uint64_t threshold, Palette palette_kind) {
    const std::span<const Rgb> palette = palette_colors(palette_kind);
    std::uint64_t error[2] = {0, 0};
    Rgb colour[2];
    const std::uint32_t w_all = sums.w[0] + sums.w[1];
    for (int k = 0; k < 2; ++k) {
        if (sums.w[k] > 0) {
            const std::size_t i = nearest_entry(palette_kind, sums.w[k], sums.s[k], sums.q[k]);
            colour[k] = palette[i];
            error[k] = palette_error(sums.w[k], sums.s[k], sums.q[k], colour[k]);
        } else {
            std::uint32_t s[3], q[3];
            for (int ch = 0; ch < 3; ++ch) s[ch] = sums.s[0][ch] + sums.s[1][ch], q[ch] = sums.q[0][ch] + sums.q[1][ch];
            colour[k] = palette[nearest_entry(palette_kind, w_all, s, q)];
        }
    }
    const std::uint64_t opaque = error[0] + error[1] + 765ull * sums.a_o;
    const std::uint64_t transparent = saturating_add(error[1] + 765ull * sums.a_t, threshold);
    GlyphOption option;
    option.transparent = transparent < opaque ? 1 : 0;
    option.cost = option.transparent ? transparent : opaque;
    const Rgb fg = colour[1], bg = option.transparent ? Rgb{0, 0, 0} : colour[0];
    option.foreground[0] = fg.r, option.foreground[1] = fg.g, option.foreground[2] = fg.b;
    option.background[0] = bg.r, option.background[1] = bg.g, option.background[2] = bg.b;
    return option;
}

}  // namespace morlu::cpu
