// What the causal meta-learners share: the input checks every estimate runs
// first, the arms of a treatment, training and reading the base models, the
// clipping of propensities and the result.
//
// A meta-learner estimates, for every row of a feature matrix, the effect of
// a binary treatment (0 = control, 1 = treated) on a real outcome (the CATE)
// and their mean (the ATE). It keeps nothing between calls: every estimate
// trains fresh base models, named by registry identifier and built by
// `LearnerFactory` in their default configuration, and drops them at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "learner/composite.h"
#include "prediction.h"
#include "task/matrix.h"

namespace orvex::causal {

struct MetaLearnerResult {
    std::vector<double> cate;  // one effect per row, in row order
    double ate = 0.0;          // mean of `cate`
};

// The checks before any model is trained, in this order: DimensionMismatch
// for n_rows != treatment length (expected n_rows) and for treatment length
// != outcome length (expected the treatment length); InvalidParameter for a
// label above 1, then for a treatment without a control or without a treated
// unit.
void validate_causal_inputs(std::uint64_t n_rows, std::span<const std::uint64_t> treatment,
                            std::uint64_t n_outcome);

// The rows of each arm, in ascending order.
struct Arms {
    std::vector<std::uint64_t> control, treated;
};
Arms split_arms(std::span<const std::uint64_t> treatment);

// The result for a CATE vector: its mean, summed in row order.
MetaLearnerResult finish(std::vector<double> cate);

// A regression model trained by a fresh learner from `factory` on the listed
// rows of `x` (all rows when `rows` is null) with `targets` (one per listed
// row); task builder and learner refusals pass unchanged.
std::unique_ptr<TrainedModel> train_regression(const LearnerFactory& factory, const char* task_id, const Matrix& x,
                                               const std::vector<std::uint64_t>* rows, std::vector<double> targets);
// The same for the propensity classifier: labels 0 and 1 as the classes.
std::unique_ptr<TrainedModel> train_propensity(const LearnerFactory& factory, const char* task_id, const Matrix& x,
                                               const std::vector<std::uint64_t>* rows,
                                               std::vector<std::uint64_t> labels);

// The values of a regression prediction, or InvalidParameter `message`.
std::vector<double> regression_values(Prediction&& p, std::string_view message);
// The X-learner's reading of its outcome and effect models' predictions.
std::vector<double> extract_regression(Prediction&& p);

// The probability matrix of a classification prediction that carries one, or
// InvalidParameter `message`.
const ProbabilityMatrix& class_probabilities(const Prediction& p, std::string_view message);

// A clip that leaves a non-empty range [c, 1 - c]: refuses NaN and values
// above 0.5 (InvalidParameter). Zero and negative clips leave propensities as
// they are.
void check_propensity_clip(double clip);

// clamp(p, c, 1 - c) for the propensity of `row`. A NaN propensity would turn
// that row's effect, and the average, into NaN: NumericalError naming the row
// and `learner` (the meta-learner's name).
double clip_propensity(double p, double clip, std::uint64_t row, std::string_view learner);

}  // namespace orvex::causal
