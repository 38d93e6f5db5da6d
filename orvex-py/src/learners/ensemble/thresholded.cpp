// Python class of binary classification with a fixed or tuned decision
// threshold over one base learner named by identifier.
#include "learner/ensemble/threshold.h"

#include <optional>

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

// The label measures a threshold can be tuned for, named exactly
// (case-sensitive); probability and regression measures are not among them.
struct ThresholdMetricNames {
    static std::unique_ptr<Measure> resolve(const std::string& text) {
        for (const char* name : {"f1", "balanced_accuracy", "accuracy", "precision", "recall", "mcc", "kappa"})
            if (text == name) return measure_by_name(text);
        throw_value_error(format("unknown threshold metric \"{}\"; valid metrics: f1, balanced_accuracy, accuracy, "
                                 "precision, recall, mcc, kappa",
                                 text));
    }
};

void check_binary_target(PyObject* y) {
    if (!is_integer(y)) throw_value_error("ThresholdedClassifier is binary-classification only; pass integer 0/1 labels");
}

// The defaults are the class declaration's below; the core learner holds
// these beside its base factory, which an object does not keep.
struct ThresholdedParams {
    std::string base;
    std::optional<double> threshold;  // None: tuned for `metric`
    NamedChoice<ThresholdMetricNames> metric;
    double calib_fraction{};
    std::uint64_t seed{};
};

// A fresh factory per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_thresholded(const ThresholdedParams& p) {
    ThresholdedClassifier core(LearnerFactory(p.base, "ThresholdedClassifier"));
    core = p.threshold ? std::move(core).with_threshold(*p.threshold)
                       : std::move(core).with_metric(p.metric.value());
    core.calib_fraction = p.calib_fraction;
    core.seed = p.seed;
    return std::make_unique<ThresholdedClassifier>(std::move(core));
}

PyObject* best_threshold(PyObject* self) {
    return PyFloat_FromDouble(dynamic_cast<const TrainedThresholdedClassifier&>(fitted_model(self)).threshold());
}

const char* const kClassDoc =
    "Binary decision-threshold wrapper: replaces the implicit 0.5 rule on the\n"
    "class-1 probability by a fixed `threshold` or, when it is None, by one\n"
    "tuned on a held-out share (`calib_fraction`) of the rows to maximise\n"
    "`metric`. The applied threshold is exposed as `best_threshold_`.\n"
    "For known misclassification costs, CostSensitiveClassifier gives the\n"
    "closed-form, cost-optimal decision instead.";

const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and integer 0/1 labels `y`.\n\n"
    "`sample_weight` is rejected with a ValueError: the tuning split does not\n"
    "carry weights.";

const char* const kBestThresholdDoc =
    "The decision threshold the fitted model applies (the fixed value or the\n"
    "tuned winner). Raises RuntimeError before the first successful fit.";

using P = ThresholdedParams;

const DeclaredClass kThresholded{composite_class<ThresholdedClassifier, ThresholdedParams>("ThresholdedClassifier")
                                     .param("base", &P::base, required, check_base_id)
                                     .param("threshold", &P::threshold, std::nullopt)
                                     .param("metric", &P::metric, "f1")
                                     .param("calib_fraction", &P::calib_fraction, 0.3)
                                     .param("seed", &P::seed, 42)
                                     .signature("(base, threshold=None, metric=..., calib_fraction=0.3, seed=42)")
                                     .class_doc(kClassDoc)
                                     .docs(kFitDoc, nullptr)
                                     .check_target(check_binary_target)
                                     .getter("best_threshold_", kBestThresholdDoc, best_threshold)
                                     .make_learner(make_thresholded)};

}  // namespace
}  // namespace orvex::py
