// The text form of a frame: UTF-8 glyphs with SGR colour sequences in the
// frame's palette, and the text that brings a picture on screen to the next
// frame. One set of colour-state rules serves both: a colour is written only
// when it changes from the last one written, and a transparent background is
// the terminal's default one (SGR 49).
//
// Colours by palette:
//   truecolor  38;2;R;G;B and 48;2;R;G;B
//   xterm256   38;5;N and 48;5;N (N the xterm colour number, 16..255)
//   ansi16     30..37 and 90..97, 40..47 and 100..107 (colours 0..7, 8..15)
// In a palette, a colour that is not one of the palette's (never in a frame
// the engine made with that palette) is written as the nearest entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "frame.hpp"

namespace morlu {

// The frame as UTF-8 text in its palette. Reads exactly rows * columns
// choices; a frame with fewer (never one the engine made) is a broken
// invariant and throws Fault. For a truecolor frame this is the module's
// documented text.
std::string to_ansi(const Frame& frame);

// ------------------------------------------------------------------ redraw
//
// A picture already on screen is brought to a new frame of the same size by
// writing only the cells that differ, each run of them reached by cursor
// movement: rows relative to the cursor (CUU, CUD, CR LF, since the picture's
// first line is only known relative to it), columns absolute (CHA). Every
// glyph is taken to be one column wide.
//
// The cursor is expected at column 0 of the line below the picture with the
// colours reset, and is left there with the colours reset: the text of each
// frame stands on its own. No cell to write gives an empty text.

// The cells of `frame` that differ from `on_screen` (glyph, colours or
// transparency). Fails when the two differ in size.
Result<std::string> encode_changes(const Frame& frame, const Frame& on_screen);
// Every cell of `frame`, written over the picture on screen.
std::string encode_full(const Frame& frame);

// The text a redraw writes: the changed cells, or the whole frame when that
// is shorter. The whole frame is encoded (and its length reported) only when
// `measure` is set or at least a quarter of the cells changed, since it is
// never shorter otherwise in practice.
struct Redraw {
    std::string text;
    std::optional<std::size_t> full_length;
};
Result<Redraw> redraw(const Frame& frame, const Frame& on_screen, bool measure);

}  // namespace morlu
