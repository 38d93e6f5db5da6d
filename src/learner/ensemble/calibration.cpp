/*
 * Fits and applies per-class probability calibrators. train_classif splits the rows with a holdout
 * and trains a fresh base on the fit side. It turns that base's held-out probabilities into
 * one-vs-rest score/label pairs and fits a Platt or isotonic map per class, then trains another
 * fresh base on every row. The trained model runs that full base and passes each probability
 * column through its calibrator, renormalizing rows when there are more than two classes.
 * fit_platt, fit_isotonic and Calibrator::apply all work on the two calibrator forms declared in
 * the header.
 */
#include "learner/ensemble/calibration.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "resample/resample.h"
#include "task/subset.h"

namespace orvex {

namespace {

constexpr const char* kName = "CalibratedClassifier";

// Platt's link 1 / (1 + exp(z)), written so that exp never overflows.
inline double platt_probability(double z) {
    if (z >= 0) {
        const double e = std::exp(-z);
        return e / (1.0 + e);
    }
    return 1.0 / (1.0 + std::exp(z));
}

}  // namespace

double Calibrator::apply(double s) const {
    // A NaN score makes the link NaN, and the cap at 1 leaves it NaN.
    if (const auto* p = std::get_if<PlattCalibrator>(&form)) return std::min(platt_probability(p->a * s + p->b), 1.0);
    const auto& iso = std::get<IsotonicCalibrator>(form);
    const std::vector<double>& xs = iso.xs;
    const std::vector<double>& ys = iso.ys;
    const std::size_t k = xs.size();
    double v;
    // NaN scores and scores at or past the last knot take the last value. Checking this first also
    // settles a single knot for any score not below it.
    if (std::isnan(s) || s >= xs[k - 1]) {
        v = ys[k - 1];
    } else if (k == 1 || s <= xs[0]) {
        v = ys[0];
    } else {
        // xs[j] <= s < xs[j + 1]
        const std::size_t j = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), s) - xs.begin()) - 1;
        const double gap = xs[j + 1] - xs[j];
        // An exact knot hit takes that knot's value. A gap below kDoubleEpsilon is not divided by;
        // the upper knot's value is taken instead.
        if (xs[j] == s)
            v = ys[j];
        else if (gap < kDoubleEpsilon)
            v = ys[j + 1];
        else
            v = ys[j] + (s - xs[j]) * (ys[j + 1] - ys[j]) / gap;
    }
    return std::min(std::max(v, 0.0), 1.0);  // a NaN value stays NaN
}

PlattCalibrator fit_platt(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    const std::size_t m = scores.size();
    double n_pos = 0;
    for (std::uint8_t l : labels) n_pos += l;
    const double n_neg = static_cast<double>(m) - n_pos;
    const double t_pos = (n_pos + 1.0) / (n_pos + 2.0), t_neg = 1.0 / (n_neg + 2.0);
    // Starting from a = 0 and this b, every probability is the smoothed positive share. With 3
    // positives and 7 negatives, b = log 2 and p = 1 / (1 + 2) = 1/3 = (3 + 1) / (10 + 2).
    PlattCalibrator c{0.0, std::log((n_neg + 1.0) / (n_pos + 1.0))};
    // A non-finite log falls back to b = 0, a probability of 0.5. With no scores this prior is
    // returned without iterating.
    if (!std::isfinite(c.b)) c.b = 0.0;
    if (m == 0) return c;
    for (int iter = 0; iter < 100; ++iter) {
        double g_a = 0, g_b = 0, h_aa = 0, h_bb = 0, h_ab = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double s = scores[i];
            const double p = platt_probability(c.a * s + c.b);
            // d is the derivative, with respect to z, of the cross-entropy against the smoothed
            // target, and w = p(1 - p) is its second derivative. So the g terms sum to the
            // gradient in (a, b) and the h terms to its Hessian.
            const double d = (labels[i] ? t_pos : t_neg) - p;
            const double w = p * (1.0 - p);
            g_a += s * d;
            g_b += d;
            h_aa += s * s * w;
            h_bb += w;
            h_ab += s * w;
        }
        // The tiny ridge keeps the Hessian invertible when every score is equal (then h_aa · h_bb
        // equals h_ab² exactly) or every p is saturated.
        h_aa += 1e-10;
        h_bb += 1e-10;
        const double det = h_aa * h_bb - h_ab * h_ab;
        if (std::abs(det) < 1e-300) break;
        // This is the Newton update θ ← θ − H⁻¹g, written out with the 2×2 inverse. A vanishing
        // determinant or a non-finite step ends the loop and keeps the last finite (a, b).
        const double step_a = (h_bb * g_a - h_ab * g_b) / det;
        const double step_b = (h_aa * g_b - h_ab * g_a) / det;
        if (!std::isfinite(step_a) || !std::isfinite(step_b)) break;
        c.a -= step_a;
        c.b -= step_b;
        // The gradient tested here is the one from before this step, so a converged fit still
        // takes one last small step. At most 100 iterations run either way.
        if (std::abs(g_a) + std::abs(g_b) < 1e-9) break;
    }
    return c;
}

