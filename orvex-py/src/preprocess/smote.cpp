// The oversampling classes Smote and SpatialSmote: they hold their
// parameters only; balance() builds the task from the inputs and returns new
// arrays (and the labels as a list), with the interpreter lock released
// around the core work.
#include <vector>

#include "preprocess/smote.h"
#include "framework/tool_class.h"

namespace orvex::py {
namespace {

ClassificationTask input_task(Array2& x, PyObject* y) {
    // Labels are extracted before the matrix is copied, and the two are paired under the task name
    // "py".
    std::vector<std::uint64_t> labels = extract_class_labels(y);
    return ClassificationTask::make("py", x.to_matrix(), std::move(labels));
}

PyObject* balanced_x(ClassificationTask& t) {
    // The shape is read before the release below, because release moves the storage out of t.x and
    // leaves the task's matrix unusable.
    const std::size_t rows = t.n_rows(), cols = t.n_cols();
    return new_f64_array2(std::move(t.x).release(), rows, cols);
}

PyObject* smote_balance(const Smote& smote, Array2 x, PyObject* y) {
    ClassificationTask task = input_task(x, y);
    // The task is built while the interpreter lock is held, since it reads Python objects. Only
    // the core balance call runs without the lock.
    ClassificationTask out = without_gil([&] { return smote.balance(task); });
    Ref xb = Ref::check(balanced_x(out));
    Ref yb(py_int_list(out.y));
    // PyTuple_Pack takes its own references, so the Refs drop theirs when the function returns.
    return Ref::check(PyTuple_Pack(2, xb.get(), yb.get())).release();
}

PyObject* spatial_smote_balance(const SpatialSmote& smote, Array2 x, PyObject* y, PyObject* coords) {
    std::vector<std::uint64_t> labels = extract_class_labels(y);
    Matrix m = x.to_matrix();
    // The coordinates are checked against the row count before the matrix is moved into the task,
    // while m still holds its rows.
    std::vector<Location> where = parse_coords_for_rows(coords, m.rows());
    ClassificationTask task = ClassificationTask::make("py", std::move(m), std::move(labels));
    // The result carries both the balanced task and the interpolated locations. Each is turned
    // into its own Python object below.
    SpatialSmote::Result out = without_gil([&] { return smote.balance(task, where); });
    Ref xb = Ref::check(balanced_x(out.task));
    Ref yb(py_int_list(out.task.y));
    Ref cb = Ref::check(new_coords_array(out.coords));
    return Ref::check(PyTuple_Pack(3, xb.get(), yb.get(), cb.get())).release();
}

const DeclaredTool kSmote{ToolClass<Smote>("Smote")
                              .param("k_neighbors", &Smote::k_neighbors, 5)
                              .param("seed", &Smote::seed, 42)
                              .method("balance",
                                      "Oversample every class to the size of the largest with interpolated\n"
                                      "rows; returns (x_balanced, y_balanced): the input rows first, then the\n"
                                      "synthetic ones, and the labels as a list.",
                                      smote_balance, {"x"}, {"y"})};

// max_spatial_distance defaults to none, which leaves the neighbour distance unbounded, as the
// balance docstring states.
const DeclaredTool kSpatialSmote{
    ToolClass<SpatialSmote>("SpatialSmote")
        .param("k_neighbors", &SpatialSmote::k_neighbors, 5)
        .param("seed", &SpatialSmote::seed, 42)
        .param("max_spatial_distance", &SpatialSmote::max_spatial_distance, std::nullopt)
        .method("balance",
                "Oversample every class towards the size of the largest with rows and\n"
                "locations interpolated between neighbours (within max_spatial_distance\n"
                "of each other when it is set); returns (x_balanced, y_balanced,\n"
                "coords_balanced).",
                spatial_smote_balance, {"x"}, {"y"}, {"coords"})};

}  // namespace
}  // namespace orvex::py
