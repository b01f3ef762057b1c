// A literal cell sampler to check the production one against, bit for bit.
//
// Written to read like the definition, one step per line and without any
// speed-ups: the whole source is converted to floats first, the vertical
// pass fills a full intermediate image, every output sample recomputes its
// own window and weights, the output is a full resampled image, and the cells
// are cut from it by the four nested loops. Slow on purpose; only for tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace morlu::reference {

inline float sinc(float t) {
    if (t == 0.0f) return 1.0f;
    const float pi = 3.14159274f;
    const float pi_t = pi * t;
    // The sine of the single-precision argument, taken in double and rounded
    // to float once.
    const float sine = static_cast<float>(std::sin(static_cast<double>(pi_t)));
    return sine / pi_t;
}

inline float lanczos3(float x) {
    if (std::fabs(x) < 3.0f) {
        const float a = sinc(x);
        const float b = sinc(x / 3.0f);
        return a * b;
    }
    return 0.0f;
}

inline std::int64_t to_i64_saturating(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Output sample `o` of a pass from n inputs to m outputs: the weighted sum of
// input(i) over the window, with the weights computed right here.
template <class Input>
float filter_sample(std::uint32_t n, std::uint32_t m, std::uint32_t o, Input input) {
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    const float scale = std::max(ratio, 1.0f);
    const float support = 3.0f * scale;

    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    std::int64_t left = to_i64_saturating(std::floor(centre - support));
    left = std::clamp(left, std::int64_t{0}, static_cast<std::int64_t>(n) - 1);
    std::int64_t right = to_i64_saturating(std::ceil(centre + support));
    right = std::clamp(right, left + 1, static_cast<std::int64_t>(n));
    const float base = centre - 0.5f;

    std::vector<float> weights;
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
        const float x = (static_cast<float>(i) - base) / scale;
        const float w = lanczos3(x);
        weights.push_back(w);
        sum = sum + w;
    }
    for (float& w : weights) w = w / sum;

    float output = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
        const float product = weights[static_cast<std::size_t>(i - left)] * input(i);
        output = output + product;
    }
    return output;
}

// The window of output `o` of a pass from n inputs to m outputs (its first
// input in `left`) and its normalised weights, step by step as above.
inline std::vector<float> window_weights(std::uint32_t n, std::uint32_t m, std::uint32_t o, std::int64_t& left) {
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    const float scale = std::max(ratio, 1.0f);
    const float support = 3.0f * scale;

    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    left = to_i64_saturating(std::floor(centre - support));
    left = std::clamp(left, std::int64_t{0}, static_cast<std::int64_t>(n) - 1);
    std::int64_t right = to_i64_saturating(std::ceil(centre + support));
    right = std::clamp(right, left + 1, static_cast<std::int64_t>(n));
    const float base = centre - 0.5f;

    std::vector<float> weights;
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
        const float x = (static_cast<float>(i) - base) / scale;
        const float w = lanczos3(x);
        weights.push_back(w);
        sum = sum + w;
    }
    for (float& w : weights) w = w / sum;
    return weights;
}

