// PNG decoding: libspng reads the file's own samples (no expansion, no
// 16-to-8 reduction, no gamma); the expansion of palette, low-bit grey and
// tRNS and the reduction of 16-bit samples to RGBA8 are done here, so the
// result depends on nothing but the stored samples.
#include "image/source_image.hpp"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace morlu {
namespace {

// Largest decoded image, in the bytes of the layout a PNG decoder expanding
// palette, low-bit grey and tRNS would produce (see expanded_bytes_per_pixel).
constexpr std::uint64_t MAX_DECODED_BYTES = std::uint64_t{512} << 20;
// Cap on libspng's own chunk data and chunk cache.
constexpr std::size_t DECODER_MEMORY_LIMIT = std::size_t{512} << 20;

constexpr const char* MEMORY_LIMIT_MESSAGE = "Memory limit exceeded";
constexpr const char* END_OF_FILE_MESSAGE = "unexpected end of file";
constexpr const char* FORMAT_ERROR_PREFIX = "Format error decoding Png: ";
constexpr const char* BAD_SIGNATURE_MESSAGE = "Format error decoding Png: Invalid PNG signature.";

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

Error decoder_error(int code) {
    switch (code) {
    case SPNG_IO_EOF:
    case SPNG_EOF:
        return Error(END_OF_FILE_MESSAGE);
    // libspng reports sizes it cannot represent (a row of 4 GiB or more in
    // the file's own layout) as an overflow; such an image is far over the
    // memory limit in any layout.
    case SPNG_EOVERFLOW:
    case SPNG_ECHUNK_LIMITS:
    case SPNG_EMEM:
        return Error(MEMORY_LIMIT_MESSAGE);
    case SPNG_ESIGNATURE:
        return Error(BAD_SIGNATURE_MESSAGE);
    default:
        return Error(std::string(FORMAT_ERROR_PREFIX) + spng_strerror(code));
    }
}

enum ColourType : std::uint8_t { GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6 };

// Bytes per pixel once palette images are expanded to RGB(A), low-bit grey to
// 8 bits and tRNS to an alpha channel, 16-bit samples kept at 16 bits. The
// memory limit is defined on this layout, whatever layout is decoded here.
unsigned expanded_bytes_per_pixel(const spng_ihdr& ihdr, bool has_trns) {
    const unsigned sample = ihdr.bit_depth == 16 ? 2 : 1;
    switch (ihdr.color_type) {
    case GREY: return sample * (has_trns ? 2 : 1);
    case RGB: return sample * (has_trns ? 4 : 3);
    case PALETTE: return has_trns ? 4 : 3;
    case GREY_ALPHA: return sample * 2;
    default: return sample * 4;
    }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

unsigned channels(std::uint8_t colour_type) {
    switch (colour_type) {
    case GREY: case PALETTE: return 1;
    case GREY_ALPHA: return 2;
    case RGB: return 3;
    default: return 4;
    }
}

// q(s) = (s + 128) / 257: the nearest 8-bit value, 32896 -> 128.
constexpr std::uint8_t reduce16(unsigned s) { return static_cast<std::uint8_t>((s + 128) / 257); }

// Sample i of a row in libspng's raw layout: packed MSB-first below 8 bits,
// big-endian at 16 bits.
template <unsigned Depth>
inline unsigned sample(const std::uint8_t* row, std::size_t i) {
    if constexpr (Depth == 16) {
        return (unsigned{row[2 * i]} << 8) | row[2 * i + 1];
    } else if constexpr (Depth == 8) {
        return row[i];
    } else {
        const std::size_t bit = i * Depth;
        const unsigned shift = 8 - Depth - static_cast<unsigned>(bit % 8);
        return (row[bit / 8] >> shift) & ((1u << Depth) - 1);
    }
}

struct Transparency {
    bool present = false;
    spng_trns chunk{};
};

template <unsigned Depth>
void convert_grey(const std::uint8_t* row, std::uint8_t* out, std::uint32_t width, const Transparency& t) {
    constexpr unsigned scale = Depth < 8 ? 255 / ((1u << Depth) - 1) : 1;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
        const unsigned v = sample<Depth>(row, x);
        const std::uint8_t grey = Depth == 16 ? reduce16(v) : static_cast<std::uint8_t>(v * scale);
        out[0] = out[1] = out[2] = grey;
        out[3] = t.present && v == t.chunk.gray ? 0 : 255;
    }
}

template <unsigned Depth>
void convert_rgb(const std::uint8_t* row, std::uint8_t* out, std::uint32_t width, const Transparency& t) {
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
        const unsigned r = sample<Depth>(row, 3 * std::size_t{x});
        const unsigned g = sample<Depth>(row, 3 * std::size_t{x} + 1);
        const unsigned b = sample<Depth>(row, 3 * std::size_t{x} + 2);
        if constexpr (Depth == 16) {
            out[0] = reduce16(r), out[1] = reduce16(g), out[2] = reduce16(b);
        } else {
            out[0] = static_cast<std::uint8_t>(r), out[1] = static_cast<std::uint8_t>(g),
            out[2] = static_cast<std::uint8_t>(b);
        }
        const bool keyed = t.present && r == t.chunk.red && g == t.chunk.green && b == t.chunk.blue;
        out[3] = keyed ? 0 : 255;
    }
}

