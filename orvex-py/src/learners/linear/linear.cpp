// Python classes of the linear learners: the regressors LinearRegression,
// Ridge, Lasso and ElasticNet, and the classifiers LogisticRegression and
// LinearSVM.
#include "learner/linear/linear_regression.h"
#include "learner/linear/logistic_regression.h"
#include "learner/linear/regularized.h"
#include "learner/linear/svm.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

// Shared by the three classes below that call docs() with nullptr as the first argument and this
// text as the second: Lasso, ElasticNet and LinearSVM. LinearRegression, Ridge and
// LogisticRegression make no docs() call.
const char* const kTopicsPropertiesDoc =
    "Declarative capability metadata as a dict (task support,\n"
    "weights, proba, NaN/categorical tolerance, feature importance,\n"
    "serializability), the same values as\n"
    "`orvex.learner_properties(id)`. They are read from the core\n"
    "learner's `Learner::properties`.";

// No param() is declared, so nothing of the core configuration is set from Python. The chain is
// Ridge's without its alpha.
const DeclaredClass kLinearRegression{LearnerClass<LinearRegression>("LinearRegression")
                                          .without_predict_proba()
                                          .without_feature_importances()
                                          .explained()};

// Ridge adds only alpha (default 1.0) to LinearRegression's chain. Unlike Lasso and ElasticNet it
// keeps the generated signature, because it has no elided_signature(), and it has no docs() call.
const DeclaredClass kRidge{LearnerClass<Ridge>("Ridge")
                               .param("alpha", &Ridge::Config::alpha, 1.0)
                               .without_predict_proba()
                               .without_feature_importances()
                               .explained()};

// Lasso and elastic net always train with 1000 sweeps and tolerance 1e-6
// (their configurations' defaults); Python sets only the penalty.
const DeclaredClass kLasso{LearnerClass<Lasso>("Lasso")
                               .param("alpha", &Lasso::Config::alpha, 1.0)
                               .elided_signature()
                               .without_predict_proba()
                               .docs(nullptr, kTopicsPropertiesDoc)
                               .explained()};

// Same chain as Lasso, plus l1_ratio with default 0.5. Like Lasso, and unlike LinearRegression and
// Ridge, it does not call without_feature_importances().
const DeclaredClass kElasticNet{LearnerClass<ElasticNet>("ElasticNet")
                                    .param("alpha", &ElasticNet::Config::alpha, 1.0)
                                    .param("l1_ratio", &ElasticNet::Config::l1_ratio, 0.5)
                                         .elided_signature()
                                    .without_predict_proba()
                                    .docs(nullptr, kTopicsPropertiesDoc)
                                    .explained()};

// Trains with the fixed learning rate 0.1, 1000 iterations and tolerance 1e-6.
const DeclaredClass kLogisticRegression{
    LearnerClass<LogisticRegression>("LogisticRegression").without_feature_importances().explained()};

// The only class here that calls neither without_predict_proba() nor
// without_feature_importances(). Its four parameters default to c=1.0, max_iter=1000,
// learning_rate=0.01 and seed=42.
const DeclaredClass kLinearSVM{LearnerClass<LinearSVM>("LinearSVM")
                                   .param("c", &LinearSVM::Config::c, 1.0)
                                   .param("max_iter", &LinearSVM::Config::max_iter, 1000)
                                   .param("learning_rate", &LinearSVM::Config::learning_rate, 0.01)
                                   .param("seed", &LinearSVM::Config::seed, 42)
                                   .elided_signature()
                                   .docs(nullptr, kTopicsPropertiesDoc)
                                   .explained()};

}  // namespace
}  // namespace orvex::py
