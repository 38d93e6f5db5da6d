/*
 * Supplies the Learner defaults: training entry points that refuse a task kind, and row-subset
 * training that copies the chosen rows into a new task before calling the virtual trainer. It also
 * holds shared helpers: softmax, importance normalisation, and checks that turn non-finite fits or
 * sample weights into errors. The errors name a likely cause, such as an infinite feature value or
 * oversized learning rates or weights.
 */
#include "learner/learner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/rules.h"
#include "task/subset.h"

namespace orvex {

std::unique_ptr<TrainedModel> Learner::train_classif(const ClassificationTask&) {
    // A learner that overrides only one kind of training keeps this refusal for the other.
    raise_invalid(id() + " does not support classification");
}
std::unique_ptr<TrainedModel> Learner::train_regress(const RegressionTask&) {
    raise_invalid(id() + " does not support regression");
}
std::unique_ptr<TrainedModel> Learner::train_classif_rows(const ClassificationTask& task,
                                                          std::span<const std::uint64_t> rows) {
    // The subset is a separate task, so the overriding train_classif sees only the chosen rows.
    const ClassificationTask sample = row_subset(task, rows);
    return train_classif(sample);
}
std::unique_ptr<TrainedModel> Learner::train_regress_rows(const RegressionTask& task,
                                                          std::span<const std::uint64_t> rows) {
    const RegressionTask sample = row_subset(task, rows);
    return train_regress(sample);
}

std::vector<double> softmax(const std::vector<double>& scores) {
    std::vector<double> out(scores.size());
    softmax_into(scores.data(), scores.size(), out.data());
    return out;
}

std::optional<FeatureImportances> normalized_importances(const std::vector<std::string>& names,
                                                         const std::vector<double>& importances) {
    // An empty list and a zero total both give none, which keeps the division below away from
    // zero. For example, {1, 3} becomes 0.25 and 0.75.
    if (importances.empty()) return std::nullopt;
    double total = 0;
    for (double v : importances) total += v;
    if (total == 0) return std::nullopt;
    FeatureImportances out;
    // If names and importances differ in length, the extra entries of the longer one are dropped.
    const std::size_t n = std::min(names.size(), importances.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(names[i], importances[i] / total);
    return out;
}

void require_finite_fit(std::span<const double> values, std::string_view what, const Task& task,
                        std::string_view cause) {
    if (std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return;
    // A cause supplied by the caller is reported as is, and the features are not scanned.
    if (!cause.empty()) raise(OrvexError::numerical(format("the fitted {} are not finite: {}", what, cause)));
    const Matrix& x = task.x;
    // The first infinite feature in row-major order is named, with its row and column.
    for (std::size_t i = 0; i < x.rows(); ++i)
        for (std::size_t j = 0; j < x.cols(); ++j)
            if (std::isinf(x(i, j)))
                raise(OrvexError::numerical(format(
                    "the fitted {} are not finite: the feature value {} at row {}, column {} makes them overflow; "
                    "replace infinite values before fit",
                    what, x(i, j), i, j)));
    // Reached when every feature is finite, so the overflow is blamed on magnitudes.
    raise(OrvexError::numerical(format("the fitted {} are not finite: the features, targets or sample weights are too "
                                       "large in magnitude; scale them before fit",
                                       what)));
}

void require_usable_booster_scores(std::span<const double> scores, const Task& task) {
    if (dynamic_cast<const RegressionTask*>(&task)) {
        // A regression score is checked for any non-finite value, minus infinity included.
        require_finite_fit(scores, "scores", task);
        return;
    }
    // Infinite scores of opposite signs met in one sum, or (with a score per
    // class) a class reached plus infinity and the softmax subtracts it from
    // itself: every probability built on them is NaN. Features cannot cause
    // it (a tree routes any value to a leaf); only oversized steps or weights can.
    const bool per_class = scores.size() > task.n_rows();
    // For classification, minus infinity is accepted, since its softmax probability is simply 0.
    if (std::none_of(scores.begin(), scores.end(), [&](double v) {
            return std::isnan(v) || (per_class && v == std::numeric_limits<double>::infinity());
        }))
        return;
    raise(OrvexError::numerical(
        "the fitted scores are not finite: the learning rate or the sample weights are too large in magnitude; "
        "lower them before fit"));
}

void refuse_weights(const Task& task, const std::string& learner_name) {
    // The presence of any weights is refused, whatever their values.
    if (task.weights)
        raise_invalid(learner_name +
                      " does not support sample weights yet; remove with_weights() or use a weight-aware learner");
}

}  // namespace orvex
