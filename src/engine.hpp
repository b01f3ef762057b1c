// The rendering engine: validation, batching, dispatch to a scorer, and the
// one-way fallback from GPU to CPU. The binding's only include.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "glyphs/choice.h"
#include "error.hpp"
#include "ansi/ansi.hpp"
#include "frame.hpp"
#include "sampling/request.hpp"
#include "image/source_image.hpp"
#include "sync.hpp"

namespace morlu {

// The processor backend: one Choice per whole 256-byte block. Never fails.
std::vector<Choice> render_cpu(std::span<const std::uint8_t> cells, float transparent_threshold);
// The same with a glyph set and a palette other than the defaults.
std::vector<Choice> render_cpu_options(std::span<const std::uint8_t> cells, float transparent_threshold,
                                       const RenderOptions& options);
// The GPU backend: one Choice per whole block, or the GPU bridge's error.
Result<std::vector<Choice>> render_cuda(std::span<const std::uint8_t> cells, float transparent_threshold);

// The work a renderer hands out: sampling a batch of requests and the
// scorers. Renderers use prepare_batch, render_cpu, render_cpu_options and
// render_cuda; tests substitute their own to count calls or to make a scorer
// fail or misbehave. `cpu_options` scores only batches whose options are not
// the defaults; default options always go to `cpu` or `cuda`.
struct EngineHooks {
    std::function<Result<std::vector<Prepared>>(std::span<const RenderRequest>)> prepare = prepare_batch;
    std::function<std::vector<Choice>(std::span<const std::uint8_t>, float)> cpu = render_cpu;
    std::function<Result<std::vector<Choice>>(std::span<const std::uint8_t>, float)> cuda = render_cuda;
    std::function<std::vector<Choice>(std::span<const std::uint8_t>, float, const RenderOptions&)> cpu_options =
        render_cpu_options;
};

// What a renderer has learned about the GPU; guarded by Renderer's mutex.
struct RendererState {
    std::optional<std::string> cuda_failure;
    std::optional<std::string> fallback_warning;
};

// Asked on the calling thread between two batches of a render_many call,
// never while a batch is sampled or scored; true stops the call, which then
// fails with STOPPED_MESSAGE and returns no frame.
using BetweenBatches = std::function<bool()>;
inline constexpr const char* STOPPED_MESSAGE = "render stopped between batches";
// A cuda renderer asked for a glyph set or a palette other than the defaults.
inline constexpr const char* OPTIONS_NEED_CPU_MESSAGE =
    "the cuda backend renders only the default glyphs and colours; use backend auto or cpu";

class Renderer {
public:
    // A max_batch_cells of 0 is stored as 1; values above 4294967295 as
    // 4294967295. Touches no GPU.
    Renderer(Backend backend, std::uint64_t max_batch_cells, EngineHooks hooks = {});

    Renderer(Renderer&&) = delete;
    Renderer& operator=(Renderer&&) = delete;

    // One frame per request, in order, or the first error (all or nothing).
    // `between_batches`, when set, may stop the call after any batch.
    //
    // Default options (every glyph, 24-bit colour) take the road of a render
    // without options, GPU and fallback included, and give the same frames
    // bit for bit. Other options are scored on the CPU: an auto renderer
    // does so without trying the GPU (and without a fallback warning); a
    // cuda renderer fails with OPTIONS_NEED_CPU_MESSAGE before any sampling.
    // Every frame records the options' palette.
    Result<std::vector<Frame>> render_many(std::span<const RenderRequest> requests,
                                           const BetweenBatches& between_batches = {},
                                           const RenderOptions& options = {});
    Result<Frame> render(const RenderRequest& request, const RenderOptions& options = {});

    // Removes and returns the pending fallback warning, if any.
    std::optional<std::string> take_fallback_warning();

    Backend backend() const noexcept { return backend_; }
    std::uint64_t max_batch_cells() const noexcept { return max_batch_cells_; }

    // For tests: mark the state abandoned, as a thread failing while holding
    // its mutex would.
    void poison_state() noexcept { state_mutex_.poison(); }

private:
    // Scores one batch buffer with the renderer's backend; `used` receives the
    // backend that produced the choices (cpu or cuda).
    Result<std::vector<Choice>> score(std::span<const std::uint8_t> cells, float transparent_threshold,
                                      const RenderOptions& options, Backend& used);

    EngineHooks hooks_;
    std::uint64_t max_batch_cells_;
    PoisonMutex state_mutex_{"renderer state poisoned"};
    RendererState state_;
    Backend backend_;
};

}  // namespace morlu
