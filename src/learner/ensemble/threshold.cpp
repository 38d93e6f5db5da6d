/*
 * Wraps a binary classifier that gives probabilities and replaces its labels with a cut on the
 * class-1 probability. In Fixed mode the base trains on all rows and the given threshold is kept.
 * In Tuned mode a Holdout split trains a first base on the fit side, tune_threshold scans
 * candidate cuts on the held-out probabilities for the measure's best score, and a second base
 * then trains on all rows. TrainedThresholdedClassifier relabels each prediction from the base's
 * probabilities. with_metric and with_threshold are rvalue builders that set the mode and return
 * the moved object.
 */
#include "learner/ensemble/threshold.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "resample/resample.h"
#include "task/subset.h"

namespace orvex {

namespace {

constexpr const char* kName = "ThresholdedClassifier";
// This text is appended to the refusal when the base's prediction has no probabilities. It is
// passed only from positive_probs; the predict-time check omits it.
constexpr const char* kProbaHint = " (e.g. logistic_regression, random_forest, decision_tree, gaussian_nb)";

// Class-1 probability of row i, 0 for a row without a second entry.
double class1(const ProbabilityMatrix& p, std::size_t i) { return probability_or_zero(p, i, 1); }

}  // namespace

// The builder is rvalue-qualified: it runs on a temporary or a std::move'd object, which is left
// moved-from.
ThresholdedClassifier ThresholdedClassifier::with_metric(std::unique_ptr<Measure> measure) && {
    mode = Tuned{std::move(measure)};
    return std::move(*this);
}

ThresholdedClassifier ThresholdedClassifier::with_threshold(double threshold) && {
    mode = Fixed{threshold};
    return std::move(*this);
}

std::vector<double> ThresholdedClassifier::positive_probs(const Prediction& p) {
    const ProbabilityMatrix& proba = base_probabilities(p, kName, kProbaHint);
    std::vector<double> out(proba.rows);
    for (std::size_t i = 0; i < proba.rows; ++i) out[i] = class1(proba, i);
    return out;
}

double ThresholdedClassifier::tune_threshold(std::span<const double> probs, std::span<const std::uint64_t> truth,
                                             const Measure& measure) {
    const std::size_t m = probs.size();
    ORVEX_REQUIRE(truth.size() == m, "tune_threshold: one label per probability");
    // The labels probs[i] >= t change only at observed probabilities, so each one is a candidate.
    // 0.0 marks every nonnegative probability as 1, and top + 1 lies above every finite
    // probability, so it marks all rows 0. For example, probs {0.2, 0.7} give candidates {0, 0.2,
    // 0.7, 1.7}.
    std::vector<double> candidates(probs.begin(), probs.end());
    double top = -std::numeric_limits<double>::infinity();
    for (double p : probs)
        if (p > top) top = p;  // NaN never compares greater
    candidates.push_back(0.0);
    // With no finite maximum (no probabilities, or all NaN), 1.0 is the upper candidate.
    candidates.push_back(std::isfinite(top) ? top + 1.0 : 1.0);
    // Ascending with NaN last: a total order, so the sort is well defined
    // whatever the probabilities hold.
    std::stable_sort(candidates.begin(), candidates.end(), less_nan_last);
    // Candidates within one machine epsilon of the first of their run are one
    // candidate (a NaN is never within it).
    std::size_t kept = 0;
    // Each candidate is compared with the last kept one, which is the first of the current run.
    // For example, 0.3 and 0.3 plus a sub-epsilon step become one candidate.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (kept == 0 || !(std::abs(candidates[i] - candidates[kept - 1]) <= kDoubleEpsilon))
            candidates[kept++] = candidates[i];
    candidates.resize(kept);

    const bool maximize = measure.maximize();
    // The start is the worst possible value for the measure's direction. The strict comparison
    // below keeps the earliest candidate, which after the ascending sort is the smallest, among
    // equal scores.
    double best = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    double best_t = 0.5;
    // Truth and probabilities are the same for every candidate; only the
    // labels change.
    ClassificationPrediction pred;
    pred.truth = std::vector<std::uint64_t>(truth.begin(), truth.end());
    // Column 0 is 1 - p, so the measure sees a full two-class probability matrix built from the
    // class-1 values alone.
    ProbabilityMatrix matrix(m, 2);
    for (std::size_t i = 0; i < m; ++i) {
        matrix.row(i)[0] = 1.0 - probs[i];
        matrix.row(i)[1] = probs[i];
    }
    pred.probabilities = std::move(matrix);
    pred.labels.resize(m);
    Prediction scored = std::move(pred);
    // This is a reference into the variant that the measure scores, so each candidate rewrites the
    // labels in place without rebuilding the prediction.
    auto& labels = std::get<ClassificationPrediction>(scored).labels;
    for (double t : candidates) {
        cancel_point();
        // For example, t = 0.7 and probs {0.2, 0.7} give labels {0, 1}.
        for (std::size_t i = 0; i < m; ++i) labels[i] = probs[i] >= t ? 1 : 0;
        const double s = measure.score(scored);
        if (maximize ? s > best : s < best) {
            best = s;
            best_t = t;
        }
    }
    return best_t;
}

TrainedThresholdedClassifier ThresholdedClassifier::fit_classif(const ClassificationTask& task) const {
    // A fixed threshold is checked against its domain before weights or class count, so it is the
    // first refusal reported.
    if (const auto* fixed = std::get_if<Fixed>(&mode)) check_domains(*fixed);
    refuse_weights(task, kName);
    if (task.n_classes() != 2)
        raise_invalid(format("ThresholdedClassifier is binary-only, but the task has {} classes", task.n_classes()));
    if (const auto* fixed = std::get_if<Fixed>(&mode)) {
        std::unique_ptr<Learner> learner = base_();
        std::unique_ptr<TrainedModel> model = learner->train_classif(task);
        // Proves now, not at the first prediction, that the base gives
        // class probabilities.
        positive_probs(model->predict(task.x));
        return TrainedThresholdedClassifier(std::move(model), fixed->threshold);
    }
    const Measure& measure = *std::get<Tuned>(mode).measure;
    const double cf = calib_fraction;
    // The negated form also refuses NaN, for which both comparisons are false.
    if (!(cf > 0.0 && cf < 1.0)) raise_invalid(format("{} calib_fraction must be in (0, 1), got {}", kName, cf));
    const std::size_t n = task.n_rows();
    // The Holdout gives a single fold: train is the fit side and test the held-out side. It is
    // moved out of the temporary fold list.
    const Fold split = std::move(Holdout(1.0 - cf, seed).splits(n).front());
    // A small n or an extreme calib_fraction can leave one side with no rows, and nothing could
    // then be fitted or tuned.
    if (split.train.empty() || split.test.empty())
        raise_invalid(format("{}: the fit/tuning split left an empty side ({} fit, {} calib rows from {} samples)", kName,
                             split.train.size(), split.test.size(), n));
    double threshold;
    {
        std::unique_ptr<Learner> learner = base_();
        // This first model sees only the fit rows and is destroyed at the end of the block; only
        // its threshold survives.
        const std::unique_ptr<TrainedModel> model = learner->train_classif(row_subset(task, split.train));
        const std::vector<double> probs = positive_probs(model->predict(select_rows(task.x, split.test)));
        // The probability count must equal the held-out row count before probs are paired index by
        // index with truth.
        require_base_rows(probs.size(), split.test.size(), kName);
        const std::vector<std::uint64_t> truth = select_entries(task.y, split.test);
        threshold = tune_threshold(probs, truth, measure);
    }
    std::unique_ptr<Learner> learner = base_();
    // The threshold tuned on the partial model is applied to a base freshly trained on all rows.
    return TrainedThresholdedClassifier(learner->train_classif(task), threshold);
}

std::unique_ptr<TrainedModel> ThresholdedClassifier::train_classif(const ClassificationTask& task) {
    return std::make_unique<TrainedThresholdedClassifier>(fit_classif(task));
}

Prediction TrainedThresholdedClassifier::predict(const Matrix& x) const {
    Prediction pred = base_->predict(x);
    const ProbabilityMatrix& proba = base_probabilities(pred, kName);
    auto& c = std::get<ClassificationPrediction>(pred);
    // The label vector is sized to the probability rows, so every row gets a label whatever length
    // the base returned.
    c.labels.resize(proba.rows);
    // For example, with threshold 0.35, a class-1 probability of 0.4 gives label 1 and 0.3 gives
    // label 0.
    for (std::size_t i = 0; i < proba.rows; ++i) c.labels[i] = class1(proba, i) >= threshold_ ? 1 : 0;
    return pred;
}

}  // namespace orvex
