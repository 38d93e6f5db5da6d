// Forward-chaining splits over rows in time order: every test window lies
// after its training window, optionally with a gap between them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "resample/resample.h"

namespace orvex {

struct TimeSeriesSplit {
    std::uint64_t horizon;         // test rows per split
    std::uint64_t min_train_size;  // training rows of the first split
    std::uint64_t step;            // shift of the test window between splits
    std::optional<std::uint64_t> max_window;  // sliding window length; expanding when absent
    std::uint64_t gap;             // rows skipped between training and test

    // Throws InvalidParameter for a zero horizon, step, min_train_size or
    // max_window, and when n_samples cannot hold one split.
    std::vector<Fold> splits(std::uint64_t n_samples) const;
};

}  // namespace orvex
