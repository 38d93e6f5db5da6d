// Trained records of the tree family. Each record is itself a trained model,
// so a record read from a model file predicts directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/built_once.h"
#include "learner/learner.h"
#include "learner/tree/cart.h"
#include "learner/tree/node.h"

namespace orvex {

struct GBMode;  // learner/tree/gradient_boosting.h
// The mode's JSON form: "Regression", "BinaryClassif" or
// {"MultiClassif": {"n_classes": K}}.
void write_value(json::Writer& w, const GBMode& m);
void read_value(json::Value v, GBMode& m);

struct TrainedDecisionTree final : TrainedModel {
    Tree root;
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // raw, not normalised
    bool is_classifier = false;

    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Model-file form (json_record.h): the fields after "model_type"; reading
    // also checks the record can be used for prediction.
    static constexpr std::string_view model_type = "DecisionTree";
    static const json::Fields<TrainedDecisionTree>& fields();
    void check_loaded() const;

private:
    // What prediction walks, made from the fields by the first prediction:
    // the compact copy of the tree and, for a classifier, the class count
    // (its first leaf's share count, which every leaf must have).
    struct Walk {
        CompactTree tree;
        std::optional<std::size_t> n_classes;
    };
    BuiltOnce<Walk> walk_;
};

}  // namespace orvex
