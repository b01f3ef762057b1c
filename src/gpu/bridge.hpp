// The engine side of the GPU bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "glyphs/choice.h"
#include "error.hpp"
#include "sync.hpp"

namespace morlu::gpu {

inline constexpr const char* INIT_FAILED = "CUDA initialization failed";
inline constexpr const char* RENDER_FAILED_PREFIX = "CUDA renderer failed: ";
inline constexpr const char* LOCK_POISONED = "CUDA renderer lock poisoned";

// Size of the buffer the bridge functions write their failure text into.
inline constexpr std::size_t MESSAGE_CAPACITY = 512;

// Serialises all GPU use of the process: held for the whole of one GPU call.
extern PoisonMutex CUDA_LOCK;

// Scores the whole blocks of `cells` on the GPU. Fails with "CUDA
// initialization failed" (wrapping the runtime's reason) when no usable device
// is there, or "CUDA renderer failed: ..." when the GPU work fails. Throws
// Fault "CUDA renderer lock poisoned" if CUDA_LOCK was abandoned.
Result<std::vector<Choice>> render(std::span<const std::uint8_t> cells, float transparent_threshold);

// The two C-linkage entries of the host bridge, as render() calls them.
struct Bridge {
    std::int32_t (*available)(char* message, std::uint64_t message_capacity);
    std::int32_t (*render)(const unsigned char* cells, std::uint32_t cell_count, const std::uint64_t* masks,
                           const std::uint32_t* codes, std::uint32_t glyph_count, Choice* out,
                           float transparent_threshold, char* message, std::uint64_t message_capacity);
};

// render() over any bridge and lock: render(cells, t) is
// render_with({bridge_cuda_available, bridge_render_cuda}, CUDA_LOCK, cells, t).
Result<std::vector<Choice>> render_with(const Bridge& bridge, PoisonMutex& lock, std::span<const std::uint8_t> cells,
                                        float transparent_threshold);

// The text in a bridge's message buffer: its bytes up to the first NUL (all of
// them if there is none), decoded as UTF-8 with each invalid sequence replaced
// by U+FFFD (one per maximal invalid subpart).
std::string message_text(std::span<const char> buffer);

}  // namespace morlu::gpu
