// The two interfaces through which every algorithm is reached.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "prediction.h"
#include "task/task.h"

namespace orvex {

struct SerializableModel;  // model_file.h

struct LearnerProperties {
    bool supports_classification = false;
    bool supports_regression = false;
    bool supports_weights = false;
    bool supports_proba = false;
    bool supports_nan = false;
    bool supports_categorical = false;
    bool provides_feature_importance = false;
    bool serializable = false;
};

using FeatureImportances = std::vector<std::pair<std::string, double>>;

// A trained model: read-only after training and shared between threads for
// prediction, so implementations must not mutate state in `predict`.
class TrainedModel {
public:
    virtual ~TrainedModel() = default;
    virtual Prediction predict(const Matrix& x) const = 0;
    virtual std::optional<FeatureImportances> feature_importance() const { return std::nullopt; }
    // A copy of the persistable record, or null when the model has none. A
    // model that is itself a persistable record (model_file.h) gives a copy
    // of itself without overriding this.
    virtual std::unique_ptr<SerializableModel> to_serializable() const;
};

// A configured, untrained learner. Training is non-const: streaming learners
// keep state between trainings.
//
// Every concrete learner names the record its models save as, `using Record
// = ...;` (void when they have none, as for the composites); the family list
// checks that the two agree.
class Learner {
public:
    virtual ~Learner() = default;
    virtual std::string id() const = 0;
    virtual std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task);
    virtual std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task);
    // Training on a task built for this one call: the learner may free the
    // task's feature matrix once it has no more use for it, which lowers the
    // fit's peak memory. Otherwise the same as the two above.
    virtual std::unique_ptr<TrainedModel> train_classif_owned(ClassificationTask&& task) { return train_classif(task); }
    virtual std::unique_ptr<TrainedModel> train_regress_owned(RegressionTask&& task) { return train_regress(task); }
    // Training on the listed rows of `task` (list order, repeats kept): the
    // same as training on row_subset(task, rows) (task/subset.h), which is
    // what these do unless a learner reads the rows in place, so that
    // composites training on bootstrap samples and folds need no copy of the
    // features per model.
    virtual std::unique_ptr<TrainedModel> train_classif_rows(const ClassificationTask& task,
                                                             std::span<const std::uint64_t> rows);
    virtual std::unique_ptr<TrainedModel> train_regress_rows(const RegressionTask& task,
                                                             std::span<const std::uint64_t> rows);
    virtual LearnerProperties properties() const = 0;
    // Whether training reads the task's feature matrix without keeping any of
    // it, and stays memory-safe should its values change meanwhile: every
    // order, count or index is taken from the learner's own copy of what it
    // read, a value read again only feeds arithmetic or a comparison. A fit
    // may then lend the learner the caller's array itself (Matrix::borrow)
    // instead of a copy.
    virtual bool reads_features_in_place() const { return false; }
    bool supports_weights() const { return properties().supports_weights; }
};

// Subtracts the largest score (NaN ignored), exponentiates, divides by the
// sum (the kernel `softmax_into` over a whole list).
std::vector<double> softmax(const std::vector<double>& scores);

// Shared feature-importance report: raw importances divided by their total,
// paired with the feature names; none when the list is empty or sums to 0.
std::optional<FeatureImportances> normalized_importances(const std::vector<std::string>& names,
                                                         const std::vector<double>& importances);

// Common refusal when a learner that takes no weights is handed some.
void refuse_weights(const Task& task, const std::string& learner_name);

// Refuses a fit whose model came out non-finite (it would predict NaN or
// infinity for every row) instead of reporting success: `values` are what the
// model predicts from (coefficients, leaf values, training scores), `what`
// names them. The NumericalError names `cause` when given, else an infinite
// feature value of `task` when there is one, else the scale of the inputs.
void require_finite_fit(std::span<const double> values, std::string_view what, const Task& task,
                        std::string_view cause = {});
// The same for the training scores of a booster. A regressor's must be
// finite; a classifier's may be infinite (a class without weight starts at
// minus infinity and is predicted with probability 0) but never NaN, nor
// plus infinity when there is a score per class.
void require_usable_booster_scores(std::span<const double> scores, const Task& task);

}  // namespace orvex
