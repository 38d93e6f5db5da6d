// Python class of depth-wise histogram boosting: XGBoost, with categorical
// columns, an evaluation set for early stopping and sample weights in fit.
#include "learner/xgboost/xgboost.h"

#include "framework/learner_class.h"
#include "learners/boosting/boosted_fit.h"
#include "learners/boosting/resolve_objective.h"

namespace orvex::py {

XGBObjective resolve_objective(const std::string& name, double huber_delta) {
    if (const auto objective = XGBObjective::from_name(name, huber_delta)) return *objective;
    throw_value_error(format(XGBObjective::kUnknownNameText, name));
}

namespace {

// The delta is not checked by name resolution, so any one will do for the
// check.
struct ObjectiveNames {
    static XGBObjective resolve(const std::string& name, double huber_delta = 1.0) {
        return resolve_objective(name, huber_delta);
    }
};

// The core configuration, with the objective as the caller names it and
// the delta it takes; the registry's defaults for everything the class does
// not set.
struct XGBoostSettings : XGBoost::Config {
    NamedChoice<ObjectiveNames> objective_name = "squared_error";
    double huber_delta = 1.0;
};

std::unique_ptr<Learner> make_xgboost(const XGBoostSettings& s) {
    XGBoost::Config c = s;
    c.objective = s.objective_name.value(s.huber_delta);
    return std::make_unique<XGBoost>(std::move(c));
}

const char* const kFitDoc =
    "`cat_features`: column indices treated as categorical, split natively (Fisher-style category\n"
    "groupings) instead of by numeric thresholds. `eval_set`: an `(x_val, y_val)` pair held out for\n"
    "`early_stopping_rounds` to monitor; without it early stopping watches the training loss,\n"
    "which rarely plateaus under boosting.";

using P = XGBoostSettings;

const DeclaredClass kXGBoost{LearnerClass<XGBoost, XGBoostSettings>("XGBoost")
                                 .signature("(n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, "
                                            "alpha=0.0, gamma=0.0, subsample=1.0, colsample_bytree=1.0, seed=42, "
                                            "monotone_constraints=None, objective=..., huber_delta=1.0)")
                                 .param("n_estimators", &P::n_estimators, 100)
                                 .param("max_depth", &P::max_depth, 6)
                                 .param("learning_rate", &P::learning_rate, 0.3)
                                 .param("lambda_", &P::lambda, 1.0)
                                 .param("alpha", &P::alpha, 0.0)
                                 .param("gamma", &P::gamma, 0.0)
                                 .param("subsample", &P::subsample, 1.0)
                                 .param("colsample_bytree", &P::colsample_bytree, 1.0)
                                 .param("seed", &P::seed, 42)
                                 .param("monotone_constraints", &P::monotone_constraints, std::nullopt)
                                 .param("objective", &P::objective_name, "squared_error")
                                 .param("huber_delta", &P::huber_delta, 1.0)
                                 .make_learner(make_xgboost)
                                 .method(boosted_fit<XGBoost>(kFitDoc))
                                 .docs(nullptr, kBoostedPropertiesDoc)
                                 .explained()};

}  // namespace
}  // namespace orvex::py
