// SourceImage: raw buffers, the conversion rules on small crafted PNGs, the
// memory limit, truncated input, and how `open` treats paths, extensions and
// operating-system failures.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/source_image.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using morlu::SourceImage;

const fs::path PNGSUITE = fs::path(MORLU_TESTDATA_DIR) / "pngsuite";

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string message_of(const morlu::Result<SourceImage>& result) { return result ? "(decoded)" : result.error().message(); }

// ------------------------------------------------------------ PNG building

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& png, const char (&type)[5], const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

Bytes be16(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) out.push_back(static_cast<std::uint8_t>(v >> 8)), out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

struct Png {
    std::uint32_t width, height;
    std::uint8_t depth, colour_type;
    std::vector<Bytes> rows;  // packed stored samples, without filter bytes
    std::optional<Bytes> plte = std::nullopt;
    std::optional<Bytes> trns = std::nullopt;

    Bytes header() const {
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        Bytes ihdr;
        put32(ihdr, width);
        put32(ihdr, height);
        ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, 0});
        put_chunk(png, "IHDR", ihdr);
        if (plte) put_chunk(png, "PLTE", *plte);
        if (trns) put_chunk(png, "tRNS", *trns);
        return png;
    }

    Bytes encode() const {
        Bytes png = header();
        Bytes raw;
        for (const Bytes& row : rows) {
            raw.push_back(0);  // filter type None
            raw.insert(raw.end(), row.begin(), row.end());
        }
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        Bytes idat(size);
        EXPECT_EQ(compress(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
        idat.resize(size);
        put_chunk(png, "IDAT", idat);
        put_chunk(png, "IEND", {});
        return png;
    }
};

// ------------------------------------------------------------ from_raw

TEST(FromRaw, AcceptsEnoughBytesAndRefusesTooFew) {
    struct Case {
        std::uint32_t width, height;
        std::size_t length;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {2, 3, 24, nullptr},
        {2, 3, 25, nullptr},  // the surplus byte stays in the buffer, unused
        {2, 3, 23, "RGBA buffer length does not match 2x3"},
        {0, 5, 0, nullptr},
        {5, 0, 7, nullptr},
        {1, 1, 0, "RGBA buffer length does not match 1x1"},
        // 65536 * 4 * 16384 = 2^34: zero if the product were taken in 32 bits.
        {65536, 16384, 0, "RGBA buffer length does not match 65536x16384"},
        // Overflows 64 bits.
        {4294967295u, 4294967295u, 0, "RGBA buffer length does not match 4294967295x4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " with " + std::to_string(c.length));
        Bytes bytes(c.length);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const Bytes copy = bytes;
        const std::uint8_t* data = bytes.data();
        auto image = SourceImage::from_raw(c.width, c.height, std::move(bytes));
        if (c.error) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(image) << image.error().message();
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        // Taken over as given: same storage, same length, same bytes.
        EXPECT_EQ(image->pixels().size(), c.length);
        if (c.length > 0) {
            EXPECT_EQ(image->pixels().data(), data);
        }
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), image->pixels().begin(), image->pixels().end()));
    }
}

// ------------------------------------------------------------ conversion

