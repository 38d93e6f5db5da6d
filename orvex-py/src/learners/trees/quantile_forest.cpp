// Python class of the quantile regression forest: regression only, without
// weights, with quantile and interval predictions read from the forest.
#include <array>

#include "learner/quantile_forest.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

// Any numbers are regression targets here, integers included.
PyObject* qf_fit(LearnerState& st, Array2 x, std::vector<double> y) {
    // Non-finite targets are refused before a learner is made or the lock is released, so a
    // failing call leaves the previous forest in place.
    check_finite_target(y);
    const RegressionTask task = RegressionTask::make("qrf", x.to_matrix(), std::move(y));
    // A fresh learner is built from the object's current settings at each fit, so parameters
    // changed through set_params apply to the next fit.
    std::unique_ptr<Learner> learner = st.spec->make_learner(*st.settings);
    // Training runs without the GIL. If it throws, the swap below is never reached and st.model
    // keeps the old forest.
    std::unique_ptr<TrainedModel> model = without_gil([&] { return learner->train_regress(task); });
    std::swap(st.model, model);  // the previous forest is dropped after
    // Set after the swap, so the state describes the newly stored regression model.
    st.is_classif = false;
    Py_RETURN_NONE;
}

// Returns one value per row of x as a 1-D float64 array. q is passed on exactly as the caller gave
// it.
PyObject* qf_predict_quantile(const LearnerState& st, Array2 x, double q) {
    const TrainedQuantileForest& forest = st.fitted_as<TrainedQuantileForest>();
    const Matrix m = x.to_matrix();
    return new_f64_array1(without_gil([&] { return forest.predict_quantile(m, q); }));
}

// alpha defaults to 0.1 through the method declaration below. The three vectors of the returned
// Interval become the "predictions", "lower" and "upper" arrays.
PyObject* qf_predict_interval(const LearnerState& st, Array2 x, double alpha) {
    const TrainedQuantileForest& forest = st.fitted_as<TrainedQuantileForest>();
    const Matrix m = x.to_matrix();
    TrainedQuantileForest::Interval q = without_gil([&] { return forest.predict_interval(m, alpha); });
    Ref d = Ref::check(PyDict_New());
    // The pairs point into q, so each vector is moved into its NumPy array rather than copied; q
    // is not read again. The median is stored under "predictions".
    const std::array<std::pair<const char*, std::vector<double>*>, 3> arrays{
        {{"predictions", &q.median}, {"lower", &q.lower}, {"upper", &q.upper}}};
    for (const auto& [key, values] : arrays) {
        Ref v = Ref::check(new_f64_array1(std::move(*values)));
        if (PyDict_SetItemString(d.get(), key, v.get()) != 0) throw PyErrSet{};
    }
    // The caller's alpha is returned as given, beside the three arrays.
    Ref al = Ref::check(PyFloat_FromDouble(alpha));
    if (PyDict_SetItemString(d.get(), "alpha", al.get()) != 0) throw PyErrSet{};
    return d.release();
}

// Load check: is_classif=True is refused with ValueError, and False passes.
void refuse_classification_load(bool is_classif) {
    if (is_classif) throw_value_error("QuantileForest is regression-only; is_classif must be False");
}

const char* const kLoadDoc =
    "Load a previously saved model from a JSON file. `is_classif` is\n"
    "accepted for API compatibility with the other learners but must be\n"
    "False \u2014 QuantileForest is regression-only. Hyperparameters reset to\n"
    "the CONSTRUCTOR defaults (the file doesn't store them); call\n"
    "`set_params` first to restore yours before refitting.";

using Config = QuantileForest::Config;

// max_depth may not be None here. The class replaces fit with qf_fit, adds two interval methods
// and refuses classification loads. It is declared regression-only through explained(), with text
// contrasting conformal intervals with predict_interval.
const DeclaredClass kQuantileForest{
    LearnerClass<QuantileForest>("QuantileForest")
        .param("n_estimators", &Config::n_estimators, 100)
        .param("max_depth", &Config::max_depth, 10, not_none)
        .param("min_samples_leaf", &Config::min_samples_leaf, 5)
        .param("seed", &Config::seed, 42)
        .without_predict_proba()
        .check_load(refuse_classification_load)
        .load_doc(kLoadDoc)
        .predict_doc("Predict the median (quantile 0.5) for each sample \u2014 same as the\n"
                     "generic `predict` any learner exposes.")
        .method("fit", "Train on regression data.", qf_fit, {"x"}, {"y"})
        .method("predict_quantile", "Predict an arbitrary quantile (0 <= quantile <= 1) for each sample.",
                qf_predict_quantile, {"x"}, {"quantile"})
        .method("predict_interval",
                "Per-sample prediction interval spanning the `alpha/2` and\n"
                "`1 - alpha/2` quantiles (default alpha=0.1 \u2192 90% interval).\n\n"
                "Returns a dict with \"predictions\" (the median), \"lower\" and\n"
                "\"upper\" (NumPy arrays) and \"alpha\" -- the same shape as the result\n"
                "of `conformal_predict`, but read from the forest's own conditional\n"
                "distribution instead of a calibration set.",
                qf_predict_interval, {"x"}, {"alpha", 0.1})
        .explained(/*regression_only=*/true,
                   "Split conformal prediction intervals with guaranteed (1-alpha)\n"
                   "coverage from a held-out calibration set \u2014 distribution-free, unlike\n"
                   "`predict_interval`'s forest-native quantiles.")};

}  // namespace
}  // namespace orvex::py
