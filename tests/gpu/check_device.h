// The device-side helpers of the GPU check (check_device.cu), callable from
// the C++23 driver. Plain C++17.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "glyphs/choice.h"

namespace check {

struct DeviceInfo {
    bool present = false;
    std::string reason;  // why not, when not present
    std::string name;
    int major = 0;
    int minor = 0;
    int sms = 0;
    int clock_khz = 0;
};

DeviceInfo device_info();

// Bytes of device memory in use (total - free), or 0 on failure.
uint64_t device_memory_used();

// Runs the block work of `score` (the same code, under another name) on n
// cells already copied to the device, `repetitions` times after one warm-up,
// timing each launch with CUDA events. Returns the fastest launch in ms, the
// results in `out`, or a negative value with `error` set.
double time_kernel(const uint8_t* cells, uint32_t n, const uint64_t* masks, const uint32_t* codes,
                   uint32_t glyph_count, float threshold, int repetitions, Choice* out, std::string& error);

// The device buffer cache over the real runtime, with every allocation and
// free recorded, running the batches of `sizes` in turn (the cells are the
// first size * 256 bytes of `cells`). Each batch's records are appended to
// `out`. Returns "" or a description of the first failure.
struct CacheEvent {
    bool allocation;  // else a free of a non-null pointer
    uint64_t bytes;
};
std::string run_counting_cache(const uint8_t* cells, const std::vector<uint32_t>& sizes, const uint64_t* masks,
                               const uint32_t* codes, uint32_t glyph_count, float threshold,
                               std::vector<CacheEvent>& events, std::vector<Choice>& out);

}  // namespace check
