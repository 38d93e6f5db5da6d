/*
 * Estimates per-row effects with two regression models. split_arms divides the rows by treatment,
 * and each arm's rows and outcomes become one regression task. One model per arm trains, and both
 * models predict every row of x. A row's effect is the treated prediction minus the control
 * prediction, passed to finish.
 */
#include "causal/meta_learners/t_learner.h"

#include "cancel.h"
#include "task/subset.h"
#include "task/task.h"

namespace orvex::causal {

MetaLearnerResult TLearner::estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                     const std::vector<double>& outcome) const {
    validate_causal_inputs(x.rows(), treatment, outcome.size());
    const Arms arms = split_arms(treatment);
    // Both tasks are built before either model trains, so a task refusal
    // comes before any training.
    const RegressionTask control_task =
        RegressionTask::make("t_learner_control", select_rows(x, arms.control), select_entries(outcome, arms.control));
    const RegressionTask treated_task =
        RegressionTask::make("t_learner_treated", select_rows(x, arms.treated), select_entries(outcome, arms.treated));
    // The control model trains first; a cancel point separates it from the treated model's
    // training.
    std::unique_ptr<TrainedModel> mu0_model = control_()->train_regress(control_task);
    cancel_point();
    std::unique_ptr<TrainedModel> mu1_model = treated_()->train_regress(treated_task);
    cancel_point();
    Prediction p0 = mu0_model->predict(x);
    Prediction p1 = mu1_model->predict(x);
    const char* kMessage = "TLearner's base learners must produce regression predictions";
    if (!std::holds_alternative<RegressionPrediction>(p0) || !std::holds_alternative<RegressionPrediction>(p1))
        raise_invalid(kMessage);
    const std::vector<double> mu0 = regression_values(std::move(p0), kMessage);
    std::vector<double> cate = regression_values(std::move(p1), kMessage);
    // Example: mu1 of 7 and mu0 of 4 give that row an effect of 3.
    for (std::size_t i = 0; i < cate.size(); ++i) cate[i] -= mu0[i];
    return finish(std::move(cate));
}

}  // namespace orvex::causal
