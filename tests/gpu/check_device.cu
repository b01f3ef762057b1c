// Device-side helpers of the GPU check: kernel timing with CUDA events and the
// buffer cache over the real runtime with its allocations recorded. The kernel
// here runs the very block code of `score` (kernel_block.h) under another
// name, so that this file can launch it without the module's bridge.
#include <cuda_runtime.h>

#include "check_device.h"
#include "gpu/cuda_runtime_calls.cuh"
#include "gpu/device_cache.h"
#include "gpu/kernel_block.h"

namespace {

__global__ void timed_score(const uint8_t* cells, uint32_t cell_count, const uint64_t* masks, const uint32_t* codes,
                            uint32_t glyph_count, uint64_t threshold, Choice* output) {
    extern __shared__ morlu::Candidate candidates[];
    morlu::score_block(cells, cell_count, masks, codes, glyph_count, threshold, output, candidates);
}

void launch(const uint8_t* pixels, uint32_t n, const uint64_t* masks, const uint32_t* codes, uint32_t glyph_count,
            uint64_t threshold, Choice* output) {
    timed_score<<<n, morlu::BLOCK_THREADS, morlu::SHARED_BYTES>>>(pixels, n, masks, codes, glyph_count, threshold,
                                                                   output);
}

struct CountingRuntime : morlu::CudaRuntimeCalls {
    std::vector<check::CacheEvent>* events = nullptr;

    int32_t malloc(void** pointer, uint64_t bytes) {
        events->push_back({true, bytes});
        return CudaRuntimeCalls::malloc(pointer, bytes);
    }
    void free(void* pointer) {
        if (pointer != nullptr) events->push_back({false, 0});
        CudaRuntimeCalls::free(pointer);
    }
    void launch(const uint8_t* pixels, uint32_t n, const uint64_t* masks, const uint32_t* codes,
                uint32_t glyph_count, uint64_t threshold, Choice* output) {
        ::launch(pixels, n, masks, codes, glyph_count, threshold, output);
    }
};

std::string failed(const char* what, cudaError_t status) {
    return std::string(what) + ": " + cudaGetErrorString(status);
}

}  // namespace

namespace check {

DeviceInfo device_info() {
    DeviceInfo info;
    int count = 0;
    cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) {
        info.reason = cudaGetErrorString(status);
        return info;
    }
    if (count == 0) {
        info.reason = "no CUDA-capable device is detected";
        return info;
    }
    cudaDeviceProp prop;
    status = cudaGetDeviceProperties(&prop, 0);
    if (status != cudaSuccess) {
        info.reason = cudaGetErrorString(status);
        return info;
    }
    info.present = true;
    info.name = prop.name;
    info.major = prop.major;
    info.minor = prop.minor;
    info.sms = prop.multiProcessorCount;
    int clock = 0;
    if (cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 0) == cudaSuccess) info.clock_khz = clock;
    return info;
}

uint64_t device_memory_used() {
    size_t free_bytes = 0;
    size_t total = 0;
    if (cudaMemGetInfo(&free_bytes, &total) != cudaSuccess) return 0;
    return (uint64_t)(total - free_bytes);
}

double time_kernel(const uint8_t* cells, uint32_t n, const uint64_t* masks, const uint32_t* codes,
                   uint32_t glyph_count, float threshold, int repetitions, Choice* out, std::string& error) {
    uint8_t* d_cells = nullptr;
    uint64_t* d_masks = nullptr;
    uint32_t* d_codes = nullptr;
    Choice* d_out = nullptr;
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
    double best = -1;
    cudaError_t status;
    const uint64_t threshold_scaled = morlu::scaled_threshold(threshold);

    if ((status = cudaMalloc(&d_cells, (size_t)n * 256)) != cudaSuccess ||
        (status = cudaMalloc(&d_out, (size_t)n * sizeof(Choice))) != cudaSuccess ||
        (status = cudaMalloc(&d_masks, glyph_count * 8u)) != cudaSuccess ||
        (status = cudaMalloc(&d_codes, glyph_count * 4u)) != cudaSuccess) {
        error = failed("allocation", status);
        goto done;
    }
    if ((status = cudaMemcpy(d_cells, cells, (size_t)n * 256, cudaMemcpyHostToDevice)) != cudaSuccess ||
        (status = cudaMemcpy(d_masks, masks, glyph_count * 8u, cudaMemcpyHostToDevice)) != cudaSuccess ||
        (status = cudaMemcpy(d_codes, codes, glyph_count * 4u, cudaMemcpyHostToDevice)) != cudaSuccess) {
        error = failed("upload", status);
        goto done;
    }
    if ((status = cudaEventCreate(&start)) != cudaSuccess || (status = cudaEventCreate(&stop)) != cudaSuccess) {
        error = failed("event", status);
        goto done;
    }
    for (int r = -1; r < repetitions; ++r) {  // r = -1: warm-up
        cudaEventRecord(start);
        launch(d_cells, n, d_masks, d_codes, glyph_count, threshold_scaled, d_out);
        cudaEventRecord(stop);
        if ((status = cudaGetLastError()) != cudaSuccess || (status = cudaEventSynchronize(stop)) != cudaSuccess) {
            error = failed("launch", status);
            best = -1;
            goto done;
        }
        float ms = 0;
        cudaEventElapsedTime(&ms, start, stop);
        if (r >= 0 && (best < 0 || ms < best)) best = ms;
    }
    if ((status = cudaMemcpy(out, d_out, (size_t)n * sizeof(Choice), cudaMemcpyDeviceToHost)) != cudaSuccess) {
        error = failed("download", status);
        best = -1;
    }
done:
    if (start) cudaEventDestroy(start);
    if (stop) cudaEventDestroy(stop);
    cudaFree(d_cells);
    cudaFree(d_out);
    cudaFree(d_masks);
    cudaFree(d_codes);
    return best;
}

std::string run_counting_cache(const uint8_t* cells, const std::vector<uint32_t>& sizes, const uint64_t* masks,
                               const uint32_t* codes, uint32_t glyph_count, float threshold,
                               std::vector<CacheEvent>& events, std::vector<Choice>& out) {
    morlu::DeviceCache<CountingRuntime> cache;
    cache.runtime.events = &events;
    std::string error;
    for (uint32_t n : sizes) {
        std::vector<Choice> batch(n);
        char message[512] = {};
        if (cache.render(cells, n, masks, codes, glyph_count, batch.data(), threshold, message, sizeof message) != 0) {
            error = std::string("batch of ") + std::to_string(n) + ": " + message;
            break;
        }
        out.insert(out.end(), batch.begin(), batch.end());
    }
    // This cache is the check's own; give its memory back.
    cudaFree(cache.cached_pixels);
    cudaFree(cache.cached_output);
    cudaFree(cache.cached_masks);
    cudaFree(cache.cached_codes);
    return error;
}

}  // namespace check
