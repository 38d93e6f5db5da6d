// The resampling classes CrossValidation, StratifiedCV, GroupCV and
// TimeSeriesCV: immutable configurations whose `splits(n_samples)` returns
// the folds as a list of (train, test) tuples of row-index lists. Splitting
// is cheap and keeps the interpreter lock.
#include <memory>
#include <optional>
#include <vector>

#include "frame.h"
#include "registration.h"
#include "tool_class.h"
#include "resample/resample.h"
#include "resample/spatial/spatial.h"
#include "resample/stratified/stratified.h"
#include "resample/time_series.h"

namespace orvex::py {
namespace {

std::uint64_t u64_arg_or(PyObject* o, const char* arg, std::uint64_t absent) {
    return o ? to_u64(o, arg) : absent;
}
// None counts as left out.
std::optional<std::uint64_t> optional_u64_arg(PyObject* o, const char* arg) {
    if (!o || o == Py_None) return std::nullopt;
    return to_u64(o, arg);
}

PyObject* folds_to_list(const std::vector<Fold>& folds) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(folds.size())));
    for (std::size_t k = 0; k < folds.size(); ++k) {
        Ref train(py_int_list(folds[k].train));
        Ref test(py_int_list(folds[k].test));
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k),
                           Ref::check(PyTuple_Pack(2, train.get(), test.get())).release()) != 0)
            throw PyErrSet{};
    }
    return list.release();
}

// ------------------------------------------------------- the four schemes

struct CrossValidationClass {
    static constexpr const char* kName = "CrossValidation";
    static constexpr const char* kDoc = "CrossValidation(n_folds=5, seed=42)\n--\n\n";
    using Config = CrossValidation;
    static Config parse(PyObject* args, PyObject* kwargs) {
        PyObject* a[2];
        parse_args(kName, {"n_folds", "seed"}, 0, args, kwargs, a);
        return CrossValidation(u64_arg_or(a[0], "n_folds", 5), u64_arg_or(a[1], "seed", 42));
    }
    static std::vector<Fold> splits(const Config& c, std::uint64_t n) { return c.splits(n); }
};

// StratifiedCV and GroupCV: folds, one key per row (class label or group),
// seed.
struct KeyedConfig {
    std::uint64_t n_folds;
    std::vector<std::uint64_t> keys;
    std::uint64_t seed;
};

KeyedConfig parse_keyed(const char* name, const char* key_arg, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    parse_args(name, {"n_folds", key_arg, "seed"}, 2, args, kwargs, a);
    KeyedConfig c{to_u64(a[0], "n_folds"), {}, 0};
    c.keys = to_u64_list(a[1], key_arg);
    c.seed = u64_arg_or(a[2], "seed", 42);
    return c;
}

struct StratifiedCVClass {
    static constexpr const char* kName = "StratifiedCV";
    static constexpr const char* kDoc = "StratifiedCV(n_folds, labels, seed=42)\n--\n\n";
    using Config = KeyedConfig;
    static Config parse(PyObject* args, PyObject* kwargs) { return parse_keyed(kName, "labels", args, kwargs); }
    static std::vector<Fold> splits(const Config& c, std::uint64_t n) {
        return stratified_splits(c.n_folds, c.keys, c.seed, n);
    }
};

struct GroupCVClass {
    static constexpr const char* kName = "GroupCV";
    static constexpr const char* kDoc = "GroupCV(n_folds, groups, seed=42)\n--\n\n";
    using Config = KeyedConfig;
    static Config parse(PyObject* args, PyObject* kwargs) { return parse_keyed(kName, "groups", args, kwargs); }
    static std::vector<Fold> splits(const Config& c, std::uint64_t n) { return group_splits(c.n_folds, c.keys, c.seed, n); }
};

struct TimeSeriesCVClass {
    static constexpr const char* kName = "TimeSeriesCV";
    static constexpr const char* kDoc =
        "TimeSeriesCV(horizon, min_train_size=None, step=None, max_window=None, gap=0)\n--\n\n";
    using Config = TimeSeriesSplit;
    static Config parse(PyObject* args, PyObject* kwargs) {
        PyObject* a[5];
        parse_args(kName, {"horizon", "min_train_size", "step", "max_window", "gap"}, 1, args, kwargs, a);
        TimeSeriesSplit c{};
        c.horizon = to_u64(a[0], "horizon");
        c.min_train_size = optional_u64_arg(a[1], "min_train_size").value_or(c.horizon);
        c.step = optional_u64_arg(a[2], "step").value_or(c.horizon);
        c.max_window = optional_u64_arg(a[3], "max_window");
        c.gap = u64_arg_or(a[4], "gap", 0);
        return c;
    }
    static std::vector<Fold> splits(const Config& c, std::uint64_t n) { return c.splits(n); }
};

