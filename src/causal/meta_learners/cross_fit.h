// Out-of-fold nuisance estimates: every row's value comes from a model that
// never saw that row. The folds are those of `CrossValidation`, a pure
// function of its folds, its seed and the row count, so every operation of
// one estimate sees the same partition.
#pragma once

#include <utility>

#include "causal/meta_learners/meta_learners.h"
#include "resample/resample.h"

namespace orvex::causal {

// Out-of-fold outcome predictions, one per row.
std::vector<double> oof_regression(const Matrix& x, const std::vector<double>& y, const LearnerFactory& factory,
                                   const CrossValidation& cv);

// Out-of-fold predictions of a control-arm and a treated-arm outcome model:
// (mu0, mu1).
std::pair<std::vector<double>, std::vector<double>> oof_regression_by_arm(
    const Matrix& x, const std::vector<double>& y, const std::vector<std::uint64_t>& treatment,
    const LearnerFactory& control, const LearnerFactory& treated, const CrossValidation& cv);

// Out-of-fold probabilities of treatment (class 1), unclipped.
std::vector<double> oof_propensity(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                   const LearnerFactory& factory, const CrossValidation& cv);

}  // namespace orvex::causal