template <unsigned Depth>
void convert_grey_alpha(const std::uint8_t* row, std::uint8_t* out, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
        const unsigned v = sample<Depth>(row, 2 * std::size_t{x});
        const unsigned a = sample<Depth>(row, 2 * std::size_t{x} + 1);
        if constexpr (Depth == 16) {
            out[0] = out[1] = out[2] = reduce16(v);
            out[3] = reduce16(a);
        } else {
            out[0] = out[1] = out[2] = static_cast<std::uint8_t>(v);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
}

void convert_rgba16(const std::uint8_t* row, std::uint8_t* out, std::uint32_t width) {
    for (std::size_t i = 0; i < std::size_t{width} * 4; ++i) out[i] = reduce16(sample<16>(row, i));
}

// The palette as RGBA for all 256 indices: entries beyond the tRNS list are
// opaque, indices beyond PLTE are opaque black.
using Lookup = std::array<std::array<std::uint8_t, 4>, 256>;

Lookup palette_lookup(const spng_plte& plte, const Transparency& t) {
    Lookup lookup;
    for (unsigned i = 0; i < 256; ++i) {
        if (i < plte.n_entries) {
            const spng_plte_entry& e = plte.entries[i];
            const bool has_alpha = t.present && i < t.chunk.n_type3_entries;
            lookup[i] = {e.red, e.green, e.blue, has_alpha ? t.chunk.type3_alpha[i] : std::uint8_t{255}};
        } else {
            lookup[i] = {0, 0, 0, 255};
        }
    }
    return lookup;
}

template <unsigned Depth>
void convert_palette(const std::uint8_t* row, std::uint8_t* out, std::uint32_t width, const Lookup& lookup) {
    for (std::uint32_t x = 0; x < width; ++x, out += 4) std::memcpy(out, lookup[sample<Depth>(row, x)].data(), 4);
}

// Converts one row of `width` pixels; the colour type and bit depth have
// been validated by libspng, so every combination reaching here is legal.
void convert_row(const spng_ihdr& ihdr, const std::uint8_t* row, std::uint8_t* out, const Transparency& t,
                 const Lookup& lookup) {
    const std::uint32_t w = ihdr.width;
    const bool wide = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
    case GREY:
        switch (ihdr.bit_depth) {
        case 1: return convert_grey<1>(row, out, w, t);
        case 2: return convert_grey<2>(row, out, w, t);
        case 4: return convert_grey<4>(row, out, w, t);
        case 8: return convert_grey<8>(row, out, w, t);
        default: return convert_grey<16>(row, out, w, t);
        }
    case PALETTE:
        switch (ihdr.bit_depth) {
        case 1: return convert_palette<1>(row, out, w, lookup);
        case 2: return convert_palette<2>(row, out, w, lookup);
        case 4: return convert_palette<4>(row, out, w, lookup);
        default: return convert_palette<8>(row, out, w, lookup);
        }
    case RGB:
        return wide ? convert_rgb<16>(row, out, w, t) : convert_rgb<8>(row, out, w, t);
    case GREY_ALPHA:
        return wide ? convert_grey_alpha<16>(row, out, w) : convert_grey_alpha<8>(row, out, w);
    default:
        if (wide) return convert_rgba16(row, out, w);
        std::memcpy(out, row, std::size_t{w} * 4);
    }
}

