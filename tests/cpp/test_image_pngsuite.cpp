// SourceImage against a second, independent decoder on every file of the
// PngSuite (and the photo and icon test images): libpng supplies the stored
// samples, converted to RGBA8 here by a literal copy of the expansion and
// reduction rules, so a fault in either libspng's use or in our conversion
// shows up as a pixel mismatch.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/source_image.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path PNGSUITE = fs::path(MORLU_TESTDATA_DIR) / "pngsuite";
const fs::path IMAGES = fs::path(MORLU_TESTDATA_DIR) / "images";

// What libpng reports of a file: the header, PLTE, tRNS and every stored
// sample, one value per sample (unpacked, 16-bit assembled), row-major.
struct Stored {
    png_uint_32 width = 0, height = 0;
    int colour_type = 0, depth = 0;
    int channels = 0;
    std::vector<unsigned> samples;
    std::vector<png_color> palette;
    bool has_trns = false;
    std::vector<png_byte> trns_alpha;  // palette images
    png_color_16 trns_colour{};        // grey and RGB images
    // libpng's working storage; kept here so that no object with a
    // destructor lives in the frame that longjmp unwinds to.
    std::vector<png_byte> raw;
    std::vector<png_bytep> rows;
    std::string error;
};

void libpng_error(png_structp png, png_const_charp message) {
    static_cast<Stored*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}
void libpng_warning(png_structp, png_const_charp) {}

