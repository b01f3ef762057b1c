// The weights of the resampling passes: for one axis of n inputs and m
// outputs, each output's window of inputs and their normalised Lanczos-3
// weights, defined to the last bit (see weights.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace morlu::sampling {

// out[i] = the double sine of args[i] rounded to float, for i < n: the sine
// the kernel of the weights uses, computed as it computes it.
void sines(const float* args, std::size_t n, float* out);

// The window of one output: inputs first .. first + count - 1, weights
// K((i - base) / scale) divided by their sum.
struct Window {
    std::uint32_t first;
    std::uint32_t count;
    float base;
    std::uint32_t end() const { return first + count; }
};

// One pass along one axis, n inputs to m outputs. Windows and weights are
// computed from the output index alone, so any of them can be made when it
// is needed, in any order, with the same bits. Both ends of the windows
// never decrease with the output index (centre does not, and floor, ceil and
// the clamps keep that order), which lets the passes sweep the source once.
class Axis {
public:
    Axis(std::uint32_t n, std::uint32_t m);

    std::uint32_t inputs() const { return n_; }
    std::uint32_t outputs() const { return m_; }
    Window window(std::uint32_t o) const;
    // The sum of a window's weights, added in ascending input order from 0.
    float sum(const Window& w) const;
    // The normalised weights of the whole window into out[0 .. count).
    void weights(const Window& w, float* out) const;
    // The normalised weights of inputs [a, b) of a window whose sum is
    // known: each is the kernel value divided by the sum, as above.
    void weights(const Window& w, float sum, std::uint32_t a, std::uint32_t b, float* out) const;

    // Keeps the kernel values of window phases in up to `bytes` (see
    // phase_kernels), and the normalised weights of whole windows that
    // share them in up to `shared_bytes` (see shared_weights); without it
    // every value is computed when asked for.
    void keep_phases(std::size_t bytes, std::size_t shared_bytes = 0);

    // The normalised weights of a whole window when windows with its kernel
    // values are kept or can be, otherwise null. Windows of one phase whose
    // inputs lie at the same offsets from floor(base) have the same kernel
    // values, so the same sum and weights: on a long axis most windows are
    // such copies, and their weights (a sum added in order, a division per
    // input) are made once. The vector stays valid while it is held.
    std::shared_ptr<const std::vector<float>> shared_weights(const Window& w) const;

private:
    // K((i - base) / scale) for i = a .. b - 1 into out[0 .. b - a).
    void kernels(std::uint32_t a, std::uint32_t b, float base, float* out) const;

    // Where i - base is a float for every input the windows reach (all but
    // the first few outputs of a reducing axis below 2^24 inputs), the
    // kernel's argument depends only on i - floor(base) and the phase
    // base - floor(base). Outputs of one phase then share their kernel
    // values, which matters on a long axis: its bases lie on a coarse float
    // grid, so few phases serve many outputs (one for a 16777216-pixel axis
    // reduced to 640 outputs from the middle on). The values of inputs
    // [a, b) when they are kept or can be, otherwise null. The least
    // recently used phase makes way for a new one.
    const float* phase_kernels(std::uint32_t a, std::uint32_t b, float base) const;
    // Whether inputs [a, b) of a window with this base have kernel values
    // that depend only on their offsets from floor(base) and the phase: if
    // so, the phase and the offset of a.
    bool phase_of(std::uint32_t a, std::uint32_t b, float base, double& phase, std::int64_t& lo) const;
    // The kept kernel values of a phase at offsets -reach_ .. reach_ (made
    // when missing).
    const float* phase_entry(double phase) const;
    // The kernel values of a phase at offsets -reach_ .. reach_ into
    // values, some of them from the kept entry of its mirror phase when
    // given (see weights.cpp).
    void fill_phase(double phase, float* values, const float* mirror) const;
    // Past 2^24 inputs indices are rounded when converted to float, so the
    // phases above do not apply; but where base is a whole number (every
    // base from 2^23 on) each i - base is the whole number
    // float(i) - base, and the kernel value is that of phase 0 at that
    // offset. Whether that holds for inputs [a, b), and their values.
    bool whole_differences(std::uint32_t a, std::uint32_t b, float base) const;
    void whole_kernels(std::uint32_t a, std::uint32_t b, float base, float* out) const;

