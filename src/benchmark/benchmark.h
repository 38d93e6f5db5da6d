// The resampled benchmark: one untrained learner scored fold by fold under a
// resampling scheme, with one score per measure per fold.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "learner/learner.h"
#include "measure/measure.h"
#include "resample/resample.h"
#include "task/task.h"

namespace orvex {

struct BenchmarkResult {
    std::string learner_id;
    std::vector<std::string> measure_ids;
    // One row per fold in fold order, one score per measure in measure order.
    std::vector<std::vector<double>> fold_scores;

    // Per measure, the mean over the folds; NaN for every measure when there
    // are no folds.
    std::vector<double> mean_scores() const;
};

using MeasureList = std::vector<std::reference_wrapper<const Measure>>;

// For each fold in order: trains a fresh model on the fold's training rows
// (a sub-task keeping the task's identifier, names, feature types, class
// names and weights), predicts the test rows and scores the prediction,
// against the test rows' truth, with every measure. Only one fold's model
// exists at a time. The first failure ends the call: the scheme's, the
// sub-task's, the learner's or a measure's OrvexException; a fold whose
// training rows all weigh zero fails with InvalidParameter.
//
// Safe to call from several threads at once with one task, one scheme and one
// set of measures, as long as each call has a learner of its own.
BenchmarkResult resample_classif(Learner& learner, const ClassificationTask& task, const Resample& resampling,
                                 const MeasureList& measures);
BenchmarkResult resample_regress(Learner& learner, const RegressionTask& task, const Resample& resampling,
                                 const MeasureList& measures);

}  // namespace orvex
