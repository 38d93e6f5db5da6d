// Python class of AdaBoost over decision stumps.
#include "learner/adaboost.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

using Config = AdaBoost::Config;

// Its records hold classifiers only, so a loaded model is one whatever
// `is_classif` says.
const DeclaredClass kAdaBoost{LearnerClass<AdaBoost>("AdaBoost")
                                  .param("n_estimators", &Config::n_estimators, 50)
                                  .param("learning_rate", &Config::learning_rate, 1.0)
                                  .elided_signature()
                                  .classifier_records()
                                  .explained()};

}  // namespace
}  // namespace orvex::py
