// Render geometry and cell sampling: from a request to the cell buffer that
// the scorers read.
//
// A cell block is 256 bytes: 8x8 pixels of R, G, B, A (straight alpha);
// pixel (px, py) of the cell is at byte 4 * (8 * py + px). A cell buffer holds
// the blocks of a grid end to end, row-major: cell (r, c) is block
// r * columns + c.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "image/source_image.hpp"
#include "sampling/options.hpp"

namespace morlu {

// The most cells one request may have.
inline constexpr std::uint64_t MAX_FRAME_CELLS = 1048576;

// One request as the engine receives it. It refers to an image that its
// caller keeps alive for the duration of the call.
struct RenderRequest {
    const SourceImage* image;
    std::uint32_t columns;
    float font_ratio;
    float transparent_threshold;
};

// A request after sampling; owns its cell buffer (256 * rows * columns bytes).
struct Prepared {
    std::vector<std::uint8_t> cells;
    std::uint32_t columns;
    std::uint32_t rows;
};

// rows * columns of the request's grid, or the geometry's error. Reads no
// pixels. Expects columns >= 1 and a positive finite font_ratio (the engine
// checks these first).
Result<std::uint64_t> request_cells(const RenderRequest& request);

// The grid's row count for the request (same geometry as request_cells).
Result<std::uint32_t> request_rows(const RenderRequest& request);

// Resamples the request's image to 8 * columns by 8 * rows pixels and cuts it
// into cell blocks, with the widest instruction-set variant the processor
// runs and the default budget.
Result<Prepared> prepare(const RenderRequest& request);

// The same with a given variant, which the processor must run, and budget;
// every choice gives the same bytes.
Result<Prepared> prepare(const RenderRequest& request, sampling::Variant variant, const sampling::Budget& budget);

// prepare() over a run of requests on the thread pool, results in request
// order; the first error recorded is the result, and requests not yet started
// then are skipped.
Result<std::vector<Prepared>> prepare_batch(std::span<const RenderRequest> requests);

}  // namespace morlu
