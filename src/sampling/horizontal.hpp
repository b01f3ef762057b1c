// The horizontal pass of the strip resampler: for one cell row, the 8 rows
// that the vertical pass made of each strip, filtered across into the cell
// row's pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "sampling/options.hpp"
#include "sampling/weights.hpp"

namespace morlu::sampling {

// The 8 rows of a strip interleaved by source column: the RGBA of the 8
// rows at source column x are the 32 floats at 32 * (x - strip start), so
// the pass reads one contiguous run per tap.
inline constexpr std::size_t BLOCK_FLOATS = 32;
// A cell row whose 8 rows are the same (a source one pixel high, say) is
// filtered as that one row: 4 floats per source column.
inline constexpr std::size_t ROW_FLOATS = 4;

class HorizontalPass {
public:
    // `strip` is the most source columns one add_strip() call brings. The
    // room is shared with the vertical pass and must outlive this pass.
    HorizontalPass(bool premultiplied, const AxisWeights& axis, std::uint32_t strip, Variant variant,
                   KeptRoom& room);
    HorizontalPass(const HorizontalPass&) = delete;
    HorizontalPass& operator=(const HorizontalPass&) = delete;
    ~HorizontalPass();

    // Starts a cell row: no output column begun yet. The previous cell row,
    // if any, must have been given every strip. `layout` is how the strips
    // of this cell row come; with one_row only row 0 is read and filtered,
    // and every output pixel of a column is its result.
    void begin_cell_row(RowLayout layout = RowLayout::rows);

    // The strip [s0, s1) of the 8 filtered rows (`rows`, row j at
    // j * (s1 - s0) * 4); strips come in ascending order and cover the source
    // width. Every output column whose window ends in this strip is
    // finished, its 8 pixels written into `cell_row` (the cell row's blocks);
    // columns whose windows go on keep their sums until a later strip.
    void add_strip(const float* rows, std::uint32_t s0, std::uint32_t s1, std::uint8_t* cell_row) {
        interleave(rows, s0, s1);
        if (!open_.empty()) kernels_->continue_open(*this, s0, s1, cell_row);
        kernels_->closed(*this, s0, s1, cell_row);
        kernels_->start_open(*this, s0, s1, cell_row);
    }

private:
    friend struct HorizontalKernels;
    // The three parts of a strip, for one instruction-set variant: the open
    // columns go on, then the columns whose windows start in the strip
    // begin, first those that also end there (finished at once), then those
    // that stay open. They are separate functions so that the common one,
    // closed columns, keeps its sums in registers.
    using Part = void (*)(HorizontalPass&, std::uint32_t s0, std::uint32_t s1, std::uint8_t* cell_row);
    struct Kernels {
        Part continue_open;
        Part closed;
        Part start_open;
    };

    // An output column whose window reaches past the current strip: its 8
    // sums so far (the 32 floats of one block column, or the first 4 with
    // one row), carried to the next strip.
    struct OpenColumn {
        std::uint32_t x;
        Window window;
        OutputWeights weights;  // used only when the axis has no table
        alignas(64) float acc[BLOCK_FLOATS];
    };

    void interleave(const float* rows, std::uint32_t s0, std::uint32_t s1);

    bool premultiplied_;
    const AxisWeights& axis_;
    KeptRoom& room_;
    const Kernels* kernels_;
    const Kernels* rows_kernels_;
    const Kernels* row_kernels_;
    RowLayout layout_ = RowLayout::rows;
    std::vector<float> block_;  // the strip interleaved, BLOCK_FLOATS per source column
    const float* in_ = nullptr;  // the strip as the kernels read it: block_, or row 0 for one row

    // Output columns below next_column_ have begun: all of them are finished
    // except open_, the ones whose windows reach past the strips given so
    // far, in ascending order (window ends never decrease, so they finish in
    // that order).
    std::uint32_t next_column_ = 0;
    std::vector<OpenColumn> open_;
    std::vector<float> scratch_[8];  // one per column running side by side
};

}  // namespace morlu::sampling
