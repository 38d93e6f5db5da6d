// Trained records of the tree family. Each record is itself a trained model,
// so a record read from a model file predicts directly.
#pragma once

#include <string>
#include <vector>

#include "learner/learner.h"
#include "learner/tree/node.h"

namespace orvex {

struct TrainedDecisionTree final : TrainedModel {
    Tree root;
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // raw, not normalised
    bool is_classifier = false;

    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;
    std::unique_ptr<SerializableModel> to_serializable() const override;
};

}  // namespace orvex
