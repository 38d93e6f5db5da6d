// The X-learner: per-arm outcome models impute each unit's effect from the
// other arm's model; per-arm effect models learn those imputed effects, and a
// propensity score blends their predictions for every row.
#pragma once

#include "causal/meta_learners/meta_learners.h"

namespace orvex::causal {

class XLearner {
public:
    XLearner(LearnerFactory control, LearnerFactory treated, LearnerFactory tau_control, LearnerFactory tau_treated,
             LearnerFactory propensity, double propensity_clip)
        : control_(std::move(control)), treated_(std::move(treated)), tau_control_(std::move(tau_control)),
          tau_treated_(std::move(tau_treated)), propensity_(std::move(propensity)), propensity_clip_(propensity_clip) {}
    MetaLearnerResult estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                               const std::vector<double>& outcome) const;

private:
    LearnerFactory control_, treated_, tau_control_, tau_treated_, propensity_;
    double propensity_clip_;
};

}  // namespace orvex::causal