// Reads the header and the chunks before the image data, applies the memory
// limit, decodes the stored samples and converts them to RGBA8. `ctx` has
// its source set.
Result<SourceImage> decode(spng_ctx* ctx) {
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx, &ihdr)) return std::unexpected(decoder_error(rc));

    // libspng's getters read every chunk before the first IDAT; tRNS and
    // PLTE must precede it, so what they report here is final.
    Transparency trns;
    if (int rc = spng_get_trns(ctx, &trns.chunk); rc == SPNG_OK) {
        trns.present = true;
    } else if (rc != SPNG_ECHUNKAVAIL) {
        return std::unexpected(decoder_error(rc));
    }

    const std::uint64_t expanded = saturating_mul(
        saturating_mul(ihdr.width, ihdr.height), expanded_bytes_per_pixel(ihdr, trns.present));
    if (expanded > MAX_DECODED_BYTES) return fail(MEMORY_LIMIT_MESSAGE);

    Lookup lookup{};
    if (ihdr.color_type == PALETTE) {
        spng_plte plte{};
        if (int rc = spng_get_plte(ctx, &plte)) return std::unexpected(decoder_error(rc));
        lookup = palette_lookup(plte, trns);
    }

    // The stored layout is never larger than the expanded one, so it is
    // bounded by the limit above. Rows are byte-aligned.
    const std::uint64_t bits_per_row = std::uint64_t{ihdr.width} * channels(ihdr.color_type) * ihdr.bit_depth;
    const std::size_t stride = static_cast<std::size_t>((bits_per_row + 7) / 8);
    const std::size_t stored_size = stride * ihdr.height;
    std::size_t needed = 0;
    if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &needed)) return std::unexpected(decoder_error(rc));
    if (needed != stored_size) return std::unexpected(decoder_error(SPNG_EINTERNAL));

    // Zeroed: libspng de-interlaces packed (sub-byte) pixels by OR-ing them
    // into place. calloc takes large blocks as fresh zero pages, so a file
    // that fails early never touches most of them.
    std::unique_ptr<std::uint8_t, FreeDeleter> stored(static_cast<std::uint8_t*>(std::calloc(stored_size, 1)));
    if (!stored) return fail(MEMORY_LIMIT_MESSAGE);
    if (int rc = spng_decode_image(ctx, stored.get(), stored_size, SPNG_FMT_RAW, 0)) {
        return std::unexpected(decoder_error(rc));
    }
    // libspng checks the CRC of the last IDAT chunk only when it reads on to
    // the chunks after it. Those are read here so that a corrupt final IDAT
    // (or IEND) fails; a file that simply ends after the image data is whole.
    if (int rc = spng_decode_chunks(ctx); rc != SPNG_OK && rc != SPNG_IO_EOF && rc != SPNG_EOF) {
        return std::unexpected(decoder_error(rc));
    }

    const std::size_t out_stride = std::size_t{ihdr.width} * 4;
    std::vector<std::uint8_t> pixels(out_stride * ihdr.height);
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
        convert_row(ihdr, stored.get() + y * stride, pixels.data() + y * out_stride, trns, lookup);
    }
    return SourceImage::from_raw(ihdr.width, ihdr.height, std::move(pixels));
}

Result<Context> new_context() {
    Context ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx) return fail(MEMORY_LIMIT_MESSAGE);
    if (int rc = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD)) {
        return std::unexpected(decoder_error(rc));
    }
    if (int rc = spng_set_chunk_limits(ctx.get(), DECODER_MEMORY_LIMIT, DECODER_MEMORY_LIMIT)) {
        return std::unexpected(decoder_error(rc));
    }
    return ctx;
}

constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// True when `head`, however short, disagrees with the signature: such data
// is not a PNG, and saying so beats reporting that it ended too soon.
bool wrong_signature(std::span<const std::uint8_t> head) {
    const std::size_t n = std::min(head.size(), sizeof SIGNATURE);
    return !std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n), SIGNATURE);
}

