/* The two C-linkage functions of the GPU bridge (score_kernel.cu, or the stand-in
 * score_kernel_stub.cpp when CUDA support is not built). They return a CUDA
 * runtime error code, 0 for success, and on failure write a NUL-terminated
 * text truncated to message_capacity into `message` (when it is non-null and
 * the capacity non-zero). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "glyphs/choice.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when at least one CUDA device is present. */
int32_t bridge_cuda_available(char* message, uint64_t message_capacity);

/* Scores cell_count blocks (256 bytes each, host memory) against glyph_count
 * glyphs on the device and writes cell_count records to `out` (host). */
int32_t bridge_render_cuda(const unsigned char* cells, uint32_t cell_count, const uint64_t* masks,
                           const uint32_t* codes, uint32_t glyph_count, Choice* out,
                           float transparent_threshold, char* message, uint64_t message_capacity);

#ifdef __cplusplus
}
#endif
