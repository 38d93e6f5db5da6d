// Python classes of the tree boosters: GradientBoosting, QuantileGB and EBM.
#include "learner/ebm.h"
#include "learner/quantile_gb.h"
#include "learner/tree/gradient_boosting.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

// One properties docstring is shared as the second argument of docs() by all three boosters below.
const char* const kBoosterPropertiesDoc =
    "Declarative capability metadata as a dict (task support,\n"
    "weights, proba, NaN/categorical tolerance, feature importance,\n"
    "serializability), the same values as\n"
    "`orvex.learner_properties(id)`. They are read from the core\n"
    "learner's `Learner::properties`.";

// The opening "fit(...)\n--\n\n" lines follow CPython's text-signature convention for built-in
// docstrings. The wording matches kBoosterFitDoc, only broken into narrower lines. Only
// GradientBoosting uses this text.
const char* const kGradientBoostingFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array)\n"
    "and `y`.\n\n"
    "`sample_weight`: optional per-sample\n"
    "weights. They are checked before\n"
    "training: one weight per sample,\n"
    "finite, >= 0, and not all zero.\n"
    "Learners without weight support\n"
    "reject them with a ValueError.";

// This is the fit docstring used by QuantileGB and EBM.
const char* const kBoosterFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and `y`.\n\n"
    "`sample_weight`: optional per-sample weights. They are validated before\n"
    "training: one weight per sample, finite, >= 0, and not all zero.\n"
    "Learners without weight support reject them with a ValueError.";

// The boosters' max_depth is always a number (None is refused) and their
// signatures elide the defaults.
template <class Booster>
LearnerClass<Booster> booster_class(const char* name) {
    // Every booster starts from the same elided signature and explained setting. Each declaration
    // below then chains its own params and docs onto the returned builder.
    return std::move(LearnerClass<Booster>(name).elided_signature().explained());
}

// GradientBoosting defaults to 100 estimators, a learning rate of 0.1 and depth 3, and uses the
// narrow-wrapped fit doc.
const DeclaredClass kGradientBoosting{booster_class<GradientBoosting>("GradientBoosting")
                                          .param("n_estimators", &GradientBoosting::Config::n_estimators, 100)
                                          .param("learning_rate", &GradientBoosting::Config::learning_rate, 0.1)
                                          .param("max_depth", &GradientBoosting::Config::max_depth, 3, not_none)
                                          .param("seed", &GradientBoosting::Config::seed, 42)
                                          .docs(kGradientBoostingFitDoc, kBoosterPropertiesDoc)};

// QuantileGB adds quantile, which defaults to 0.5, ahead of the shared booster parameters. It is
// declared without predict_proba.
const DeclaredClass kQuantileGB{booster_class<QuantileGB>("QuantileGB")
                                    .param("quantile", &QuantileGB::Config::quantile, 0.5)
                                    .param("n_estimators", &QuantileGB::Config::n_estimators, 100)
                                    .param("learning_rate", &QuantileGB::Config::learning_rate, 0.1)
                                    .param("max_depth", &QuantileGB::Config::max_depth, 3, not_none)
                                    .param("seed", &QuantileGB::Config::seed, 42)
                                    .without_predict_proba()
                                    .docs(kBoosterFitDoc, kBoosterPropertiesDoc)};

// EBM counts n_rounds rather than n_estimators. Its default learning rate is 0.01, ten times
// smaller than the other two boosters.
const DeclaredClass kEBM{booster_class<EBM>("EBM")
                             .param("n_rounds", &EBM::Config::n_rounds, 100)
                             .param("learning_rate", &EBM::Config::learning_rate, 0.01)
                             .param("max_depth", &EBM::Config::max_depth, 3, not_none)
                             .param("seed", &EBM::Config::seed, 42)
                             .docs(kBoosterFitDoc, kBoosterPropertiesDoc)};

}  // namespace
}  // namespace orvex::py