TEST(PngConversion, SamplesBecomeRgba8ByTheRules) {
    struct Case {
        const char* name;
        Png png;
        Bytes rgba;
    };
    const Case cases[] = {
        {"16-bit RGBA reduced by (s + 128) / 257",
         {1, 1, 16, 6, {be16({65535, 32896, 128, 129})}},
         {255, 128, 0, 1}},
        {"16-bit grey at the rounding boundaries",
         {9, 1, 16, 0, {be16({0, 128, 129, 385, 386, 32896, 65406, 65407, 65535})}},
         {0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 1, 255, 1, 1, 1, 255, 2, 2, 2, 255,
          128, 128, 128, 255, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
        {"16-bit grey with alpha",
         {1, 1, 16, 4, {be16({32896, 129})}},
         {128, 128, 128, 1}},
        {"1-bit grey scaled by 255",
         {3, 1, 1, 0, {{0b01000000}}},
         {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
        {"2-bit grey scaled by 85",
         {4, 1, 2, 0, {{0b00011011}}},
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"2-bit grey, tRNS grey 1 compared before scaling",
         {4, 1, 2, 0, {{0b00011011}}, std::nullopt, be16({1})},
         {0, 0, 0, 255, 85, 85, 85, 0, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"4-bit grey scaled by 17, rows byte-aligned",
         {3, 2, 4, 0, {{0x01, 0xF0}, {0x10, 0x00}}},
         {0, 0, 0, 255, 17, 17, 17, 255, 255, 255, 255, 255,
          17, 17, 17, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
        {"16-bit grey tRNS matches the stored sample exactly, not its reduction",
         {2, 1, 16, 0, {be16({0x0101, 0x0100})}, std::nullopt, be16({0x0101})},
         {1, 1, 1, 0, 1, 1, 1, 255}},
        {"8-bit RGB tRNS needs all three samples equal",
         {3, 1, 8, 2, {{10, 20, 30, 10, 20, 31, 30, 20, 10}}, std::nullopt, be16({10, 20, 30})},
         {10, 20, 30, 0, 10, 20, 31, 255, 30, 20, 10, 255}},
        {"16-bit RGB tRNS at 16 bits",
         {2, 1, 16, 2, {be16({0x1234, 0x5678, 0x9ABC, 0x1234, 0x5678, 0x9ABD})}, std::nullopt,
          be16({0x1234, 0x5678, 0x9ABC})},
         {18, 86, 154, 0, 18, 86, 154, 255}},
        {"palette: tRNS for the first entries, opaque after, black past PLTE",
         {4, 1, 8, 3, {{0, 1, 2, 255}}, Bytes{1, 2, 3, 4, 5, 6}, Bytes{7}},
         {1, 2, 3, 7, 4, 5, 6, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
        {"2-bit palette with an index past a three-entry PLTE",
         {4, 1, 2, 3, {{0b00011011}}, Bytes{9, 9, 9, 8, 8, 8, 7, 7, 7}},
         {9, 9, 9, 255, 8, 8, 8, 255, 7, 7, 7, 255, 0, 0, 0, 255}},
        {"8-bit grey with alpha and RGBA copied unchanged",
         {1, 1, 8, 4, {{200, 3}}},
         {200, 200, 200, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = SourceImage::from_png(c.png.encode());
        ASSERT_TRUE(image) << image.error().message();
        EXPECT_EQ(image->width(), c.png.width);
        EXPECT_EQ(image->height(), c.png.height);
        EXPECT_EQ(Bytes(image->pixels().begin(), image->pixels().end()), c.rgba);
    }
}

// ------------------------------------------------------------ memory limit

TEST(PngMemoryLimit, DecodedSizeOfTheExpandedLayoutIsCappedAt512MiB) {
    // Headers only, followed by an IDAT that claims more data than follows:
    // an image under the limit fails afterwards for want of data, so nothing
    // the size of the image is ever filled.
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint8_t depth, colour_type;
        bool trns;
        bool over;
    };
    const Case cases[] = {
        {"16-bit RGBA, exactly 512 MiB", 8192, 8192, 16, 6, false, false},
        {"16-bit RGBA, one row more", 8192, 8193, 16, 6, false, true},
        {"8-bit grey, 1 byte per pixel", 16384, 32768, 8, 0, false, false},
        {"8-bit grey, one row more", 16384, 32769, 8, 0, false, true},
        {"1-bit grey counts as 8-bit", 16384, 32769, 1, 0, false, true},
        {"8-bit grey with tRNS, 2 bytes per pixel", 16384, 16385, 8, 0, true, true},
        {"16-bit grey with tRNS, 4 bytes per pixel", 8192, 16385, 16, 0, true, true},
        {"palette, 3 bytes per pixel", 16384, 8193, 8, 3, false, false},
        {"palette with tRNS, 4 bytes per pixel", 16384, 8193, 8, 3, true, true},
        {"16-bit RGB, 6 bytes per pixel", 8192, 8193, 16, 2, false, false},
        {"16-bit RGB with tRNS, 8 bytes per pixel", 8192, 8193, 16, 2, true, true},
        {"largest dimensions PNG allows", 2147483647u, 2147483647u, 16, 6, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Png png{c.width, c.height, c.depth, c.colour_type, {}};
        if (c.colour_type == 3) png.plte = Bytes{1, 2, 3};
        if (c.trns) png.trns = c.colour_type == 3 ? Bytes{0} : c.colour_type == 0 ? be16({0}) : be16({0, 0, 0});
        Bytes bytes = png.header();
        put32(bytes, 1000);
        bytes.insert(bytes.end(), {'I', 'D', 'A', 'T', 0x78, 0x01});
        const std::string message = message_of(SourceImage::from_png(bytes));
        if (c.over) {
            EXPECT_EQ(message, "Memory limit exceeded");
        } else {
            EXPECT_EQ(message, "unexpected end of file");
        }
    }
}

// ------------------------------------------------------------ truncation and integrity

// End of the data of the last IDAT chunk.
std::size_t image_data_end(const Bytes& png) {
    std::size_t end = 0;
    for (std::size_t pos = 8; pos + 8 <= png.size();) {
        const std::uint32_t length = std::uint32_t{png[pos]} << 24 | std::uint32_t{png[pos + 1]} << 16 |
                                     std::uint32_t{png[pos + 2]} << 8 | png[pos + 3];
        if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") end = pos + 8 + length;
        pos += 12 + length;
    }
    return end;
}

TEST(PngTruncation, EveryPrefixEndingBeforeTheImageDataIsAnUnexpectedEnd) {
    EXPECT_EQ(message_of(SourceImage::from_png({})), "unexpected end of file");
    // Plain grey, interlaced packed grey, palette with tRNS.
    for (const char* name : {"basn0g08.png", "basi0g01.png", "tbbn3p08.png"}) {
        SCOPED_TRACE(name);
        const Bytes full = read_file(PNGSUITE / name);
        auto whole = SourceImage::from_png(full);
        ASSERT_TRUE(whole) << whole.error().message();
        const std::size_t data_end = image_data_end(full);
        ASSERT_GT(data_end, 0u);
        for (std::size_t n = 0; n < full.size(); ++n) {
            auto part = SourceImage::from_png(std::span(full).first(n));
            if (n < data_end) {
                ASSERT_EQ(message_of(part), "unexpected end of file") << "prefix " << n;
            } else {
                // Only the last CRC or IEND is missing: the image is whole.
                ASSERT_TRUE(part) << "prefix " << n << ": " << part.error().message();
                ASSERT_TRUE(std::ranges::equal(part->pixels(), whole->pixels())) << "prefix " << n;
            }
        }
    }
}

TEST(PngIntegrity, CriticalCrcFailsAncillaryCrcIsSkippedAdlerIsIgnored) {
    const Png grey{2, 1, 8, 0, {{10, 20}}};
    const Bytes good = grey.encode();
    const std::size_t data_end = image_data_end(good);

    Bytes bad_idat_crc = good;
    bad_idat_crc[data_end] ^= 1;
    EXPECT_EQ(message_of(SourceImage::from_png(bad_idat_crc)), "Format error decoding Png: invalid chunk checksum");

    Bytes bad_iend_crc = good;
    bad_iend_crc.back() ^= 1;
    EXPECT_EQ(message_of(SourceImage::from_png(bad_iend_crc)), "Format error decoding Png: invalid chunk checksum");

    // A tRNS whose CRC is wrong is dropped: no pixel turns transparent.
    Png keyed = grey;
    keyed.trns = be16({10});
    Bytes bad_trns_crc = keyed.encode();
    bad_trns_crc[8 + 25 + 8 + 2] ^= 1;  // the tRNS CRC, after signature, IHDR, tRNS header and data
    auto dropped = SourceImage::from_png(bad_trns_crc);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(Bytes(dropped->pixels().begin(), dropped->pixels().end()), (Bytes{10, 10, 10, 255, 20, 20, 20, 255}));

    // A wrong Adler-32 at the end of the zlib stream (IDAT CRC made to fit).
    Bytes bad_adler = grey.header();
    const std::size_t idat_start = bad_adler.size();
    const Bytes tail(good.begin() + static_cast<std::ptrdiff_t>(idat_start), good.end());
    const std::size_t idat_length = data_end - idat_start - 8;
    Bytes idat(tail.begin() + 8, tail.begin() + 8 + static_cast<std::ptrdiff_t>(idat_length));
    idat.back() ^= 1;
    put_chunk(bad_adler, "IDAT", idat);
    put_chunk(bad_adler, "IEND", {});
    auto adler = SourceImage::from_png(bad_adler);
    ASSERT_TRUE(adler) << adler.error().message();
    EXPECT_EQ(Bytes(adler->pixels().begin(), adler->pixels().end()), (Bytes{10, 10, 10, 255, 20, 20, 20, 255}));
}


// ------------------------------------------------------------ open

class OpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("morlu-image-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    const Bytes empty_{};
};

TEST_F(OpenTest, SignatureIsJudgedOnTheBytesThatExist) {
    const std::string signature = "Format error decoding Png: Invalid PNG signature.";
    struct Case {
        Bytes bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{'a', 'b', 'c'}, signature},
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, 0x0B, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, signature},
        {{0x89, 'P', 'N', 'G', '\n', '\n', 0x1A, '\n'}, signature},
        {{0x89, 'P', 'N'}, "unexpected end of file"},
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, "unexpected end of file"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message_of(SourceImage::from_png(cases[i].bytes)), cases[i].message);
        write_file(dir_ / "data.png", cases[i].bytes);
        EXPECT_EQ(message_of(SourceImage::open(path("data.png"))), cases[i].message);
    }
}

TEST_F(OpenTest, ExtensionChoosesTheFormatOrTheMessage) {
    const Bytes png = read_file(PNGSUITE / "basn2c08.png");
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
    const std::string unknown_prefix = "The file extension `.\"";
    const std::string unknown_suffix = "\"` was not recognized as an image format";
    struct Case {
        std::string name;  // written into the temp dir with PNG content unless `content` is set
        std::string message;  // empty: decodes
        const Bytes* content = nullptr;
    };
    const std::vector<Case> cases = {
        {"picture.png", ""},
        {"picture.PNG", ""},
        {"picture.Png", ""},
        {"picture.apng", ""},
        {"picture.APNG", ""},
        {".hidden.png", ""},
        {"archive.tar.png", ""},
        {"picture", "The image format could not be determined"},
        {".png", "The image format could not be determined"},
        {"no.extension/picture", "The image format could not be determined"},
        {"picture.", unknown_prefix + unknown_suffix},
        {"x.Xyz", unknown_prefix + "Xyz" + unknown_suffix},
        {"picture.png.bak", unknown_prefix + "bak" + unknown_suffix},
        {"picture.pngx", unknown_prefix + "pngx" + unknown_suffix},
        {"picture.p\xC3\xA9g", unknown_prefix + "p\xC3\xA9g" + unknown_suffix},
        {"picture.a\"b\\c", unknown_prefix + "a\\\"b\\\\c" + unknown_suffix},
        {"picture.a\xFF", unknown_prefix + "a\\xff" + unknown_suffix},
        {"picture.a\tb", unknown_prefix + "a\\tb" + unknown_suffix},
        {"picture.jpg", "The image format Jpeg is not supported"},
        {"picture.JPEG", "The image format Jpeg is not supported"},
        {"picture.jfif", "The image format Jpeg is not supported"},
        {"picture.gif", "The image format Gif is not supported"},
        {"picture.webp", "The image format WebP is not supported"},
        {"picture.pbm", "The image format Pnm is not supported"},
        {"picture.pam", "The image format Pnm is not supported"},
        {"picture.ppm", "The image format Pnm is not supported"},
        {"picture.pgm", "The image format Pnm is not supported"},
        {"picture.pnm", "The image format Pnm is not supported"},
        {"picture.tif", "The image format Tiff is not supported"},
        {"picture.TIFF", "The image format Tiff is not supported"},
        {"picture.tga", "The image format Tga is not supported"},
        {"picture.dds", "The image format Dds is not supported"},
        {"picture.bmp", "The image format Bmp is not supported"},
        {"picture.ico", "The image format Ico is not supported"},
        {"picture.hdr", "The image format Hdr is not supported"},
        {"picture.exr", "The image format OpenExr is not supported"},
        {"picture.ff", "The image format Farbfeld is not supported"},
        {"picture.avif", "The image format Avif is not supported"},
        {"picture.qoi", "The image format Qoi is not supported"},
        // The content is never examined to choose a format.
        {"photo.png", "Format error decoding Png: Invalid PNG signature.", &jpeg},
        {"empty.png", "unexpected end of file", &empty_},
    };
    fs::create_directories(dir_ / "no.extension");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / c.name, c.content ? *c.content : png);
        auto image = SourceImage::open(path(c.name));
        if (c.message.empty()) {
            ASSERT_TRUE(image) << image.error().message();
            EXPECT_EQ(image->width(), 32u);
        } else {
            EXPECT_EQ(message_of(image), c.message);
        }
    }
}

TEST_F(OpenTest, AnimatedPngGivesItsDefaultImage) {
    const Png still{2, 1, 8, 0, {{10, 20}}};
    const Bytes plain = still.encode();
    const std::size_t idat_start = still.header().size();
    auto frame_control = [](std::uint32_t sequence) {
        Bytes fctl;
        for (std::uint32_t v : {sequence, 2u, 1u, 0u, 0u}) put32(fctl, v);
        fctl.insert(fctl.end(), {0, 1, 0, 1, 0, 0});
        return fctl;
    };
    Bytes animated = still.header();
    Bytes actl;
    put32(actl, 2);
    put32(actl, 0);
    put_chunk(animated, "acTL", actl);
    put_chunk(animated, "fcTL", frame_control(0));
    // The default image's IDAT, copied whole with its CRC.
    animated.insert(animated.end(), plain.begin() + static_cast<std::ptrdiff_t>(idat_start), plain.end() - 12);
    put_chunk(animated, "fcTL", frame_control(1));
    // The second frame, white: fdAT is a sequence number and zlib data.
    const Bytes raw = {0, 0xFF, 0xFF};
    uLongf size = compressBound(3);
    Bytes second(4 + size);
    second[3] = 2;
    ASSERT_EQ(compress(second.data() + 4, &size, raw.data(), 3), Z_OK);
    second.resize(4 + size);
    put_chunk(animated, "fdAT", second);
    put_chunk(animated, "IEND", {});

    write_file(dir_ / "moving.apng", animated);
    auto image = SourceImage::open(path("moving.apng"));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(Bytes(image->pixels().begin(), image->pixels().end()), (Bytes{10, 10, 10, 255, 20, 20, 20, 255}));
}

TEST_F(OpenTest, FailuresToOpenOrReadReportTheOperatingSystemError) {
    write_file(dir_ / "file.png", read_file(PNGSUITE / "basn0g08.png"));
    fs::create_directories(dir_ / "folder.png");
    fs::create_directories(dir_ / "folder");
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Opened before the extension is judged.
        {path("missing.jpg"), "No such file or directory (os error 2)"},
        {path("missing"), "No such file or directory (os error 2)"},
        {path("missing.png"), "No such file or directory (os error 2)"},
        {path("file.png/inner.png"), "Not a directory (os error 20)"},
        // A directory opens; reading it fails.
        {path("folder.png"), "Is a directory (os error 21)"},
        {path("folder"), "The image format could not be determined"},
        // The last component decides: "." is not one, ".." has no extension.
        {path("folder.png/."), "Is a directory (os error 21)"},
        {path("folder.png/"), "Is a directory (os error 21)"},
        {path("folder.png/.."), "The image format could not be determined"},
        {std::string("file.png\0.jpg", 13), "file name contained an unexpected NUL byte"},
        {"", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(message_of(SourceImage::open(c.path)), c.message);
    }
}

TEST_F(OpenTest, ReadErrorIsReported) {
    // /proc/self/mem opens but its first page is unmapped: read gives EIO.
    fs::create_symlink("/proc/self/mem", dir_ / "memory.png");
    if (::access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem";
    EXPECT_EQ(message_of(SourceImage::open(path("memory.png"))), "Input/output error (os error 5)");
}

}  // namespace
