// Bagging: copies of one base learner, each trained on its own bootstrap
// sample of the rows, averaged (class probabilities, or a majority vote when a
// member gives none; values for regression).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "learner/composite.h"
#include "learner/learner.h"

namespace orvex {

class TrainedBagging final : public TrainedModel {
public:
    TrainedBagging(std::vector<std::unique_ptr<TrainedModel>> members, std::optional<std::size_t> n_classes)
        : members_(std::move(members)), n_classes_(n_classes) {}

    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

private:
    std::vector<std::unique_ptr<TrainedModel>> members_;  // member 0 first
    std::optional<std::size_t> n_classes_;                // classification only
};

class Bagging final : public Learner {
public:
    using Record = void;
    // Trains both task kinds; whether NaN, categories or probabilities are
    // taken depends on the base, so only the task kinds and the refusal of
    // weights are stated.
    static constexpr LearnerProperties kProperties{.supports_classification = true, .supports_regression = true};

    struct Config {
        std::uint64_t n_estimators = 10;
        std::uint64_t seed = 42;
    };

    Bagging(LearnerFactory factory, Config c) : config(c), factory_(std::move(factory)) {}

    Config config;

    std::string id() const override { return "bagging"; }
    // Member i draws its n rows (with replacement) from a generator seeded
    // with seed + i; the members train in parallel and are kept in member
    // order, so the model does not depend on the thread count. The error of
    // the lowest failing member is the call's.
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override { return kProperties; }
    bool reads_features_in_place() const override { return factory_.reads_features_in_place(); }

private:
    template <class TaskT>
    std::unique_ptr<TrainedModel> train(const TaskT& task);

    LearnerFactory factory_;
};

}  // namespace orvex
