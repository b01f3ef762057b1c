// Decoded source pictures: 8-bit RGBA, straight alpha, row-major from the top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace morlu {

// An immutable picture behind a reference-counted handle: copying a
// SourceImage shares the pixels. Pixel (x, y) is at byte (y * width + x) * 4,
// R, G, B, A. The buffer holds at least width * height * 4 bytes; bytes past
// that (possible only with from_raw) take part in nothing.
class SourceImage {
public:
    // Reads and decodes a file; `path` is the operating system's byte string.
    // The format is chosen by the extension alone; only PNG is decoded.
    static Result<SourceImage> open(const std::string& path);
    // Decodes PNG data in place.
    static Result<SourceImage> from_png(std::span<const std::uint8_t> data);
    // Takes over a raw RGBA buffer without copying it.
    static Result<SourceImage> from_raw(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes);

    std::uint32_t width() const noexcept { return record_->width; }
    std::uint32_t height() const noexcept { return record_->height; }
    std::span<const std::uint8_t> pixels() const noexcept { return record_->pixels; }

private:
    struct Record {
        std::uint32_t width;
        std::uint32_t height;
        std::vector<std::uint8_t> pixels;
    };
    explicit SourceImage(std::shared_ptr<const Record> record) : record_(std::move(record)) {}

    // Fills exactly `length` bytes of `dst` from the next bytes of a PNG and
    // returns 0, or returns a libspng I/O code (SPNG_IO_EOF, SPNG_IO_ERROR).
    using ReadFn = int (*)(void* user, void* dst, std::size_t length);
    // Decodes a PNG delivered in order by `read`; the PNG half of `open`.
    static Result<SourceImage> decode_png_stream(ReadFn read, void* user);

    std::shared_ptr<const Record> record_;
};

}  // namespace morlu
