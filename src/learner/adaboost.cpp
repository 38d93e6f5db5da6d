#include "learner/adaboost.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.h"
#include "json_record.h"
#include "kernels/rules.h"
#include "kernels/radix_sort.h"

namespace orvex {

namespace {

// Largest weight of c in v[0..k); among equal maxima the highest class wins.
inline std::size_t heaviest(const double* v, std::size_t k) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c)
        if (v[c] >= v[best]) best = c;
    return best;
}

// Every feature's rows sorted once by value, ascending, rows with equal
// values in row order. A round only reweights rows, so the order found here
// is the order every round's stable sort would find; the labels are laid out
// in that order, feature after feature, for the scans. Of the values the
// scans only ask whether neighbours lie at least epsilon apart, kept as one
// bit per position; a threshold reads its two values from the task.
struct SortedColumns {
    std::size_t n = 0;
    std::size_t words = 0;             // per feature in `gap`
    std::vector<std::uint32_t> row;    // [f * n + p]: the row at position p of feature f
    std::vector<std::uint32_t> label;  // its label
    std::vector<std::uint64_t> gap;    // [f * words + p / 64], bit p % 64: positions p and p + 1 are apart
    bool apart(std::size_t f, std::size_t p) const { return (gap[f * words + (p >> 6)] >> (p & 63)) & 1; }
};

SortedColumns sort_columns(const ClassificationTask& task) {
    const std::size_t n = task.n_rows(), d = task.n_cols();
    if (n > std::numeric_limits<std::uint32_t>::max())
        raise_invalid(format("AdaBoost supports at most {} rows, got {}", std::numeric_limits<std::uint32_t>::max(), n));
    SortedColumns s;
    s.n = n;
    const std::size_t cells = checked_product(n, d);
    s.row.resize(cells);
    s.label.resize(cells);
    s.words = (n + 63) / 64;
    s.gap.assign(checked_product(s.words, d), 0);
    std::vector<ValueRow> pairs(n), tmp(n);
    for (std::size_t f = 0; f < d; ++f) {
        // -0.0 and +0.0 are one value: rows holding either keep row order.
        for (std::size_t i = 0; i < n; ++i) pairs[i] = {task.x(i, f) + 0.0, static_cast<std::uint32_t>(i)};
        radix_sort_values(pairs.data(), n, tmp.data());
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint32_t i = pairs[p].row;
            s.row[f * n + p] = i;
            s.label[f * n + p] = static_cast<std::uint32_t>(task.y[i]);
            // A NaN gap (two equal infinities) is no gap either.
            if (p + 1 < n && pairs[p + 1].v - pairs[p].v >= kDoubleEpsilon)
                s.gap[f * s.words + (p >> 6)] |= std::uint64_t{1} << (p & 63);
        }
    }
    return s;
}

// The threshold between two sorted values lo < hi (with hi - lo >= 2^-52),
// or none when no finite threshold separates them. The midpoint is taken as
// (hi + lo) * 0.5; where that sum overflows, halves are added instead, and a
// midpoint that rounds up to hi is replaced by lo, so that a row holding hi
// goes right at prediction as it did when the split was scored.
inline std::optional<double> threshold_between(double lo, double hi) {
    double t = (hi + lo) * 0.5;
    if (!std::isfinite(t)) t = hi * 0.5 + lo * 0.5;
    if (!std::isfinite(t)) return std::nullopt;  // an infinite end
    if (!(t < hi)) t = lo;
    if (t < lo) t = lo;
    return t;
}

struct Candidate {
    double err = std::numeric_limits<double>::infinity();
    TrainedStump stump{};
};

// The stump with the least weighted error; the first such candidate in
// (feature, position) order wins.
Candidate best_stump(const SortedColumns& s, const Matrix& x, std::size_t d, std::size_t k,
                     const std::vector<double>& w, const std::vector<double>& tot, double total,
                     std::vector<double>& left, std::vector<double>& right) {
    Candidate best;
    const std::size_t n = s.n;
    for (std::size_t f = 0; f < d; ++f) {
        const std::uint32_t* rows = s.row.data() + f * n;
        const std::uint32_t* labels = s.label.data() + f * n;
        std::fill(left.begin(), left.end(), 0.0);
        double l_sum = 0.0;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            const double wi = w[rows[p]];
            left[labels[p]] += wi;
            l_sum += wi;
            if (!s.apart(f, p)) continue;
            for (std::size_t c = 0; c < k; ++c) right[c] = tot[c] - left[c];
            const std::size_t lc = heaviest(left.data(), k), rc = heaviest(right.data(), k);
            const double err = ((total - l_sum) - right[rc]) + (l_sum - left[lc]);
            if (!(err < best.err)) continue;
            const std::optional<double> t = threshold_between(x(rows[p], f), x(rows[p + 1], f));
            if (!t) continue;
            best.err = err;
            best.stump = {f, *t, lc, rc};
        }
    }
    return best;
}

}  // namespace

