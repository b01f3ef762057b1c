// The text form of a frame: UTF-8 glyphs with 24-bit SGR colour sequences,
// written only when a colour changes, and a final reset.
#pragma once

#include <string>

#include "frame.hpp"

namespace morlu {

std::string to_ansi(const Frame& frame);

}  // namespace morlu
