// The literal cell scorer: the definition of how a cell block is matched,
// written pixel by pixel and glyph by glyph with the defined integer types.
// It is slow (1014 x 64 pixel steps per cell) and exists only so that the
// production scorers (CPU variants, CUDA kernel) can be checked against it.
//
// It deliberately shares no code with src/glyphs/glyph_cost.h or src/cpu/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "glyphs/choice.h"
#include "glyphs/table.hpp"

namespace morlu::reference {

// T = threshold * 64 * 65025 * 255 * 3, rounded to single precision after
// each product, truncated toward zero, saturating at 0 and 2^64 - 1.
inline std::uint64_t scaled_threshold(float transparent_threshold) {
    float t = transparent_threshold;
    t = t * 64.0f;
    t = t * 65025.0f;
    t = t * 255.0f;
    t = t * 3.0f;
    if (t != t || t <= 0.0f) return 0;
    if (t >= 18446744073709551616.0f) return UINT64_MAX;
    return static_cast<std::uint64_t>(t);
}

// A palette colour for the reference: R, G, B.
struct Colour {
    std::uint8_t r, g, b;
};

// E(c) = sum over the channels of Q - 2cS + Wc^2, in signed 64-bit.
inline std::int64_t colour_error(std::uint32_t w, const std::uint32_t (&s)[3], const std::uint32_t (&q)[3],
                                 const Colour& c) {
    const std::int64_t v[3] = {c.r, c.g, c.b};
    std::int64_t e = 0;
    for (int ch = 0; ch < 3; ++ch) e += std::int64_t{q[ch]} - 2 * v[ch] * std::int64_t{s[ch]} + std::int64_t{w} * v[ch] * v[ch];
    return e;
}

// The index of the first palette colour of least error.
inline std::size_t least_error_colour(std::span<const Colour> palette, std::uint32_t w, const std::uint32_t (&s)[3],
                                      const std::uint32_t (&q)[3]) {
    std::size_t best = 0;
    std::int64_t best_error = colour_error(w, s, q, palette[0]);
    for (std::size_t i = 1; i < palette.size(); ++i) {
        const std::int64_t e = colour_error(w, s, q, palette[i]);
        if (e < best_error) best = i, best_error = e;
    }
    return best;
}

// One cell block (256 bytes, RGBA, pixel p at bytes 4p..4p+3) against every
// glyph of `glyphs` in index order. With a palette (not empty), each class
// takes the palette colour of least error E_k(c), the first on ties; a class
// without weight has error 0 and takes the colour of least error for the
// whole cell. Without one it takes its mean.
inline Choice score_cell(const std::uint8_t* cell, std::uint64_t threshold,
                         std::span<const Glyph> glyphs = std::span<const Glyph>(GLYPHS),
                         std::span<const Colour> palette = {}) {
    std::uint64_t best_cost = UINT64_MAX;
    std::uint64_t best_index = UINT64_MAX;
    Choice best{};

    for (std::size_t index = 0; index < glyphs.size(); ++index) {
        const Glyph& glyph = glyphs[index];

        // 1. Sums over the two pixel classes (k = mask bit).
        std::uint32_t w[2] = {0, 0};
        std::uint32_t s[2][3] = {{0, 0, 0}, {0, 0, 0}};
        std::uint32_t q[2][3] = {{0, 0, 0}, {0, 0, 0}};
        std::uint32_t a_t = 0;
        std::uint32_t a_o = 0;
        for (int p = 0; p < 64; ++p) {
            const std::uint32_t bit = static_cast<std::uint32_t>((glyph.mask >> (63 - p)) & 1u);
            const std::uint32_t rgb[3] = {cell[4 * p], cell[4 * p + 1], cell[4 * p + 2]};
            const std::uint32_t a = cell[4 * p + 3];
            w[bit] += a;
            for (int ch = 0; ch < 3; ++ch) {
                s[bit][ch] += rgb[ch] * a;
                q[bit][ch] += rgb[ch] * rgb[ch] * a;
            }
            const std::int32_t dt = static_cast<std::int32_t>(255 * bit) - static_cast<std::int32_t>(a);
            a_t += static_cast<std::uint32_t>(dt * dt);
            a_o += (255 - a) * (255 - a);
        }

        // 2. Means by truncating division; an empty class takes the cell mean.
        std::uint64_t m[2][3];
        for (int k = 0; k < 2; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                if (w[k] > 0) {
                    m[k][ch] = s[k][ch] / w[k];
                } else if (w[0] + w[1] > 0) {
                    m[k][ch] = (s[0][ch] + s[1][ch]) / (w[0] + w[1]);
                } else {
                    m[k][ch] = 0;
                }
            }
        }

        // 3. Class errors, 64-bit.
        std::uint64_t e[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            for (int ch = 0; ch < 3; ++ch) {
                e[k] += std::uint64_t{q[k][ch]} - 2 * m[k][ch] * s[k][ch] + std::uint64_t{w[k]} * m[k][ch] * m[k][ch];
            }
        }

        // 2 and 3 under a palette: every colour tried for each class.
        if (!palette.empty()) {
            for (int k = 0; k < 2; ++k) {
                std::size_t pick;
                if (w[k] > 0) {
                    pick = least_error_colour(palette, w[k], s[k], q[k]);
                    e[k] = static_cast<std::uint64_t>(colour_error(w[k], s[k], q[k], palette[pick]));
                } else {
                    std::uint32_t cell_s[3], cell_q[3];
                    for (int ch = 0; ch < 3; ++ch) cell_s[ch] = s[0][ch] + s[1][ch], cell_q[ch] = q[0][ch] + q[1][ch];
                    pick = least_error_colour(palette, w[0] + w[1], cell_s, cell_q);
                    e[k] = 0;
                }
                m[k][0] = palette[pick].r, m[k][1] = palette[pick].g, m[k][2] = palette[pick].b;
            }
        }

        // 4. Costs. The threshold term saturates instead of wrapping, so a
        // threshold scaled to 2^64 - 1 means "never transparent".
        const std::uint64_t opaque = e[0] + e[1] + 765 * std::uint64_t{a_o};
        const std::uint64_t rest = e[1] + 765 * std::uint64_t{a_t};
        const std::uint64_t transparent = rest > UINT64_MAX - threshold ? UINT64_MAX : rest + threshold;

        // 5. The glyph's option: transparent only when strictly cheaper.
        const bool is_transparent = transparent < opaque;
        const std::uint64_t cost = is_transparent ? transparent : opaque;

        // 6. Lower cost wins; equal cost goes to the lower index.
        if (cost < best_cost || (cost == best_cost && index < best_index)) {
            best_cost = cost;
            best_index = index;
            best = Choice{};
            best.glyph = glyph.code;
            for (int ch = 0; ch < 3; ++ch) {
                best.foreground[ch] = static_cast<std::uint8_t>(m[1][ch]);
                best.background[ch] = is_transparent ? 0 : static_cast<std::uint8_t>(m[0][ch]);
            }
            best.transparent = is_transparent ? 1 : 0;
        }
    }
    return best;
}