IsotonicCalibrator fit_isotonic(std::span<const double> scores, std::span<const std::uint8_t> labels) {
    struct Pair {
        double score;
        double label;
    };
    std::vector<Pair> pairs;
    pairs.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (!std::isnan(scores[i])) pairs.push_back({scores[i], labels[i] ? 1.0 : 0.0});
    // With no rows or only NaN scores, one knot valued 0.5 is returned, so apply gives 0.5 for
    // every score.
    if (pairs.empty()) return {{0.0}, {0.5}};
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& p, const Pair& q) {
        return less_nan_last(p.score, q.score);
    });

    // Rows with one score form one group, valued at their mean label, before
    // adjacent violators are pooled: otherwise the rows of a tie would get
    // different values depending on the order they came in.
    struct Group {
        double score, value, weight;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        double sum = 0;
        while (j < pairs.size() && pairs[j].score == pairs[i].score) sum += pairs[j++].label;
        const double count = static_cast<double>(j - i);
        groups.push_back({pairs[i].score, sum / count, count});
        i = j;
    }
    // Pool adjacent violators over the groups: blocks[b] covers the groups
    // from first[b] on.
    struct Block {
        double value, weight;
        std::size_t first;
    };
    std::vector<Block> blocks;
    blocks.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        Block cur{groups[g].value, groups[g].weight, g};
        // Only a strictly greater value merges, so equal neighbouring values stay separate blocks.
        // A merge takes the weighted mean and keeps the earlier start. For example, values 0, 1,
        // 0.5 with weights 1, 1, 2 end as block 0 (from group 0) and block (1·1 + 0.5·2) / 3 = 2/3
        // (from group 1).
        while (!blocks.empty() && blocks.back().value > cur.value) {
            const Block& prev = blocks.back();
            cur = {(prev.value * prev.weight + cur.value * cur.weight) / (prev.weight + cur.weight),
                   prev.weight + cur.weight, prev.first};
            blocks.pop_back();
        }
        blocks.push_back(cur);
    }
    // Each block's value is written back to the groups it spans, up to the next block's first
    // group or the end.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].first : groups.size();
        for (std::size_t g = blocks[b].first; g < end; ++g) groups[g].value = blocks[b].value;
    }
    IsotonicCalibrator out;
    for (const Group& g : groups) {
        // A score within kDoubleEpsilon of the last kept knot adds no knot. It overwrites that
        // knot's value with its own pooled value, which is no lower, so knots stay increasing and
        // more than kDoubleEpsilon apart.
        if (!out.xs.empty() && g.score - out.xs.back() <= kDoubleEpsilon) {
            out.ys.back() = g.value;
        } else {
            out.xs.push_back(g.score);
            out.ys.push_back(g.value);
        }
    }
    return out;
}

