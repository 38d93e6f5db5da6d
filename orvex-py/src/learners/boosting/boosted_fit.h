// The fit of the histogram boosting classes: categorical columns, an
// evaluation set for early stopping and sample weights.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "learner/hist/boosting.h"
#include "learner_class.h"

namespace orvex::py {

inline constexpr const char* kBoostedPropertiesDoc =
    "Declarative capability metadata as a dict, the same values as\n"
    "`orvex.learner_properties(id)` gives for this learner, taken from the\n"
    "core learner's `Learner::properties`.";

// The evaluation set of `eval_set=(x_val, y_val)`: class labels when y_val
// holds integers, regression targets otherwise; none without x_val.
inline std::optional<EvalSet> parse_eval_set(PyObject* x_val, PyObject* y_val) {
    if (!x_val || x_val == Py_None) return std::nullopt;
    EvalSet set{to_array2(x_val, "x_val"), std::vector<double>{}};
    if (is_integer(y_val))
        set.y = extract_class_labels(y_val);
    else
        set.y = extract_regression_target(y_val);
    return set;
}

// fit(x, y, cat_features=None, eval_set=None, early_stopping_rounds=None,
// sample_weight=None) of a class of learner L, the learner built from the
// object's settings by the class's declaration. The arguments are converted
// in signature order before the object is touched; only a successful fit
// replaces the model.
template <class L>
PyObject* boosted_fit(const ClassSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs) {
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
            throw_value_error(format("expected tuple of length 2, but got tuple of length {}", PyTuple_Size(a[3])));
        eval_x = PyTuple_GetItem(a[3], 0);
        eval_y = PyTuple_GetItem(a[3], 1);
        Array2 checked(eval_x, "eval_set");
    }
    const std::uint64_t early_stopping = a[4] && a[4] != Py_None ? to_u64(a[4], "early_stopping_rounds") : 0;
    std::optional<std::vector<double>> weights;
    if (a[5] && a[5] != Py_None) weights = to_f64_list(a[5], "sample_weight");

    LearnerState& st = state_of(self);
    ExclusiveBorrow borrow(st);
    const std::unique_ptr<Learner> made = spec.make_learner(*st.settings);
    L* learner = dynamic_cast<L*>(made.get());
    if (!learner) precondition_failed("a boosting class declares a learner of another family");
    learner->config.early_stopping_rounds = early_stopping;
    learner->config.eval_set = parse_eval_set(eval_x, eval_y);
    FitResult r = fit_learner_cat(*learner, x.to_matrix(), a[1], cat_features, std::move(weights));
    // Only a successful fit replaces the model; the old one is dropped after.
    std::swap(st.model, r.model);
    st.is_classif = r.is_classif;
    Py_RETURN_NONE;
}

}  // namespace orvex::py
