/*
 * Computes permutation importance for classification and regression tasks. Each feature's column
 * is shuffled n_repeats times in one working copy of the data, and the model's score on the
 * shuffled data is compared with its score on the original. Both public entry points call one
 * template and differ only in which score_against overload attaches the target. The result holds
 * one entry per feature, sorted on importance with greater_nan_last.
 */
#include "importance/permutation.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "cancel.h"
#include "kernels/rules.h"
#include "random.h"

namespace orvex {

namespace {

// Scores a prediction against the task's target, attached as its truth when
// the prediction is of the task's own kind.
double score_against(Prediction p, const ClassificationTask& task, const Measure& m) {
    // The prediction is taken by value, so setting its truth changes only this copy; a prediction
    // of another kind is scored as it came.
    if (auto* c = std::get_if<ClassificationPrediction>(&p)) c->truth = task.y;
    return m.score(p);
}
double score_against(Prediction p, const RegressionTask& task, const Measure& m) {
    if (auto* r = std::get_if<RegressionPrediction>(&p)) r->truth = task.y;
    return m.score(p);
}

template <class TaskT>
std::vector<FeatureImportance> permutation_importance(const TrainedModel& model, const TaskT& task,
                                                      const Measure& measure, std::uint64_t n_repeats,
                                                      std::uint64_t seed) {
    const double baseline = score_against(model.predict(task.x), task, measure);
    const std::size_t n = task.n_rows(), p = task.n_cols();
    std::vector<FeatureImportance> out(p);
    std::exception_ptr first_failure;
    // One working copy: each evaluation shuffles column j into it, and the
    // column is restored before the next feature.
    Matrix shuffled = task.x;
    std::vector<double> column(n);
    for (std::size_t j = 0; j < p; ++j) {
        out[j].feature = task.feature_names[j];
        try {
            double sum = 0;
            std::vector<double> scores;
            for (std::uint64_t r = 0; r < n_repeats; ++r) {
                cancel_point();
                // Each feature and repeat gets its own seed, e.g. seed 7, n_repeats 3, j 2, r 1
                // gives 14, so the shuffles do not depend on earlier features.
                Rng rng(seed + static_cast<std::uint64_t>(j) * n_repeats + r);  // wraps
                for (std::size_t i = 0; i < n; ++i) column[i] = task.x(i, j);
                if (n > 1) rng.shuffle(column);
                for (std::size_t i = 0; i < n; ++i) shuffled(i, j) = column[i];
                const double s = score_against(model.predict(shuffled), task, measure);
                scores.push_back(s);
                sum += s;
            }
            const double reps = static_cast<double>(n_repeats);
            const double mean = sum / reps;
            // Importance is the loss in score, signed so that a larger value means shuffling hurt
            // more; e.g. a maximized measure with baseline 0.90 and scores 0.80 and 0.84 gives
            // 0.08 with std_dev 0.02.
            const double imp = measure.maximize() ? baseline - mean : mean - baseline;
            double sq = 0;
            for (double s : scores) {
                const double d = (measure.maximize() ? baseline - s : s - baseline) - imp;
                sq += d * d;
            }
            out[j].importance = imp;
            // Divides by n_repeats, the population form; with n_repeats 0 both values are NaN from
            // 0/0.
            out[j].std_dev = std::sqrt(sq / reps);
        } catch (const Cancelled&) {
            throw;  // a stop ends the call, not just this feature
        } catch (...) {
            // Any other failure is held so the remaining features still run; only the first one is
            // rethrown after the loop.
            if (!first_failure) first_failure = std::current_exception();
        }
        // Runs after a failure too, so the next feature sees the original column j.
        for (std::size_t i = 0; i < n; ++i) shuffled(i, j) = task.x(i, j);
    }
    if (first_failure) std::rethrow_exception(first_failure);
    // stable_sort keeps column order among features that compare equal.
    std::stable_sort(out.begin(), out.end(), [](const FeatureImportance& a, const FeatureImportance& b) {
        return greater_nan_last(a.importance, b.importance);
    });
    return out;
}

}  // namespace

std::vector<FeatureImportance> permutation_importance_classif(const TrainedModel& model,
                                                              const ClassificationTask& task, const Measure& measure,
                                                              std::uint64_t n_repeats, std::uint64_t seed) {
    return permutation_importance(model, task, measure, n_repeats, seed);
}

std::vector<FeatureImportance> permutation_importance_regress(const TrainedModel& model, const RegressionTask& task,
                                                              const Measure& measure, std::uint64_t n_repeats,
                                                              std::uint64_t seed) {
    return permutation_importance(model, task, measure, n_repeats, seed);
}

}  // namespace orvex
