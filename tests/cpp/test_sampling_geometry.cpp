// Grid geometry: rows for a request, its limits, and the order of its checks.
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sampling/request.hpp"

namespace morlu {
namespace {

SourceImage blank_image(std::uint32_t w, std::uint32_t h) {
    auto image = SourceImage::from_raw(w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4));
    if (!image) throw std::runtime_error(image.error().message());
    return *image;
}

const std::string EMPTY = "source image must not be empty";
const std::string HEIGHT = "render height is too large";
const std::string WIDTH = "render width is too large";
const std::string CELLS = "render exceeds the 1048576-cell frame limit";

struct GeometryCase {
    const char* what;
    std::uint32_t w, h, columns;
    float font_ratio;
    std::uint32_t rows;   // when error is empty
    std::string error;
};

TEST(Geometry, RowsAndLimits) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float two_pow_minus_29 = std::ldexp(1.0f, -29);
    const std::vector<GeometryCase> cases = {
        {"640x480 at 80", 640, 480, 80, 2.0f, 30, ""},
        {"x = 1.5 rounds half away from zero", 100, 100, 3, 2.0f, 2, ""},
        {"x = 0.5 rounds up to 1", 1, 1, 1, 2.0f, 1, ""},
        {"x = 28.125", 1920, 1080, 100, 2.0f, 28, ""},
        {"x below 0.5 is raised to 1", 1000, 1, 1, 2.0f, 1, ""},
        {"exactly the cell limit", 1024, 2048, 1024, 2.0f, 1024, ""},
        {"one row over the cell limit", 1024, 2050, 1024, 2.0f, 0, CELLS},
        {"x about 1e11", 10, 1000000, 1000, 0.001f, 0, HEIGHT},
        {"width checked before the cell limit", 1000, 10, 536870912, 2.0f, 0, WIDTH},
        {"height over 2^32 checked before the width", 1, 100, 536870912, 2.0f, 0, HEIGHT},
        {"infinite x from a subnormal font ratio", 1, 1, 1, tiny, 0, HEIGHT},
        {"rows = 2^29 is over the row limit", 1, 1, 1, two_pow_minus_29, 0, HEIGHT},
        {"rows just under 2^29 pass to the cell limit", 1, 1, 1, std::nextafter(two_pow_minus_29, 1.0f), 0, CELLS},
        {"2^29 - 1 columns pass the width check", 1000, 10, 536870911, 2.0f, 0, CELLS},
        // The engine refuses these ratios first; the geometry must still not
        // turn a NaN or an infinite x into a row count.
        {"NaN font ratio", 4, 4, 1, std::numeric_limits<float>::quiet_NaN(), 0, HEIGHT},
        {"zero font ratio", 4, 4, 1, 0.0f, 0, HEIGHT},
        {"zero height", 5, 0, 1, 2.0f, 0, EMPTY},
        {"zero width, checked before everything", 0, 5, 536870912, tiny, 0, EMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SourceImage image = blank_image(c.w, c.h);
        const RenderRequest request{&image, c.columns, c.font_ratio, 0.1f};
        const auto rows = request_rows(request);
        const auto cells = request_cells(request);
        if (c.error.empty()) {
            ASSERT_TRUE(rows.has_value()) << rows.error().message();
            EXPECT_EQ(*rows, c.rows);
            ASSERT_TRUE(cells.has_value());
            EXPECT_EQ(*cells, std::uint64_t{c.rows} * c.columns);
        } else {
            ASSERT_FALSE(rows.has_value());
            EXPECT_EQ(rows.error().message(), c.error);
            ASSERT_FALSE(cells.has_value());
            EXPECT_EQ(cells.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace morlu
