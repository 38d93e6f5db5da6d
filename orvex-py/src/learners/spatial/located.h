// What the classes of the located regressors share (samples with one (x, y)
// location each): fit(x, y, coords) builds the regression task and trains a
// core learner made from the locations; predict(x, coords=None) answers from
// the record's own `predict` without locations and from its
// `predict_spatial(x, coords)` with them.
#pragma once

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "learner_class.h"
#include "task/location.h"

namespace orvex::py {

// fit: `make(locations)` (lock held; may raise) gives the training call,
// `train(task) -> std::unique_ptr<TrainedModel>`, which runs with the lock
// released. Only a successful fit replaces the model.
template <class Make>
PyObject* located_fit(PyObject* self, PyObject* args, PyObject* kwargs, const char* task_id, Make&& make) {
    PyObject* a[3];
    parse_args("fit", {"x", "y", "coords"}, 3, args, kwargs, a);
    LearnerState& st = state_of(self);
    ExclusiveBorrow borrow(st);
    Array2 x(a[0], "x");
    std::vector<double> y = to_f64_list(a[1], "y");
    std::vector<Location> where = parse_coords_for_rows(a[2], x.rows());
    Matrix m = x.to_matrix();
    check_finite_target(y);
    const RegressionTask task = RegressionTask::make(task_id, std::move(m), std::move(y));
    auto train = make(std::move(where));
    std::unique_ptr<TrainedModel> model = without_gil([&] { return train(task); });
    std::swap(st.model, model);  // the previous model is dropped after
    st.is_classif = false;
    Py_RETURN_NONE;
}

// predict, for a class whose models are `Record`s.
template <class Record>
PyObject* located_predict(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    parse_args("predict", {"x", "coords"}, 1, args, kwargs, a);
    Array2 x(a[0], "x");
    SharedBorrow borrow(state_of(self));
    const Record& record = fitted_as<Record>(self);
    const Matrix m = x.to_matrix();
    if (!a[1] || a[1] == Py_None) {
        Prediction p = without_gil([&] { return record.predict(m); });
        auto* r = std::get_if<RegressionPrediction>(&p);
        if (!r) throw_runtime_error("Expected regression prediction");
        return new_f64_array1(std::move(r->values));
    }
    const std::vector<Location> where = parse_coords_for_rows(a[1], m.rows());
    return new_f64_array1(without_gil([&] { return record.predict_spatial(m, where); }));
}

}  // namespace orvex::py
