/*
 * Computes out-of-fold nuisance estimates for the meta-learners. Each function asks the shared
 * CrossValidation for its folds, trains a fresh base model per fold on that fold's training rows,
 * predicts the fold's test rows and writes each prediction into the slot of the row it belongs to.
 * The outcome functions read regression values and the propensity function reads probability
 * column 1. Each fold starts at a cancel point. A fold whose training rows lack one treatment arm
 * raises InvalidParameter with one shared message.
 */
#include "causal/meta_learners/cross_fit.h"

#include "cancel.h"
#include "task/subset.h"

namespace orvex::causal {

namespace {
// Shared by the per-arm outcome models and the propensity model, since either fails when a fold's
// training rows hold only one arm.
constexpr const char* kFoldArm = "a cross-fitting fold has no units in one treatment arm; use fewer folds or more data";

bool has_both_arms(const std::vector<std::uint64_t>& labels) {
    bool c = false, t = false;
    // Any nonzero label counts as treated; the inputs were already checked to be 0 or 1.
    for (std::uint64_t l : labels) (l == 0 ? c : t) = true;
    return c && t;
}
}  // namespace

std::vector<double> oof_regression(const Matrix& x, const std::vector<double>& y, const LearnerFactory& factory,
                                   const CrossValidation& cv) {
    const std::vector<Fold> folds = cv.splits(x.rows());
    std::vector<double> m(x.rows(), 0.0);
    // Every slot starts at 0 and is overwritten by the fold whose test set holds that row; a row
    // in no test set would keep 0.
    for (const Fold& f : folds) {
        cancel_point();
        const auto model = train_regression(factory, "oof_regression", x, &f.train, select_entries(y, f.train));
        const std::vector<double> v = regression_values(
            model->predict(select_rows(x, f.test)),
            "oof_regression requires a base learner that produces regression predictions");
        for (std::size_t l = 0; l < f.test.size(); ++l) m[f.test[l]] = v[l];
    }
    return m;
}

std::pair<std::vector<double>, std::vector<double>> oof_regression_by_arm(
    const Matrix& x, const std::vector<double>& y, const std::vector<std::uint64_t>& treatment,
    const LearnerFactory& control, const LearnerFactory& treated, const CrossValidation& cv) {
    const std::vector<Fold> folds = cv.splits(x.rows());
    std::vector<double> mu0(x.rows(), 0.0), mu1(x.rows(), 0.0);
    for (const Fold& f : folds) {
        cancel_point();
        Arms arms;
        // Splits only this fold's training rows, in their fold order, so neither arm model sees a
        // test row.
        for (std::uint64_t r : f.train) (treatment[r] == 0 ? arms.control : arms.treated).push_back(r);
        if (arms.control.empty() || arms.treated.empty()) raise_invalid(kFoldArm);
        const auto m0 = train_regression(control, "oof_control", x, &arms.control, select_entries(y, arms.control));
        // A second point between the two trainings, so a stop request does not wait for the
        // treated model too.
        cancel_point();
        const auto m1 = train_regression(treated, "oof_treated", x, &arms.treated, select_entries(y, arms.treated));
        const Matrix test = select_rows(x, f.test);
        Prediction p0 = m0->predict(test);
        // Both arm models predict every test row, whatever its own arm, so each row gets both mu0
        // and mu1.
        Prediction p1 = m1->predict(test);
        const char* kMessage = "oof_regression_by_arm requires base learners that produce regression predictions";
        const std::vector<double> v0 = regression_values(std::move(p0), kMessage);
        const std::vector<double> v1 = regression_values(std::move(p1), kMessage);
        for (std::size_t l = 0; l < f.test.size(); ++l) {
            mu0[f.test[l]] = v0[l];
            mu1[f.test[l]] = v1[l];
        }
    }
    return {std::move(mu0), std::move(mu1)};
}

std::vector<double> oof_propensity(const Matrix& x, const std::vector<std::uint64_t>& treatment,
                                   const LearnerFactory& factory, const CrossValidation& cv) {
    const std::vector<Fold> folds = cv.splits(x.rows());
    std::vector<double> e(x.rows(), 0.0);
    for (const Fold& f : folds) {
        cancel_point();
        std::vector<std::uint64_t> labels = select_entries(treatment, f.train);
        // A one-class training set would leave the classifier without a class 1 column to read.
        if (!has_both_arms(labels)) raise_invalid(kFoldArm);
        const auto model = train_propensity(factory, "oof_propensity", x, &f.train, std::move(labels));
        // Kept alive for the whole fold because `proba` refers into this prediction.
        const Prediction p = model->predict(select_rows(x, f.test));
        const ProbabilityMatrix& proba = class_probabilities(
            p, "oof_propensity requires a classifier that produces class probabilities (e.g. logistic_regression, "
               "gaussian_nb, random_forest)");
        for (std::size_t l = 0; l < f.test.size(); ++l) {
            if (proba.cols < 2)
                raise_invalid("propensity classifier returned fewer than 2 probability columns despite both treatment "
                              "arms being present in training data");
            // Column 1 is the probability of label 1 (treated); the value is stored unclipped and
            // clipping is left to the caller.
            e[f.test[l]] = proba.row(l)[1];
        }
    }
    return e;
}

}  // namespace orvex::causal
