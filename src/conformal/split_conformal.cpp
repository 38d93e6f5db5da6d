#include "conformal/split_conformal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"
#include "kernels.h"

namespace orvex {

void SplitConformal::calibrate_from_predictions(std::span<const double> predictions, std::span<const double> truth) {
    if (!(alpha > 0 && alpha < 1)) raise_invalid("conformal alpha must be in (0, 1), got " + fmt_num(alpha));
    const std::size_t n = truth.size();
    if (n == 0) raise(OrvexError::empty_dataset());
    if (predictions.size() != n) raise(OrvexError::dimension_mismatch(n, predictions.size()));
    std::vector<double> residuals(n);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = std::fabs(predictions[i] - truth[i]);
    // NaN residuals (from NaN predictions or truths) sort last.
    std::stable_sort(residuals.begin(), residuals.end(), less_nan_last);
    // The rank in floating point, in this order: (1 - alpha) first, then the
    // product with n + 1. With 0 < alpha < 1 it lies in [1, n + 1].
    const double rank = std::ceil((1.0 - alpha) * (static_cast<double>(n) + 1.0));
    const std::size_t k = rank >= static_cast<double>(n) + 1.0 ? n + 1 : static_cast<std::size_t>(rank);
    interval_width = k > n ? std::numeric_limits<double>::infinity() : residuals[k - 1];
}

}  // namespace orvex
