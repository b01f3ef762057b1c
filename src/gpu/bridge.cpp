#include "gpu/bridge.hpp"

#include <array>
#include <limits>

#include "glyphs/table.hpp"
#include "gpu/bridge_abi.h"

namespace morlu::gpu {

PoisonMutex CUDA_LOCK{LOCK_POISONED};

namespace {

constexpr std::size_t CELL_BYTES = 256;

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string message_text(std::span<const char> buffer) {
    std::size_t n = 0;
    while (n < buffer.size() && buffer[n] != '\0') ++n;

    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(buffer[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte;
        // the narrowed ranges exclude overlong forms, surrogates and code
        // points above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            append_replacement(out);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && j - i < length) {
            const auto byte = static_cast<unsigned char>(buffer[j]);
            const bool second = j == i + 1;
            if (byte < (second ? low : 0x80) || byte > (second ? high : 0xBF)) break;
            ++j;
        }
        // A complete sequence is copied; a truncated one (the maximal valid
        // prefix) becomes one U+FFFD and decoding resumes at the byte that
        // broke it.
        if (j - i == length) {
            out.append(buffer.data() + i, length);
        } else {
            append_replacement(out);
        }
        i = j;
    }
    return out;
}

Result<std::vector<Choice>> render_with(const Bridge& bridge, PoisonMutex& lock, std::span<const std::uint8_t> cells,
                                        float transparent_threshold) {
    // The device check runs outside the lock: on a machine without a GPU the
    // call fails here and never waits for another renderer's GPU work.
    std::array<char, MESSAGE_CAPACITY> message{};
    if (bridge.available(message.data(), message.size()) != 0) {
        return fail(INIT_FAILED, Error(message_text(message)));
    }

    auto guard = lock.lock();

    const std::size_t n = cells.size() / CELL_BYTES;
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        // The engine's batching keeps a batch within 32 bits of cells.
        throw Fault("GPU batch exceeds 4294967295 cells");
    }
    // Nothing to score: a launch of zero blocks would be rejected by the
    // runtime, and an empty batch has the empty result on every backend.
    if (n == 0) return std::vector<Choice>{};

    std::vector<std::uint64_t> masks(GLYPH_COUNT);
    std::vector<std::uint32_t> codes(GLYPH_COUNT);
    for (std::size_t i = 0; i < GLYPH_COUNT; ++i) {
        masks[i] = GLYPHS[i].mask;
        codes[i] = GLYPHS[i].code;
    }
    std::vector<Choice> result(n);  // value-initialised: every record zero

    message.fill('\0');
    const std::int32_t code =
        bridge.render(cells.data(), static_cast<std::uint32_t>(n), masks.data(), codes.data(),
                      static_cast<std::uint32_t>(GLYPH_COUNT), result.data(), transparent_threshold, message.data(),
                      message.size());
    if (code != 0) return fail(RENDER_FAILED_PREFIX + message_text(message));
    return result;
}

Result<std::vector<Choice>> render(std::span<const std::uint8_t> cells, float transparent_threshold) {
    static constexpr Bridge BRIDGE{bridge_cuda_available, bridge_render_cuda};
    return render_with(BRIDGE, CUDA_LOCK, cells, transparent_threshold);
}

}  // namespace morlu::gpu
