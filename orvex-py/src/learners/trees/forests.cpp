// Python classes of the CART forests: RandomForest and ExtraTrees.
#include "learner/tree/extra_trees.h"
#include "learner/tree/random_forest.h"
#include "framework/learner_class.h"
#include "learners/trees/common.h"

namespace orvex::py {
namespace {

// Both forests: candidate features per split on the automatic rule, nodes of
// 2 rows split, leaves of 1 row (the core configuration's defaults).
template <class Forest>
LearnerClass<Forest> forest_class(const char* name) {
    return LearnerClass<Forest>(name)
        .param("n_estimators", &ForestConfig::n_estimators, 100)
        .param("max_depth", &ForestConfig::max_depth, 10)
        .param("seed", &ForestConfig::seed, 42)
        .check_fit(refuse_zero_depth<ForestConfig>)
        .explained();
}

const DeclaredClass kRandomForest{forest_class<RandomForest>("RandomForest")};
const DeclaredClass kExtraTrees{
    forest_class<ExtraTrees>("ExtraTrees").without_predict_proba().without_feature_importances()};

}  // namespace
}  // namespace orvex::py