// Every whole 256-byte block of `cells`, in order.
inline std::vector<Choice> render(std::span<const std::uint8_t> cells, float transparent_threshold,
                                  std::span<const Glyph> glyphs = std::span<const Glyph>(GLYPHS),
                                  std::span<const Colour> palette = {}) {
    const std::uint64_t threshold = scaled_threshold(transparent_threshold);
    std::vector<Choice> out(cells.size() / 256);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = score_cell(cells.data() + 256 * i, threshold, glyphs, palette);
    return out;
}

// The palettes, written out from their definitions: xterm's 240 fixed colours
// (numbers 16..255: the 6x6x6 cube, then 24 greys) and its 16 default colours.
inline std::vector<Colour> xterm256_colours() {
    const std::uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
    std::vector<Colour> out;
    for (int n = 16; n < 232; ++n) out.push_back({levels[(n - 16) / 36], levels[(n - 16) / 6 % 6], levels[(n - 16) % 6]});
    for (int n = 232; n < 256; ++n) {
        const auto v = static_cast<std::uint8_t>(8 + 10 * (n - 232));
        out.push_back({v, v, v});
    }
    return out;
}

inline std::vector<Colour> ansi16_colours() {
    return {{0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0}, {0, 0, 238},     {205, 0, 205},
            {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0},   {0, 255, 0},     {255, 255, 0},
            {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
}

// Field-wise equality; byte 11 is padding and never compared.
inline bool same_choice(const Choice& a, const Choice& b) {
    return a.glyph == b.glyph && a.foreground[0] == b.foreground[0] && a.foreground[1] == b.foreground[1] &&
           a.foreground[2] == b.foreground[2] && a.background[0] == b.background[0] &&
           a.background[1] == b.background[1] && a.background[2] == b.background[2] &&
           a.transparent == b.transparent;
}

// One line naming a Choice's fields, for failure messages.
inline std::string describe_choice(const Choice& c) {
    char text[96];
    std::snprintf(text, sizeof text, "U+%04X fg %u,%u,%u bg %u,%u,%u transparent %u", c.glyph, c.foreground[0],
                  c.foreground[1], c.foreground[2], c.background[0], c.background[1], c.background[2], c.transparent);
    return text;
}

}  // namespace morlu::reference