// Chunks no result depends on that libspng would otherwise parse and keep,
// each counted against its limit on stored chunks (1000): text and suggested
// palettes. A valid file may hold any number of them, so they never reach it.
bool dropped_chunk(const std::uint8_t* type) {
    constexpr const char* DROPPED[] = {"tEXt", "zTXt", "iTXt", "sPLT"};
    for (const char* name : DROPPED) {
        if (std::memcmp(type, name, 4) == 0) return true;
    }
    return false;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Serves libspng from the caller's reader, after the signature has been
// read and checked a byte at a time, and leaves out the chunks that
// dropped_chunk names. Chunk framing is followed from the header of each
// chunk; the first chunk (IHDR when the file is valid) always passes, and a
// length beyond the PNG maximum ends the framing, so that libspng sees and
// reports such a file as it is.
class StreamAdapter {
public:
    using ReadFn = int (*)(void* user, void* dst, std::size_t length);

    StreamAdapter(ReadFn reader, void* reader_user) : read_(reader), user_(reader_user) {}

    std::optional<Error> read_signature() {
        for (std::size_t i = 0; i < sizeof SIGNATURE; ++i) {
            std::uint8_t byte = 0;
            if (int rc = read_(user_, &byte, 1)) return decoder_error(rc);
            head_[i] = byte;
            if (wrong_signature(std::span(head_, i + 1))) return Error(BAD_SIGNATURE_MESSAGE);
        }
        held_ = sizeof SIGNATURE;
        return std::nullopt;
    }

    static int read(spng_ctx*, void* user, void* dst, std::size_t length) {
        return static_cast<StreamAdapter*>(user)->fill(static_cast<std::uint8_t*>(dst), length);
    }

private:
    static constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7FFFFFFF;
    // Bytes left of the current chunk (data and CRC) once its header has
    // been served; UNFRAMED once framing has ended.
    static constexpr std::uint64_t UNFRAMED = UINT64_MAX;

    int fill(std::uint8_t* out, std::size_t length) {
        while (length > 0) {
            if (held_ > 0) {
                // Held bytes (the signature, then a chunk header) go first.
                const std::size_t n = std::min(length, held_);
                std::memcpy(out, head_ + (sizeof head_ - held_), n);
                held_ -= n;
                out += n;
                length -= n;
                continue;
            }
            if (remaining_ == 0) {
                if (int rc = next_chunk()) return rc;
                continue;
            }
            const std::size_t n = remaining_ == UNFRAMED ? length
                                                         : static_cast<std::size_t>(std::min<std::uint64_t>(length, remaining_));
            if (int rc = read_(user_, out, n)) return rc;
            if (remaining_ != UNFRAMED) remaining_ -= n;
            out += n;
            length -= n;
        }
        return 0;
    }

    // Reads chunk headers until one that passes, skipping dropped chunks
    // whole; holds the passing header for fill().
    int next_chunk() {
        for (;;) {
            std::uint8_t header[8];
            if (int rc = read_(user_, header, sizeof header)) return rc;
            const std::uint32_t chunk_length = be32(header);
            if (chunk_length <= MAX_CHUNK_LENGTH && chunks_passed_ > 0 && dropped_chunk(header + 4)) {
                if (int rc = skip(std::uint64_t{chunk_length} + 4)) return rc;
                continue;
            }
            std::memcpy(head_, header, sizeof header);
            held_ = sizeof header;
            remaining_ = chunk_length <= MAX_CHUNK_LENGTH ? std::uint64_t{chunk_length} + 4 : UNFRAMED;
            ++chunks_passed_;
            return 0;
        }
    }

    int skip(std::uint64_t count) {
        std::uint8_t scratch[4096];
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
            if (int rc = read_(user_, scratch, n)) return rc;
            count -= n;
        }
        return 0;
    }

    ReadFn read_;
    void* user_;
    std::uint8_t head_[8] = {};
    std::size_t held_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t chunks_passed_ = 0;
};

// Serves a PNG held in memory the way a file is served: the same adapter and
// libspng's stream mode, so that the same bytes decode to the same image or
// the same error whichever way they arrive.
struct MemoryReader {
    std::span<const std::uint8_t> rest;

    static int read(void* user, void* dst, std::size_t length) {
        auto* self = static_cast<MemoryReader*>(user);
        const std::size_t n = std::min(length, self->rest.size());
        if (n > 0) std::memcpy(dst, self->rest.data(), n);
        self->rest = self->rest.subspan(n);
        return n == length ? 0 : SPNG_IO_EOF;
    }
};

}  // namespace

Result<SourceImage> SourceImage::from_png(std::span<const std::uint8_t> data) {
    // Empty data and a wrong signature are judged by the stream's own
    // signature check, exactly as for a file.
    MemoryReader reader{data};
    return decode_png_stream(&MemoryReader::read, &reader);
}

Result<SourceImage> SourceImage::decode_png_stream(ReadFn read, void* user) {
    auto ctx = new_context();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    StreamAdapter adapter(read, user);
    if (auto refusal = adapter.read_signature()) return std::unexpected(std::move(*refusal));
    if (int rc = spng_set_png_stream(ctx->get(), &StreamAdapter::read, &adapter)) {
        return std::unexpected(decoder_error(rc));
    }
    return decode(ctx->get());
}

}  // namespace morlu
