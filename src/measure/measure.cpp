/*
 * Implements classification and regression measures and the lookup that creates them by name. Each
 * score method first checks the prediction's form with a helper, which raises
 * incompatible_prediction naming the measure. It then passes the label or value spans to a plain
 * function in namespace measure. Per-class measures build a (tp, fp, fn) table with class_counts
 * and average over it, while kappa and MCC reduce that table to confusion-matrix margins. Pairs
 * are compared over the shorter of the two spans.
 */
#include "measure/measure.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "error.h"
#include "kernels/rules.h"
#include "measure/class_counts.h"

namespace orvex {

// ------------------------------------------------------------ prediction forms

namespace {

// Either a regression prediction or a classification prediction without truth raises the same
// error naming the measure.
const ClassificationPrediction& labels_with_truth(const Prediction& p, const char* who) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (!c || !c->truth)
        raise(OrvexError::incompatible_prediction(std::string(who) + " requires classification prediction with truth"));
    return *c;
}

const RegressionPrediction& values_with_truth(const Prediction& p, const char* who) {
    const auto* r = std::get_if<RegressionPrediction>(&p);
    if (!r || !r->truth)
        raise(OrvexError::incompatible_prediction(std::string(who) + " requires regression prediction with truth"));
    return *r;
}

}  // namespace

namespace detail {

// Check order decides the message: a classification prediction lacking both truth and
// probabilities reports only the missing probabilities.
const ClassificationPrediction& probabilities_with_truth(const Prediction& p, const char* who) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    const std::string long_text = std::string(who) + " requires classification prediction with truth and probabilities";
    if (!c) raise(OrvexError::incompatible_prediction(long_text));
    if (!c->probabilities) raise(OrvexError::incompatible_prediction(std::string(who) + " requires probabilities"));
    if (!c->truth) raise(OrvexError::incompatible_prediction(long_text));
    return *c;
}

// -------------------------------------------------------------- class counts

std::vector<ClassCount> class_counts(measure::Labels pred, measure::Labels truth) {
    const std::size_t n = std::min(pred.size(), truth.size());
    // An empty table leaves every caller with no present class.
    if (n == 0) return {};
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max({largest, pred[i], truth[i]});

    // Small labels index the table directly. Otherwise the table is indexed
    // by rank among the labels present, so its size follows the data and not
    // the largest label; the classes missing in between would only add zero
    // terms.
    if (largest < 2 * static_cast<std::uint64_t>(n) + 64) {
        // For example, n = 10 with labels up to 70 gives 71 slots, since 70 < 84; a single label
        // of 1000 switches to the rank form.
        std::vector<ClassCount> c(static_cast<std::size_t>(largest) + 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (pred[i] == truth[i]) {
                ++c[pred[i]].tp;
            } else {
                ++c[pred[i]].fp;
                ++c[truth[i]].fn;
            }
        }
        return c;
    }
    // Holds every label of both spans, sorted and deduplicated, so a label's position is its table
    // index.
    std::vector<std::uint64_t> present;
    present.reserve(2 * n);
    present.insert(present.end(), pred.begin(), pred.begin() + static_cast<std::ptrdiff_t>(n));
    present.insert(present.end(), truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    // This is a binary search over the distinct labels, so present {3, 1000000} maps 3 to 0 and
    // 1000000 to 1.
    auto rank = [&](std::uint64_t v) {
        return static_cast<std::size_t>(std::lower_bound(present.begin(), present.end(), v) - present.begin());
    };
    std::vector<ClassCount> c(present.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (pred[i] == truth[i]) {
            ++c[rank(pred[i])].tp;
        } else {
            ++c[rank(pred[i])].fp;
            ++c[rank(truth[i])].fn;
        }
    }
    return c;
}

}  // namespace detail

