// Regression on a transformed target: the base learns ln y, ln(1 + y), √y or
// the standardised y, and its predictions are mapped back through the inverse
// so that they come out on the scale of the given targets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "learner/composite.h"
#include "learner/learner.h"

namespace orvex {

enum class TargetTransformKind : std::uint8_t { Log = 0, Log1p = 1, Sqrt = 2, Standardize = 3 };

// "log", "log1p", "sqrt", "standardize".
const char* transform_name(TargetTransformKind kind);

// The transform as training fixed it: standardisation keeps the training
// targets' mean and population standard deviation (1 for a constant target).
struct FittedTargetTransform {
    TargetTransformKind kind = TargetTransformKind::Log;
    double mean = 0.0, std = 1.0;

    double inverse(double v) const;
};

class TrainedTargetTransformRegressor final : public TrainedModel {
public:
    TrainedTargetTransformRegressor(FittedTargetTransform transform, std::unique_ptr<TrainedModel> base)
        : transform_(transform), base_(std::move(base)) {}

    // The base's values mapped back, unclipped: a NaN stays NaN and a large
    // value under log may come back as infinity.
    Prediction predict(const Matrix& x) const override;
    // The base's importances, those of the model of the transformed target.
    std::optional<FeatureImportances> feature_importance() const override { return base_->feature_importance(); }

    const FittedTargetTransform& transform() const { return transform_; }

private:
    FittedTargetTransform transform_;
    std::unique_ptr<TrainedModel> base_;
};

class TargetTransformRegressor final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_regression = true};

    TargetTransformRegressor(LearnerFactory base, TargetTransformKind transform)
        : transform(transform), base_(std::move(base)) {}

    TargetTransformKind transform;

    std::string id() const override { return "target_transform"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    // Every target must be finite and inside the transform's domain; the
    // first one that is not, in row order, is reported.
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    // The same, transforming the task's own targets in place (no copy of the
    // features); the base trains on the task it is handed.
    std::unique_ptr<TrainedModel> train_regress_owned(RegressionTask&& task) override;
    LearnerProperties properties() const override { return kProperties; }
    bool reads_features_in_place() const override { return base_.reads_features_in_place(); }

private:
    LearnerFactory base_;
};

}  // namespace orvex
