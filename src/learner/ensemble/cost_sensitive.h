// Minimum-expected-cost decisions over a base classifier's probabilities: the
// label of a row is the class k whose expected cost Σ_j P_j · C[j][k] is
// lowest, C[j][k] being the cost of predicting k for a row of true class j.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "learner/composite.h"
#include "learner/learner.h"

namespace orvex {

using CostMatrix = std::vector<std::vector<double>>;

class TrainedCostSensitiveClassifier final : public TrainedModel {
public:
    TrainedCostSensitiveClassifier(CostMatrix costs, std::unique_ptr<TrainedModel> base)
        : costs_(std::move(costs)), base_(std::move(base)) {}

    // Labels by lowest expected cost (ties and NaN costs keep the lower
    // class); the base's probabilities and truth are passed on unchanged.
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override { return base_->feature_importance(); }

private:
    CostMatrix costs_;  // K x K, checked at training
    std::unique_ptr<TrainedModel> base_;
};

class CostSensitiveClassifier final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_classification = true};

    // The matrix may have any shape here; training requires K x K.
    CostSensitiveClassifier(CostMatrix costs, LearnerFactory base) : cost_matrix(std::move(costs)), base_(std::move(base)) {}

    CostMatrix cost_matrix;

    std::string id() const override { return "cost_sensitive"; }
    // The base is trained on every row; nothing is held out.
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override { return kProperties; }

private:
    LearnerFactory base_;
};

}  // namespace orvex
