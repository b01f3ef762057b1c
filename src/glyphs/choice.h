/* The per-cell result of both scorers, shared with the CUDA kernel.
 *
 * 12 bytes, alignment 4, copied from the device byte for byte:
 *   0..3  glyph        Unicode code point of the chosen glyph
 *   4..6  foreground   R, G, B of the glyph's set pixels
 *   7..9  background   R, G, B of the clear pixels (0, 0, 0 when transparent)
 *   10    transparent  1 = background left transparent, else 0
 *   11    padding      never written, never read
 *
 * It lives in the global namespace because the kernel's device name
 * (_Z5scorePKhjPKmPKjjmP6Choice) names it there. Plain C++17 so nvcc can
 * read it. */
#pragma once

#include <stdint.h>

struct Choice {
    uint32_t glyph;
    uint8_t foreground[3];
    uint8_t background[3];
    uint8_t transparent;
    uint8_t padding;
};

static_assert(sizeof(Choice) == 12, "Choice is 12 bytes");
static_assert(alignof(Choice) == 4, "Choice is 4-byte aligned");
