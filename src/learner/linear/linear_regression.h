// Ordinary (optionally weighted) least squares on the design matrix [X | 1],
// solved through the normal equations; the intercept is the last coefficient.
// The coefficient record and the normal equations are shared with ridge,
// lasso and elastic net (regularized.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_record.h"
#include "learner/linear/scores.h"
#include "learner/learner.h"
#include "task/task.h"

namespace orvex {

// What every linear regression record holds and how it predicts: one
// coefficient per feature in column order, the intercept last.
struct LinearModelRecord : TrainedModel {
    json::NdArray weights;  // one-dimensional, features + 1 entries
    std::vector<std::string> feature_names;

    // intercept + x[i][0] * w[0] + x[i][1] * w[1] + ..., features in order.
    Prediction predict(const Matrix& x) const override;
    // |w[j]| over the sum of the absolute feature coefficients; none without
    // features or when every feature coefficient is 0.
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction (a file edited by hand),
    // or none when it is sound.
    std::optional<std::string> inconsistency() const;

protected:
    LinearModelRecord() = default;
    LinearModelRecord(std::vector<double> coefficients, std::vector<std::string> names);
};

struct TrainedLinearRegression final : LinearModelRecord {
    TrainedLinearRegression() = default;
    TrainedLinearRegression(std::vector<double> coefficients, std::vector<std::string> names)
        : LinearModelRecord(std::move(coefficients), std::move(names)) {}

    static constexpr std::string_view model_type = "LinearRegression";
    static const json::Fields<TrainedLinearRegression>& fields();
};

// G = A'A and b = A'y of the design matrix A = [X | 1] (m = p + 1), or with
// weights G = Aw'A and b = Aw'y where row i of Aw is s[i] times row i of A.
// Both row-major, G m x m.
struct NormalEquations {
    std::size_t m = 0;
    std::vector<double> g, b;
};
NormalEquations normal_equations(const RegressionTask& task);

// The coefficients solving G beta = b, or NumericalError `singular_text`.
std::vector<double> solve_normal_equations(const NormalEquations& eq, const char* singular_text);

class LinearRegression final : public Learner {
public:
    using Record = TrainedLinearRegression;
    struct Config {};

    LinearRegression() = default;
    explicit LinearRegression(Config) {}

    std::string id() const override { return "linear_regression"; }
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

// The capability flags of every linear regressor.
LearnerProperties linear_regressor_properties();

}  // namespace orvex
