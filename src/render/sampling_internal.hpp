// Pieces of the cell sampler that its tests check on their own.
#pragma once

#include <cstdint>

namespace morlu::sampling_detail {

// round(v) with halves away from zero, for v already clamped to [0, 255]
// (a -0.0 counts as 0). Equal to (uint8_t)std::round(v) on that range, but
// without a library call per sample: v - trunc(v) is exact for floats below
// 2^23, so comparing it with 0.5 decides the half-way cases exactly.
inline std::uint8_t round_clamped_byte(float v) {
    const auto whole = static_cast<std::uint32_t>(v);
    const float fraction = v - static_cast<float>(whole);
    return static_cast<std::uint8_t>(whole + (fraction >= 0.5f ? 1u : 0u));
}

}  // namespace morlu::sampling_detail