    std::uint32_t n_, m_;
    float ratio_, scale_, support_;

    struct PhaseKernels {
        double phase = 0.0;
        std::uint64_t used = 0;
        std::vector<float> values;  // offsets -reach_ .. reach_
    };
    std::int64_t reach_ = 0;
    std::size_t phase_capacity_ = 0;
    // A cache that does not change any result: one request's axis is used
    // by one thread.
    mutable std::vector<PhaseKernels> phases_;
    mutable std::uint64_t clock_ = 0;

    struct SharedWeights {
        double phase = 0.0;
        std::int64_t lo = 0;
        std::uint32_t count = 0;
        std::int64_t pattern = 0;  // how indices round to float, past 2^24
        std::uint64_t used = 0;
        std::shared_ptr<const std::vector<float>> values;
    };
    std::size_t shared_capacity_ = 0;  // floats
    mutable std::size_t shared_floats_ = 0;
    mutable std::vector<SharedWeights> shared_;
};

// All windows and weights of an axis, computed once per request: output o
// reads inputs first[o] .. first[o] + count[o] - 1 with the weights from
// weights[offset[o]].
class AxisTable {
public:
    // The table when it fits budget_bytes, otherwise nothing.
    static std::optional<AxisTable> make(const Axis& axis, std::size_t budget_bytes);

    Window window(std::uint32_t o) const { return {first_[o], count_[o], 0.0f}; }
    // The weight of input `input` (inside the window) for output o; the
    // window's later weights follow it.
    const float* at(std::uint32_t o, std::uint32_t input) const {
        return weights_.data() + offset_[o] + (input - first_[o]);
    }

private:
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> count_;
    std::vector<std::size_t> offset_;
    std::vector<float> weights_;
};

// An axis with its table when the table fits the budget (every ordinary
// picture), without one otherwise.
class AxisWeights {
public:
    // Without a table the axis keeps kernel values of window phases in up
    // to phase_bytes and shared normalised weights in up to shared_bytes.
    AxisWeights(std::uint32_t n, std::uint32_t m, std::size_t table_bytes, std::size_t phase_bytes,
                std::size_t shared_bytes = 0)
        : axis_(n, m), table_(AxisTable::make(axis_, table_bytes)) {
        if (!table_) axis_.keep_phases(phase_bytes, shared_bytes);
    }

    const Axis& axis() const { return axis_; }
    std::uint32_t outputs() const { return axis_.outputs(); }
    const AxisTable* table() const { return table_ ? &*table_ : nullptr; }
    Window window(std::uint32_t o) const { return table_ ? table_->window(o) : axis_.window(o); }

private:
    Axis axis_;
    std::optional<AxisTable> table_;
};

// The floats of normalised weights that outputs may still keep: one request
// shares it between its axes, and every float taken is given back.
class KeptRoom {
public:
    explicit KeptRoom(std::size_t floats) : floats_(floats) {}
    bool take(std::size_t n) {
        if (n > floats_) return false;
        floats_ -= n;
        return true;
    }
    void give(std::size_t n) { floats_ += n; }

private:
    std::size_t floats_;
};

// The weights of one output of an axis without a table: all of them when
// they fit the room, otherwise only their sum, and the weights of each part
// of the window are computed again when it is read. Holds room only between
// make() and release().
class OutputWeights {
public:
    void make(const Axis& axis, const Window& w, KeptRoom& room);
    void release(KeptRoom& room);
    // The weights of inputs [a, b), which lie inside the window; `scratch`
    // holds them when they are not kept.
    const float* part(const Axis& axis, std::uint32_t a, std::uint32_t b, std::vector<float>& scratch) const;

private:
    Window window_{};
    float sum_ = 0.0f;
    std::vector<float> kept_;
    std::shared_ptr<const std::vector<float>> shared_;  // kept, shared with other windows
    std::size_t held_ = 0;                               // floats taken from the room
};

}  // namespace morlu::sampling
