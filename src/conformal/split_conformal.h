// Split conformal prediction for regression: the absolute residuals on a
// held-out calibration set give one interval half-width with a marginal
// coverage guarantee of 1 - alpha.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace orvex {

struct SplitConformal {
    double alpha = 0.1;
    std::optional<double> interval_width;  // absent until calibrated; may be +inf

    // Width = the k-th smallest |prediction - truth|, k = ceil((1 - alpha)(n + 1)),
    // or +inf when k > n. Throws InvalidParameter (alpha outside (0, 1)),
    // EmptyDataset (no truth values) or DimensionMismatch (expected the truth
    // count, got the prediction count); a failure keeps the previous width.
    void calibrate_from_predictions(std::span<const double> predictions, std::span<const double> truth);
};

}  // namespace orvex
