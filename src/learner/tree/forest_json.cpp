// Model-file form of the random-forest and extra-trees records.
#include "json_record.h"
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

}  // namespace

const json::Fields<ForestRecord>& TrainedRandomForest::fields() {
    static const auto f = forest_fields("struct TrainedRandomForest");
    return f;
}

const json::Fields<ForestRecord>& TrainedExtraTrees::fields() {
    static const auto f = forest_fields("struct TrainedExtraTrees");
    return f;
}

// What prediction relies on: at least one tree, a class count for a
// classifier, and trees whose splits and leaves fit the record.
void ForestRecord::check_forest(std::string_view kind) const {
    if (trees.empty()) json::invalid_model(format("{}: the forest has no trees", kind));
    if (is_classifier && !n_classes) json::invalid_model(format("{}: a classifier needs n_classes", kind));
    const std::optional<std::size_t> k =
        is_classifier ? std::optional<std::size_t>(static_cast<std::size_t>(*n_classes)) : std::nullopt;
    for (std::size_t t = 0; t < trees.size(); ++t)
        validate_tree(trees[t], format("{} tree {}", kind, t), feature_names.size(), k);
}

}  // namespace orvex