std::unique_ptr<TrainedModel> AdaBoost::train_classif(const ClassificationTask& task) {
    check_domains(config);
    refuse_weights(task, "AdaBoost");
    check_no_nan(task.x);
    const std::size_t n = task.n_rows(), d = task.n_cols(), k = task.n_classes();
    auto model = std::make_unique<TrainedAdaBoost>();
    model->n_classes = k;
    model->feature_names = task.feature_names;
    if (config.n_estimators == 0) return model;

    const SortedColumns sorted = sort_columns(task);
    std::vector<double> w(n, 1.0 / static_cast<double>(n));
    std::vector<double> tot(k), left(k), right(k);
    const double stop_level = (-1.0 / static_cast<double>(k)) + 1.0;
    const double class_term = std::log(-1.0 + static_cast<double>(k));
    const Matrix& x = task.x;

    for (std::uint64_t round = 0; round < config.n_estimators; ++round) {
        cancel_point();
        std::fill(tot.begin(), tot.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) tot[task.y[i]] += w[i];
        double total = 0.0;
        for (double t : tot) total += t;

        const Candidate best = best_stump(sorted, x, d, k, w, tot, total, left, right);
        if (best.err >= stop_level) break;  // also a round without any candidate
        const double e = std::max(best.err, 1e-10);
        const double alpha = (std::log((1.0 - e) / e) + class_term) * config.learning_rate;
        // A vote that is not a positive number (a learning rate of 0 or below,
        // NaN or infinite) would weigh nothing, against the stump, or turn
        // every probability into NaN: training ends without it.
        if (!(alpha > 0.0) || !std::isfinite(alpha)) break;

        const TrainedStump& st = best.stump;
        const double boost = std::exp(alpha);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t predicted = x(i, st.feature) <= st.threshold ? st.left_class : st.right_class;
            if (predicted != task.y[i]) w[i] *= boost;
            sum += w[i];
        }
        for (double& wi : w) wi /= sum;
        model->stumps.push_back(st);
        model->alphas.push_back(alpha);
        if (best.err <= 0.0) break;
    }
    return model;
}

LearnerProperties AdaBoost::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, false, false, true, false, false, false, true};
}

Prediction TrainedAdaBoost::predict(const Matrix& x) const {
    const std::size_t d = feature_names.size();
    if (x.cols() != d) raise(OrvexError::dimension_mismatch(d, x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent AdaBoost model: " + *why);
    const std::size_t k = n_classes, n = x.rows();
    const std::size_t rounds = std::min(stumps.size(), alphas.size());
    ProbabilityMatrix proba(n, k);
    ClassificationPrediction out;
    out.labels.resize(n);
    // Rows go a few at a time, stump by stump: the rows' additions do not
    // wait on one another, and each class of a row still receives its votes
    // in round order. The side is chosen by a mask, not a jump: on rows near
    // a stump's threshold a jump mispredicted about every other stump, and a
    // batch took three to four times as long.
    constexpr std::size_t kRows = 8;
    for (std::size_t b = 0; b < n; b += kRows) {
        const std::size_t m = std::min(kRows, n - b);
        const double* rows = x.row(b);
        double* scores = proba.row(b).data();
        for (std::size_t r = 0; r < rounds; ++r) {
            const TrainedStump& s = stumps[r];
            const double alpha = alphas[r];
            const std::uint64_t flip = s.left_class ^ s.right_class;
            for (std::size_t j = 0; j < m; ++j) {
                const std::uint64_t left = 0 - static_cast<std::uint64_t>(rows[j * d + s.feature] <= s.threshold);
                scores[j * k + (s.right_class ^ (flip & left))] += alpha;
            }
        }
        for (std::size_t j = 0; j < m; ++j) {
            double* score = scores + j * k;
            softmax_into(score, k, score);
            out.labels[b + j] = argmax_ties_last(score, k);
        }
    }
    out.probabilities = std::move(proba);
    return out;
}

std::optional<std::string> TrainedAdaBoost::inconsistency() const {
    if (n_classes == 0) return "a classifier needs at least one class";
    if (auto why = class_count_fault(n_classes)) return why;
    for (std::size_t r = 0; r < stumps.size(); ++r) {
        const TrainedStump& s = stumps[r];
        if (s.feature >= feature_names.size())
            return format("stump {} tests feature {} of a model with {} feature(s)", r, s.feature,
                          feature_names.size());
        if (s.left_class >= n_classes || s.right_class >= n_classes)
            return format("stump {} names classes {} and {} of a model with {} class(es)", r, s.left_class,
                          s.right_class, n_classes);
    }
    return std::nullopt;
}

namespace {
const json::RecordFields<TrainedStump, std::uint64_t, double, std::uint64_t, std::uint64_t>& stump_fields() {
    static const auto f = json::record<TrainedStump>(
        "struct TrainedStump", json::field("feature", &TrainedStump::feature),
        json::field("threshold", &TrainedStump::threshold), json::field("left_class", &TrainedStump::left_class),
        json::field("right_class", &TrainedStump::right_class));
    return f;
}
}  // namespace

void write_value(json::Writer& w, const TrainedStump& s) { stump_fields().write(w, s); }
void read_value(json::Value v, TrainedStump& s) { stump_fields().read(v, s); }

const json::Fields<TrainedAdaBoost>& TrainedAdaBoost::fields() {
    static const auto f = json::record<TrainedAdaBoost>(
        "struct TrainedAdaBoost", json::field("stumps", &TrainedAdaBoost::stumps),
        json::field("alphas", &TrainedAdaBoost::alphas), json::field("n_classes", &TrainedAdaBoost::n_classes),
        json::field("feature_names", &TrainedAdaBoost::feature_names));
    return f;
}

}  // namespace orvex