namespace measure {

using detail::ClassCount;

namespace {

// A zero denominator yields 0, so a class never predicted has precision 0 and a class never true
// has recall 0.
double ratio(std::uint64_t num, std::uint64_t den) {
    return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

// The dense table can hold all-zero slots for labels in neither list, and those must not count as
// classes.
bool present(const ClassCount& c) { return c.tp + c.fp + c.fn > 0; }

// Unweighted mean of `term` over the classes that occur in either list.
template <class Term>
double macro_mean(Labels pred, Labels truth, Term term) {
    // All-zero classes add a term of 0, so only the divisor needs filtering. Example: pred {0,1}
    // with truth {0,0} gives class 0 precision 1 and class 1 precision 0, for a mean of 0.5.
    double sum = 0.0;
    std::uint64_t n_present = 0;
    for (const ClassCount& c : detail::class_counts(pred, truth)) {
        sum += term(c);
        n_present += present(c) ? 1 : 0;
    }
    return n_present == 0 ? 0.0 : sum / static_cast<double>(n_present);
}

// This is the harmonic mean of precision and recall, taken as 0 when both are 0.
double f1_of(const ClassCount& c) {
    const double p = ratio(c.tp, c.tp + c.fp);
    const double r = ratio(c.tp, c.tp + c.fn);
    return p + r > 0 ? 2.0 * p * r / (p + r) : 0.0;
}

// Diagonal, row sums (true classes) and column sums (predicted classes) of the
// confusion matrix, which is all that kappa and MCC read from it.
struct Margins {
    // Here row_col sums each class's true count times its predicted count, and rows_sq and cols_sq
    // sum their squares.
    double trace = 0.0, row_col = 0.0, rows_sq = 0.0, cols_sq = 0.0;
};
Margins margins(Labels pred, Labels truth) {
    Margins m;
    std::uint64_t trace = 0;
    for (const ClassCount& c : detail::class_counts(pred, truth)) {
        // r is the class's true count, its confusion row sum; k is its predicted count, its column
        // sum.
        const double r = static_cast<double>(c.tp + c.fn);
        const double k = static_cast<double>(c.tp + c.fp);
        trace += c.tp;
        m.row_col += r * k;
        m.rows_sq += r * r;
        m.cols_sq += k * k;
    }
    m.trace = static_cast<double>(trace);
    return m;
}

}  // namespace

double accuracy(Labels pred, Labels truth) {
    const std::size_t n = std::min(pred.size(), truth.size());
    std::uint64_t hits = 0;
    for (std::size_t i = 0; i < n; ++i) hits += pred[i] == truth[i] ? 1 : 0;
    // Hits are counted over the common prefix but divided by the length of pred, so an empty pred
    // gives 0/0.
    return static_cast<double>(hits) / static_cast<double>(pred.size());
}

double precision(Labels pred, Labels truth) {
    return macro_mean(pred, truth, [](const ClassCount& c) { return ratio(c.tp, c.tp + c.fp); });
}

double recall(Labels pred, Labels truth) {
    return macro_mean(pred, truth, [](const ClassCount& c) { return ratio(c.tp, c.tp + c.fn); });
}

double f1(Labels pred, Labels truth) { return macro_mean(pred, truth, f1_of); }

// Recall is averaged only over classes present in truth, so a label that is only predicted adds
// nothing and does not enlarge the divisor.
double balanced_accuracy(Labels pred, Labels truth) {
    double sum = 0.0;
    std::uint64_t n_true = 0;
    for (const ClassCount& c : detail::class_counts(pred, truth)) {
        if (c.tp + c.fn == 0) continue;
        sum += ratio(c.tp, c.tp + c.fn);
        ++n_true;
    }
    return n_true == 0 ? 0.0 : sum / static_cast<double>(n_true);
}

double cohens_kappa(Labels pred, Labels truth) {
    const Margins m = margins(pred, truth);
    const double h = static_cast<double>(pred.size());
    // Observed and chance agreement: pred {0,1} with truth {0,1} gives trace 2, row_col 2, p_o =
    // 1, p_e = 0.5 and kappa 1.
    const double p_o = m.trace / h;
    const double p_e = m.row_col / (h * h);
    // An empty prediction makes p_e NaN, which fails the test as well.
    if (std::abs(1.0 - p_e) > kDoubleEpsilon) return (p_o - p_e) / (1.0 - p_e);
    // Chance agreement of 1 means both lists hold a single identical class, and the result is then
    // defined as perfect agreement.
    return 1.0;
}

double mcc(Labels pred, Labels truth) {
    const Margins m = margins(pred, truth);
    const double s = static_cast<double>(pred.size());
    // This is MCC in count form, the trace times the sample size minus the sum of
    // true-by-predicted class counts.
    const double num = m.trace * s - m.row_col;
    const double den = std::sqrt((s * s - m.cols_sq) * (s * s - m.rows_sq));
    // The denominator is zero when either list holds only one class, and the result is then 0.
    return den > kDoubleEpsilon ? num / den : 0.0;
}

double rmse(Values pred, Values truth) {
    const std::size_t n = std::min(pred.size(), truth.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = pred[i] - truth[i];
        sum += d * d;
    }
    // The sum covers the common prefix, and the divisor is the length of pred.
    return std::sqrt(sum / static_cast<double>(pred.size()));
}

double mae(Values pred, Values truth) {
    const std::size_t n = std::min(pred.size(), truth.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += std::abs(pred[i] - truth[i]);
    return sum / static_cast<double>(pred.size());
}

double rsquared(Values pred, Values truth) {
    const std::size_t n = std::min(pred.size(), truth.size());
    double total = 0.0;
    for (double t : truth) total += t;
    // The mean is taken over all of truth, even past the length of pred.
    const double mean = total / static_cast<double>(truth.size());
    double ss_res = 0.0, ss_tot = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = truth[i] - pred[i];
        ss_res += d * d;
    }
    for (double t : truth) ss_tot += (t - mean) * (t - mean);
    // Constant truth makes ss_tot zero, and the result is then 0 rather than a division by zero.
    return ss_tot > 0 ? 1.0 - ss_res / ss_tot : 0.0;
}

double mape(Values pred, Values truth) {
    const std::size_t n = std::min(pred.size(), truth.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(truth[i]) > kDoubleEpsilon) sum += std::abs(pred[i] - truth[i]) / std::abs(truth[i]);
    return 1.0 / static_cast<double>(truth.size()) * sum;
}

// Returns the index of the first value that is not a non-negative integer, or values.size() on
// success; {0, 2, 1.5} returns 2, and NaN or infinity also stop the scan.
std::size_t to_class_labels(Values values, std::vector<std::uint64_t>& out) {
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (!(v == 0.0 || (v > 0 && std::isfinite(v) && v == std::trunc(v)))) return i;
        // Values at or above this bound map to UINT64_MAX instead of being converted.
        out[i] = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    }
    return values.size();
}

}  // namespace measure

