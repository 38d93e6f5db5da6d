// Python class of the quantile regression forest. It keeps the trained forest
// record itself (not the model-file union) because every prediction is a
// quantile read from that record, and has its own fit (regression only, no
// weights), predictions and load.
#include <array>

#include "frame.h"
#include "learner/quantile_forest.h"
#include "model_file.h"
#include "registration.h"

namespace orvex::py {
namespace {

QuantileForest::Config forest_config(const Params& p) {
    QuantileForest::Config c;
    c.max_depth = p.u64("max_depth");
    c.max_features = MaxFeatures::automatic();
    c.n_estimators = p.u64("n_estimators");
    c.min_samples_leaf = p.u64("min_samples_leaf");
    c.seed = p.u64("seed");
    return c;
}

const TrainedQuantileForest& fitted_forest(PyObject* self) {
    const TrainedModel* m = state_of(self).model.get();
    if (!m) throw_runtime_error("Model not fitted. Call fit() first.");
    const auto* forest = dynamic_cast<const TrainedQuantileForest*>(m);
    if (!forest) precondition_failed("a QuantileForest object holds a model of another kind");
    return *forest;
}

PyObject* qf_fit(const ClassSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    parse_args("fit", {"x", "y"}, 2, args, kwargs, a);
    Array2 x(a[0], "x");
    // Any numbers are regression targets here, integers included.
    std::vector<double> y = to_f64_list(a[1], "y");
    LearnerState& st = state_of(self);
    ExclusiveBorrow borrow(st);
    check_finite_target(y);
    const RegressionTask task = RegressionTask::make("qrf", x.to_matrix(), std::move(y));
    const QuantileForest learner(forest_config(Params(spec.params, st.params)));
    auto forest = std::make_unique<TrainedQuantileForest>(without_gil([&] { return learner.fit(task); }));
    std::unique_ptr<TrainedModel> model = std::move(forest);
    std::swap(st.model, model);  // the previous forest is dropped after
    st.is_classif = false;
    Py_RETURN_NONE;
}

PyObject* qf_predict(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    parse_args("predict", {"x"}, 1, args, kwargs, a);
    Array2 x(a[0], "x");
    SharedBorrow borrow(state_of(self));
    const TrainedQuantileForest& forest = fitted_forest(self);
    const Matrix m = x.to_matrix();
    return new_f64_array1(without_gil([&] { return forest.predict_quantile(m, 0.5); }));
}

PyObject* qf_predict_quantile(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    parse_args("predict_quantile", {"x", "quantile"}, 2, args, kwargs, a);
    Array2 x(a[0], "x");
    const double q = to_f64(a[1], "quantile");
    SharedBorrow borrow(state_of(self));
    const TrainedQuantileForest& forest = fitted_forest(self);
    const Matrix m = x.to_matrix();
    return new_f64_array1(without_gil([&] { return forest.predict_quantile(m, q); }));
}

PyObject* qf_predict_interval(const ClassSpec&, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    parse_args("predict_interval", {"x", "alpha"}, 1, args, kwargs, a);
    Array2 x(a[0], "x");
    const double alpha = a[1] ? to_f64(a[1], "alpha") : 0.1;
    SharedBorrow borrow(state_of(self));
    const TrainedQuantileForest& forest = fitted_forest(self);
    const Matrix m = x.to_matrix();
    // Lower bound, upper bound and median, read from one pool per row.
    std::vector<std::vector<double>> q = without_gil([&] {
        if (!(alpha > 0 && alpha < 1)) raise_invalid(format("alpha must be in (0, 1), got {}", alpha));
        const double h = 0.5 * alpha;
        const std::array<double, 3> qs{h, 1 - h, 0.5};
        return forest.predict_quantiles(m, qs);
    });
    Ref d = Ref::check(PyDict_New());
    const std::array<std::pair<const char*, std::size_t>, 3> arrays{{{"predictions", 2}, {"lower", 0}, {"upper", 1}}};
    for (const auto& [key, j] : arrays) {
        Ref v = Ref::check(new_f64_array1(std::move(q[j])));
        if (PyDict_SetItemString(d.get(), key, v.get()) != 0) throw PyErrSet{};
    }
    Ref al = Ref::check(PyFloat_FromDouble(alpha));
    if (PyDict_SetItemString(d.get(), "alpha", al.get()) != 0) throw PyErrSet{};
    return d.release();
}

// Static `load`, bound to the class: keeps the record itself, reads the file
// with the lock held, and refuses a classification flag before touching it.
PyObject* qf_load(PyObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        parse_args("load", {"path", "is_classif"}, 1, args, kwargs, a);
        const std::string path = to_str(a[0], "path");
        const bool is_classif = a[1] ? to_bool(a[1], "is_classif") : false;
        if (is_classif) throw_value_error("QuantileForest is regression-only; is_classif must be False");
        SerializableModel rec = load_json(path);
        auto* forest = std::get_if<TrainedQuantileForest>(&rec.record);
        if (!forest)
            throw_value_error(format("expected a 'QuantileForest' model in {}, found '{}'", path, variant_name(rec)));
        Ref obj = Ref::check(PyObject_CallNoArgs(type));
        state_of(obj.get()).model = std::make_unique<TrainedQuantileForest>(std::move(*forest));
        return obj.release();
    });
}

