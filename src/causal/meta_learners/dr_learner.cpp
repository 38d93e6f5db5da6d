/*
 * Turns cross-fitted per-arm outcome predictions and propensities into one doubly robust
 * pseudo-outcome per row, fits the effect learner to those, and reads the CATE from its
 * predictions on the same rows. The same CrossValidation object feeds both nuisance steps, so they
 * share one partition.
 */
#include "causal/meta_learners/dr_learner.h"

#include <cmath>

#include "cancel.h"
#include "causal/meta_learners/cross_fit.h"
#include "task/task.h"

namespace orvex::causal {

MetaLearnerResult DrLearner::estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                      const std::vector<double>& outcome) const {
    // The clip is checked before any input check or training, so a bad clip fails at once.
    check_propensity_clip(propensity_clip_);
    validate_causal_inputs(x.rows(), treatment, outcome.size());
    const std::size_t n = x.rows();
    const CrossValidation cv(cv_folds_, cv_seed_);
    const auto [mu0, mu1] = oof_regression_by_arm(x, outcome, treatment, control_, treated_, cv);
    const std::vector<double> e = oof_propensity(x, treatment, propensity_, cv);

    std::vector<double> pseudo(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Example: T=1, Y=5, mu1=4, mu0=2, e=0.5 gives a=(5-4)/0.5=2, b=2+2=4, c=0, pseudo 4. For
        // T=0 only the c term corrects mu1-mu0.
        const double t = treatment[i] == 0 ? 0.0 : 1.0;
        const double ep = clip_propensity(e[i], propensity_clip_, i, "DrLearner");
        const double a = (outcome[i] - mu1[i]) * t / ep;
        const double b = a + (mu1[i] - mu0[i]);
        const double c = (outcome[i] - mu0[i]) * (1.0 - t) / (1.0 - ep);
        pseudo[i] = b - c;
        // Without a positive clip a propensity of exactly 0 or 1 divides by
        // zero; an effect model trained on that would predict garbage.
        if (!std::isfinite(pseudo[i]))
            raise(OrvexError::numerical(
                format("DrLearner: the pseudo-outcome of row {} is {} (propensity {}, treatment {}); a propensity of "
                       "exactly 0 or 1 needs a positive propensity_clip",
                       i, pseudo[i], ep, treatment[i])));
    }
    cancel_point();
    // The effect model trains on every row and then predicts on those same rows.
    const RegressionTask task = RegressionTask::make("dr_learner_effect", x, std::move(pseudo));
    const auto model = effect_()->train_regress(task);
    std::vector<double> cate =
        regression_values(model->predict(x), "DrLearner's effect learner must produce regression predictions");
    return finish(std::move(cate));
}

}  // namespace orvex::causal
