// The SplitConformal class: calibrates on predictions and truths the caller
// supplies, so it wraps predictions from any source. Every member runs with
// the interpreter lock held (the work is one sort).
#include <cmath>
#include <memory>
#include <vector>

#include "conformal/split_conformal.h"
#include "frame.h"
#include "registration.h"

namespace orvex::py {
namespace {

struct ConformalObject {
    PyObject_HEAD
    SplitConformal* sc;
};

SplitConformal& conformal_of(PyObject* o) { return *reinterpret_cast<ConformalObject*>(o)->sc; }

const char* const kNotCalibrated = "not calibrated. Call calibrate_from_predictions(cal_pred, cal_truth) first.";

PyObject* conformal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        parse_args("SplitConformal", {"alpha"}, 0, args, kwargs, a);
        auto sc = std::make_unique<SplitConformal>();
        sc->alpha = a[0] ? to_f64(a[0], "alpha") : 0.1;
        if (!(sc->alpha > 0 && sc->alpha < 1)) throw_value_error("alpha must be in (0, 1), got " + fmt_num(sc->alpha));
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) throw PyErrSet{};
        reinterpret_cast<ConformalObject*>(self)->sc = sc.release();
        return self;
    });
}

void conformal_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<ConformalObject*>(self)->sc;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* calibrate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        parse_args("calibrate_from_predictions", {"cal_pred", "cal_truth"}, 2, args, kwargs, a);
        const std::vector<double> pred = to_f64_list(a[0], "cal_pred");
        const std::vector<double> truth = to_f64_list(a[1], "cal_truth");
        if (pred.empty() || truth.empty())
            throw_value_error("calibration set is empty; conformal calibration needs at least ceil((n+1)(1-alpha)) <= n "
                              "held-out samples for a finite interval");
        if (pred.size() != truth.size())
            throw_value_error(format("length mismatch: cal_pred has {} elements but cal_truth has {}", pred.size(),
                                     truth.size()));
        SplitConformal updated = conformal_of(self);
        updated.calibrate_from_predictions(pred, truth);
        conformal_of(self) = updated;  // a failed calibration keeps the old width
        Py_RETURN_NONE;
    });
}

PyObject* predict_interval(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        parse_args("predict_interval", {"test_pred"}, 1, args, kwargs, a);
        const std::vector<double> pred = to_f64_list(a[0], "test_pred");
        const SplitConformal& sc = conformal_of(self);
        if (!sc.interval_width) throw_runtime_error(kNotCalibrated);
        const double w = *sc.interval_width;
        std::vector<double> lower(pred.size()), upper(pred.size());
        for (std::size_t i = 0; i < pred.size(); ++i) {
            lower[i] = pred[i] - w;
            upper[i] = pred[i] + w;
        }
        Ref lo = Ref::check(new_f64_array1(std::move(lower)));
        Ref hi = Ref::check(new_f64_array1(std::move(upper)));
        return Ref::check(PyTuple_Pack(2, lo.get(), hi.get())).release();
    });
}

PyObject* get_alpha(PyObject* self, void*) {
    return guarded([&] { return PyFloat_FromDouble(conformal_of(self).alpha); });
}

PyObject* get_width(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const SplitConformal& sc = conformal_of(self);
        if (!sc.interval_width) throw_runtime_error(kNotCalibrated);
        return PyFloat_FromDouble(*sc.interval_width);
    });
}

using KwFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);
PyCFunction cfn(KwFn f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

PyMethodDef kMethods[] = {
    {"calibrate_from_predictions", cfn(&calibrate), METH_VARARGS | METH_KEYWORDS,
     "calibrate_from_predictions($self, cal_pred, cal_truth)\n--\n\n"
     "Calibrate from precomputed calibration-set predictions and their true\n"
     "targets (1D array-likes of equal, non-zero length). Raises ValueError\n"
     "on mismatched lengths or an empty calibration set. Returns None;\n"
     "after this, `predict_interval` is available."},
    {"predict_interval", cfn(&predict_interval), METH_VARARGS | METH_KEYWORDS,
     "predict_interval($self, test_pred)\n--\n\n"
     "Wrap point predictions in the calibrated \u00b1 interval. Returns a\n"
     "`(lower, upper)` tuple of numpy arrays aligned with `test_pred`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSets[] = {
    {"alpha", &get_alpha, nullptr, "The miscoverage level this predictor was constructed with.", nullptr},
    {"interval_width", &get_width, nullptr,
     "The calibrated half-width (\u00b1) of the intervals; `inf` if the\n"
     "calibration set was too small for a finite `1 - alpha` guarantee.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* make_SplitConformal(PyObject*) {
    static char doc[] =
        "SplitConformal(alpha=0.1)\n--\n\n"
        "Model-free split conformal prediction for regression.\n"
        "\n"
        "Calibrates on precomputed `(prediction, truth)` pairs from a held-out\n"
        "calibration set, then wraps any future point predictions in symmetric\n"
        "intervals with guaranteed `1 - alpha` marginal coverage (Pelm et al.).\n"
        "Because it never calls the model itself, it works with predictions from\n"
        "ANY source -- in particular the spatially-corrected output of\n"
        "`GeoXGBoost.predict(x, coords)` / `KrigingHybrid.predict(x, coords)`,\n"
        "which the learner-attached `conformal_predict` methods cannot\n"
        "conformalize (they only see the global, coordinate-free model).\n"
        "\n"
        "Example (spatial use case):\n"
        "    sc = orvex.SplitConformal(alpha=0.1)\n"
        "    cal_pred = model.predict(x_cal, coords=coords_cal)   # spatial predictions\n"
        "    sc.calibrate_from_predictions(cal_pred, y_cal)\n"
        "    test_pred = model.predict(x_test, coords=coords_test)\n"
        "    lower, upper = sc.predict_interval(test_pred)        # ~90% coverage\n"
        "\n"
        "Notes:\n"
        "    - The calibration quantile uses rank `ceil((n+1)(1-alpha))`. If the\n"
        "      calibration set is too small for that rank (e.g. n=4 with\n"
        "      alpha=0.1), the interval width is `inf` -- the only width\n"
        "      consistent with the coverage guarantee -- rather than silently\n"
        "      clamping to the largest observed residual.\n"
        "    - Calibration data must be held out from training; calibrating on\n"
        "      training residuals underestimates the interval width.";
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&conformal_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&conformal_dealloc)},
        {Py_tp_doc, doc},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kGetSets},
        {0, nullptr},
    };
    PyType_Spec spec{"_orvex.SplitConformal", static_cast<int>(sizeof(ConformalObject)), 0, Py_TPFLAGS_DEFAULT,
                     slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw PyErrSet{};
    return type;
}

}  // namespace orvex::py
