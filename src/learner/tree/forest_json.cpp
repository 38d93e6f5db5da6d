// Model-file form of the random-forest and extra-trees records.
#include "json_record.h"
#include "learner/record_io.h"
#include "learner/tree/forest_records.h"
#include "learner/tree/tree_json.h"

namespace orvex {

namespace {

// Both records have the same fields; only the name in type errors differs.
auto forest_fields(std::string_view struct_text) {
    return json::record<ForestRecord>(struct_text, json::field("trees", &ForestRecord::trees),
                                      json::field("feature_names", &ForestRecord::feature_names),
                                      json::field("feature_importances", &ForestRecord::feature_importances),
                                      json::field("n_classes", &ForestRecord::n_classes),
                                      json::field("is_classifier", &ForestRecord::is_classifier));
}
const auto kRandomForestFields = forest_fields("struct TrainedRandomForest");
const auto kExtraTreesFields = forest_fields("struct TrainedExtraTrees");

// What prediction relies on: at least one tree, a class count for a
// classifier, and trees whose splits and leaves fit the record.
void validate_forest(const ForestRecord& r, std::string_view kind) {
    if (r.trees.empty()) json::invalid_model(format("{}: the forest has no trees", kind));
    if (r.is_classifier && !r.n_classes) json::invalid_model(format("{}: a classifier needs n_classes", kind));
    const std::optional<std::size_t> k =
        r.is_classifier ? std::optional<std::size_t>(static_cast<std::size_t>(*r.n_classes)) : std::nullopt;
    for (std::size_t t = 0; t < r.trees.size(); ++t)
        validate_tree(r.trees[t], format("{} tree {}", kind, t), r.feature_names.size(), k);
}

template <class R, class Fields>
R read_forest(const json::RecordBody& body, const Fields& fields) {
    R r;
    fields.read(body, r);
    validate_forest(r, R::model_type);
    return r;
}

}  // namespace

std::unique_ptr<SerializableModel> TrainedRandomForest::to_serializable() const {
    return serializable_copy(*this);
}
void TrainedRandomForest::to_json(json::Writer& w) const { kRandomForestFields.write_fields(w, *this); }
TrainedRandomForest TrainedRandomForest::from_json(const json::RecordBody& body) {
    return read_forest<TrainedRandomForest>(body, kRandomForestFields);
}

std::unique_ptr<SerializableModel> TrainedExtraTrees::to_serializable() const {
    return serializable_copy(*this);
}
void TrainedExtraTrees::to_json(json::Writer& w) const { kExtraTreesFields.write_fields(w, *this); }
TrainedExtraTrees TrainedExtraTrees::from_json(const json::RecordBody& body) {
    return read_forest<TrainedExtraTrees>(body, kExtraTreesFields);
}

}  // namespace orvex