// ------------------------------------------------ one Python type per scheme

template <class Class>
struct SplitterType {
    using Config = typename Class::Config;
    struct Object {
        PyObject_HEAD
        Config* cfg;  // never changed after construction
    };

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            auto cfg = std::make_unique<Config>(Class::parse(args, kwargs));
            auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
            PyObject* self = alloc(type, 0);
            if (!self) throw PyErrSet{};
            reinterpret_cast<Object*>(self)->cfg = cfg.release();
            return self;
        });
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        delete reinterpret_cast<Object*>(self)->cfg;
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(self);
        Py_DECREF(type);
    }

    static PyObject* splits(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            PyObject* a[1];
            parse_args("splits", {"n_samples"}, 1, args, kwargs, a);
            const std::uint64_t n = to_u64(a[0], "n_samples");
            const auto& cfg = *reinterpret_cast<Object*>(self)->cfg;
            return folds_to_list(without_gil([&] { return Class::splits(cfg, n); }));
        });
    }

    static PyObject* make() {
        using KwFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);
        static PyMethodDef methods[] = {
            {"splits", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<KwFn>(&splits))),
             METH_VARARGS | METH_KEYWORDS, "splits($self, n_samples)\n--\n\n"},
            {nullptr, nullptr, 0, nullptr},
        };
        static std::string qualified = std::string("_orvex.") + Class::kName;
        static std::string doc = Class::kDoc;
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_tp_doc, doc.data()},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        PyType_Spec spec{qualified.c_str(), static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT, slots};
        // Created once, on registration, and kept for the process.
        static PyObject* type = nullptr;
        if (!type) type = PyType_FromSpec(&spec);
        if (!type) throw PyErrSet{};
        return Py_NewRef(type);
    }
};

const ModuleItem kCrossValidation{"CrossValidation", [](PyObject*) { return SplitterType<CrossValidationClass>::make(); }};
const ModuleItem kStratifiedCV{"StratifiedCV", [](PyObject*) { return SplitterType<StratifiedCVClass>::make(); }};
const ModuleItem kGroupCV{"GroupCV", [](PyObject*) { return SplitterType<GroupCVClass>::make(); }};
const ModuleItem kTimeSeriesCV{"TimeSeriesCV", [](PyObject*) { return SplitterType<TimeSeriesCVClass>::make(); }};

// ------------------------------------------------ the spatial splitters

// Cheap enough to keep the interpreter lock.
PyObject* block_splits(const SpatialBlockCV& cv, std::uint64_t n_samples) { return folds_to_list(cv.splits(n_samples)); }

// Up to one distance test per pair of samples: the lock is released.
PyObject* buffer_splits(const SpatialBufferCV& cv, std::uint64_t n_samples) {
    return folds_to_list(without_gil([&] { return cv.splits(n_samples); }));
}

const DeclaredTool kSpatialBlockCV{ToolClass<SpatialBlockCV>("SpatialBlockCV")
                                       .param("n_folds", &SpatialBlockCV::n_folds, required)
                                       .param("coords", &SpatialBlockCV::coords, required)
                                       .param("block_size", &SpatialBlockCV::block_size, std::nullopt)
                                       .method("splits", "", block_splits, {"n_samples"})};

const DeclaredTool kSpatialBufferCV{ToolClass<SpatialBufferCV>("SpatialBufferCV")
                                        .param("n_folds", &SpatialBufferCV::n_folds, required)
                                        .param("coords", &SpatialBufferCV::coords, required)
                                        .param("buffer_distance", &SpatialBufferCV::buffer_distance, required)
                                        .param("seed", &SpatialBufferCV::seed, 42)
                                        .method("splits", "", buffer_splits, {"n_samples"})};

}  // namespace

}  // namespace orvex::py
