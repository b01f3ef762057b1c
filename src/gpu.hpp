// The engine side of the GPU bridge.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "choice.h"
#include "error.hpp"
#include "sync.hpp"

namespace morlu::gpu {

// Serialises all GPU use of the process: held for the whole of one GPU call.
extern PoisonMutex CUDA_LOCK;

// Scores the whole blocks of `cells` on the GPU. Fails with "CUDA
// initialization failed" (wrapping the runtime's reason) when no usable device
// is there, or "CUDA renderer failed: ..." when the GPU work fails. Throws
// Fault "CUDA renderer lock poisoned" if CUDA_LOCK was abandoned.
Result<std::vector<Choice>> render(std::span<const std::uint8_t> cells, float transparent_threshold);

}  // namespace morlu::gpu