std::unique_ptr<TrainedModel> CalibratedClassifier::train_classif(const ClassificationTask& task) {
    refuse_weights(task, kName);
    const double cf = config.calib_fraction;
    // The negated test also rejects a NaN fraction.
    if (!(cf > 0.0 && cf < 1.0)) raise_invalid(format("{} calib_fraction must be in (0, 1), got {}", kName, cf));
    const std::size_t n = task.n_rows(), k = task.n_classes();
    // The single split's train side fits the base and its test side supplies the calibration rows.
    const Fold split = std::move(Holdout(1.0 - cf, config.seed).splits(n).front());
    if (split.train.empty() || split.test.empty())
        raise_invalid(format("{}: the fit/calibration split left an empty side ({} fit, {} calib rows from {} "
                             "samples); use more data or a different calib_fraction",
                             kName, split.train.size(), split.test.size(), n));

    std::vector<Calibrator> calibrators;
    {
        // The fit-side task, model and predictions live only in this block, so they are freed
        // before the full-data training below.
        const ClassificationTask fit_task = row_subset(task, split.train);
        std::unique_ptr<Learner> learner = base_();
        const std::unique_ptr<TrainedModel> model = learner->train_classif(fit_task);
        const Prediction pred = model->predict(select_rows(task.x, split.test));
        const ProbabilityMatrix& proba = base_probabilities(
            pred, kName, " (e.g. logistic_regression, random_forest, decision_tree, gaussian_nb)");
        const std::size_t m = split.test.size();
        require_base_rows(proba.rows, m, kName);
        std::vector<double> scores(m);
        std::vector<std::uint8_t> labels(m);
        // With two classes only the class-1 map is fitted, since class 0 is its complement at
        // prediction. Otherwise each class gets a one-vs-rest map on its own probability column,
        // so there is 1 calibrator for K = 2 and K otherwise.
        const std::size_t first = k == 2 ? 1 : 0;
        for (std::size_t c = first; c < k; ++c) {
            cancel_point();
            for (std::size_t i = 0; i < m; ++i) {
                scores[i] = probability_or_zero(proba, i, c);
                labels[i] = task.y[split.test[i]] == c;
            }
            calibrators.push_back(config.method == CalibrationMethod::Platt ? Calibrator{fit_platt(scores, labels)}
                                                                             : Calibrator{fit_isotonic(scores, labels)});
        }
    }
    // A fresh learner from the factory trains on every row; its probabilities, not the fit-side
    // model's, are the ones the calibrators map.
    std::unique_ptr<Learner> learner = base_();
    std::unique_ptr<TrainedModel> full = learner->train_classif(task);
    return std::make_unique<TrainedCalibratedClassifier>(std::move(calibrators), std::move(full), k);
}

Prediction TrainedCalibratedClassifier::predict(const Matrix& x) const {
    Prediction pred = base_->predict(x);
    const ProbabilityMatrix& proba = base_probabilities(pred, kName);
    const std::size_t n = x.rows(), k = n_classes_;
    require_base_rows(proba.rows, n, kName);
    ClassificationPrediction out;
    // Only the base's truth is carried over; its labels and probabilities are replaced.
    out.truth = std::move(std::get<ClassificationPrediction>(pred).truth);
    out.labels.resize(n);
    ProbabilityMatrix calibrated(n, k);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = calibrated.row(i).data();
        if (k == 2) {
            const double p = calibrators_[0].apply(probability_or_zero(proba, i, 1));
            row[0] = 1.0 - p;
            row[1] = p;
            // A calibrated probability of exactly 0.5 labels class 1.
            out.labels[i] = p >= 0.5 ? 1 : 0;
            continue;
        }
        double sum = 0;
        for (std::size_t c = 0; c < k; ++c) {
            row[c] = calibrators_[c].apply(probability_or_zero(proba, i, c));
            sum += row[c];
        }
        // Columns are calibrated independently, so each row is renormalized: calibrated 0.2, 0.2,
        // 0.4 become 0.25, 0.25, 0.5. A zero or NaN sum fails the test and makes the row uniform
        // at 1/K.
        for (std::size_t c = 0; c < k; ++c) row[c] = sum > 0 ? row[c] / sum : 1.0 / static_cast<double>(k);
        out.labels[i] = k == 0 ? 0 : argmax_not_below(row, k);
    }
    out.probabilities = std::move(calibrated);
    return out;
}

}  // namespace orvex
