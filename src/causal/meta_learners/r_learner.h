// The R-learner: residual-on-residual regression. Cross-fitted outcome and
// propensity models give each unit the pseudo-outcome (Y - m) / (T - e) with
// weight (T - e)^2; one effect model fits them, and its predictions are the
// effects.
#pragma once

#include "causal/meta_learners/meta_learners.h"
#include "param_domain.h"

namespace orvex::causal {

class RLearner {
public:
    RLearner(LearnerFactory outcome, LearnerFactory propensity, LearnerFactory effect, std::uint64_t cv_folds,
             std::uint64_t cv_seed, double residual_clip)
        : outcome_(std::move(outcome)), propensity_(std::move(propensity)), effect_(std::move(effect)),
          cv_folds_(cv_folds), cv_seed_(cv_seed), residual_clip_(residual_clip) {}
    MetaLearnerResult estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                               const std::vector<double>& outcome) const;

private:
    LearnerFactory outcome_, propensity_, effect_;
    std::uint64_t cv_folds_, cv_seed_;
    double residual_clip_;

public:
    // A clip of 0 or below acts as the floor 1e-8; only NaN has no meaning.
    static constexpr ParamDomain<RLearner> kDomains[] = {
        {"residual_clip", &RLearner::residual_clip_, Domain::Number},
    };
};

// For an effect learner without sample weights: the positions of `weights`,
// each repeated by its weight relative to the mean (3 copies at the mean
// weight, rounded half away from zero, at least 1 and at most 20), in
// ascending order.
std::vector<std::uint64_t> replicate_by_weight(const std::vector<double>& weights);

}  // namespace orvex::causal
