// The trained XGBoost model: prediction, importances and its model-file form.
#include "json_record.h"
#include "learner/objective.h"
#include "learner/xgboost/xgboost.h"

namespace orvex {

std::optional<std::string> TrainedXGBoost::inconsistency() const {
    // The feature count is taken from the stored feature names.
    return boosted_inconsistency(mode, initial.size(), feature_names.size(), trees);
}

Prediction TrainedXGBoost::predict(const Matrix& x) const {
    // The column count is checked on every call, before any tree walking is prepared.
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    const TreeWalks& walks = walks_.get([&] {
        // The consistency check runs inside the factory given to walks_.get, so an inconsistent
        // record raises before any TreeWalks is built from its trees.
        if (auto why = inconsistency()) raise_invalid("inconsistent XGBoost model: " + *why);
        return TreeWalks(trees);
    });
    return predict_boosted(x, trees, walks, initial, learning_rate, prediction_spec());
}

ObjectiveSpec TrainedXGBoost::prediction_spec() const {
    // Squared error and Huber scores are read alike.
    return objective_spec(mode, transform == PredTransform::Exp ? XGBObjective::poisson() : XGBObjective::squared_error());
}

std::optional<FeatureImportances> TrainedXGBoost::feature_importance() const {
    // The model keeps raw summed gains; they are normalised only when reported.
    return normalized_importances(feature_names, feature_importances);
}

// ---------------------------------------------------------------------------
// Model-file form

namespace {

constexpr json::FieldSpec kLeafFields[] = {{"weight"}};
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"threshold"}, {"nan_goes_left"}, {"left"}, {"right"}};
constexpr json::FieldSpec kCatSplitFields[] = {{"feature"}, {"left_cats"}, {"nan_goes_left"}, {"left"}, {"right"}};
// Each shape names its node variant and pairs it with one of the field lists above, in that order.
const json::StructShape kLeafShape{"struct variant", "struct variant XGBNode::Leaf", kLeafFields};
const json::StructShape kSplitShape{"struct variant", "struct variant XGBNode::Split", kSplitFields};
const json::StructShape kCatSplitShape{"struct variant", "struct variant XGBNode::CatSplit", kCatSplitFields};
const TreeNodeForm kXGBNodeForm{"nan_goes_left", kLeafShape, kSplitShape, kCatSplitShape};
// The position of each name equals the PredTransform value it stands for, so casts in both
// directions index this table directly.
constexpr std::string_view kTransforms[] = {"Identity", "Exp"};

}  // namespace

void write_value(json::Writer& w, const XGBTree& t) { write_tree(w, t, kXGBNodeForm); }

void read_value(json::Value v, XGBTree& t) { read_tree(v, t, kXGBNodeForm); }

void write_value(json::Writer& w, const PredTransform& t) {
    json::write_unit_variant(w, kTransforms[static_cast<int>(t)]);
}

void read_value(json::Value v, PredTransform& t) {
    const json::VariantRef r = json::read_variant(v, kTransforms);
    json::expect_unit(r);
    // r.index is a position in kTransforms, so 0 reads back as Identity and 1 as Exp.
    t = static_cast<PredTransform>(r.index);
}

const json::Fields<TrainedXGBoost>& TrainedXGBoost::fields() {
    static const auto f = json::record<TrainedXGBoost>(
        "struct TrainedXGBoost",
        json::field("trees", &TrainedXGBoost::trees),
        json::field("initial", &TrainedXGBoost::initial),
        json::field("learning_rate", &TrainedXGBoost::learning_rate),
        json::field("mode", &TrainedXGBoost::mode),
        json::field("feature_names", &TrainedXGBoost::feature_names),
        json::field("feature_importances", &TrainedXGBoost::feature_importances),
        json::field("transform", &TrainedXGBoost::transform, json::Presence::Defaulted));
    return f;
}

}  // namespace orvex
