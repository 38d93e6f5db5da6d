// Standard scaling: per column, the mean and population standard deviation
// of the fitted matrix; transforming maps each value to its standard score.
#pragma once

#include <optional>
#include <vector>

#include "preprocess/transformer.h"

namespace orvex {

class StandardScaler final : public Transformer {
public:
    // Both set together by `fit`, one entry per fitted column; absent before
    // the first fit.
    std::optional<std::vector<double>> means;
    std::optional<std::vector<double>> stds;  // each positive, or exactly 1

    // mean = sum / n and the population variance (divisor n), both summed in
    // row order; std = sqrt(variance) when the variance is > 0, otherwise 1
    // (an exact zero or NaN only: a column of tiny non-zero deviations keeps
    // its tiny std). No value is checked: a NaN makes its column's mean NaN,
    // and no rows give NaN means.
    void fit(const Matrix& x) override;
    // (value - mean) / std per column. Throws NotTrained before any fit and
    // DimensionMismatch (expected the fitted columns, got x's) for another
    // width.
    Matrix transform(const Matrix& x) const override;
    // The same, scaling `x` itself (no second copy).
    Matrix transform(Matrix&& x) const;
};

}  // namespace orvex
