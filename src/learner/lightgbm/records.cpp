// The trained LightGBM model: prediction, importances and its model-file
// form.
#include "json_record.h"
#include "learner/lightgbm/lightgbm.h"

namespace orvex {

// The record is sound only when the mode, the count of initial scores, the feature names and the
// trees agree.
std::optional<std::string> TrainedLightGBM::inconsistency() const {
    return boosted_inconsistency(mode, initial.size(), feature_names.size(), trees);
}

Prediction TrainedLightGBM::predict(const Matrix& x) const {
    // The column count is checked on every call, before any tree is walked.
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // The consistency check runs when the walk forms are first built, so a record loaded with
    // mismatched parts raises on its first prediction.
    const TreeWalks& walks = walks_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent LightGBM model: " + *why);
        return TreeWalks(trees);
    });
    return predict_boosted(x, trees, walks, initial, learning_rate, objective_spec(mode));
}

// Training and prediction derive the loss from the same mode, so scores are turned into outputs as
// the loss that fitted them expects.
ObjectiveSpec objective_spec(const LGBMode& mode) { return boosted_objective_spec(mode); }

std::optional<FeatureImportances> TrainedLightGBM::feature_importance() const {
    // The sums of split gains are divided by their total; there is nothing to report when the list
    // is empty or sums to 0.
    return normalized_importances(feature_names, feature_importances);
}

// ---------------------------------------------------------------------------
// Model-file form

namespace {

// These are the node field names written to the model file; the missing direction is named
// "nan_left".
constexpr json::FieldSpec kLeafFields[] = {{"weight"}};
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"threshold"}, {"nan_left"}, {"left"}, {"right"}};
constexpr json::FieldSpec kCatSplitFields[] = {{"feature"}, {"left_cats"}, {"nan_left"}, {"left"}, {"right"}};
const json::StructShape kLeafShape{"struct variant", "struct variant LGBNode::Leaf", kLeafFields};
const json::StructShape kSplitShape{"struct variant", "struct variant LGBNode::Split", kSplitFields};
const json::StructShape kCatSplitShape{"struct variant", "struct variant LGBNode::CatSplit", kCatSplitFields};
const TreeNodeForm kLGBNodeForm{"nan_left", kLeafShape, kSplitShape, kCatSplitShape};

}  // namespace

void write_value(json::Writer& w, const LGBTrees& t) {
    w.begin_array();
    for (const XGBTree& tree : t) write_tree(w, tree, kLGBNodeForm);
    w.end_array();
}

void read_value(json::Value v, LGBTrees& out) {
    // Anything but an array is refused before the trees are cleared.
    if (!v.is_array()) v.invalid_type("a sequence");
    out.clear();
    // Trees are sized first, then read in place in file order.
    out.resize(v.size());
    std::size_t i = 0;
    for (json::Value e : v) read_tree(e, out[i++], kLGBNodeForm);
}

const json::Fields<TrainedLightGBM>& TrainedLightGBM::fields() {
    // The field table is built once and shared; trees, initial, learning_rate, mode, feature_names
    // and feature_importances are its keys.
    static const auto f = json::record<TrainedLightGBM>(
        "struct TrainedLightGBM",
        json::field("trees", &TrainedLightGBM::trees),
        json::field("initial", &TrainedLightGBM::initial),
        json::field("learning_rate", &TrainedLightGBM::learning_rate),
        json::field("mode", &TrainedLightGBM::mode),
        json::field("feature_names", &TrainedLightGBM::feature_names),
        json::field("feature_importances", &TrainedLightGBM::feature_importances));
    return f;
}

}  // namespace orvex