// Resamples `pixels` (w x h RGBA8, straight alpha) to out_w x out_h RGBA8.
inline std::vector<std::uint8_t> resample(std::uint32_t w, std::uint32_t h, const std::uint8_t* pixels,
                                          std::uint32_t out_w, std::uint32_t out_h) {
    const std::size_t in_count = std::size_t{w} * h;
    const std::size_t out_count = std::size_t{out_w} * out_h;

    if (w == out_w && h == out_h) return std::vector<std::uint8_t>(pixels, pixels + out_count * 4);

    bool opaque = true;
    for (std::size_t p = 0; p < in_count; ++p) {
        if (pixels[4 * p + 3] != 255) opaque = false;
    }

    std::vector<float> source(in_count * 4);
    for (std::size_t p = 0; p < in_count; ++p) {
        if (opaque) {
            for (int c = 0; c < 4; ++c) source[4 * p + c] = static_cast<float>(pixels[4 * p + c]);
        } else {
            const float a = static_cast<float>(pixels[4 * p + 3]) / 255.0f;
            for (int c = 0; c < 3; ++c) {
                const float straight = static_cast<float>(pixels[4 * p + c]) / 255.0f;
                source[4 * p + c] = straight * a;
            }
            source[4 * p + 3] = a;
        }
    }

    // Vertical pass: w x h -> w x out_h.
    std::vector<float> middle(std::size_t{w} * out_h * 4);
    for (std::uint32_t y = 0; y < out_h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) {
                middle[(std::size_t{y} * w + x) * 4 + c] = filter_sample(h, out_h, y, [&](std::int64_t i) {
                    return source[(static_cast<std::size_t>(i) * w + x) * 4 + c];
                });
            }
        }
    }

    // Horizontal pass: w x out_h -> out_w x out_h.
    std::vector<float> resampled(out_count * 4);
    for (std::uint32_t y = 0; y < out_h; ++y) {
        for (std::uint32_t x = 0; x < out_w; ++x) {
            for (int c = 0; c < 4; ++c) {
                resampled[(std::size_t{y} * out_w + x) * 4 + c] = filter_sample(w, out_w, x, [&](std::int64_t i) {
                    return middle[(std::size_t{y} * w + static_cast<std::size_t>(i)) * 4 + c];
                });
            }
        }
    }

    std::vector<std::uint8_t> out(out_count * 4);
    for (std::size_t p = 0; p < out_count; ++p) {
        const float* v = &resampled[4 * p];
        std::uint8_t* o = &out[4 * p];
        if (opaque) {
            for (int c = 0; c < 4; ++c) {
                const float clamped = std::clamp(v[c], 0.0f, 255.0f);
                o[c] = static_cast<std::uint8_t>(std::round(clamped));
            }
            continue;
        }
        const float r = std::clamp(v[0], 0.0f, 1.0f);
        const float g = std::clamp(v[1], 0.0f, 1.0f);
        const float b = std::clamp(v[2], 0.0f, 1.0f);
        const float a = std::clamp(v[3], 0.0f, 1.0f);
        const float alpha = std::clamp(std::round(a * 255.0f), 0.0f, 255.0f);
        if (alpha == 0.0f) {
            o[0] = o[1] = o[2] = o[3] = 0;
            continue;
        }
        const float colour[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            const float straight = colour[c] / a;
            const float scaled = straight * 255.0f;
            o[c] = static_cast<std::uint8_t>(std::clamp(std::round(scaled), 0.0f, 255.0f));
        }
        o[3] = static_cast<std::uint8_t>(alpha);
    }
    return out;
}

// Cuts a resampled image of 8 * columns x 8 * rows pixels into cell blocks.
inline std::vector<std::uint8_t> cut_cells(const std::vector<std::uint8_t>& image, std::uint32_t columns,
                                           std::uint32_t rows) {
    const std::size_t width = std::size_t{columns} * 8;
    std::vector<std::uint8_t> cells;
    cells.reserve(std::size_t{256} * columns * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < columns; ++c) {
            for (std::uint32_t py = 0; py < 8; ++py) {
                for (std::uint32_t px = 0; px < 8; ++px) {
                    const std::size_t at = ((std::size_t{r} * 8 + py) * width + std::size_t{c} * 8 + px) * 4;
                    cells.insert(cells.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                                 image.begin() + static_cast<std::ptrdiff_t>(at + 4));
                }
            }
        }
    }
    return cells;
}

// The cell buffer of a grid of columns x rows cells for a w x h image.
inline std::vector<std::uint8_t> cells(std::uint32_t w, std::uint32_t h, const std::uint8_t* pixels,
                                       std::uint32_t columns, std::uint32_t rows) {
    return cut_cells(resample(w, h, pixels, 8 * columns, 8 * rows), columns, rows);
}

}  // namespace morlu::reference
