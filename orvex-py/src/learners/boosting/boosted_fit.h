// The fit of the histogram boosting classes: categorical columns, an
// evaluation set for early stopping and sample weights.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "learner_class.h"

namespace orvex::py {

inline constexpr const char* kBoostedPropertiesDoc =
    "Declarative capability metadata as a dict, the same values as\n"
    "`orvex.learner_properties(id)` gives for this learner, taken from the\n"
    "core learner's `Learner::properties`.";

// fit(x, y, cat_features=None, eval_set=None, early_stopping_rounds=None,
// sample_weight=None) of a class whose settings P give the core configuration
// through `core_config`. The arguments are converted in signature order
// before the object is touched; only a successful fit replaces the model.
template <class L, class P>
PyObject* boosted_fit(PyObject* self, PyObject* args, PyObject* kwargs, typename L::Config (*core_config)(const P&)) {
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
    L learner(core_config(LearnerClass<L, P>::settings(self)));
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

}  // namespace orvex::py
