#include "gpu/bridge.hpp"

#include <array>
#include <limits>

#include "glyphs/table.hpp"
#include "gpu/bridge_abi.h"
#include "utf8.hpp"

namespace morlu::gpu {

PoisonMutex CUDA_LOCK{LOCK_POISONED};

namespace {

constexpr std::size_t CELL_BYTES = 256;

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string message_text(std::span<const char> buffer) {
    std::size_t n = 0;
    while (n < buffer.size() && buffer[n] != '\0') ++n;

    // Each well-formed sequence is copied; each maximal prefix of a broken
    // one becomes one U+FFFD, and decoding resumes at the byte that broke it.
    std::string out;
    out.reserve(n);
    for (std::string_view rest(buffer.data(), n); !rest.empty();) {
        const utf8::Sequence sequence = utf8::first_sequence(rest);
        if (sequence.valid) {
            out.append(rest.substr(0, sequence.length));
        } else {
            append_replacement(out);
        }
        rest.remove_prefix(sequence.length);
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
