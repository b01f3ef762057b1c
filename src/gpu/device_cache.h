/* The device side of one GPU render, over a small runtime interface so that the
 * buffer cache can be exercised without a GPU. score_kernel.cu instantiates it with
 * the CUDA runtime; the tests instantiate it with a fake that counts
 * allocations and injects failures.
 *
 * A Runtime provides (codes are CUDA runtime error codes, 0 for success):
 *   int32_t     malloc(void** pointer, uint64_t bytes);
 *   void        free(void* pointer);                     // null allowed
 *   int32_t     copy_to_device(void* device, const void* host, uint64_t bytes);
 *   int32_t     copy_to_host(void* host, const void* device, uint64_t bytes);
 *   void        launch(const uint8_t* pixels, uint32_t cell_count, const uint64_t* masks,
 *                      const uint32_t* codes, uint32_t glyph_count, uint64_t threshold,
 *                      Choice* output);                  // grid of cell_count blocks
 *   int32_t     last_error();
 *   const char* error_string(int32_t code);
 *
 * Plain C++17: nvcc compiles this header. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "glyphs/choice.h"
#include "glyphs/glyph_cost.h"

namespace morlu {

/* Bytes of one cell block and of one record on the device. */
constexpr uint64_t CELL_BYTES = 256;
constexpr uint64_t CHOICE_BYTES = sizeof(Choice);

/* The runtime's code for "no device", used when the count is 0 without error. */
constexpr int32_t ERROR_NO_DEVICE = 100;
constexpr const char* NO_DEVICE_TEXT = "no CUDA-capable device is detected";

/* Writes `text` NUL-terminated into message, truncated to the capacity; writes
 * nothing when message is null or the capacity 0. */
inline void write_message(char* message, uint64_t capacity, const char* text) {
    if (message != nullptr && capacity != 0) snprintf(message, (size_t)capacity, "%s", text);
}

template <class Runtime>
struct DeviceCache {
    Runtime runtime;

    /* Capacity of the two cell-sized buffers, in cells. Grows to exactly the
     * largest batch that succeeded in allocating; never shrinks. */
    uint32_t cached_cells = 0;
    void* cached_pixels = nullptr; /* cached_cells * 256 bytes */
    void* cached_output = nullptr; /* cached_cells * 12 bytes */
    /* Number of glyphs whose arrays are on the device. */
    uint32_t cached_symbols = 0;
    void* cached_masks = nullptr; /* cached_symbols * 8 bytes */
    void* cached_codes = nullptr; /* cached_symbols * 4 bytes */

    /* Scores cell_count blocks and writes cell_count records to `out`. Returns
     * 0 or the code of the first step that failed, with its text in message.
     *
     * What a failure leaves: an allocation failure in the cell buffers leaves
     * cached_cells at 0 and a failure in the glyph upload leaves
     * cached_symbols as it was, so the next call allocates (or uploads) again;
     * later failures leave the cache intact for the next call to reuse. */
    int32_t render(const uint8_t* cells, uint32_t cell_count, const uint64_t* masks, const uint32_t* codes,
                   uint32_t glyph_count, Choice* out, float transparent_threshold, char* message,
                   uint64_t message_capacity) {
        const int32_t code =
            run(cells, cell_count, masks, codes, glyph_count, out, transparent_threshold);
        if (code != 0) write_message(message, message_capacity, runtime.error_string(code));
        return code;
    }

private:
    int32_t run(const uint8_t* cells, uint32_t cell_count, const uint64_t* masks, const uint32_t* codes,
                uint32_t glyph_count, Choice* out, float transparent_threshold) {
        int32_t code = 0;

        /* 1. Cell buffers, exactly cell_count wide. cached_cells is 0 until
         *    both allocations succeed, so a half-done growth is redone. */
        if (cached_cells < cell_count) {
            cached_cells = 0;
            runtime.free(cached_pixels);
            runtime.free(cached_output);
            cached_pixels = nullptr;
            cached_output = nullptr;
            if ((code = runtime.malloc(&cached_pixels, (uint64_t)cell_count * CELL_BYTES)) != 0) return code;
            if ((code = runtime.malloc(&cached_output, (uint64_t)cell_count * CHOICE_BYTES)) != 0) return code;
            cached_cells = cell_count;
        }

        /* 2. Glyph arrays, once per glyph count: only the count is compared. */
        if (cached_symbols != glyph_count) {
            runtime.free(cached_masks);
            runtime.free(cached_codes);
            cached_masks = nullptr;
            cached_codes = nullptr;
            const uint64_t mask_bytes = (uint64_t)glyph_count * sizeof(uint64_t);
            const uint64_t code_bytes = (uint64_t)glyph_count * sizeof(uint32_t);
            if ((code = runtime.malloc(&cached_masks, mask_bytes)) != 0) return code;
            if ((code = runtime.malloc(&cached_codes, code_bytes)) != 0) return code;
            if ((code = runtime.copy_to_device(cached_masks, masks, mask_bytes)) != 0) return code;
            if ((code = runtime.copy_to_device(cached_codes, codes, code_bytes)) != 0) return code;
            cached_symbols = glyph_count;
        }

        /* 3. The cells of this batch. */
        if ((code = runtime.copy_to_device(cached_pixels, cells, (uint64_t)cell_count * CELL_BYTES)) != 0) {
            return code;
        }

        /* 4, 5. One launch scores the whole batch. */
        const uint64_t threshold = scaled_threshold(transparent_threshold);
        runtime.launch(static_cast<const uint8_t*>(cached_pixels), cell_count,
                       static_cast<const uint64_t*>(cached_masks), static_cast<const uint32_t*>(cached_codes),
                       glyph_count, threshold, static_cast<Choice*>(cached_output));

        /* 6. A rejected launch shows here; a fault while the kernel runs shows
         *    in the copy back, which waits for the kernel. */
        if ((code = runtime.last_error()) != 0) return code;
        return runtime.copy_to_host(out, cached_output, (uint64_t)cell_count * CHOICE_BYTES);
    }
};

}  /* namespace morlu */