bool read_stored(std::FILE* file, Stored& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &out, libpng_error, libpng_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    int interlace = 0;
    png_get_IHDR(png, info, &out.width, &out.height, &out.depth, &out.colour_type, &interlace, nullptr, nullptr);
    // The only transformations: one byte per sample below 8 bits (values
    // unchanged) and de-interlacing into plain rows.
    if (out.depth < 8) png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    out.channels = png_get_channels(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    out.raw.resize(row_bytes * out.height);
    out.rows.resize(out.height);
    for (png_uint_32 y = 0; y < out.height; ++y) out.rows[y] = out.raw.data() + y * row_bytes;
    png_read_image(png, out.rows.data());

    png_colorp plte = nullptr;
    int n_plte = 0;
    if (png_get_PLTE(png, info, &plte, &n_plte) != 0) out.palette.assign(plte, plte + n_plte);
    png_bytep alpha = nullptr;
    int n_trns = 0;
    png_color_16p colour = nullptr;
    if (png_get_tRNS(png, info, &alpha, &n_trns, &colour) != 0) {
        out.has_trns = true;
        if (out.colour_type == PNG_COLOR_TYPE_PALETTE) {
            out.trns_alpha.assign(alpha, alpha + n_trns);
        } else {
            out.trns_colour = *colour;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);

    const std::size_t count = std::size_t{out.width} * out.height * out.channels;
    out.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.samples[i] = out.depth == 16 ? (unsigned{out.raw[2 * i]} << 8 | out.raw[2 * i + 1]) : out.raw[i];
    }
    return true;
}

// The conversion rules, written out once more, independently of the library.
unsigned q(unsigned s) { return (s + 128) / 257; }

std::array<unsigned, 4> expected_pixel(const Stored& s, std::size_t pixel) {
    const unsigned* v = &s.samples[pixel * s.channels];
    const bool wide = s.depth == 16;
    auto eight = [&](unsigned x) { return wide ? q(x) : x; };
    switch (s.colour_type) {
    case PNG_COLOR_TYPE_GRAY: {
        const unsigned grey = wide ? q(v[0]) : v[0] * (255 / ((1u << s.depth) - 1));
        const bool clear = s.has_trns && v[0] == s.trns_colour.gray;
        return {grey, grey, grey, clear ? 0u : 255u};
    }
    case PNG_COLOR_TYPE_RGB: {
        const bool clear = s.has_trns && v[0] == s.trns_colour.red && v[1] == s.trns_colour.green &&
                           v[2] == s.trns_colour.blue;
        return {eight(v[0]), eight(v[1]), eight(v[2]), clear ? 0u : 255u};
    }
    case PNG_COLOR_TYPE_PALETTE: {
        const unsigned i = v[0];
        if (i >= s.palette.size()) return {0, 0, 0, 255};
        const png_color& c = s.palette[i];
        return {c.red, c.green, c.blue, i < s.trns_alpha.size() ? s.trns_alpha[i] : 255u};
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return {eight(v[0]), eight(v[0]), eight(v[0]), eight(v[1])};
    default:
        return {eight(v[0]), eight(v[1]), eight(v[2]), eight(v[3])};
    }
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares one decoded image with libpng's samples; reports the first
// differing pixel only, so a broken conversion does not flood the log.
void expect_matches(const morlu::SourceImage& image, const Stored& stored, const std::string& label) {
    ASSERT_EQ(image.width(), stored.width) << label;
    ASSERT_EQ(image.height(), stored.height) << label;
    const std::size_t count = std::size_t{stored.width} * stored.height;
    ASSERT_EQ(image.pixels().size(), count * 4) << label;
    for (std::size_t p = 0; p < count; ++p) {
        const auto want = expected_pixel(stored, p);
        const auto got = image.pixels().subspan(p * 4, 4);
        const std::array<unsigned, 4> have{got[0], got[1], got[2], got[3]};
        ASSERT_EQ(have, want) << label << ": pixel (" << p % stored.width << ", " << p / stored.width << ")";
    }
}

std::vector<fs::path> png_files(const fs::path& dir, bool corrupt) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".png") continue;
        if ((path.filename().string()[0] == 'x') == corrupt) files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(PngSuite, EveryValidFileMatchesLibpng) {
    std::vector<fs::path> files = png_files(PNGSUITE, false);
    ASSERT_GE(files.size(), 160u) << "PngSuite not found under " << PNGSUITE;
    for (const fs::path& path : png_files(IMAGES, false)) files.push_back(path);

    for (const fs::path& path : files) {
        const std::string label = path.filename().string();
        Stored stored;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr) << label;
        const bool read = read_stored(file, stored);
        std::fclose(file);
        ASSERT_TRUE(read) << label << ": libpng: " << stored.error;

        // Through the streamed file reader and from memory: both must agree
        // with libpng, which also proves them equal to each other.
        auto opened = morlu::SourceImage::open(path.string());
        ASSERT_TRUE(opened) << label << ": " << opened.error().message();
        expect_matches(*opened, stored, label + " (open)");

        const std::vector<std::uint8_t> bytes = read_file(path);
        auto decoded = morlu::SourceImage::from_png(bytes);
        ASSERT_TRUE(decoded) << label << ": " << decoded.error().message();
        expect_matches(*decoded, stored, label + " (from_png)");
    }
}

TEST(PngSuite, EveryCorruptFileFailsWithAFormatError) {
    const std::string signature = "Format error decoding Png: Invalid PNG signature.";
    const std::string prefix = "Format error decoding Png: ";
    const std::vector<std::string> bad_signature = {"xcrn0g04.png", "xlfn0g04.png", "xs1n0g01.png",
                                                    "xs2n0g01.png", "xs4n0g01.png", "xs7n0g01.png"};
    const std::vector<fs::path> files = png_files(PNGSUITE, true);
    ASSERT_EQ(files.size(), 14u);
    for (const fs::path& path : files) {
        const std::string name = path.filename().string();
        auto opened = morlu::SourceImage::open(path.string());
        ASSERT_FALSE(opened) << name << " decoded";
        const std::string& message = opened.error().message();
        if (std::find(bad_signature.begin(), bad_signature.end(), name) != bad_signature.end()) {
            EXPECT_EQ(message, signature) << name;
        } else {
            // Bad CRC of IHDR or of the last IDAT, colour type, bit depth,
            // missing IDAT: the decoder's own description follows the prefix.
            EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size() && message != signature)
                << name << ": " << message;
        }
        auto decoded = morlu::SourceImage::from_png(read_file(path));
        ASSERT_FALSE(decoded) << name << " decoded from memory";
        EXPECT_EQ(decoded.error().message(), message) << name;
    }
}

}  // namespace