// -------------------------------------------------------------- the measures

double Accuracy::score(const Prediction& p) const {
    // Every score method follows the same pattern: the helper's text names the measure, and the
    // spans are then handed to its function.
    const auto& c = labels_with_truth(p, "Accuracy");
    return measure::accuracy(c.labels, *c.truth);
}
double Precision::score(const Prediction& p) const {
    const auto& c = labels_with_truth(p, "Precision");
    return measure::precision(c.labels, *c.truth);
}
double Recall::score(const Prediction& p) const {
    const auto& c = labels_with_truth(p, "Recall");
    return measure::recall(c.labels, *c.truth);
}
double F1Score::score(const Prediction& p) const {
    const auto& c = labels_with_truth(p, "F1");
    return measure::f1(c.labels, *c.truth);
}
double BalancedAccuracy::score(const Prediction& p) const {
    const auto& c = labels_with_truth(p, "BalancedAccuracy");
    return measure::balanced_accuracy(c.labels, *c.truth);
}
double CohensKappa::score(const Prediction& p) const {
    const auto& c = labels_with_truth(p, "CohensKappa");
    return measure::cohens_kappa(c.labels, *c.truth);
}
double Mcc::score(const Prediction& p) const {
    const auto& c = labels_with_truth(p, "MCC");
    return measure::mcc(c.labels, *c.truth);
}
double Rmse::score(const Prediction& p) const {
    const auto& r = values_with_truth(p, "RMSE");
    return measure::rmse(r.values, *r.truth);
}
double Mae::score(const Prediction& p) const {
    const auto& r = values_with_truth(p, "MAE");
    return measure::mae(r.values, *r.truth);
}
double RSquared::score(const Prediction& p) const {
    const auto& r = values_with_truth(p, "R²");
    return measure::rsquared(r.values, *r.truth);
}
double Mape::score(const Prediction& p) const {
    const auto& r = values_with_truth(p, "MAPE");
    return measure::mape(r.values, *r.truth);
}

std::unique_ptr<Measure> measure_by_name(std::string_view name) {
    using Make = std::unique_ptr<Measure> (*)();
    struct Entry {
        std::string_view name;
        Make make;
    };
    static constexpr Entry kNames[] = {
        {"accuracy", []() -> std::unique_ptr<Measure> { return std::make_unique<Accuracy>(); }},
        {"precision", []() -> std::unique_ptr<Measure> { return std::make_unique<Precision>(); }},
        {"recall", []() -> std::unique_ptr<Measure> { return std::make_unique<Recall>(); }},
        {"f1", []() -> std::unique_ptr<Measure> { return std::make_unique<F1Score>(); }},
        {"balanced_accuracy", []() -> std::unique_ptr<Measure> { return std::make_unique<BalancedAccuracy>(); }},
        {"kappa", []() -> std::unique_ptr<Measure> { return std::make_unique<CohensKappa>(); }},
        {"mcc", []() -> std::unique_ptr<Measure> { return std::make_unique<Mcc>(); }},
        {"auc", []() -> std::unique_ptr<Measure> { return std::make_unique<AucRoc>(); }},
        {"logloss", []() -> std::unique_ptr<Measure> { return std::make_unique<LogLoss>(); }},
        {"brier", []() -> std::unique_ptr<Measure> { return std::make_unique<Brier>(); }},
        {"rmse", []() -> std::unique_ptr<Measure> { return std::make_unique<Rmse>(); }},
        {"mae", []() -> std::unique_ptr<Measure> { return std::make_unique<Mae>(); }},
        {"r2", []() -> std::unique_ptr<Measure> { return std::make_unique<RSquared>(); }},
        {"mape", []() -> std::unique_ptr<Measure> { return std::make_unique<Mape>(); }},
    };
    // The match is exact and case-sensitive, and each call builds a new instance; an unknown name
    // gives nullptr rather than raising.
    for (const Entry& e : kNames)
        if (e.name == name) return e.make();
    return nullptr;
}

}  // namespace orvex
