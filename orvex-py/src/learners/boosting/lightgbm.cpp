// Python class of leaf-wise histogram boosting with one-side sampling:
// LightGBM, with categorical columns, an evaluation set for early stopping
// and sample weights in fit.
#include "learner/lightgbm/lightgbm.h"

#include "framework/learner_class.h"
#include "learners/boosting/boosted_fit.h"

namespace orvex::py {
namespace {

const char* const kFitDoc =
    "`cat_features`: column indices treated as categorical, split natively (Fisher-style category\n"
    "groupings). `eval_set`: an `(x_val, y_val)` pair held out for `early_stopping_rounds` to\n"
    "monitor.";

// The parameters are the core configuration's fields; what the class does
// not set keeps the registry's default.
using P = LightGBM::Config;

const DeclaredClass kLightGBM{LearnerClass<LightGBM>("LightGBM")
                                  .signature("(n_estimators=100, num_leaves=31, learning_rate=0.1, max_depth=None, "
                                             "top_rate=1.0, other_rate=0.0, seed=42)")
                                  .param("n_estimators", &P::n_estimators, 100)
                                  .param("num_leaves", &P::num_leaves, 31)
                                  .param("learning_rate", &P::learning_rate, 0.1)
                                  .param("max_depth", &P::max_depth, std::nullopt)
                                  .param("top_rate", &P::top_rate, 1.0)
                                  .param("other_rate", &P::other_rate, 0.0)
                                  .param("seed", &P::seed, 42)
                                  .method(boosted_fit<LightGBM>(kFitDoc))
                                  .docs(nullptr, kBoostedPropertiesDoc)
                                  .explained()};

}  // namespace
}  // namespace orvex::py
