// The explanation methods every learner class offers: permutation_importance,
// shap_values and conformal_predict, one shared routine each, attached to a
// class by `.explained()` in its declaration (framework/learner_class.h).
#include <string>

#include "conformal/split_conformal.h"
#include "importance/permutation.h"
#include "importance/shap.h"
#include "framework/learner_class.h"
#include "measures.h"

namespace orvex::py {

namespace {

// None, or a sequence (not a string) of strings.
using Names = std::optional<std::vector<std::string>>;

// The task the explanations score or explain: labels for a classifier,
// plain numbers for a regressor (not checked for finiteness), named by the
// given names or f0, f1, ...
template <class Body>
auto with_task(const char* id, bool is_classif, Matrix&& x, PyObject* y,
               Names&& names, Body&& body) {
    // The column count is taken before x is moved into the task, because it drives the generated
    // names.
    const std::size_t cols = x.cols();
    std::vector<std::string> n;
    // Given names are moved in as they are, with no count check here.
    if (names) {
        n = std::move(*names);
    } else {
        // Without names, each column gets f plus its index; for example, 3 columns give f0, f1,
        // f2.
        n.reserve(cols);
        for (std::size_t j = 0; j < cols; ++j) n.push_back("f" + std::to_string(j));
    }
    // The flag alone picks how y is read: as class labels for a classifier, or as a float list for
    // a regressor.
    if (is_classif) {
        std::vector<std::uint64_t> labels = extract_class_labels(y);
        ClassificationTask task = ClassificationTask::make(id, std::move(x), std::move(labels));
        // with_task returns auto, so both body calls must produce the same type. That is why every
        // lambda passed here returns one type for both task kinds.
        return body(std::move(task).with_feature_names(std::move(n)));
    }
    // A null argument name is passed, so conversion errors here name no argument.
    std::vector<double> values = to_f64_list(y, nullptr);
    RegressionTask task = RegressionTask::make(id, std::move(x), std::move(values));
    return body(std::move(task).with_feature_names(std::move(n)));
}

PyObject* permutation_importance(const LearnerState& st, Array2 x, PyObject* y, std::string metric,
                                 std::uint64_t n_repeats, std::uint64_t seed, Names names) {
    // The fitted model is taken before x is converted or the metric resolved.
    const TrainedModel& model = st.fitted();
    Matrix m = x.to_matrix();
    // The metric is resolved by name before any task is built, and the measure lives until the
    // function returns.
    const std::unique_ptr<Measure> measure = resolve_measure(metric);
    const std::vector<FeatureImportance> rows =
        with_task("perm", st.is_classif, std::move(m), y, std::move(names), [&](const auto& task) {
            return without_gil([&] {
                // `if constexpr` picks the classification or regression routine from the lambda's
                // task type at compile time.
                if constexpr (std::is_same_v<std::decay_t<decltype(task)>, ClassificationTask>)
                    return permutation_importance_classif(model, task, *measure, n_repeats, seed);
                else
                    return permutation_importance_regress(model, task, *measure, n_repeats, seed);
            });
        });
    // Each importance row becomes a dict with feature, importance and std_dev, appended in the
    // order the core returned them.
    Ref list = Ref::check(PyList_New(0));
    for (const FeatureImportance& r : rows) {
        Ref d = Ref::check(PyDict_New());
        Ref f = Ref::check(py_str(r.feature));
        Ref imp = Ref::check(PyFloat_FromDouble(r.importance));
        Ref sd = Ref::check(PyFloat_FromDouble(r.std_dev));
        // Any failed insert or append throws PyErrSet. PyList_Append does not steal, so each row
        // dict's own Ref is dropped at the end of its iteration.
        if (PyDict_SetItemString(d.get(), "feature", f.get()) != 0 ||
            PyDict_SetItemString(d.get(), "importance", imp.get()) != 0 ||
            PyDict_SetItemString(d.get(), "std_dev", sd.get()) != 0 || PyList_Append(list.get(), d.get()) != 0)
            throw PyErrSet{};
    }
    return list.release();
}

// A regression-only class (`regression_only`) explains regression values
// whatever the object's task says.
PyObject* shap_values(const LearnerState& st, bool regression_only, Array2 x, PyObject* y, std::uint64_t n_background,
                      Names names, std::uint64_t target_class) {
    const TrainedModel& model = st.fitted();
    Matrix m = x.to_matrix();
    // The column count is kept before m is moved, so global importance can use it.
    const std::size_t p = m.cols();
    std::vector<ShapValues> rows;
    std::vector<std::pair<std::string, double>> global;
    std::vector<std::string> used_names;
    // A regression-only class always takes the regression path; otherwise the object's own task
    // decides.
    with_task("shap", st.is_classif && !regression_only, std::move(m), y, std::move(names),
              [&](const auto& task) {
                  // The names are copied while the lock is held, so the reported names are the
                  // task's, given or generated.
                  used_names = task.feature_names;
                  // The results go into the outer locals rows and global, and no Python object is
                  // touched inside.
                  without_gil([&] {
                      if constexpr (std::is_same_v<std::decay_t<decltype(task)>, ClassificationTask>)
                          rows = tree_shap_classif(model, task, n_background, target_class);
                      else
                          rows = tree_shap_regress(model, task, n_background);
                      global = global_importance_from(rows, task.feature_names, p);
                  });
                  // The value is discarded; it exists only so both instantiations return the same
                  // type to with_task.
                  return 0;
              });
    // The width is the first row's value count, and the rows are laid out one after another. For
    // example, 2 rows of 3 values give 6 doubles shaped 2×3.
    const std::size_t width = rows.empty() ? 0 : rows[0].values.size();
    std::vector<double> flat;
    flat.reserve(rows.size() * width);
    for (const ShapValues& r : rows) flat.insert(flat.end(), r.values.begin(), r.values.end());
    Ref d = Ref::check(PyDict_New());
    Ref values = Ref::check(new_f64_array2(std::move(flat), rows.size(), width));
    // Without rows the task builder has already refused the call.
    Ref base = Ref::check(PyFloat_FromDouble(rows.empty() ? 0.0 : rows[0].base_value));
    Ref names_list = Ref::check(py_list_of_str(used_names));
    // The global importances come back as a list built by importances_to_list.
    Ref imp = Ref::check(importances_to_list(global));
    if (PyDict_SetItemString(d.get(), "values", values.get()) != 0 ||
        PyDict_SetItemString(d.get(), "base_value", base.get()) != 0 ||
        PyDict_SetItemString(d.get(), "feature_names", names_list.get()) != 0 ||
        PyDict_SetItemString(d.get(), "global_importance", imp.get()) != 0)
        throw PyErrSet{};
    return d.release();
}

PyObject* shap_values_any(const LearnerState& st, Array2 x, PyObject* y, std::uint64_t n_background, Names names,
                          std::uint64_t target_class) {
    // Passes the caller's target_class to the classification branch.
    return shap_values(st, false, std::move(x), y, n_background, std::move(names), target_class);
}
PyObject* shap_values_regression(const LearnerState& st, Array2 x, PyObject* y, std::uint64_t n_background,
                                 Names names) {
    // Passes 0 as target_class, which only the classification branch would read.
    return shap_values(st, true, std::move(x), y, n_background, std::move(names), 0);
}

// A regression-only class (`regression_only`) needs no check of the task.
PyObject* conformal_predict(const LearnerState& st, bool regression_only, Array2 x_cal, std::vector<double> y_cal,
                            Array2 x_test, double alpha) {
    const TrainedModel& model = st.fitted();
    // A classifier of a non-regression-only class raises RuntimeError before any matrix is
    // converted.
    if (!regression_only && st.is_classif)
        throw_runtime_error("conformal_predict is only available for regression models");
    // Both matrices are converted with the lock held; y_cal was already converted by the argument
    // layer.
    const Matrix cal = x_cal.to_matrix(), test = x_test.to_matrix();
    ConformalPrediction r = without_gil([&] { return orvex::conformal_predict(model, cal, y_cal, test, alpha); });
    Ref d = Ref::check(PyDict_New());
    Ref p = Ref::check(new_f64_array1(std::move(r.predictions)));
    Ref lo = Ref::check(new_f64_array1(std::move(r.bounds.lower)));
    Ref hi = Ref::check(new_f64_array1(std::move(r.bounds.upper)));
    Ref w = Ref::check(PyFloat_FromDouble(r.interval_width));
    // alpha is echoed back in the result alongside the interval width.
    Ref al = Ref::check(PyFloat_FromDouble(alpha));
    if (PyDict_SetItemString(d.get(), "predictions", p.get()) != 0 ||
        PyDict_SetItemString(d.get(), "lower", lo.get()) != 0 ||
        PyDict_SetItemString(d.get(), "upper", hi.get()) != 0 ||
        PyDict_SetItemString(d.get(), "interval_width", w.get()) != 0 ||
        PyDict_SetItemString(d.get(), "alpha", al.get()) != 0)
        throw PyErrSet{};
    return d.release();
}

// The default conformal docstring, used whenever explanation_methods receives a null
// conformal_doc.
const char* const kConformalDoc =
    "Split conformal prediction intervals with guaranteed (1-alpha) coverage.\n"
    "\n"
    "Args:\n"
    "    x_cal, y_cal: calibration data (held out from training)\n"
    "    x_test: features to predict on\n"
    "    alpha: miscoverage level (default 0.1 \u2192 90% coverage)\n"
    "\n"
    "Returns dict with: \"predictions\", \"lower\", \"upper\" (numpy arrays),\n"
    "\"interval_width\" (float), \"alpha\" (float).";

PyObject* conformal_predict_any(const LearnerState& st, Array2 x_cal, std::vector<double> y_cal, Array2 x_test,
                                double alpha) {
    // Keeps the classifier check active.
    return conformal_predict(st, false, std::move(x_cal), std::move(y_cal), std::move(x_test), alpha);
}
PyObject* conformal_predict_regression(const LearnerState& st, Array2 x_cal, std::vector<double> y_cal,
                                       Array2 x_test, double alpha) {
    // Skips the classifier check.
    return conformal_predict(st, true, std::move(x_cal), std::move(y_cal), std::move(x_test), alpha);
}

}  // namespace

// Builds the three members permutation_importance, shap_values and conformal_predict, in that
// order. regression_only chooses the shap variant without target_class and the conformal variant
// without the classifier check.
std::vector<ExtraMethod> explanation_methods(bool regression_only, const char* conformal_doc) {
    std::vector<ExtraMethod> out;
    // The defaults are metric "rmse", n_repeats 5, seed 42 and feature_names None.
    out.push_back(learner_member("permutation_importance", "Compute permutation importance.", permutation_importance,
                                 {"x"}, {"y"}, {"metric", "rmse"}, {"n_repeats", 5}, {"seed", 42},
                                 {"feature_names", std::nullopt}));
    // The metric's default is shown in double quotes.
    out.back().shown_args = "x, y, metric=\"rmse\", n_repeats=5, seed=42, feature_names=None";
    const char* const shap_doc = "Compute SHAP values for each sample.";
    // The regression-only shap takes no target_class; the general one defaults it to 1.
    if (regression_only)
        out.push_back(learner_member("shap_values", shap_doc, shap_values_regression, {"x"}, {"y"},
                                     {"n_background", 50}, {"feature_names", std::nullopt}));
    else
        out.push_back(learner_member("shap_values", shap_doc, shap_values_any, {"x"}, {"y"}, {"n_background", 50},
                                     {"feature_names", std::nullopt}, {"target_class", 1}));
    // A null conformal_doc falls back to kConformalDoc; alpha defaults to 0.1.
    out.push_back(learner_member("conformal_predict", conformal_doc ? conformal_doc : kConformalDoc,
                                 regression_only ? conformal_predict_regression : conformal_predict_any, {"x_cal"},
                                 {"y_cal"}, {"x_test"}, {"alpha", 0.1}));
    return out;
}

}  // namespace orvex::py
