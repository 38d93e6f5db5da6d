// Python class of probability calibration over one base learner named by
// identifier.
#include "learner/ensemble/calibration.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

// The method named exactly (case-sensitive, no trimming).
struct CalibrationMethodNames {
    static CalibrationMethod resolve(const std::string& text) {
        if (text == "platt") return CalibrationMethod::Platt;
        if (text == "isotonic") return CalibrationMethod::Isotonic;
        throw_value_error(format("unknown calibration method \"{}\"; valid methods: platt, isotonic", text));
    }
};

// The core configuration, the base learner's identifier and the method as
// the caller names it.
struct CalibratedSettings : CalibratedClassifier::Config {
    std::string base;
    NamedChoice<CalibrationMethodNames> method_name = "platt";
};

// A fresh factory per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_calibrated(const CalibratedSettings& s) {
    CalibratedClassifier::Config c = s;
    c.method = s.method_name.value();
    return std::make_unique<CalibratedClassifier>(LearnerFactory(s.base, "CalibratedClassifier"), c);
}

const char* const kClassDoc =
    "Probability calibration around a base classifier. The base is trained on\n"
    "part of the data, its probabilities on the held-out rest are remapped by\n"
    "Platt's sigmoid (method=\"platt\") or by isotonic regression\n"
    "(method=\"isotonic\"), and the base is then refitted on all the data.\n"
    "Classification only. The ranking of the samples is kept (Platt is\n"
    "monotone, so AUC is unchanged) while the probability values become\n"
    "trustworthy.";

const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and integer class labels `y`.\n\n"
    "`sample_weight` is rejected with a ValueError: the calibration split\n"
    "does not carry weights, as for the other factory-built composites.";

using P = CalibratedSettings;

const DeclaredClass kCalibrated{composite_class<CalibratedClassifier, CalibratedSettings>("CalibratedClassifier")
                                    .param("base", &P::base, required, check_base_id)
                                    .param("method", &P::method_name, "platt")
                                    .param("calib_fraction", &P::calib_fraction, 0.3)
                                    .param("seed", &P::seed, 42)
                                    .signature("(base, method=..., calib_fraction=0.3, seed=42)")
                                    .class_doc(kClassDoc)
                                    .docs(kFitDoc, nullptr)
                                    .make_learner(make_calibrated)};

}  // namespace
}  // namespace orvex::py
