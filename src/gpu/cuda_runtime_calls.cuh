// The CUDA runtime calls the device buffer cache (device_cache.h) makes, as the
// small interface it is written against. A runtime for the cache adds only its
// launch; the GPU check derives from this to record allocations as well.
#pragma once

#include <cuda_runtime.h>
#include <stdint.h>

namespace morlu {

struct CudaRuntimeCalls {
    int32_t malloc(void** pointer, uint64_t bytes) { return (int32_t)cudaMalloc(pointer, (size_t)bytes); }
    void free(void* pointer) { (void)cudaFree(pointer); }
    int32_t copy_to_device(void* device, const void* host, uint64_t bytes) {
        return (int32_t)cudaMemcpy(device, host, (size_t)bytes, cudaMemcpyHostToDevice);
    }
    int32_t copy_to_host(void* host, const void* device, uint64_t bytes) {
        return (int32_t)cudaMemcpy(host, device, (size_t)bytes, cudaMemcpyDeviceToHost);
    }
    int32_t last_error() { return (int32_t)cudaGetLastError(); }
    const char* error_string(int32_t code) { return cudaGetErrorString((cudaError_t)code); }
};

}  // namespace morlu
