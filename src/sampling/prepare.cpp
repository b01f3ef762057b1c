// Cell sampling: resamples a request's image to 8 pixels per cell in both
// directions with a separable Lanczos-3 filter and cuts the result into cell
// blocks.
//
// The result is defined to the last bit: every arithmetic step is a
// single-precision operation in a fixed order (no fused multiply-add; the
// build sets -ffp-contract=off and nothing here uses FMA intrinsics), sums
// accumulated in ascending input order starting from 0.0f, and both passes
// run even along an axis whose size does not change. The speed comes from
// computing each axis' weights once per request (when they fit a small
// table) and from vectorising across the other axis and the channels, which
// leaves each output sample's own sequence of operations untouched.
//
// Working memory is bounded whatever the image's shape (see Budget): the
// source is filtered in strips of columns and chunks of rows, and weights
// that do not fit their budget are computed when they are needed, so a
// one-row image millions of pixels wide, or a tall one, needs no more than
// an ordinary photo besides its own pixels and the cells.
//
// A cell row is made strip by strip: the vertical pass filters the strip's
// source columns down (in chunks of source rows) into the cell row's 8
// output rows, which the horizontal pass consumes at once. Strips and chunks
// are taken in ascending order and each sum adds its taps in ascending
// order, so every output sample sees exactly the operations of the two-pass
// definition while only a strip's worth of the intermediate image exists.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "sampling/horizontal.hpp"
#include "sampling/options.hpp"
#include "sampling/request.hpp"
#include "sampling/vertical.hpp"
#include "sampling/weights.hpp"

namespace morlu {

namespace {

constexpr std::size_t CELL_BYTES = 256;
constexpr std::size_t MAX_DERIVED_STRIP = 8192;
constexpr std::size_t MAX_DERIVED_CHUNK = 32768;

// The most source rows that the 8 windows of one cell row span together.
std::uint32_t widest_span(const sampling::AxisWeights& axis) {
    std::uint32_t widest = 0;
    for (std::uint32_t y = 0; y < axis.outputs(); y += 8) {
        std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
        for (std::uint32_t j = y; j < y + 8; ++j) {
            const sampling::Window w = axis.window(j);
            lo = std::min(lo, w.first);
            hi = std::max(hi, w.end());
        }
        widest = std::max(widest, hi - lo);
    }
    return widest;
}

// Strip width and chunk height for a source of `width` columns whose cell
// rows span at most `span` source rows. A strip column costs 256 bytes in
// the vertical pass' rows and their interleaved copy plus 16 per converted
// row. Strips are made wide enough for the ring to hold a cell row's whole
// span (each source row is then converted once while a single strip covers
// the image) or chunk_rows rows, whichever is fewer.
struct StripPlan {
    std::uint32_t strip;
    std::uint32_t chunk;
};
StripPlan plan_strips(std::uint32_t width, std::uint32_t span, const sampling::Budget& budget) {
    const std::uint32_t chunk_floor = std::max<std::uint32_t>(1, std::min(span, budget.chunk_rows));
    std::size_t strip = budget.strip_columns;
    if (strip == 0) strip = std::max<std::size_t>(16, budget.strip_bytes / (256 + 16 * std::size_t{chunk_floor}));
    // At most 8192 columns when derived: a strip's 8 filtered rows and
    // their interleaved copy (256 bytes a column) then stay within a
    // second-level cache, which matters to sources much wider than the
    // output (ordinary pictures fit one strip either way).
    if (budget.strip_columns == 0) strip = std::min<std::size_t>(strip, MAX_DERIVED_STRIP);
    const auto columns = static_cast<std::uint32_t>(std::min<std::size_t>(strip, width));
    const std::size_t per_column = budget.strip_bytes / columns;
    std::size_t rows_fitting = per_column > 256 ? (per_column - 256) / 16 : 0;
    // At most 32768 rows when derived (which binds only for a source under
    // 16 pixels wide): the ring and its row addresses then stay within the
    // second-level cache instead of spanning megabytes. Rows of a cell row's
    // span that the ring no longer holds are converted again for the next
    // cell row, which costs less than reading them back from memory.
    if (budget.strip_columns == 0) rows_fitting = std::min<std::size_t>(rows_fitting, MAX_DERIVED_CHUNK);
    const auto chunk =
        static_cast<std::uint32_t>(std::min<std::size_t>(span, std::max<std::size_t>(chunk_floor, rows_fitting)));
    return {columns, chunk};
}

void resample_into_cells(const SourceImage& image, bool opaque, std::uint32_t columns, std::uint32_t rows,
                         sampling::Variant variant, const sampling::Budget& budget, std::uint8_t* cells) {
    const std::uint32_t w = image.width();
    const sampling::AxisWeights down(image.height(), 8 * rows, budget.table_bytes, budget.phase_bytes,
                                     budget.shared_bytes);
    const sampling::AxisWeights across(w, 8 * columns, budget.table_bytes, budget.phase_bytes,
                                       budget.shared_bytes);
    const StripPlan plan = plan_strips(w, widest_span(down), budget);
    sampling::KeptRoom room(budget.kept_bytes / sizeof(float));
    sampling::VerticalPass vertical(image, !opaque, down, plan.strip, plan.chunk, variant, room);
    sampling::HorizontalPass horizontal(!opaque, across, plan.strip, variant, room);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* cell_row = cells + std::size_t{r} * columns * CELL_BYTES;
        vertical.begin_cell_row(r);
        horizontal.begin_cell_row(vertical.layout());
        for (std::uint32_t s0 = 0; s0 < w;) {
            const std::uint32_t s1 = s0 + std::min(plan.strip, w - s0);
            vertical.filter(s0, s1);
            horizontal.add_strip(vertical.rows(), s0, s1, cell_row);
            s0 = s1;
        }
    }
}

// Byte offset in the cell buffer of resampled pixel (x, y).
inline std::size_t cell_offset(std::uint32_t x, std::uint32_t y, std::uint32_t columns) {
    const std::size_t cell = std::size_t{y / 8} * columns + x / 8;
    return cell * CELL_BYTES + 4 * (8 * std::size_t{y % 8} + x % 8);
}

// The source already has the target size: its bytes are regrouped into
// cells as they are, colour bytes under alpha 0 included.
void copy_into_cells(const SourceImage& image, std::uint32_t columns, std::uint32_t rows, std::uint8_t* cells) {
    const std::uint8_t* pixels = image.pixels().data();
    const std::size_t row_bytes = std::size_t{columns} * 32;
    for (std::uint32_t y = 0; y < 8 * rows; ++y) {
        const std::uint8_t* in = pixels + std::size_t{y} * row_bytes;
        for (std::uint32_t c = 0; c < columns; ++c) {
            std::memcpy(cells + cell_offset(8 * c, y, columns), in + std::size_t{c} * 32, 32);
        }
    }
}

// Scans the alpha bytes in runs of 64 pixels, ANDing whole pixels so the
// run vectorises, and stops after the first run with an alpha below 255.
bool all_opaque(const SourceImage& image) {
    const std::size_t count = std::size_t{image.width()} * image.height();
    const std::uint8_t* pixels = image.pixels().data();
    constexpr std::size_t RUN = 64;
    std::uint32_t all = 0xFFFFFFFFu;
    for (std::size_t start = 0; start < count; start += RUN) {
        const std::size_t end = std::min(count, start + RUN);
        for (std::size_t i = start; i < end; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, pixels + 4 * i, 4);
            all &= pixel;
        }
        // Little or big endian, the alpha byte is byte 3 in memory.
        std::uint8_t bytes[4];
        std::memcpy(bytes, &all, 4);
        if (bytes[3] != 255) return false;
    }
    return true;
}

}  // namespace

