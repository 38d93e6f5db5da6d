// Python class of ordered boosting with oblivious trees: CatBoost, with
// categorical columns, an evaluation set for early stopping and sample
// weights in fit.
#include "learner/catboost/catboost.h"

#include "framework/learner_class.h"
#include "learners/boosting/boosted_fit.h"

namespace orvex::py {

namespace {

const char* const kFitDoc =
    "`cat_features`: column indices treated as categorical, encoded by the learner's own ordered\n"
    "target statistics; they are passed on because the class always trains on a plain task.\n"
    "`eval_set`: an `(x_val, y_val)` pair held out for `early_stopping_rounds` to monitor.";

// The parameters are the core configuration's fields; the class's learning
// rate default (0.3) differs from the registry's (0.1), and what the class
// does not set (prior weight 1, 64 bins) keeps the registry's default.
using P = CatBoost::Config;

const DeclaredClass kCatBoost{LearnerClass<CatBoost>("CatBoost")
                                  .signature("(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=42)")
                                  .param("n_estimators", &P::n_estimators, 100)
                                  .param("depth", &P::depth, 6)
                                  .param("learning_rate", &P::learning_rate, 0.3)
                                  .param("lambda_", &P::lambda, 1.0)
                                  .param("seed", &P::seed, 42)
                                  .method(boosted_fit<CatBoost>(kFitDoc))
                                  .docs(nullptr, kBoostedPropertiesDoc)
                                  .explained()};

}  // namespace
}  // namespace orvex::py
