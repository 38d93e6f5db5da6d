// SHAP values by permutation sampling against background rows of the same
// data (interventional): model-agnostic, using only TrainedModel::predict.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "learner/learner.h"
#include "random.h"
#include "task/task.h"

namespace orvex {

struct ShapValues {
    std::vector<double> values;  // one contribution per feature
    double base_value = 0;       // mean output over the background rows
    double prediction = 0;       // the explained row's own output
    std::vector<std::string> feature_names;
};

// The background: the row indices 0..n-1 shuffled with a generator seeded
// with 42 (nothing drawn for one row), the first min(n, n_background) kept.
std::vector<std::size_t> sample_background_indices(std::size_t n, std::uint64_t n_background);

// One ShapValues per task row, in row order. Regression explains the
// predicted value; classification the probability of `target_class`.
std::vector<ShapValues> tree_shap_regress(const TrainedModel& model, const RegressionTask& task,
                                          std::uint64_t n_background);
std::vector<ShapValues> tree_shap_classif(const TrainedModel& model, const ClassificationTask& task,
                                          std::uint64_t n_background, std::uint64_t target_class);

// Per feature: the mean over rows of the absolute value (rows divided by 1
// when there are none), paired with the names, as many as the shorter list.
std::vector<std::pair<std::string, double>> global_importance_from(const std::vector<ShapValues>& rows,
                                                                   const std::vector<std::string>& names,
                                                                   std::size_t n_features);

}  // namespace orvex
