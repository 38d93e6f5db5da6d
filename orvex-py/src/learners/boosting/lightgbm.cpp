// Python class of leaf-wise histogram boosting with one-side sampling:
// LightGBM, with categorical columns, an evaluation set for early stopping
// and sample weights in fit.
#include "learner/lightgbm/lightgbm.h"

#include "learner_class.h"
#include "learners/boosting/boosted_fit.h"

namespace orvex::py {
namespace {

// The hyperparameters of a Python object, turned into the core
// configuration at fit. No value is checked here.
struct LightGBMParams {
    std::uint64_t n_estimators = 100;
    std::uint64_t num_leaves = 31;
    double learning_rate = 0.1;
    std::optional<std::uint64_t> max_depth;
    double top_rate = 1.0;
    double other_rate = 0.0;
    std::uint64_t seed = 42;
};

// The core configuration; the registry's defaults for everything the class
// does not set.
LightGBM::Config core_config(const LightGBMParams& p) {
    LightGBM::Config c;
    c.n_estimators = p.n_estimators;
    c.num_leaves = p.num_leaves;
    c.learning_rate = p.learning_rate;
    c.max_depth = p.max_depth;
    c.top_rate = p.top_rate;
    c.other_rate = p.other_rate;
    c.seed = p.seed;
    return c;
}

std::unique_ptr<Learner> make_lightgbm(const LightGBMParams& p) { return std::make_unique<LightGBM>(core_config(p)); }

PyObject* lgb_fit(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    return boosted_fit<LightGBM, LightGBMParams>(self, args, kwargs, core_config);
}

const char* const kFitDoc =
    "fit($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, sample_weight=None)\n--\n\n"
    "`cat_features`: column indices treated as categorical, split natively (Fisher-style category\n"
    "groupings). `eval_set`: an `(x_val, y_val)` pair held out for `early_stopping_rounds` to\n"
    "monitor.";

using P = LightGBMParams;

const DeclaredClass kLightGBM{LearnerClass<LightGBM, LightGBMParams>("LightGBM")
                                  .signature("(n_estimators=100, num_leaves=31, learning_rate=0.1, max_depth=None, "
                                             "top_rate=1.0, other_rate=0.0, seed=42)")
                                  .param("n_estimators", &P::n_estimators, 100)
                                  .param("num_leaves", &P::num_leaves, 31)
                                  .param("learning_rate", &P::learning_rate, 0.1)
                                  .param("max_depth", &P::max_depth, std::nullopt)
                                  .param("top_rate", &P::top_rate, 1.0)
                                  .param("other_rate", &P::other_rate, 0.0)
                                  .param("seed", &P::seed, 42)
                                  .make_learner(make_lightgbm)
                                  .method("fit", kFitDoc, lgb_fit)
                                  .docs(kFitDoc, kBoostedPropertiesDoc)
                                  .explained()};

}  // namespace
}  // namespace orvex::py
