// Split conformal prediction for regression: the absolute residuals on a
// held-out calibration set give one interval half-width with a marginal
// coverage guarantee of 1 - alpha.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "learner/learner.h"
#include "task/matrix.h"

namespace orvex {

// Symmetric intervals around point predictions, in prediction order.
struct IntervalBounds {
    std::vector<double> lower;
    std::vector<double> upper;
};

struct SplitConformal {
    double alpha = 0.1;
    std::optional<double> interval_width;  // absent until calibrated; may be +inf

    // Width = the k-th smallest |prediction - truth|, k = ceil((1 - alpha)(n + 1)),
    // or +inf when k > n. Throws InvalidParameter (alpha outside (0, 1), or a
    // NaN residual: a NaN prediction or truth, or two equal infinities),
    // EmptyDataset (no truth values) or DimensionMismatch (expected the truth
    // count, got the prediction count); a failure keeps the previous width.
    void calibrate_from_predictions(std::span<const double> predictions, std::span<const double> truth);

    // lower = prediction - width, upper = prediction + width. Throws
    // NotTrained before the first calibration.
    IntervalBounds intervals(std::span<const double> predictions) const;
};

// What conformal prediction with a trained model gives: the model's
// predictions of the test rows, their intervals and the calibrated width.
struct ConformalPrediction {
    std::vector<double> predictions;
    IntervalBounds bounds;
    double interval_width = 0;
};

// Calibrates on the model's predictions of `x_cal` against `y_cal` at level
// `alpha`, then predicts `x_test` and wraps each prediction in the interval.
// Both predictions must be regression predictions (IncompatiblePrediction
// "Expected regression prediction" otherwise); calibration errors as above.
ConformalPrediction conformal_predict(const TrainedModel& model, const Matrix& x_cal, std::span<const double> y_cal,
                                      const Matrix& x_test, double alpha);

}  // namespace orvex
