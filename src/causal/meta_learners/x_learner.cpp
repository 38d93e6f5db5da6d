/*
 * Estimates per-row effects in three stages. Per-arm outcome models impute effects for the
 * opposite arm's units, and per-arm effect models learn those imputed effects. A propensity
 * model's clipped treated-class probability then blends the two effect models' predictions for
 * every row. A cancel point follows each training step.
 */
#include "causal/meta_learners/x_learner.h"

#include "cancel.h"
#include "task/subset.h"

namespace orvex::causal {

MetaLearnerResult XLearner::estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                     const std::vector<double>& outcome) const {
    // The clip is checked before the inputs are validated or any model trains.
    check_propensity_clip(propensity_clip_);
    validate_causal_inputs(x.rows(), treatment, outcome.size());
    const Arms arms = split_arms(treatment);
    const std::size_t n = x.rows();

    const auto mu0_model =
        train_regression(control_, "x_learner_control", x, &arms.control, select_entries(outcome, arms.control));
    cancel_point();
    const auto mu1_model =
        train_regression(treated_, "x_learner_treated", x, &arms.treated, select_entries(outcome, arms.treated));
    cancel_point();

    // Each arm's imputed effects come from the other arm's outcome model.
    std::vector<double> d1 = extract_regression(mu0_model->predict(select_rows(x, arms.treated)));
    // A treated unit's imputed effect is its observed outcome minus the control model's
    // prediction: 10 observed against 7 predicted gives 3.
    for (std::size_t k = 0; k < d1.size(); ++k) d1[k] = outcome[arms.treated[k]] - d1[k];
    std::vector<double> d0 = extract_regression(mu1_model->predict(select_rows(x, arms.control)));
    // A control unit's imputed effect is the treated model's prediction minus its observed
    // outcome.
    for (std::size_t k = 0; k < d0.size(); ++k) d0[k] = d0[k] - outcome[arms.control[k]];

    const auto tau1_model = train_regression(tau_treated_, "x_learner_tau1", x, &arms.treated, std::move(d1));
    cancel_point();
    const auto tau0_model = train_regression(tau_control_, "x_learner_tau0", x, &arms.control, std::move(d0));
    cancel_point();
    const auto e_model = train_propensity(propensity_, "x_learner_propensity", x, nullptr, treatment);
    cancel_point();

    std::vector<double> g(n);
    {
        const Prediction p = e_model->predict(x);
        const ProbabilityMatrix& proba = class_probabilities(
            p, "XLearner's propensity learner must produce class probabilities (e.g. logistic_regression, gaussian_nb, "
               "random_forest)");
        for (std::size_t i = 0; i < n; ++i) {
            // Column 1 is taken as the treated-class probability; a prediction with fewer than two
            // columns gives 0.5 before clipping.
            const double p1 = proba.cols >= 2 ? proba.row(i)[1] : 0.5;
            g[i] = clip_propensity(p1, propensity_clip_, i, "XLearner");
        }
    }
    const std::vector<double> tau0 = extract_regression(tau0_model->predict(x));
    const std::vector<double> tau1 = extract_regression(tau1_model->predict(x));
    // A unit likely to be treated leans on tau0, learned on the control units.
    std::vector<double> cate(n);
    // Example: g of 0.8, tau1 of 2 and tau0 of 4 give 0.2*2 + 0.8*4 = 3.6.
    for (std::size_t i = 0; i < n; ++i) cate[i] = (1.0 - g[i]) * tau1[i] + g[i] * tau0[i];
    return finish(std::move(cate));
}

}  // namespace orvex::causal
