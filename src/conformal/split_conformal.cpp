/*
 * Turns a trained regression model's errors on a calibration set into one interval half-width and
 * applies it around test predictions. The only shared state is the optional interval_width:
 * calibrate_from_predictions sets it, and intervals throws until it is set. conformal_predict runs
 * both steps on a fresh SplitConformal, predicting the calibration rows before the test rows.
 */
#include "conformal/split_conformal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "error.h"
#include "kernels/rules.h"

namespace orvex {

void SplitConformal::calibrate_from_predictions(std::span<const double> predictions, std::span<const double> truth) {
    // The negated test also rejects a NaN alpha, which fails both comparisons.
    if (!(alpha > 0 && alpha < 1)) raise_invalid("conformal alpha must be in (0, 1), got " + fmt_num(alpha));
    const std::size_t n = truth.size();
    if (n == 0) raise(OrvexError::empty_dataset());
    if (predictions.size() != n) raise(OrvexError::dimension_mismatch(n, predictions.size()));
    std::vector<double> residuals(n);
    for (std::size_t i = 0; i < n; ++i) {
        residuals[i] = std::fabs(predictions[i] - truth[i]);
        // A NaN residual has no rank: the width it gives (NaN, or a finite
        // width that silently ignores the row) would be no interval at all.
        if (std::isnan(residuals[i]))
            raise_invalid(format("conformal calibration residual at index {} is NaN (prediction {}, truth {}); "
                                 "predictions and truths must not be NaN",
                                 i, predictions[i], truth[i]));
    }
    // Ascending order makes residuals[k - 1] the k-th smallest; no NaN is left by this point.
    std::stable_sort(residuals.begin(), residuals.end(), less_nan_last);
    // The rank in floating point, in this order: (1 - alpha) first, then the
    // product with n + 1. With 0 < alpha < 1 it lies in [1, n + 1].
    const double rank = std::ceil((1.0 - alpha) * (static_cast<double>(n) + 1.0));
    // The clamp keeps the cast within range. Example: n = 4, alpha = 0.5 gives ceil(2.5) = 3, so
    // the width is the third smallest residual; n = 4, alpha = 0.1 gives ceil(4.5) = 5 > n, an
    // infinite width.
    const std::size_t k = rank >= static_cast<double>(n) + 1.0 ? n + 1 : static_cast<std::size_t>(rank);
    // The width is written only here, after every check, so a throw above leaves the earlier value
    // in place.
    interval_width = k > n ? std::numeric_limits<double>::infinity() : residuals[k - 1];
}

IntervalBounds SplitConformal::intervals(std::span<const double> predictions) const {
    if (!interval_width) raise(OrvexError::not_trained());
    const double w = *interval_width;
    IntervalBounds out;
    out.lower.resize(predictions.size());
    out.upper.resize(predictions.size());
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        out.lower[i] = predictions[i] - w;
        out.upper[i] = predictions[i] + w;
    }
    return out;
}

namespace {

// Moves the values out of the consumed prediction.
std::vector<double> regression_values(Prediction&& p) {
    auto* r = std::get_if<RegressionPrediction>(&p);
    if (!r) raise(OrvexError::incompatible_prediction("Expected regression prediction"));
    return std::move(r->values);
}

}  // namespace

ConformalPrediction conformal_predict(const TrainedModel& model, const Matrix& x_cal, std::span<const double> y_cal,
                                      const Matrix& x_test, double alpha) {
    SplitConformal sc;
    sc.alpha = alpha;
    sc.calibrate_from_predictions(regression_values(model.predict(x_cal)), y_cal);
    ConformalPrediction out;
    out.predictions = regression_values(model.predict(x_test));
    out.bounds = sc.intervals(out.predictions);
    // Calibration either set the width or threw, so it is present here.
    out.interval_width = *sc.interval_width;
    return out;
}

}  // namespace orvex
