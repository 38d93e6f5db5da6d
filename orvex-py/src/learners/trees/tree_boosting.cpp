// Python classes of the tree boosters: GradientBoosting, QuantileGB and EBM.
#include "frame.h"
#include "learner/ebm.h"
#include "learner/quantile_gb.h"
#include "learner/tree/gradient_boosting.h"
#include "registration.h"

namespace orvex::py {
namespace {

const char* const kBoosterPropertiesDoc =
    "Declarative capability metadata as a dict (task support,\n"
    "weights, proba, NaN/categorical tolerance, feature importance,\n"
    "serializability), the same values as\n"
    "`orvex.learner_properties(id)`. They are read from the core\n"
    "learner's `Learner::properties`.";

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

const char* const kBoosterFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and `y`.\n\n"
    "`sample_weight`: optional per-sample weights. They are validated before\n"
    "training: one weight per sample, finite, >= 0, and not all zero.\n"
    "Learners without weight support reject them with a ValueError.";

const ClassSpec kGradientBoosting{
    .name = "GradientBoosting",
    .class_doc = "GradientBoosting(n_estimators=..., learning_rate=..., max_depth=..., seed=...)\n--\n\n",
    .params = {{"n_estimators", ParamKind::U64, std::uint64_t{100}},
               {"learning_rate", ParamKind::F64, 0.1},
               {"max_depth", ParamKind::U64, std::uint64_t{3}},
               {"seed", ParamKind::U64, std::uint64_t{42}}},
    .record_kind = "GradientBoosting",
    .properties = GradientBoosting().properties(),
    .has_predict_proba = true,
    .has_feature_importances = true,
    .make_learner =
        [](const Params& p) -> std::unique_ptr<Learner> {
        GradientBoosting::Config c;
        c.max_depth = p.u64("max_depth");
        c.n_estimators = p.u64("n_estimators");
        c.learning_rate = p.f64("learning_rate");
        c.min_samples_split = 2;
        c.min_samples_leaf = 1;
        c.subsample = 1.0;
        c.seed = p.u64("seed");
        return std::make_unique<GradientBoosting>(c);
    },
    .check_fit = nullptr,
    .properties_doc = kBoosterPropertiesDoc,
    .fit_doc = kGradientBoostingFitDoc,
};

const ClassSpec kQuantileGB{
    .name = "QuantileGB",
    .class_doc = "QuantileGB(quantile=..., n_estimators=..., learning_rate=..., max_depth=..., seed=...)\n--\n\n",
    .params = {{"quantile", ParamKind::F64, 0.5},
               {"n_estimators", ParamKind::U64, std::uint64_t{100}},
               {"learning_rate", ParamKind::F64, 0.1},
               {"max_depth", ParamKind::U64, std::uint64_t{3}},
               {"seed", ParamKind::U64, std::uint64_t{42}}},
    .record_kind = "QuantileGB",
    .properties = QuantileGB().properties(),
    .has_predict_proba = false,
    .has_feature_importances = true,
    .make_learner =
        [](const Params& p) -> std::unique_ptr<Learner> {
        QuantileGB::Config c;
        c.max_depth = p.u64("max_depth");
        c.quantile = p.f64("quantile");
        c.n_estimators = p.u64("n_estimators");
        c.learning_rate = p.f64("learning_rate");
        c.min_samples_split = 2;
        c.min_samples_leaf = 1;
        c.seed = p.u64("seed");
        return std::make_unique<QuantileGB>(c);
    },
    .check_fit = nullptr,
    .properties_doc = kBoosterPropertiesDoc,
    .fit_doc = kBoosterFitDoc,
};

const ClassSpec kEBM{
    .name = "EBM",
    .class_doc = "EBM(n_rounds=..., learning_rate=..., max_depth=..., seed=...)\n--\n\n",
    .params = {{"n_rounds", ParamKind::U64, std::uint64_t{100}},
               {"learning_rate", ParamKind::F64, 0.01},
               {"max_depth", ParamKind::U64, std::uint64_t{3}},
               {"seed", ParamKind::U64, std::uint64_t{42}}},
    .record_kind = "EBM",
    .properties = EBM().properties(),
    .has_predict_proba = true,
    .has_feature_importances = true,
    .make_learner =
        [](const Params& p) -> std::unique_ptr<Learner> {
        EBM::Config c;
        c.max_depth = p.u64("max_depth");
        c.n_rounds = p.u64("n_rounds");
        c.learning_rate = p.f64("learning_rate");
        c.min_samples_leaf = 2;
        c.seed = p.u64("seed");
        return std::make_unique<EBM>(c);
    },
    .check_fit = nullptr,
    .properties_doc = kBoosterPropertiesDoc,
    .fit_doc = kBoosterFitDoc,
};

}  // namespace

PyObject* make_GradientBoosting(PyObject*) { return make_learner_type(kGradientBoosting); }
PyObject* make_QuantileGB(PyObject*) { return make_learner_type(kQuantileGB); }
PyObject* make_EBM(PyObject*) { return make_learner_type(kEBM); }

}  // namespace orvex::py