PyMethodDef kLoadDef{
    "load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&qf_load)), METH_VARARGS | METH_KEYWORDS,
    "load(path, is_classif=False)\n--\n\n"
    "Load a previously saved model from a JSON file. `is_classif` is\n"
    "accepted for API compatibility with the other learners but must be\n"
    "False \u2014 QuantileForest is regression-only. Hyperparameters reset to\n"
    "the CONSTRUCTOR defaults (the file doesn't store them); call\n"
    "`set_params` first to restore yours before refitting."};

const ClassSpec kQuantileForest{
    .name = "QuantileForest",
    .class_doc = "QuantileForest(n_estimators=100, max_depth=10, min_samples_leaf=5, seed=42)\n--\n\n",
    .params = {{"n_estimators", ParamKind::U64, std::uint64_t{100}},
               {"max_depth", ParamKind::U64, std::uint64_t{10}},
               {"min_samples_leaf", ParamKind::U64, std::uint64_t{5}},
               {"seed", ParamKind::U64, std::uint64_t{42}}},
    .record_kind = "QuantileForest",
    .properties = QuantileForest().properties(),
    .has_predict_proba = false,
    .has_feature_importances = true,
    .make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
        return std::make_unique<QuantileForest>(forest_config(p));
    },
    .extra_methods =
        {
            {"fit", "fit($self, x, y)\n--\n\nTrain on regression data.", qf_fit},
            {"predict",
             "predict($self, x)\n--\n\n"
             "Predict the median (quantile 0.5) for each sample \u2014 same as the\n"
             "generic `predict` any learner exposes.",
             qf_predict},
            {"predict_quantile",
             "predict_quantile($self, x, quantile)\n--\n\n"
             "Predict an arbitrary quantile (0 <= quantile <= 1) for each sample.",
             qf_predict_quantile},
            {"predict_interval",
             "predict_interval($self, x, alpha=0.1)\n--\n\n"
             "Per-sample prediction interval spanning the `alpha/2` and\n"
             "`1 - alpha/2` quantiles (default alpha=0.1 \u2192 90% interval).\n\n"
             "Returns a dict with \"predictions\" (the median), \"lower\" and\n"
             "\"upper\" (NumPy arrays) and \"alpha\" -- the same shape as the result\n"
             "of `conformal_predict`, but read from the forest's own conditional\n"
             "distribution instead of a calibration set.",
             qf_predict_interval},
        },
};

}  // namespace

PyObject* make_QuantileForest(PyObject*) {
    Ref type = Ref::check(make_learner_type(kQuantileForest));
    Ref fn = Ref::check(PyCFunction_NewEx(&kLoadDef, type.get(), nullptr));
    Ref sm = Ref::check(PyStaticMethod_New(fn.get()));
    if (PyObject_SetAttrString(type.get(), "load", sm.get()) != 0) throw PyErrSet{};
    return type.release();
}

}  // namespace orvex::py
