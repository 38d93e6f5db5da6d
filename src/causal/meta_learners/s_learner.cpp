/*
 * Estimates per-row treatment effects with a single regression model. estimate validates the
 * inputs and trains on the features plus a 0/1 treatment column built by with_indicator. It then
 * predicts every row twice, with that column forced to 1 and to 0, and returns the differences
 * through finish.
 */
#include "causal/meta_learners/s_learner.h"

#include "cancel.h"
#include "kernels/rules.h"
#include "task/task.h"

namespace orvex::causal {

namespace {
// x with one more column at the end: `indicator(i)` for row i.
template <class F>
Matrix with_indicator(const Matrix& x, F indicator) {
    const std::size_t n = x.rows(), d = x.cols(), w = d + 1;  // d counts allocated columns: no overflow
    Matrix out(n, w, std::vector<double>(checked_product(n, w)));
    for (std::size_t i = 0; i < n; ++i) {
        const double* src = x.row(i);
        double* dst = out.row(i);
        for (std::size_t j = 0; j < d; ++j) dst[j] = src[j];
        dst[d] = indicator(i);
    }
    return out;
}
}  // namespace

MetaLearnerResult SLearner::estimate(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                     const std::vector<double>& outcome) const {
    validate_causal_inputs(x.rows(), treatment, outcome.size());
    std::unique_ptr<TrainedModel> model;
    {
        // Any nonzero treatment code counts as treated, so 2 becomes 1.0. The augmented copy lives
        // only in this block and is released before the two prediction matrices are built.
        Matrix augmented = with_indicator(x, [&](std::size_t i) { return treatment[i] == 0 ? 0.0 : 1.0; });
        model = train_regression(base_, "s_learner", augmented, nullptr, outcome);
    }
    cancel_point();
    Prediction f1 = model->predict(with_indicator(x, [](std::size_t) { return 1.0; }));
    Prediction f0 = model->predict(with_indicator(x, [](std::size_t) { return 0.0; }));
    const char* kMessage = "SLearner's base learner must produce regression predictions";
    if (!std::holds_alternative<RegressionPrediction>(f1) || !std::holds_alternative<RegressionPrediction>(f0))
        raise_invalid(kMessage);
    std::vector<double> cate = regression_values(std::move(f1), kMessage);
    const std::vector<double> mu0 = regression_values(std::move(f0), kMessage);
    // Example: f1 of 5 and f0 of 3 give that row an effect of 2.
    for (std::size_t i = 0; i < cate.size(); ++i) cate[i] -= mu0[i];
    return finish(std::move(cate));
}

}  // namespace orvex::causal
