// Python classes of the tree learners.
#include "frame.h"
#include "learner/tree/decision_tree.h"
#include "learners/trees/common.h"
#include "registration.h"

namespace orvex::py {
namespace {

const ClassSpec kDecisionTree{
    .name = "DecisionTree",
    .class_doc = "DecisionTree(max_depth=10)\n--\n\n",
    .params = {{"max_depth", ParamKind::OptU64, std::uint64_t{10}}},
    .record_kind = "DecisionTree",
    .properties = DecisionTree().properties(),
    .has_predict_proba = false,
    .has_feature_importances = false,
    .make_learner =
        [](const Params& p) -> std::unique_ptr<Learner> {
        return std::make_unique<DecisionTree>(DecisionTree::Config{p.opt_u64("max_depth"), 2, 1});
    },
    .check_fit = refuse_zero_depth,
};

}  // namespace

PyObject* make_DecisionTree(PyObject*) { return make_learner_type(kDecisionTree); }

}  // namespace orvex::py
