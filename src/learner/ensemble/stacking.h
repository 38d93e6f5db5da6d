// Stacking: the bases' out-of-fold predictions (class probabilities, or
// values for regression) become the features of a meta learner; the bases
// are then refitted on all rows, and prediction feeds their outputs to the
// meta model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "learner/composite.h"
#include "learner/learner.h"

namespace orvex {

class TrainedStacking final : public TrainedModel {
public:
    TrainedStacking(std::optional<std::size_t> n_classes, std::vector<std::unique_ptr<TrainedModel>> bases,
                    std::unique_ptr<TrainedModel> meta)
        : n_classes_(n_classes), bases_(std::move(bases)), meta_(std::move(meta)) {}

    // The meta model's prediction on the refitted bases' outputs, unchanged.
    Prediction predict(const Matrix& x) const override;

private:
    std::optional<std::size_t> n_classes_;              // classification only
    std::vector<std::unique_ptr<TrainedModel>> bases_;  // refitted on all rows, in base order
    std::unique_ptr<TrainedModel> meta_;
};

class Stacking final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_classification = true, .supports_regression = true};

    struct Config {
        std::uint64_t cv_folds = 5;
        std::uint64_t cv_seed = 42;
    };

    Stacking(std::vector<LearnerFactory> bases, LearnerFactory meta, Config c)
        : config(c), bases_(std::move(bases)), meta_(std::move(meta)) {}

    Config config;

    std::string id() const override { return "stacking"; }
    // The meta features: base-major columns, K per base (its probability of
    // each class) for classification, one per base (its value) for
    // regression; a base whose prediction carries neither leaves its
    // columns at 0. The folds are the cross-validation folds of (cv_folds,
    // cv_seed), computed once for every base.
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override { return kProperties; }
    // The meta learner trains on a matrix of its own.
    bool reads_features_in_place() const override {
        return std::ranges::all_of(bases_, &LearnerFactory::reads_features_in_place);
    }

private:
    template <class TaskT>
    std::unique_ptr<TrainedModel> train(const TaskT& task);

    std::vector<LearnerFactory> bases_;
    LearnerFactory meta_;
};

}  // namespace orvex
