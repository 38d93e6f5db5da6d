#include "benchmark/benchmark.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>

#include "cancel.h"
#include "error.h"
#include "learner/composite.h"
#include "task/subset.h"

namespace orvex {

namespace {

// The parent's weights passed the task checks, so the one thing a fold can
// newly violate is "some weight above zero": refused here as bad input,
// because the task builder treats it as a bug. (An empty fold is left to the
// task builder, which refuses it as an empty data set.)
void check_fold_weights(const std::optional<std::vector<double>>& weights, std::span<const std::uint64_t> rows,
                        std::size_t fold) {
    if (!weights || rows.empty()) return;
    for (std::uint64_t r : rows) {
        ORVEX_REQUIRE(r < weights->size(), "resampled benchmark: a fold names a row outside the task");
        if ((*weights)[r] > 0) return;
    }
    raise_invalid(format("all {} training weights of fold {} are zero; every training fold needs at least one row "
                         "with positive weight",
                         rows.size(), fold));
}

// Replaces the truth of a prediction of the task's own kind.
template <class TaskT>
void attach_truth(Prediction& p, const TaskT& task, std::span<const std::uint64_t> rows) {
    using Kind = std::conditional_t<std::is_same_v<TaskT, ClassificationTask>, ClassificationPrediction,
                                    RegressionPrediction>;
    if (auto* own = std::get_if<Kind>(&p)) own->truth = select_entries(task.y, rows);
}

template <class TaskT>
BenchmarkResult run(Learner& learner, const TaskT& task, const Resample& resampling, const MeasureList& measures) {
    const std::vector<Fold> folds = resampling.splits(task.n_rows());
    BenchmarkResult result;
    result.fold_scores.reserve(folds.size());
    for (std::size_t f = 0; f < folds.size(); ++f) {
        cancel_point();
        const Fold& fold = folds[f];
        std::vector<double> row;
        row.reserve(measures.size());
        {
            std::unique_ptr<TrainedModel> model;
            {
                check_fold_weights(task.weights, fold.train, f);
                model = train_base(learner, row_subset(task, fold.train));
            }
            Prediction p = model->predict(select_rows(task.x, fold.test));
            attach_truth(p, task, fold.test);
            for (const Measure& m : measures) row.push_back(m.score(p));
        }
        result.fold_scores.push_back(std::move(row));
    }
    result.learner_id = learner.id();
    result.measure_ids.reserve(measures.size());
    for (const Measure& m : measures) result.measure_ids.emplace_back(m.id());
    return result;
}

}  // namespace

std::vector<double> BenchmarkResult::mean_scores() const {
    std::vector<double> means(measure_ids.size(), 0.0);
    for (const std::vector<double>& row : fold_scores) {
        ORVEX_REQUIRE(row.size() == means.size(), "mean_scores: a fold row does not hold one score per measure");
        for (std::size_t j = 0; j < means.size(); ++j) means[j] += row[j];
    }
    for (double& m : means) m /= static_cast<double>(fold_scores.size());
    return means;
}

BenchmarkResult resample_classif(Learner& learner, const ClassificationTask& task, const Resample& resampling,
                                 const MeasureList& measures) {
    return run(learner, task, resampling, measures);
}

BenchmarkResult resample_regress(Learner& learner, const RegressionTask& task, const Resample& resampling,
                                 const MeasureList& measures) {
    return run(learner, task, resampling, measures);
}

}  // namespace orvex
