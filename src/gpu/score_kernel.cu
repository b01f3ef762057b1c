// The host bridge to the CUDA runtime and the scoring kernel `score`.
//
// The runtime is linked statically and loads the driver itself on the first
// call, so the module loads and runs on machines without a driver: there the
// device count fails and the engine falls back to the processor.
//
// The device buffer cache lives in one process-wide DeviceCache; every access
// to it happens inside bridge_render_cuda, which the engine calls only while
// holding CUDA_LOCK. The bridge uses device 0 and the default stream as the
// runtime hands them out, and never synchronises explicitly: the copy back
// waits for the kernel.
#include <cuda_runtime.h>

#include "glyphs/choice.h"
#include "gpu/cuda_runtime_calls.cuh"
#include "gpu/device_cache.h"
#include "gpu/kernel_block.h"
#include "gpu/bridge_abi.h"

// Global namespace and exactly these parameter types: the device name
// _Z5scorePKhjPKmPKjjmP6Choice is part of the module's interface.
__global__ void score(unsigned char const* cells, unsigned int cell_count, unsigned long const* masks,
                      unsigned int const* codes, unsigned int glyph_count, unsigned long threshold,
                      Choice* output) {
    extern __shared__ morlu::Candidate candidates[];
    morlu::score_block(cells, cell_count, masks, codes, glyph_count, threshold, output, candidates);
}

namespace {

static_assert(sizeof(unsigned long) == sizeof(uint64_t), "the kernel's 64-bit parameters are unsigned long");

struct CudaRuntime : morlu::CudaRuntimeCalls {
    // The triple-chevron launch pushes the configuration and starts the kernel
    // through its host stub only if the push succeeded; a rejected
    // configuration or launch is reported by last_error().
    void launch(const uint8_t* pixels, uint32_t cell_count, const uint64_t* masks, const uint32_t* codes,
                uint32_t glyph_count, uint64_t threshold, Choice* output) {
        score<<<cell_count, morlu::BLOCK_THREADS, morlu::SHARED_BYTES>>>(pixels, cell_count, masks, codes,
                                                                          glyph_count, threshold, output);
    }
};

// All zero or null when the module is loaded (constant initialisation); the
// buffers are never freed and last until the process ends.
morlu::DeviceCache<CudaRuntime> CACHE;

}  // namespace

extern "C" int32_t bridge_cuda_available(char* message, uint64_t message_capacity) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) {
        morlu::write_message(message, message_capacity, cudaGetErrorString(status));
        return (int32_t)status;
    }
    if (count == 0) {
        morlu::write_message(message, message_capacity, morlu::NO_DEVICE_TEXT);
        return morlu::ERROR_NO_DEVICE;
    }
    return 0;
}

extern "C" int32_t bridge_render_cuda(const unsigned char* cells, uint32_t cell_count, const uint64_t* masks,
                                      const uint32_t* codes, uint32_t glyph_count, Choice* out,
                                      float transparent_threshold, char* message, uint64_t message_capacity) {
    return CACHE.render(cells, cell_count, masks, codes, glyph_count, out, transparent_threshold, message,
                        message_capacity);
}
