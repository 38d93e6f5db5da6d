// Python class of regression on a transformed target, over one base learner
// named by identifier.
#include "learner/ensemble/target_transform.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

// The transform named exactly (case-sensitive, no trimming).
struct TransformNames {
    // Tries the four kinds in this order and returns the first whose `transform_name` equals
    // `text` exactly, so "log1p" matches only Log1p and never Log; a name matching none falls
    // through to the ValueError.
    static TargetTransformKind resolve(const std::string& text) {
        for (TargetTransformKind k : {TargetTransformKind::Log, TargetTransformKind::Log1p, TargetTransformKind::Sqrt,
                                      TargetTransformKind::Standardize})
            if (text == transform_name(k)) return k;
        // The valid names in this message are written out by hand, so a kind added to the loop
        // above must also be added here.
        throw_value_error(format("unknown transform \"{}\"; valid transforms: log, log1p, sqrt, standardize", text));
    }
};

// The class's parameters: the base's registry identifier, which `check_base_id` checks when it is
// set, and the transform as the caller names it.
struct TargetTransformParams {
    std::string base;
    NamedChoice<TransformNames> transform;  // default: the class declaration's
};

// A fresh factory per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_target_transform(const TargetTransformParams& p) {
    // The stored name is turned into its kind here, at each fit, and the base is built through a
    // new factory.
    return std::make_unique<TargetTransformRegressor>(LearnerFactory(p.base, "TargetTransformRegressor"),
                                                      p.transform.value());
}

const char* const kClassDoc =
    "Regression wrapper that trains its base learner on a transformed target\n"
    "(transform=\"log\", \"log1p\", \"sqrt\" or \"standardize\") and applies the\n"
    "inverse transformation at predict time, so that predictions come back on\n"
    "the scale of the given targets. Regression only.\n\n"
    "Note: the plain inverse of the log transform estimates the median, not\n"
    "the mean, of a right-skewed target when the errors are symmetric on the\n"
    "log scale.";

const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and continuous targets `y`.\n\n"
    "`sample_weight`: checked before training (one weight per sample, finite,\n"
    ">= 0, not all zero); learners without weight support reject them with\n"
    "a ValueError.";

using P = TargetTransformParams;

// `composite_class` with its default adds the explanation methods, and `without_predict_proba`
// leaves out probabilities because this wrapper only regresses.
const DeclaredClass kTargetTransform{
    composite_class<TargetTransformRegressor, TargetTransformParams>("TargetTransformRegressor")
        .param("base", &P::base, required, check_base_id)
        .param("transform", &P::transform, "log")
        .signature("(base, transform=...)")
        .class_doc(kClassDoc)
        .docs(kFitDoc, nullptr)
        .without_predict_proba()
        .make_learner(make_target_transform)};

}  // namespace
}  // namespace orvex::py
