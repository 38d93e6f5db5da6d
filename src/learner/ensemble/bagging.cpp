/*
 * Trains the ensemble's members in parallel, each on a bootstrap of the task's rows drawn from a
 * generator seeded with seed plus the member's index, and combines them when predicting. A model
 * built with a class count is treated as a classifier. Regression averages the members' values.
 * Classification averages probabilities when every member gives them, and otherwise takes a vote
 * on labels. Importances are averaged over the members that report them, under the first
 * reporter's feature names.
 */
#include "learner/ensemble/bagging.h"

#include <new>
#include <type_traits>
#include <variant>

#include "error.h"
#include "kernels/rules.h"
#include "memory.h"
#include "parallel.h"
#include "random.h"

namespace orvex {

template <class TaskT>
std::unique_ptr<TrainedModel> Bagging::train(const TaskT& task) {
    refuse_weights(task, "Bagging");
    if (config.n_estimators == 0)
        raise_invalid("bagging n_estimators must be at least 1 (got 0): an ensemble with zero members would silently "
                      "predict a constant");
    const std::size_t n = task.n_rows();
    std::vector<std::unique_ptr<TrainedModel>> members;
    resize_or_throw(members, config.n_estimators, "member models");
    // A member's rows depend only on the seed and its index, not on which thread draws them, and
    // each member writes only its own slot of `members`.
    parallel_for(members.size(), [&](std::size_t i) {
        Rng rng(config.seed + i);  // wraps at 2^64
        std::vector<std::uint64_t> rows(n);
        for (std::uint64_t& r : rows) r = rng.below(n);
        std::unique_ptr<Learner> base = factory_();
        members[i] = train_base_rows(*base, task, rows);
    });
    std::optional<std::size_t> n_classes;
    // Only classification records a class count, and predict takes the regression path when it is
    // absent.
    if constexpr (std::is_same_v<TaskT, ClassificationTask>) n_classes = task.n_classes();
    return std::make_unique<TrainedBagging>(std::move(members), n_classes);
}

std::unique_ptr<TrainedModel> Bagging::train_classif(const ClassificationTask& task) { return train(task); }
std::unique_ptr<TrainedModel> Bagging::train_regress(const RegressionTask& task) { return train(task); }

Prediction TrainedBagging::predict(const Matrix& x) const {
    const std::size_t n = x.rows();
    const double count = static_cast<double>(members_.size());

    if (!n_classes_) {
        // Each member's values are added as soon as it has predicted: one
        // member's prediction is held at a time, and the allocator reuses its
        // block for the next instead of growing (and later returning) the
        // heap by a prediction per member, whose pages every call would
        // fault in again.
        std::vector<double> mean(n, 0.0);
        for (const auto& m : members_) {
            const Prediction p = m->predict(x);
            const auto* r = std::get_if<RegressionPrediction>(&p);
            ORVEX_REQUIRE(r && r->values.size() == n, "bagging: a member's prediction does not fit the rows");
            for (std::size_t i = 0; i < n; ++i) mean[i] += r->values[i];
        }
        for (double& v : mean) v /= count;
        return RegressionPrediction{std::move(mean), std::nullopt};
    }

    std::vector<Prediction> preds;
    preds.reserve(members_.size());
    for (const auto& m : members_) preds.push_back(m->predict(x));

    const std::size_t k = *n_classes_;
    // One member that is not a classification, or that gives labels without probabilities, sends
    // every row to the vote below.
    bool all_proba = true;
    for (const Prediction& p : preds) {
        const auto* c = std::get_if<ClassificationPrediction>(&p);
        if (!c || !c->probabilities) all_proba = false;
    }
    ClassificationPrediction out;
    out.labels.resize(n);
    if (all_proba) {
        ProbabilityMatrix mean(n, k);
        for (const Prediction& p : preds) {
            const ProbabilityMatrix& m = *std::get<ClassificationPrediction>(p).probabilities;
            // A member may report fewer than k columns. It adds only to its leading columns, so
            // the rest count as zero in the mean: with k = 3 and a two-column member, column 2
            // gets nothing from it.
            ORVEX_REQUIRE(m.rows == n && m.cols <= k, "bagging: a member's probabilities do not fit the rows");
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<const double> from = m.row(i);
                const std::span<double> to = mean.row(i);
                for (std::size_t c = 0; c < from.size(); ++c) to[c] += from[c];
            }
        }
        // The divisor counts every member, so each averaged row sums as the members' rows do.
        for (double& v : mean.data) v /= count;
        for (std::size_t i = 0; i < n; ++i) out.labels[i] = argmax_ties_last(mean.row(i).data(), k);
        out.probabilities = std::move(mean);
        return out;
    }
    // A member without probabilities: majority vote of the members that give
    // labels.
    std::vector<double> votes(checked_product(n, k), 0.0);
    for (const Prediction& p : preds) {
        const auto* c = std::get_if<ClassificationPrediction>(&p);
        // A member that does not classify casts no vote.
        if (!c) continue;
        ORVEX_REQUIRE(c->labels.size() == n, "bagging: a member's prediction does not fit the rows");
        for (std::size_t i = 0; i < n; ++i) {
            ORVEX_REQUIRE(c->labels[i] < k, "bagging: a member predicts a class the task does not have");
            votes[i * k + c->labels[i]] += 1.0;
        }
    }
    // Each row takes the class with the most votes: votes 1, 2, 1 with k = 3 count {0, 2, 1} and
    // give label 1.
    for (std::size_t i = 0; i < n; ++i) out.labels[i] = argmax_ties_last(votes.data() + i * k, k);
    return out;
}

std::optional<FeatureImportances> TrainedBagging::feature_importance() const {
    std::optional<FeatureImportances> first;
    std::vector<double> sums;
    std::size_t reported = 0;
    for (const auto& m : members_) {
        std::optional<FeatureImportances> imp = m->feature_importance();
        if (!imp) continue;
        // The first reporter sets the feature list and its length; later lists add only at
        // positions it has.
        if (!first) {
            first = std::move(imp);
            sums.assign(first->size(), 0.0);
            for (std::size_t j = 0; j < sums.size(); ++j) sums[j] += (*first)[j].second;
        } else {
            // Members share the task's columns; a longer list adds nothing
            // beyond the first one's positions.
            for (std::size_t j = 0; j < sums.size() && j < imp->size(); ++j) sums[j] += (*imp)[j].second;
        }
        ++reported;
    }
    if (reported == 0) return std::nullopt;
    double total = 0;
    for (double v : sums) total += v;
    // A zero total over all features also gives none.
    if (total == 0) return std::nullopt;
    FeatureImportances out;
    out.reserve(sums.size());
    for (std::size_t j = 0; j < sums.size(); ++j)
        out.emplace_back(std::move((*first)[j].first), sums[j] / static_cast<double>(reported));
    return out;
}

}  // namespace orvex
