// Permutation importance: how much a fitted model's score drops when one
// feature column is shuffled, averaged over repeats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "learner/learner.h"
#include "measure/measure.h"
#include "task/task.h"

namespace orvex {

struct FeatureImportance {
    std::string feature;
    double importance = 0;  // mean score loss over the repeats
    double std_dev = 0;     // population standard deviation of the losses
};

// One entry per feature, largest importance first (stable: equal importances
// keep column order; NaN importances go last). Repeat r of feature j shuffles
// the column with a generator seeded with seed + j * n_repeats + r
// (wrapping). The first failure in column order is rethrown after every
// feature has been evaluated.
std::vector<FeatureImportance> permutation_importance_classif(const TrainedModel& model,
                                                              const ClassificationTask& task, const Measure& measure,
                                                              std::uint64_t n_repeats, std::uint64_t seed);
std::vector<FeatureImportance> permutation_importance_regress(const TrainedModel& model, const RegressionTask& task,
                                                              const Measure& measure, std::uint64_t n_repeats,
                                                              std::uint64_t seed);

}  // namespace orvex
