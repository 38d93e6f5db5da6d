// The fit of the histogram boosting classes: categorical columns, an
// evaluation set for early stopping and sample weights.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "learner/hist/boosting.h"
#include "framework/learner_class.h"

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

// The `eval_set` argument: None, or a tuple (x_val, y_val) whose x_val is a
// two-dimensional float64 array, checked when the argument is converted; the
// pair is borrowed from the call's arguments and read at fit.
struct EvalSetArg {
    PyObject* x = nullptr;
    PyObject* y = nullptr;
};
template <>
struct ParamCodec<EvalSetArg> {
    static EvalSetArg from(PyObject* o, const char*) {
        if (o == Py_None) return {};
        if (!PyTuple_Check(o)) throw_type_error("argument 'eval_set': expected a tuple (x_val, y_val)");
        if (PyTuple_Size(o) != 2)
            throw_value_error(format("expected tuple of length 2, but got tuple of length {}", PyTuple_Size(o)));
        EvalSetArg set{PyTuple_GetItem(o, 0), PyTuple_GetItem(o, 1)};
        Array2 checked(set.x, "eval_set");
        return set;
    }
    static PyObject* to(const EvalSetArg&) { return Py_NewRef(Py_None); }
};

// fit(x, y, cat_features=None, eval_set=None, early_stopping_rounds=None,
// sample_weight=None) of a class of learner L, the learner built from the
// object's settings by the class's declaration. Only a successful fit
// replaces the model.
template <class L>
PyObject* boosted_fit_body(LearnerState& st, Array2 x, PyObject* y, std::optional<std::vector<std::uint64_t>> cat_features,
                           EvalSetArg eval_set, std::optional<std::uint64_t> early_stopping,
                           std::optional<std::vector<double>> weights) {
    const std::unique_ptr<Learner> made = st.spec->make_learner(*st.settings);
    L* learner = dynamic_cast<L*>(made.get());
    if (!learner) precondition_failed("a boosting class declares a learner of another family");
    learner->config.early_stopping_rounds = early_stopping.value_or(0);
    learner->config.eval_set = parse_eval_set(eval_set.x, eval_set.y);
    FitResult r = fit_learner_cat(*learner, x.to_matrix(), y, cat_features, std::move(weights));
    // Only a successful fit replaces the model; the old one is dropped after.
    std::swap(st.model, r.model);
    st.is_classif = r.is_classif;
    Py_RETURN_NONE;
}

// That fit as the member of a boosting class, with its docstring text `doc`.
template <class L>
ExtraMethod boosted_fit(const char* doc) {
    return learner_member("fit", doc, boosted_fit_body<L>, {"x"}, {"y"}, {"cat_features", std::nullopt},
                          {"eval_set", EvalSetArg{}}, {"early_stopping_rounds", std::nullopt},
                          {"sample_weight", std::nullopt});
}

}  // namespace orvex::py
