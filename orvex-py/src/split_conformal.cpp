// The SplitConformal class: calibrates on predictions and truths the caller
// supplies, so it wraps predictions from any source. Every member runs with
// the interpreter lock held (the work is one sort).
#include <vector>

#include "conformal/split_conformal.h"
#include "framework/tool_class.h"

namespace orvex::py {
namespace {

// Shared by the two members that need a calibrated width: predict_interval and the interval_width
// getter.
const char* const kNotCalibrated = "not calibrated. Call calibrate_from_predictions(cal_pred, cal_truth) first.";

void refuse_alpha(const double& alpha) {
    // The test is negated so that NaN is refused as well, because every comparison with NaN is
    // false. The end values 0 and 1 are refused too. It runs as the check of the `alpha`
    // constructor parameter.
    if (!(alpha > 0 && alpha < 1)) throw_value_error("alpha must be in (0, 1), got " + fmt_num(alpha));
}

PyObject* calibrate(SplitConformal& sc, std::vector<double> pred, std::vector<double> truth) {
    // Both input checks run before the core is touched, so a bad call leaves the predictor as it
    // was. For example, 3 predictions against 4 truths raise ValueError quoting both lengths.
    if (pred.empty() || truth.empty())
        throw_value_error("calibration set is empty; conformal calibration needs at least ceil((n+1)(1-alpha)) <= n "
                          "held-out samples for a finite interval");
    if (pred.size() != truth.size())
        throw_value_error(
            format("length mismatch: cal_pred has {} elements but cal_truth has {}", pred.size(), truth.size()));
    // The core calibrates a copy, and the copy replaces `sc` only if calibrate_from_predictions
    // returns normally. A throw skips the assignment below.
    SplitConformal updated = sc;
    updated.calibrate_from_predictions(pred, truth);
    sc = updated;  // a failed calibration keeps the old width
    Py_RETURN_NONE;
}

PyObject* predict_interval(const SplitConformal& sc, std::vector<double> pred) {
    // interval_width is empty until a calibration succeeds, so a call made before that raises
    // RuntimeError.
    if (!sc.interval_width) throw_runtime_error(kNotCalibrated);
    IntervalBounds b = sc.intervals(pred);
    // Both bound vectors are moved into the numpy arrays. Ref::check raises if an array cannot be
    // made, and a `lo` already built is then dropped by its Ref.
    Ref lo = Ref::check(new_f64_array1(std::move(b.lower)));
    Ref hi = Ref::check(new_f64_array1(std::move(b.upper)));
    return Ref::check(PyTuple_Pack(2, lo.get(), hi.get())).release();
}

PyObject* alpha(const SplitConformal& sc) { return PyFloat_FromDouble(sc.alpha); }

// The width can be inf when the calibration set is too small for the rank, so callers may get an
// infinite float here.
PyObject* interval_width(const SplitConformal& sc) {
    if (!sc.interval_width) throw_runtime_error(kNotCalibrated);
    return PyFloat_FromDouble(*sc.interval_width);
}

const char* const kDoc =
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

// `alpha` defaults to 0.1 and is checked by refuse_alpha at construction.
// calibrate_from_predictions takes two arguments, and predict_interval takes one.
const DeclaredTool kSplitConformal{
    ToolClass<SplitConformal>("SplitConformal")
        .param("alpha", &SplitConformal::alpha, 0.1, refuse_alpha)
        .doc(kDoc)
        .method("calibrate_from_predictions",
                "Calibrate from precomputed calibration-set predictions and their true\n"
                "targets (1D array-likes of equal, non-zero length). Raises ValueError\n"
                "on mismatched lengths or an empty calibration set. Returns None;\n"
                "after this, `predict_interval` is available.",
                calibrate, {"cal_pred"}, {"cal_truth"})
        .method("predict_interval",
                "Wrap point predictions in the calibrated \u00b1 interval. Returns a\n"
                "`(lower, upper)` tuple of numpy arrays aligned with `test_pred`.",
                predict_interval, {"test_pred"})
        .getter("alpha", "The miscoverage level this predictor was constructed with.", alpha)
        .getter("interval_width",
                "The calibrated half-width (\u00b1) of the intervals; `inf` if the\n"
                "calibration set was too small for a finite `1 - alpha` guarantee.",
                interval_width)};

}  // namespace
}  // namespace orvex::py
