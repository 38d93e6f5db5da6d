/*
 * Estimates effects by residual-on-residual regression. Cross-fitted outcome means m and
 * propensities e give each row a treatment residual T - e. Rows whose residual clears the clip get
 * pseudo-outcome (Y - m) / (T - e) and weight (T - e) squared. The effect learner fits these
 * either as task weights or, when it does not support weights, through repeated rows. Its
 * predictions on all rows are the CATE.
 */
#include "causal/meta_learners/r_learner.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "causal/meta_learners/cross_fit.h"
#include "task/subset.h"
#include "task/task.h"

namespace orvex::causal {

std::vector<std::uint64_t> replicate_by_weight(const std::vector<double>& weights) {
    std::vector<std::uint64_t> out;
    if (weights.empty()) return out;
    double sum = 0.0;
    for (double w : weights) sum += w;
    const double mean = sum / static_cast<double>(weights.size());
    for (std::uint64_t i = 0; i < weights.size(); ++i) {
        // Copies follow weight over mean weight times 3, so a mean-weight row gets 3 copies.
        // Example: weights {1, 1, 4} have mean 2, giving round(1.5)=2, 2 and round(6)=6 copies.
        // The clamp keeps every counted row at 1 to 20 copies.
        const double c = std::round(weights[i] / mean * 3.0);
        // A NaN ratio, as when the mean is 0, drops that row instead of casting NaN to an integer.
        if (std::isnan(c)) continue;
        const auto copies = static_cast<std::uint64_t>(std::clamp(c, 1.0, 20.0));
        out.insert(out.end(), copies, i);
    }
    return out;
}

MetaLearnerResult RLearner::estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                     const std::vector<double>& outcome) const {
    check_domains(*this);
    validate_causal_inputs(x.rows(), treatment, outcome.size());
    const std::size_t n = x.rows();
    const CrossValidation cv(cv_folds_, cv_seed_);
    const std::vector<double> m = oof_regression(x, outcome, outcome_, cv);
    const std::vector<double> e = oof_propensity(x, treatment, propensity_, cv);
    // A clip below the floor acts as the floor.
    const double clip = residual_clip_ > 1e-8 ? residual_clip_ : 1e-8;

    std::vector<std::uint64_t> kept;
    std::vector<double> pseudo, weights;
    for (std::size_t i = 0; i < n; ++i) {
        // Example: T=1, e=0.8 gives r=0.2, so the pseudo-outcome is (Y - m) / 0.2 and the weight
        // is 0.04.
        const double r = (treatment[i] == 0 ? 0.0 : 1.0) - e[i];
        if (!(std::fabs(r) >= clip)) continue;  // NaN residuals are dropped too
        kept.push_back(i);
        pseudo.push_back((outcome[i] - m[i]) / r);
        weights.push_back(r * r);
    }
    if (kept.empty())
        raise_invalid("RLearner: every unit's treatment residual was below residual_clip -- the propensity model may "
                      "be too close to deterministic; try a lower clip or a different propensity learner");

    // Decides between passing the r-squared weights to the task and replicating rows in proportion
    // to them.
    const bool weighted = effect_()->supports_weights();
    RegressionTask task;
    if (weighted) {
        task = std::move(RegressionTask::make("r_learner_effect", select_rows(x, kept), std::move(pseudo)))
                   .with_weights(std::move(weights));
    } else {
        const std::vector<std::uint64_t> reps = replicate_by_weight(weights);
        std::vector<std::uint64_t> rows(reps.size());
        std::vector<double> targets(reps.size());
        for (std::size_t k = 0; k < reps.size(); ++k) {
            // `reps` indexes the kept rows, so this maps each copy back to its row in `x` and its
            // pseudo-outcome.
            rows[k] = kept[reps[k]];
            targets[k] = pseudo[reps[k]];
        }
        task = RegressionTask::make("r_learner_effect", select_rows(x, rows), std::move(targets));
    }
    cancel_point();
    // The effect model trains only on the kept (or replicated) rows but predicts every row of `x`,
    // so dropped rows still get an effect.
    const auto model = effect_()->train_regress(task);
    std::vector<double> cate =
        regression_values(model->predict(x), "RLearner's effect learner must produce regression predictions");
    return finish(std::move(cate));
}

}  // namespace orvex::causal
