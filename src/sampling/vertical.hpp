// The vertical pass of the strip resampler: for one cell row at a time, the
// source columns of one strip at a time filtered down to the cell row's 8
// output rows.
#pragma once

#include <cstdint>
#include <vector>

#include "image/source_image.hpp"
#include "sampling/options.hpp"
#include "sampling/weights.hpp"

namespace morlu::sampling {

class VerticalPass {
public:
    // `strip` is the most source columns filter() is given at once and
    // `chunk` (at least 1) the most source rows it converts at once. The
    // room is shared with the horizontal pass and must outlive this pass.
    VerticalPass(const SourceImage& image, bool premultiply, const AxisWeights& axis, std::uint32_t strip,
                 std::uint32_t chunk, Variant variant, KeptRoom& room);
    VerticalPass(const VerticalPass&) = delete;
    VerticalPass& operator=(const VerticalPass&) = delete;
    ~VerticalPass();

    // Makes cell row r (output rows 8r .. 8r + 7) the current one.
    void begin_cell_row(std::uint32_t r);
    // How filter() lays out the current cell row. one_row when its 8 output
    // rows have the same window and the same weights, so the same values
    // bit for bit (every cell row of a source one pixel high): row 0 alone
    // is made. interleaved when the 8 windows together span few source rows
    // that most of them take (a source a few pixels high): each source
    // pixel's terms go to all 8 rows at once, see filter_across.
    RowLayout layout() const { return layout_; }

    // Filters source columns [s0, s1) of the current cell row, 0 < s1 - s0
    // <= strip, into rows(): output row j of the cell row at
    // j * (s1 - s0) * 4, 4 floats per pixel. Each output sample adds its
    // taps in ascending source row order, so a strip's values do not depend
    // on how the source rows were chunked.
    void filter(std::uint32_t s0, std::uint32_t s1) { filter_(*this, s0, s1); }
    const float* rows() const { return out_; }

private:
    friend struct VerticalKernels;
    using Filter = void (*)(VerticalPass&, std::uint32_t s0, std::uint32_t s1);

    // Source rows [c0, c1) over [s0, s1) as floats into chunk_rows_, each
    // converted at most once per strip while it stays in the ring.
    void source_rows(std::uint32_t c0, std::uint32_t c1, std::uint32_t s0, std::uint32_t s1);
    // The weights of output row j of the current cell row for source rows
    // [a, b), which lie inside its window.
    const float* row_weights(std::uint32_t j, std::uint32_t a, std::uint32_t b);

    const std::uint8_t* pixels_;
    std::uint32_t width_;
    bool premultiply_;
    const AxisWeights& axis_;
    KeptRoom& room_;
    std::uint32_t strip_;
    std::uint32_t chunk_;
    Filter filter_;

    // Converted source rows of the current strip, chunk_ slots of strip_ * 4
    // floats; slot_tag_ says which (strip, row) a slot holds. Row y lives in
    // slot y % chunk_, so the rows of a chunk, being consecutive, all fit.
    std::vector<float> ring_;
    std::vector<std::uint64_t> slot_tag_;
    std::vector<const float*> chunk_rows_;
    // With one strip as wide as the image, the rows the ring holds.
    std::uint32_t held_lo_ = 0, held_hi_ = 0;
    std::vector<float> mid_;  // 8 rows of strip_ * 4 floats
    // What rows() gives: mid_, or the converted source row itself when the
    // cell row is that row (see copies_row_).
    const float* out_ = nullptr;

    // The current cell row: its first output row, the 8 windows, the
    // weights of those outputs when the axis has no table, and the source
    // rows [span_lo_, span_hi_) the windows cover together.
    std::uint32_t first_row_ = 0;
    Window windows_[8] = {};
    OutputWeights weights_[8];
    std::vector<float> scratch_[8];
    std::uint32_t span_lo_ = 0, span_hi_ = 0;
    RowLayout layout_ = RowLayout::rows;
    // One row whose window is one source row with weight 1: 0 + 1 * v is v
    // for every converted value (finite, never negative), so the filtered
    // row is the converted source row, read where it lies (every cell row of
    // a source one pixel high).
    bool copies_row_ = false;
    // For the interleaved layout: the weight of source row span_lo_ + y for
    // output row j in the 4 floats at 32 * y + 4 * j, 0 outside its window.
    std::vector<float> across_;
};

}  // namespace morlu::sampling
