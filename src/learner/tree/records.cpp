// Model-file form of the tree family's records.
#include "learner/tree/records.h"

#include "json_record.h"
#include "learner/record_io.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/tree_json.h"

namespace orvex {

void write_value(json::Writer& w, const GBMode& m) {
    json::write_task_mode(w, {static_cast<json::TaskMode::Kind>(m.kind), m.n_classes});
}

void read_value(json::Value v, GBMode& m) {
    const json::TaskMode t = json::read_task_mode(v, "GBMode");
    m.kind = static_cast<GBMode::Kind>(t.kind);
    m.n_classes = t.n_classes;
}

namespace {

const auto kDecisionTreeFields = json::record<TrainedDecisionTree>(
    "struct TrainedDecisionTree",
    json::field("root", &TrainedDecisionTree::root),
    json::field("feature_names", &TrainedDecisionTree::feature_names),
    json::field("feature_importances", &TrainedDecisionTree::feature_importances),
    json::field("is_classifier", &TrainedDecisionTree::is_classifier));

// One importance per feature name.
void check_importances(std::string_view what, const std::vector<std::string>& names,
                       const std::vector<double>& importances) {
    if (names.size() != importances.size())
        json::invalid_model(format("{}: {} feature importance(s) for {} feature name(s)", what, importances.size(),
                                   names.size()));
}

}  // namespace

std::unique_ptr<SerializableModel> TrainedDecisionTree::to_serializable() const {
    return serializable_copy(*this);
}

void TrainedDecisionTree::to_json(json::Writer& w) const { kDecisionTreeFields.write_fields(w, *this); }

TrainedDecisionTree TrainedDecisionTree::from_json(const json::RecordBody& body) {
    TrainedDecisionTree r;
    kDecisionTreeFields.read(body, r);
    check_importances("DecisionTree", r.feature_names, r.feature_importances);
    std::optional<std::size_t> n_classes;
    if (r.is_classifier) {
        // The class count is the length of the leaves' probability lists;
        // a classifier's leaves all have it.
        const Tree::Node* first = nullptr;
        for (const Tree::Node& n : r.root.nodes)
            if (n.is_leaf()) {
                first = &n;
                break;
            }
        n_classes = first && first->kind == Tree::Kind::ClassLeaf ? first->prob_len : 0;
        if (*n_classes == 0) json::invalid_model("DecisionTree: a classifier needs class leaves with probabilities");
    }
    validate_tree(r.root, "DecisionTree", r.feature_names.size(), n_classes);
    return r;
}

}  // namespace orvex
