// Grid size of a render request: how many text rows a picture of w x h
// pixels gets at a given number of columns and font ratio.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "sampling/request.hpp"

namespace morlu {

namespace {

// Each grid extent times 8 must stay a 32-bit pixel count.
constexpr std::uint32_t MAX_GRID_EXTENT = 536870911;  // 2^29 - 1

constexpr const char* EMPTY_IMAGE = "source image must not be empty";
constexpr const char* HEIGHT_TOO_LARGE = "render height is too large";
constexpr const char* WIDTH_TOO_LARGE = "render width is too large";

std::string cell_limit_message() {
    return "render exceeds the " + std::to_string(MAX_FRAME_CELLS) + "-cell frame limit";
}

}  // namespace

Result<std::uint32_t> request_rows(const RenderRequest& request) {
    const std::uint32_t w = request.image->width();
    const std::uint32_t h = request.image->height();
    if (w == 0 || h == 0) return fail(EMPTY_IMAGE);

    // The order of the operations fixes the last bit of x, and with it the
    // row count at exact halves: columns * h first, then / w, then / ratio.
    double x = static_cast<double>(request.columns) * static_cast<double>(h);
    x = x / static_cast<double>(w);
    x = x / static_cast<double>(request.font_ratio);
    x = std::max(std::round(x), 1.0);

    // Written so that a NaN (a font ratio the engine should have refused)
    // fails here instead of reaching the integer conversion below.
    if (!(x <= 4294967295.0)) return fail(HEIGHT_TOO_LARGE);
    if (request.columns > MAX_GRID_EXTENT) return fail(WIDTH_TOO_LARGE);
    const auto rows = static_cast<std::uint32_t>(x);
    if (rows > MAX_GRID_EXTENT) return fail(HEIGHT_TOO_LARGE);

    const std::uint64_t cells = std::uint64_t{rows} * request.columns;
    if (cells > MAX_FRAME_CELLS) return fail(cell_limit_message());
    return rows;
}

Result<std::uint64_t> request_cells(const RenderRequest& request) {
    auto rows = request_rows(request);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::uint64_t{*rows} * request.columns;
}

}  // namespace morlu
