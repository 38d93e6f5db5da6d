// Python class of depth-wise histogram boosting: XGBoost, with categorical
// columns, an evaluation set for early stopping and sample weights in fit.
#include "learner/xgboost.h"

#include "learner_class.h"
#include "learners/boosting/resolve_objective.h"

namespace orvex::py {

XGBObjective resolve_objective(const std::string& name, double huber_delta) {
    if (name == "squared_error") return XGBObjective::squared_error();
    if (name == "huber") return XGBObjective::huber(huber_delta);
    if (name == "poisson") return XGBObjective::poisson();
    throw_value_error(format("unknown objective '{}'; expected one of: squared_error, huber, poisson", name));
}

namespace {

// The hyperparameters of a Python object, turned into the core
// configuration at fit.
struct XGBoostParams {
    std::uint64_t n_estimators = 100;
    std::uint64_t max_depth = 6;
    double learning_rate = 0.3;
    double lambda = 1.0;
    double alpha = 0.0;
    double gamma = 0.0;
    double subsample = 1.0;
    double colsample_bytree = 1.0;
    std::uint64_t seed = 42;
    std::optional<std::vector<std::int8_t>> monotone_constraints;
    std::string objective = "squared_error";
    double huber_delta = 1.0;
};

// The delta is not checked by name resolution, so any one will do here.
void check_objective(const std::string& name) { resolve_objective(name, 1.0); }

// The core configuration; the registry's defaults for everything the class
// does not set.
XGBoost::Config core_config(const XGBoostParams& p) {
    XGBoost::Config c;
    c.n_estimators = p.n_estimators;
    c.learning_rate = p.learning_rate;
    c.max_depth = p.max_depth;
    c.lambda = p.lambda;
    c.alpha = p.alpha;
    c.gamma = p.gamma;
    c.subsample = p.subsample;
    c.colsample_bytree = p.colsample_bytree;
    c.seed = p.seed;
    c.monotone_constraints = p.monotone_constraints;
    c.objective = resolve_objective(p.objective, p.huber_delta);
    return c;
}

std::unique_ptr<Learner> make_xgboost(const XGBoostParams& p) { return std::make_unique<XGBoost>(core_config(p)); }

PyObject* xgb_fit(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[6];
    parse_args("fit", {"x", "y", "cat_features", "eval_set", "early_stopping_rounds", "sample_weight"}, 2, args,
               kwargs, a);
    Array2 x(a[0], "x");
    std::optional<std::vector<std::uint64_t>> cat_features;
    if (a[2] && a[2] != Py_None) cat_features = to_u64_list(a[2], "cat_features");
    PyObject* eval_x = nullptr;
    PyObject* eval_y = nullptr;
    if (a[3] && a[3] != Py_None) {
        if (!PyTuple_Check(a[3])) throw_type_error("argument 'eval_set': expected a tuple (x_val, y_val)");
        if (PyTuple_Size(a[3]) != 2)
            throw_value_error(format("eval_set must be a tuple of 2 items (x_val, y_val), got {}",
                                     PyTuple_Size(a[3])));
        eval_x = PyTuple_GetItem(a[3], 0);
        eval_y = PyTuple_GetItem(a[3], 1);
        Array2 checked(eval_x, "eval_set");
    }
    const std::uint64_t early_stopping = a[4] && a[4] != Py_None ? to_u64(a[4], "early_stopping_rounds") : 0;
    std::optional<std::vector<double>> weights;
    if (a[5] && a[5] != Py_None) weights = to_f64_list(a[5], "sample_weight");

    LearnerState& st = state_of(self);
    ExclusiveBorrow borrow(st);
    XGBoost learner(core_config(LearnerClass<XGBoost, XGBoostParams>::settings(self)));
    learner.config.early_stopping_rounds = early_stopping;
    if (std::optional<EvalSet> e = parse_eval_set(eval_x, eval_y)) {
        if (e->is_classif())
            learner.with_eval_set_classif(std::move(e->x), std::get<std::vector<std::uint64_t>>(std::move(e->y)));
        else
            learner.with_eval_set_regress(std::move(e->x), std::get<std::vector<double>>(std::move(e->y)));
    }
    FitResult r = fit_learner_cat(learner, x.to_matrix(), a[1], cat_features, std::move(weights));
    // Only a successful fit replaces the model; the old one is dropped after.
    std::swap(st.model, r.model);
    st.is_classif = r.is_classif;
    Py_RETURN_NONE;
}

const char* const kFitDoc =
    "fit($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, sample_weight=None)\n--\n\n"
    "`cat_features`: column indices treated as categorical, split natively (Fisher-style category\n"
    "groupings) instead of by numeric thresholds. `eval_set`: an `(x_val, y_val)` pair held out for\n"
    "`early_stopping_rounds` to monitor; without it early stopping watches the training loss,\n"
    "which rarely plateaus under boosting.";

const char* const kPropertiesDoc =
    "Declarative capability metadata as a dict, the same values as\n"
    "`orvex.learner_properties(id)` gives for this learner, taken from the\n"
    "core learner's `Learner::properties`.";

using P = XGBoostParams;

const DeclaredClass kXGBoost{LearnerClass<XGBoost, XGBoostParams>("XGBoost")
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
                                 .param("objective", &P::objective, "squared_error", check_objective)
                                 .param("huber_delta", &P::huber_delta, 1.0)
                                 .make_learner(make_xgboost)
                                 .method("fit", kFitDoc, xgb_fit)
                                 .docs(kFitDoc, kPropertiesDoc)
                                 .explained()};

}  // namespace
}  // namespace orvex::py
