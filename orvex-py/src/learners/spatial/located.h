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

#include "framework/learner_class.h"
#include "task/location.h"

namespace orvex::py {

// fit: `make(locations)` (lock held; may raise) gives the training call,
// `train(task) -> std::unique_ptr<TrainedModel>`, which runs with the lock
// released. Only a successful fit replaces the model. The locations are read
// against the rows of x.
template <class Make>
PyObject* located_fit(LearnerState& st, Array2& x, std::vector<double>& y, PyObject* coords, const char* task_id,
                      Make&& make) {
    std::vector<Location> where = parse_coords_for_rows(coords, x.rows());
    Matrix m = x.to_matrix();
    check_finite_target(y);
    const RegressionTask task = RegressionTask::make(task_id, std::move(m), std::move(y));
    auto train = make(std::move(where));
    std::unique_ptr<TrainedModel> model = without_gil([&] { return train(task); });
    std::swap(st.model, model);  // the previous model is dropped after
    st.is_classif = false;
    Py_RETURN_NONE;
}

// predict(x, coords=None), for a class whose models are `Record`s.
template <class Record>
PyObject* located_predict(const LearnerState& st, Array2 x, PyObject* coords) {
    const Record& record = st.fitted_as<Record>();
    const Matrix m = x.to_matrix();
    if (coords == Py_None) {
        Prediction p = without_gil([&] { return record.predict(m); });
        auto* r = std::get_if<RegressionPrediction>(&p);
        if (!r) throw_runtime_error("Expected regression prediction");
        return new_f64_array1(std::move(r->values));
    }
    const std::vector<Location> where = parse_coords_for_rows(coords, m.rows());
    return new_f64_array1(without_gil([&] { return record.predict_spatial(m, where); }));
}

}  // namespace orvex::py
