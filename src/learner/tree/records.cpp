// Model-file form of the tree family's records.
#include "learner/tree/records.h"

#include "json_record.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/tree_json.h"

namespace orvex {

// The mode kind is cast straight to the shared task-mode kind, so the two enumerations must keep
// the same numeric values.
void write_value(json::Writer& w, const GBMode& m) {
    json::write_task_mode(w, {static_cast<json::TaskMode::Kind>(m.kind), m.n_classes});
}

// read_task_mode reports malformed forms under the name GBMode, and the kind comes back through
// the cast that writing uses.
void read_value(json::Value v, GBMode& m) {
    const json::TaskMode t = json::read_task_mode(v, "GBMode");
    m.kind = static_cast<GBMode::Kind>(t.kind);
    m.n_classes = t.n_classes;
}

namespace {

// One importance per feature name.
void check_importances(std::string_view what, const std::vector<std::string>& names,
                       const std::vector<double>& importances) {
    if (names.size() != importances.size())
        json::invalid_model(format("{}: {} feature importance(s) for {} feature name(s)", what, importances.size(),
                                   names.size()));
}

}  // namespace

// The function-local static builds this field table once, on the first call, and later calls reuse
// it.
const json::Fields<TrainedDecisionTree>& TrainedDecisionTree::fields() {
    static const auto f = json::record<TrainedDecisionTree>(
        "struct TrainedDecisionTree", json::field("root", &TrainedDecisionTree::root),
        json::field("feature_names", &TrainedDecisionTree::feature_names),
        json::field("feature_importances", &TrainedDecisionTree::feature_importances),
        json::field("is_classifier", &TrainedDecisionTree::is_classifier));
    return f;
}

// Runs after reading: the importances must match the names, then the tree is validated against the
// feature count and, for a classifier, the class count.
void TrainedDecisionTree::check_loaded() const {
    check_importances("DecisionTree", feature_names, feature_importances);
    std::optional<std::size_t> n_classes;
    if (is_classifier) {
        // The class count is the length of the leaves' probability lists;
        // a classifier's leaves all have it.
        const Tree::Node* first = nullptr;
        // The scan goes in stored order to the first leaf, whose list length sets the class count
        // that validate_tree then demands of every class leaf.
        for (const Tree::Node& n : root.nodes)
            if (n.is_leaf()) {
                first = &n;
                break;
            }
        // No leaf at all, or a first leaf that is not a class leaf, gives 0 and is rejected on the
        // next line; a first class leaf with 3 shares makes n_classes 3.
        n_classes = first && first->kind == Tree::Kind::ClassLeaf ? first->prob_len : 0;
        if (*n_classes == 0) json::invalid_model("DecisionTree: a classifier needs class leaves with probabilities");
    }
    // For regression n_classes stays empty, so validate_tree rejects class leaves and accepts
    // value leaves.
    validate_tree(root, "DecisionTree", feature_names.size(), n_classes);
}

}  // namespace orvex
