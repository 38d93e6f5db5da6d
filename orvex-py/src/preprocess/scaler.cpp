// The StandardScaler class. Its members keep the interpreter lock: the work
// is one or two passes over a matrix the call has just copied.
#include "preprocess/scaler.h"
#include "framework/tool_class.h"

namespace orvex::py {
namespace {

PyObject* array_of(Matrix&& m) {
    const std::size_t rows = m.rows(), cols = m.cols();
    return new_f64_array2(std::move(m).release(), rows, cols);
}

PyObject* fit(StandardScaler& scaler, Array2 x) {
    scaler.fit(x.to_matrix());
    Py_RETURN_NONE;
}

PyObject* transform(const StandardScaler& scaler, Array2 x) { return array_of(scaler.transform(x.to_matrix())); }

PyObject* fit_transform(StandardScaler& scaler, Array2 x) {
    Matrix m = x.to_matrix();
    scaler.fit(m);
    return array_of(scaler.transform(std::move(m)));
}

const DeclaredTool kStandardScaler{ToolClass<StandardScaler>("StandardScaler")
                                       .method("fit", "", fit, {"x"})
                                       .method("transform", "", transform, {"x"})
                                       .method("fit_transform", "", fit_transform, {"x"})};

}  // namespace
}  // namespace orvex::py
