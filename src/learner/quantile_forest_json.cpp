// Model-file form of the quantile-forest record; its trees are written and
// read by the shared tree form (tree_json.h).
#include "json_record.h"
#include "learner/quantile_forest.h"
#include "learner/tree/tree_json.h"

namespace orvex {

const json::Fields<TrainedQuantileForest>& TrainedQuantileForest::fields() {
    static const auto f = json::record<TrainedQuantileForest>(
        "struct TrainedQuantileForest", json::field("trees", &TrainedQuantileForest::trees),
        json::field("n_features", &TrainedQuantileForest::n_features),
        json::field("feature_names", &TrainedQuantileForest::feature_names, json::Presence::Defaulted),
        json::field("feature_importances", &TrainedQuantileForest::feature_importances, json::Presence::Defaulted));
    return f;
}

}  // namespace orvex
