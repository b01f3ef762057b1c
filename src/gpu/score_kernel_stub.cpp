// Stand-in for the CUDA bridge when the module is built without CUDA support:
// no device is ever available, so render_cuda fails with "CUDA initialization
// failed" and `auto` renderers fall back to the CPU.
#include <cstdio>

#include "gpu/bridge_abi.h"

namespace {
constexpr int32_t CUDA_ERROR_NO_DEVICE = 100;

void write_message(char* message, uint64_t capacity, const char* text) {
    if (message != nullptr && capacity != 0) std::snprintf(message, capacity, "%s", text);
}
}  // namespace

extern "C" int32_t bridge_cuda_available(char* message, uint64_t message_capacity) {
    write_message(message, message_capacity, "CUDA support was not built into this module");
    return CUDA_ERROR_NO_DEVICE;
}

extern "C" int32_t bridge_render_cuda(const unsigned char*, uint32_t, const uint64_t*, const uint32_t*, uint32_t,
                                      Choice*, float, char* message, uint64_t message_capacity) {
    write_message(message, message_capacity, "CUDA support was not built into this module");
    return CUDA_ERROR_NO_DEVICE;
}
