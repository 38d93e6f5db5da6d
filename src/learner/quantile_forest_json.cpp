// Model-file form of the quantile-forest record; its trees are written and
// read by the shared tree form (tree_json.h).
#include "json_record.h"
#include "learner/quantile_forest.h"
#include "learner/record_io.h"
#include "learner/tree/tree_json.h"

namespace orvex {

namespace {

const auto kQuantileForestFields = json::record<TrainedQuantileForest>(
    "struct TrainedQuantileForest", json::field("trees", &TrainedQuantileForest::trees),
    json::field("n_features", &TrainedQuantileForest::n_features),
    json::field("feature_names", &TrainedQuantileForest::feature_names, json::Presence::Defaulted),
    json::field("feature_importances", &TrainedQuantileForest::feature_importances, json::Presence::Defaulted));

}  // namespace

std::unique_ptr<SerializableModel> TrainedQuantileForest::to_serializable() const {
    return serializable_copy(*this);
}

void TrainedQuantileForest::to_json(json::Writer& w) const { kQuantileForestFields.write_fields(w, *this); }

TrainedQuantileForest TrainedQuantileForest::from_json(const json::RecordBody& body) {
    TrainedQuantileForest r;
    kQuantileForestFields.read(body, r);
    if (const std::string d = r.defect(); !d.empty()) json::invalid_model("QuantileForest: " + d);
    return r;
}

}  // namespace orvex
