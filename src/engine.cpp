#include "engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "cpu/scorer.hpp"
#include "gpu/bridge.hpp"

namespace morlu {

namespace {

constexpr std::uint64_t MAX_BATCH_CELLS_LIMIT = 4294967295u;

// Everything a request must satisfy before any image is sampled. Returns the
// request's cell count, which the batching reuses.
Result<std::uint64_t> validate(const RenderRequest& request) {
    if (request.columns == 0) return fail("columns must be greater than zero");
    // Written so that NaN fails both comparisons.
    if (!(std::isfinite(request.font_ratio) && request.font_ratio > 0.0f)) {
        return fail("font_ratio must be a positive finite number");
    }
    if (!(request.transparent_threshold >= 0.0f && request.transparent_threshold <= 1.0f)) {
        return fail("transparent_threshold must be between 0 and 1");
    }
    return request_cells(request);
}

// The index one past the last request of the batch that starts at `start`: the
// longest run whose cell counts add up to at most `limit`, and never fewer than
// one request, so a request larger than the limit is a batch of its own.
std::size_t batch_end(std::span<const std::uint64_t> cells, std::size_t start, std::uint64_t limit) {
    std::size_t end = start;
    std::uint64_t total = 0;
    while (end < cells.size()) {
        const std::uint64_t room = total > limit ? 0 : limit - total;
        if (end > start && cells[end] > room) break;
        total += cells[end];
        ++end;
    }
    return end;
}

// The cell buffers of a batch end to end in request order. A batch of one
// request hands its buffer over as it is; otherwise the batch buffer is
// allocated once at its final size and each request's buffer is freed as soon
// as it has been copied, so the peak is about one batch plus one request.
std::vector<std::uint8_t> join_cells(std::vector<Prepared>& prepared) {
    if (prepared.size() == 1) return std::move(prepared.front().cells);
    std::size_t bytes = 0;
    for (const Prepared& p : prepared) bytes += p.cells.size();
    std::vector<std::uint8_t> batch(bytes);
    std::size_t offset = 0;
    for (Prepared& p : prepared) {
        if (!p.cells.empty()) std::memcpy(batch.data() + offset, p.cells.data(), p.cells.size());
        offset += p.cells.size();
        std::vector<std::uint8_t>().swap(p.cells);
    }
    return batch;
}

std::string cuda_fallback_warning(const std::string& failure) {
    return "CUDA unavailable (" + failure + "); falling back to CPU";
}

}  // namespace

std::vector<Choice> render_cpu(std::span<const std::uint8_t> cells, float transparent_threshold) {
    return cpu::render(cells, transparent_threshold);
}

std::vector<Choice> render_cpu_options(std::span<const std::uint8_t> cells, float transparent_threshold,
                                       const RenderOptions& options) {
    return cpu::render(cells, transparent_threshold, options);
}

Result<std::vector<Choice>> render_cuda(std::span<const std::uint8_t> cells, float transparent_threshold) {
    return gpu::render(cells, transparent_threshold);
}

Renderer::Renderer(Backend backend, std::uint64_t max_batch_cells, EngineHooks hooks)
    : hooks_(std::move(hooks)),
      max_batch_cells_(max_batch_cells == 0 ? 1 : std::min(max_batch_cells, MAX_BATCH_CELLS_LIMIT)),
      backend_(backend) {}

Result<std::vector<Choice>> Renderer::score(std::span<const std::uint8_t> cells, float transparent_threshold,
                                            const RenderOptions& options, Backend& used) {
    if (!options.is_default()) {
        // render_many has refused a cuda renderer already; the GPU scores the
        // default options only, so an auto renderer neither tries it nor
        // records anything about it.
        used = Backend::cpu;
        return hooks_.cpu_options(cells, transparent_threshold, options);
    }
    switch (backend_) {
        case Backend::cpu:
            used = Backend::cpu;
            return hooks_.cpu(cells, transparent_threshold);
        case Backend::cuda:
            // A cuda renderer reports every failure and keeps no state.
            used = Backend::cuda;
            return hooks_.cuda(cells, transparent_threshold);
        case Backend::auto_:
            break;
    }

    bool gpu_given_up;
    {
        auto guard = state_mutex_.lock();
        gpu_given_up = state_.cuda_failure.has_value();
    }
    if (!gpu_given_up) {
        // The state lock is not held here: the GPU call takes CUDA_LOCK, and the
        // two are never held together.
        Result<std::vector<Choice>> gpu = hooks_.cuda(cells, transparent_threshold);
        if (gpu) {
            used = Backend::cuda;
            return gpu;
        }
        // Only the outermost message reaches the user.
        std::string failure = gpu.error().message();
        std::string warning = cuda_fallback_warning(failure);
        {
            auto guard = state_mutex_.lock();
            state_.cuda_failure = std::move(failure);
            state_.fallback_warning = std::move(warning);
        }
    }
    used = Backend::cpu;
    return hooks_.cpu(cells, transparent_threshold);
}

Result<std::vector<Frame>> Renderer::render_many(std::span<const RenderRequest> requests,
                                                const BetweenBatches& between_batches,
                                                const RenderOptions& options) {
    // Every request is checked, each completely before the next, before any
    // image is sampled: a bad request late in a long list costs no sampling.
    std::vector<std::uint64_t> cell_counts;
    cell_counts.reserve(requests.size());
    for (const RenderRequest& request : requests) {
        Result<std::uint64_t> cells = validate(request);
        if (!cells) return std::unexpected(std::move(cells.error()));
        cell_counts.push_back(*cells);
    }

    if (!options.is_default() && backend_ == Backend::cuda) return fail(OPTIONS_NEED_CPU_MESSAGE);

    std::vector<Frame> frames;
    if (requests.empty()) return frames;

    // One backend call scores a whole batch with one threshold. Float equality,
    // so 0.0 and -0.0 agree.
    const float threshold = requests.front().transparent_threshold;
    for (const RenderRequest& request : requests) {
        if (request.transparent_threshold != threshold) {
            return fail("all requests in a batch must use the same transparent_threshold");
        }
    }

    frames.reserve(requests.size());
    std::size_t start = 0;
    while (start < requests.size()) {
        if (start > 0 && between_batches && between_batches()) return fail(STOPPED_MESSAGE);
        const std::size_t end = batch_end(cell_counts, start, max_batch_cells_);

        Result<std::vector<Prepared>> prepared = hooks_.prepare(requests.subspan(start, end - start));
        if (!prepared) return std::unexpected(std::move(prepared.error()));

        std::uint64_t expected = 0;
        for (const Prepared& p : *prepared) expected += std::uint64_t{p.rows} * p.columns;

        Backend used = Backend::cpu;
        Result<std::vector<Choice>> choices;
        {
            const std::vector<std::uint8_t> batch = join_cells(*prepared);
            choices = score(batch, threshold, options, used);
        }
        if (!choices) return std::unexpected(std::move(choices.error()));
        if (choices->size() != expected) {
            return fail("backend returned " + std::to_string(choices->size()) + " cells, expected " +
                        std::to_string(expected));
        }

        // Each frame's choices are one allocation of exactly rows * columns
        // entries. A result that is exactly one frame's worth is handed over.
        if (prepared->size() == 1 && choices->capacity() == choices->size()) {
            const Prepared& p = prepared->front();
            frames.push_back(Frame{std::move(*choices), p.columns, p.rows, used, options.palette});
        } else {
            std::size_t offset = 0;
            for (const Prepared& p : *prepared) {
                const std::size_t n = std::size_t{p.rows} * p.columns;
                const auto first = choices->begin() + static_cast<std::ptrdiff_t>(offset);
                frames.push_back(Frame{std::vector<Choice>(first, first + static_cast<std::ptrdiff_t>(n)),
                                       p.columns, p.rows, used, options.palette});
                offset += n;
            }
        }
        start = end;
    }
    return frames;
}

Result<Frame> Renderer::render(const RenderRequest& request, const RenderOptions& options) {
    Result<std::vector<Frame>> frames = render_many(std::span<const RenderRequest>(&request, 1), {}, options);
    if (!frames) return std::unexpected(std::move(frames.error()));
    if (frames->empty()) return fail("renderer returned no frame");
    return std::move(frames->front());
}

std::optional<std::string> Renderer::take_fallback_warning() {
    auto guard = state_mutex_.lock();
    std::optional<std::string> warning = std::move(state_.fallback_warning);
    state_.fallback_warning.reset();
    return warning;
}

}  // namespace morlu
