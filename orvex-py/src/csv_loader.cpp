// The CsvLoader class: stores its five arguments; each load reads the file
// anew with the interpreter lock released.
#include <memory>
#include <vector>

#include "data/csv_loader.h"
#include "frame.h"
#include "registration.h"

namespace orvex::py {
namespace {

struct CsvLoaderObject {
    PyObject_HEAD
    CsvLoader* cfg;  // never changed after construction
};

CsvLoaderObject* as_loader(PyObject* o) { return reinterpret_cast<CsvLoaderObject*>(o); }

PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        parse_args("CsvLoader", {"path", "target", "delimiter", "max_rows", "categorical"}, 2, args, kwargs, a);
        auto cfg = std::make_unique<CsvLoader>();
        cfg->path = to_str(a[0], "path");
        cfg->target = to_str(a[1], "target");
        const std::string delimiter = a[2] ? to_str(a[2], "delimiter") : std::string(",");
        if (a[3] && a[3] != Py_None) cfg->max_rows = to_u64(a[3], "max_rows");
        if (a[4] && a[4] != Py_None) cfg->categorical = to_str_list(a[4], "categorical", "a sequence of column names (str), such as a list");
        if (delimiter.size() != 1 || static_cast<unsigned char>(delimiter[0]) >= 0x80)
            throw_value_error("delimiter must be a single ASCII character");
        cfg->delimiter = delimiter[0];

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) throw PyErrSet{};
        as_loader(self)->cfg = cfg.release();
        return self;
    });
}

void loader_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_loader(self)->cfg;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

template <class Task>
PyObject* result_tuple(Task& task, PyObject* y) {
    Ref ry(y);
    const std::size_t rows = task.x.rows(), cols = task.x.cols();
    Ref x(new_f64_array2(std::move(task.x.data()), rows, cols));
    Ref names(py_list_of_str(task.feature_names));
    return Ref::check(PyTuple_Pack(3, x.get(), ry.get(), names.get())).release();
}

PyObject* load_classif(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const CsvLoader& cfg = *as_loader(self)->cfg;
        ClassificationTask task = without_gil([&] { return CsvLoader(cfg).load_classif(); });
        // Labels never exceed the loader's class-label limit, so they fit.
        std::vector<std::int64_t> y(task.y.begin(), task.y.end());
        return result_tuple(task, new_i64_array1(std::move(y)));
    });
}

PyObject* load_regress(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const CsvLoader& cfg = *as_loader(self)->cfg;
        RegressionTask task = without_gil([&] { return CsvLoader(cfg).load_regress(); });
        return result_tuple(task, new_f64_array1(std::move(task.y)));
    });
}

PyMethodDef kMethods[] = {
    {"load_classif", reinterpret_cast<PyCFunction>(&load_classif), METH_NOARGS,
     "load_classif($self)\n--\n\nLoad as a classification task. Returns `(x, y, feature_names)` where\n`y` is integer "
     "class labels."},
    {"load_regress", reinterpret_cast<PyCFunction>(&load_regress), METH_NOARGS,
     "load_regress($self)\n--\n\nLoad as a regression task. Returns `(x, y, feature_names)` where `y`\nis continuous "
     "values."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_CsvLoader(PyObject*) {
    static char doc[] = "CsvLoader(path, target, delimiter=..., max_rows=None, categorical=None)\n--\n\n";
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&loader_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&loader_dealloc)},
        {Py_tp_doc, doc},
        {Py_tp_methods, kMethods},
        {0, nullptr},
    };
    static char name[] = "_orvex.CsvLoader";
    PyType_Spec spec{name, static_cast<int>(sizeof(CsvLoaderObject)), 0, Py_TPFLAGS_DEFAULT, slots};
    // Created once, on registration, and kept for the process.
    static PyObject* type = nullptr;
    if (!type) type = PyType_FromSpec(&spec);
    if (!type) throw PyErrSet{};
    return Py_NewRef(type);
}

const ModuleItem kCsvLoader{"CsvLoader", make_CsvLoader};

}  // namespace
}  // namespace orvex::py
