// Python classes of the CART forests: RandomForest and ExtraTrees.
#include "frame.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/random_forest.h"
#include "learners/trees/common.h"
#include "registration.h"

namespace orvex::py {
namespace {

const std::vector<ParamDef> kForestParams = {{"n_estimators", ParamKind::U64, std::uint64_t{100}},
                                             {"max_depth", ParamKind::OptU64, std::uint64_t{10}},
                                             {"seed", ParamKind::U64, std::uint64_t{42}}};

ForestConfig forest_config(const Params& p) {
    ForestConfig c;
    c.max_depth = p.opt_u64("max_depth");
    c.max_features = MaxFeatures::automatic();
    c.n_estimators = p.u64("n_estimators");
    c.min_samples_split = 2;
    c.min_samples_leaf = 1;
    c.seed = p.u64("seed");
    return c;
}

const ClassSpec kRandomForest{
    .name = "RandomForest",
    .class_doc = "RandomForest(n_estimators=100, max_depth=10, seed=42)\n--\n\n",
    .params = kForestParams,
    .record_kind = "RandomForest",
    .properties = forest_properties(),
    .has_predict_proba = true,
    .has_feature_importances = true,
    .make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
        return std::make_unique<RandomForest>(forest_config(p));
    },
    .check_fit = refuse_zero_depth,
};

const ClassSpec kExtraTrees{
    .name = "ExtraTrees",
    .class_doc = "ExtraTrees(n_estimators=100, max_depth=10, seed=42)\n--\n\n",
    .params = kForestParams,
    .record_kind = "ExtraTrees",
    .properties = forest_properties(),
    .has_predict_proba = false,
    .has_feature_importances = false,
    .make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
        return std::make_unique<ExtraTrees>(forest_config(p));
    },
    .check_fit = refuse_zero_depth,
};

}  // namespace

PyObject* make_RandomForest(PyObject*) { return make_learner_type(kRandomForest); }
PyObject* make_ExtraTrees(PyObject*) { return make_learner_type(kExtraTrees); }

}  // namespace orvex::py
