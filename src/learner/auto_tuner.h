// The auto-tuning learner: runs one search (grid, random, Bayesian or
// Hyperband) for the best configuration of a learner kind, scored by
// cross-validation, then trains that configuration once more on the whole
// task. It is reached through its Python class only: no registry entry, no
// family line, and its model (which owns the refit model) has no record.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "learner/learner.h"
#include "measure/measure.h"
#include "resample/resample.h"
#include "tuning/factory.h"
#include "tuning/params.h"

namespace orvex {

// How the auto-tuning learner searches.
struct TunerSpec {
    struct Grid {
        tuning::ParamGrid grid;
    };
    struct Random {
        std::uint64_t n_iter = 0;
        tuning::ParamSpace space;
    };
    struct Bayesian {
        std::uint64_t n_iter = 0;
        std::uint64_t n_initial = 0;
        tuning::ParamSpace space;
    };
    // No trial count: the brackets follow from the largest fold count and eta.
    struct Hyperband {
        std::uint64_t max_resource = 0;
        std::uint64_t eta = 3;
        tuning::ParamSpace space;
    };
    std::variant<Grid, Random, Bayesian, Hyperband> variant;
};

// The refit model with the search's outcome; predicts and explains through
// the refit model alone.
class TrainedAutoTuner final : public TrainedModel {
public:
    std::vector<tuning::TrialResult> all_results;
    std::unique_ptr<TrainedModel> model;
    tuning::ParamMap best_params;
    double best_score = 0.0;

    Prediction predict(const Matrix& x) const override { return model->predict(x); }
    std::optional<FeatureImportances> feature_importance() const override { return model->feature_importance(); }
    // `to_serializable` gives none, whatever the refit model is: this type is
    // no record, and a file could not hold the search's outcome.
};

// A `Learner` so the Python layer fits it like every learner class; training
// never changes it, so it can be fitted again with the same outcome.
class AutoTuner final : public Learner {
public:
    using Record = void;
    // Weights reach every fold of every trial and the refit; a learner kind
    // without weight support refuses them in the first trial.
    static constexpr LearnerProperties kProperties{.supports_classification = true,
                                                   .supports_regression = true,
                                                   .supports_weights = true,
                                                   .supports_proba = true};

    TunerSpec spec;
    // Shared with every search's forwarder, called from pool threads at once.
    std::shared_ptr<const tuning::ParamLearnerFactory> factory;
    // The scheme of the grid, random and Bayesian searches (Hyperband builds
    // its own per rung).
    std::unique_ptr<Resample> resample;
    std::unique_ptr<Measure> measure;
    std::uint64_t seed = 42;

    std::string id() const override { return "auto_tuner"; }
    // The search, then the refit of its best configuration on all of `task`.
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override { return kProperties; }

    // A callable that holds one more reference to `factory` and forwards
    // every call to it.
    tuning::ParamLearnerFactory tuner_factory() const;
};

}  // namespace orvex
