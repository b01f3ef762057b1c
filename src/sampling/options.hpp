// What a caller may choose about resampling besides the request: the
// instruction-set variant of the passes and the working-memory budget. Every
// choice gives the same bytes; the defaults are the widest variant the
// processor runs and the budget below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morlu::sampling {

enum class Variant { avx512, avx2, sse2 };

// How the vertical pass leaves a strip's 8 filtered rows for the horizontal
// pass: row after row (row j at j * columns * 4 floats); as one row, when
// the 8 are equal bit for bit and only row 0 is made; or already
// interleaved, the 8 rows' RGBA at source column x in the 32 floats at
// 32 * x.
enum class RowLayout { rows, one_row, interleaved };
bool variant_supported(Variant variant);
// The widest variant this processor runs.
Variant widest_variant();

// How much working memory one request's resampling may hold, apart from the
// source image and the cell buffer. The source is processed in strips of
// columns and, within a strip, in chunks of rows, so every buffer below is
// bounded whatever the image's shape. With the defaults an ordinary picture
// needs its strips and two small tables (at most 12 MiB), and no shape more
// than about 78 MiB; tests shrink them so that small images cross strip and
// chunk boundaries and take the paths that recompute weights.
struct Budget {
    // Converted source rows, the 8 vertically filtered rows of a cell row and
    // their interleaved copy, for one strip.
    std::size_t strip_bytes = std::size_t{8} << 20;
    // Source columns per strip; 0 derives them from strip_bytes.
    std::uint32_t strip_columns = 0;
    // Source rows converted at once when a cell row's rows do not fit the
    // strip's budget.
    std::uint32_t chunk_rows = 64;
    // An axis' weights are computed once per request and kept in a table
    // when the table fits this; otherwise each output's weights are made
    // when the output is processed.
    std::size_t table_bytes = std::size_t{2} << 20;
    // Normalised weights kept for outputs whose windows span several
    // strips (across) or chunks (down); past it, only their sum is kept and
    // the weights are computed again for every part of the window.
    std::size_t kept_bytes = std::size_t{16} << 20;
    // Kernel values shared by outputs of one window phase, per axis without
    // a table.
    std::size_t phase_bytes = std::size_t{8} << 20;
    // Normalised weights of whole windows shared by outputs with the same
    // kernel values, per axis without a table.
    std::size_t shared_bytes = std::size_t{16} << 20;
};

}  // namespace morlu::sampling
