// Python class of Gaussian naive Bayes: no hyperparameters.
#include "learner/naive_bayes.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

const DeclaredClass kGaussianNB{LearnerClass<GaussianNB>("GaussianNB").without_feature_importances().explained()};

}  // namespace
}  // namespace orvex::py
