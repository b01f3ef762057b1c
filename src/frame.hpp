// The result of one render request.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "glyphs/choice.h"
#include "error.hpp"
#include "options/options.hpp"

namespace morlu {

// Which scorer a renderer uses. `auto_` tries the GPU and falls back to the
// CPU for good after the first GPU failure.
enum class Backend : std::uint8_t { auto_ = 0, cpu = 1, cuda = 2 };

// "auto", "cpu" or "cuda".
std::string_view backend_name(Backend backend) noexcept;

// Case-insensitive "auto", "cpu" or "cuda", nothing trimmed; otherwise
// "backend must be auto, cpu, or cuda".
Result<Backend> backend_from_str(std::string_view text);

// rows * columns choices, row-major: cell (r, c) is choices[r * columns + c].
// backend is cpu or cuda for every frame the engine makes. palette is the one
// the cells' colours were chosen from, and the one their text is written in:
// with xterm256 or ansi16 every colour is one of the palette's.
struct Frame {
    std::vector<Choice> choices;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    Backend backend = Backend::cpu;
    Palette palette = Palette::truecolor;
};

}  // namespace morlu
