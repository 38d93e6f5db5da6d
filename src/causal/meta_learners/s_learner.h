// The S-learner: one outcome model on the features plus the treatment
// indicator; a row's effect is its prediction with the indicator at 1 minus
// with it at 0.
#pragma once

#include "causal/meta_learners/meta_learners.h"

namespace orvex::causal {

class SLearner {
public:
    explicit SLearner(LearnerFactory base) : base_(std::move(base)) {}
    MetaLearnerResult estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                               const std::vector<double>& outcome) const;

private:
    LearnerFactory base_;
};

}  // namespace orvex::causal
