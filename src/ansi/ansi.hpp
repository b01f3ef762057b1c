// The text form of a frame: UTF-8 glyphs with 24-bit SGR colour sequences,
// written only when a colour changes, and a final reset.
#pragma once

#include <string>

#include "frame.hpp"

namespace morlu {

// The frame as UTF-8 text. Reads exactly rows * columns choices; a frame with
// fewer (never one the engine made) is a broken invariant and throws Fault.
std::string to_ansi(const Frame& frame);

}  // namespace morlu