namespace sampling {

bool variant_supported(Variant variant) {
    __builtin_cpu_init();
    switch (variant) {
        case Variant::avx512: return __builtin_cpu_supports("avx512f");
        case Variant::avx2: return __builtin_cpu_supports("avx2");
        case Variant::sse2: break;
    }
    return true;
}

Variant widest_variant() {
    static const Variant widest = [] {
        for (Variant v : {Variant::avx512, Variant::avx2}) {
            if (variant_supported(v)) return v;
        }
        return Variant::sse2;
    }();
    return widest;
}

}  // namespace sampling

Result<Prepared> prepare(const RenderRequest& request, sampling::Variant variant, const sampling::Budget& budget) {
    auto rows = request_rows(request);
    if (!rows) return std::unexpected(std::move(rows.error()));

    const SourceImage& image = *request.image;
    const std::uint32_t columns = request.columns;
    Prepared prepared{std::vector<std::uint8_t>(std::size_t{*rows} * columns * CELL_BYTES), columns, *rows};
    if (prepared.cells.empty()) return prepared;

    if (image.width() == 8 * columns && image.height() == 8 * *rows) {
        copy_into_cells(image, columns, *rows, prepared.cells.data());
    } else {
        resample_into_cells(image, all_opaque(image), columns, *rows, variant, budget, prepared.cells.data());
    }
    return prepared;
}

Result<Prepared> prepare(const RenderRequest& request) {
    return prepare(request, sampling::widest_variant(), sampling::Budget{});
}

Result<std::vector<Prepared>> prepare_batch(std::span<const RenderRequest> requests) {
    std::vector<Prepared> results(requests.size());
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<Error> error;

    // One request per task: requests differ widely in size, and the caller's
    // thread joins the pool's workers until every started request is done.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, requests.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              if (failed.load(std::memory_order_relaxed)) return;
                              auto prepared = prepare(requests[i]);
                              if (prepared) {
                                  results[i] = std::move(*prepared);
                                  continue;
                              }
                              std::lock_guard lock(error_mutex);
                              if (!error) error.emplace(std::move(prepared.error()));
                              failed.store(true, std::memory_order_relaxed);
                              return;
                          }
                      });

    if (error) return std::unexpected(std::move(*error));
    return results;
}

}  // namespace morlu
