// The T-learner: one outcome model per arm; a row's effect is the treated
// model's prediction minus the control model's.
#pragma once

#include "causal/meta_learners/meta_learners.h"

namespace orvex::causal {

class TLearner {
public:
    TLearner(LearnerFactory control, LearnerFactory treated)
        : control_(std::move(control)), treated_(std::move(treated)) {}
    MetaLearnerResult estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                               const std::vector<double>& outcome) const;

private:
    LearnerFactory control_, treated_;
};

}  // namespace orvex::causal
