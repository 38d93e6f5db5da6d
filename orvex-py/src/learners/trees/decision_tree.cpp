// Python class of the single decision tree.
#include "learner/tree/decision_tree.h"
#include "framework/learner_class.h"
#include "learners/trees/common.h"

namespace orvex::py {
namespace {

using Config = DecisionTree::Config;

// max_depth defaults to 10. Through check_fit, refuse_zero_depth raises ValueError for max_depth=0
// at fit time, and no other parameter is declared.
const DeclaredClass kDecisionTree{LearnerClass<DecisionTree>("DecisionTree")
                                      .param("max_depth", &Config::max_depth, 10)
                                      .check_fit(refuse_zero_depth<Config>)
                                      .without_predict_proba()
                                      .without_feature_importances()
                                      .explained()};

}  // namespace
}  // namespace orvex::py
