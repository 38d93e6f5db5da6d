// The DR-learner (doubly robust): cross-fitted per-arm outcome models and a
// propensity model give every unit its augmented inverse-propensity-weighted
// pseudo-outcome; one effect model fits them, and its predictions are the
// effects.
#pragma once

#include "causal/meta_learners/meta_learners.h"

namespace orvex::causal {

class DrLearner {
public:
    DrLearner(LearnerFactory control, LearnerFactory treated, LearnerFactory propensity, LearnerFactory effect,
              std::uint64_t cv_folds, std::uint64_t cv_seed, double propensity_clip)
        : control_(std::move(control)), treated_(std::move(treated)), propensity_(std::move(propensity)),
          effect_(std::move(effect)), cv_folds_(cv_folds), cv_seed_(cv_seed), propensity_clip_(propensity_clip) {}
    MetaLearnerResult estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                               const std::vector<double>& outcome) const;

private:
    LearnerFactory control_, treated_, propensity_, effect_;
    std::uint64_t cv_folds_, cv_seed_;
    double propensity_clip_;
};

}  // namespace orvex::causal
