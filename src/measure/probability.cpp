// The measures over class-probability rows: AUC-ROC, log loss and Brier.
#include <algorithm>
#include <cmath>
#include <utility>

#include "error.h"
#include "kernels/rules.h"
#include "measure/class_counts.h"
#include "measure/measure.h"

namespace orvex {

// Rows of one fixed width; offsets_ stays null, which sends row() down the dense branch. Only the
// pointer is kept, so the buffer must outlive the view.
ProbaRows ProbaRows::dense(const double* data, std::size_t n_rows, std::size_t width) {
    ProbaRows r;
    r.data_ = data;
    r.n_rows_ = n_rows;
    r.width_ = width;
    return r;
}

// A non-null offsets_ makes row() use the offsets; width_ stays 0 and is not read.
ProbaRows ProbaRows::ragged(const double* data, const std::size_t* offsets, std::size_t n_rows) {
    ProbaRows r;
    r.data_ = data;
    r.offsets_ = offsets;
    r.n_rows_ = n_rows;
    return r;
}

namespace measure {

namespace {

// One sample's score for the class being ranked, and 1 when the sample belongs to that class.
struct Scored {
    double score;
    std::uint8_t positive;
};

// The distinct labels of `truth` in ascending order, with their counts; sized
// by the labels present, not by the largest one.
std::vector<std::pair<std::uint64_t, std::uint64_t>> label_counts(Labels truth) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (truth.empty()) return out;
    const std::uint64_t largest = *std::max_element(truth.begin(), truth.end());
    // A count array is used only when the largest label is small for the sample count. With 10
    // samples the bound is 84, so label 83 gets an array of 84 counts while label 1000 takes the
    // sorting path.
    if (largest < 2 * static_cast<std::uint64_t>(truth.size()) + 64) {
        std::vector<std::uint64_t> count(static_cast<std::size_t>(largest) + 1, 0);
        for (std::uint64_t t : truth) ++count[t];
        for (std::size_t j = 0; j < count.size(); ++j)
            if (count[j] > 0) out.emplace_back(j, count[j]);
        return out;
    }
    std::vector<std::uint64_t> sorted(truth.begin(), truth.end());
    std::sort(sorted.begin(), sorted.end());
    // Each run of equal values in the sorted copy gives one label and its count, in ascending
    // order.
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        out.emplace_back(sorted[i], j - i);
        i = j;
    }
    return out;
}

// Reorders `pairs` in place; 0.5 when only one kind of sample is present.
double auc_sorted(std::vector<Scored>& pairs) {
    // Largest score first, input order among equal scores; NaN scores go
    // last so that the order is a strict weak one.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Scored& a, const Scored& b) {
        if (std::isnan(a.score)) return false;
        if (std::isnan(b.score)) return true;
        return a.score > b.score;
    });
    std::uint64_t n_pos = 0;
    for (const Scored& s : pairs) n_pos += s.positive;
    const std::uint64_t n_neg = pairs.size() - n_pos;
    if (n_pos == 0 || n_neg == 0) return 0.5;

    // Each group of (near-)tied scores adds one trapezoid, so ties get half
    // credit. A NaN score never joins a group.
    double area = 0.0;
    std::uint64_t tp = 0, fp = 0;
    for (std::size_t i = 0; i < pairs.size();) {
        const double first = pairs[i].score;
        const std::uint64_t tp0 = tp, fp0 = fp;
        std::size_t j = i;
        do {
            if (pairs[j].positive) ++tp;
            else ++fp;
            ++j;
        } while (j < pairs.size() && std::abs(pairs[j].score - first) < kDoubleEpsilon);
        // Each trapezoid counts positive-over-negative pairs: scores 0.9+, 0.5+, 0.5-, 0.1- add 0,
        // then (1+2)·1·0.5 = 1.5, then (2+2)·1·0.5 = 2. The total 3.5 is divided by 2·2, giving
        // 0.875.
        area += static_cast<double>(tp0 + tp) * static_cast<double>(fp - fp0) * 0.5;
        i = j;
    }
    return area / (static_cast<double>(n_neg) * static_cast<double>(n_pos));
}

}  // namespace

double auc_binary(Values scores, std::span<const std::uint8_t> positive) {
    // Entries beyond the shorter span are ignored.
    const std::size_t n = std::min(scores.size(), positive.size());
    std::vector<Scored> pairs(n);
    // Any non-zero flag becomes 1, so the positive count adds exactly one per positive sample.
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {scores[i], static_cast<std::uint8_t>(positive[i] != 0)};
    return auc_sorted(pairs);
}

double auc_roc(Labels truth, const ProbaRows& proba) {
    const std::size_t n = std::min(truth.size(), proba.size());
    // The largest label is taken over all of `truth`. Every row is checked before any pass, so a
    // short row fails before sorting begins.
    const std::uint64_t largest = truth.empty() ? 0 : *std::max_element(truth.begin(), truth.end());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t w = proba.row(i).size();
        if (w <= largest)
            raise(OrvexError::incompatible_prediction(
                format("AUC-ROC requires probability rows covering classes 0 to {}, but row {} has {} entries", largest,
                       i, w)));
    }
    std::vector<Scored> pairs(n);
    auto one_against_rest = [&](std::uint64_t j) {
        for (std::size_t i = 0; i < n; ++i)
            pairs[i] = {proba.row(i)[static_cast<std::size_t>(j)], static_cast<std::uint8_t>(truth[i] == j)};
        return auc_sorted(pairs);
    };
    // With labels 0 and 1 only, one pass with class 1 as positive gives the score.
    if (largest == 1) return one_against_rest(1);

    // Classes without a positive are skipped, so only the labels present in
    // the truth need a pass.
    double sum = 0.0;
    std::uint64_t counted = 0;
    // `pairs` is refilled for each class, so one buffer serves all passes.
    for (const auto& [label, count] : label_counts(truth.first(n))) {
        if (count == n) continue;  // no negative
        sum += one_against_rest(label);
        ++counted;
    }
    // Unweighted mean over the classes that had both positives and negatives.
    return counted == 0 ? 0.5 : sum / static_cast<double>(counted);
}

double logloss(Labels truth, const ProbaRows& proba) {
    const std::size_t n = std::min(truth.size(), proba.size());
    // Clamping keeps log finite: 0 becomes kLogFloor and 1 becomes 1 - kLogFloor.
    constexpr double kLow = kLogFloor, kHigh = 1.0 - kLogFloor;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> row = proba.row(i);
        if (truth[i] >= row.size())
            raise(OrvexError::incompatible_prediction(
                format("LogLoss requires a probability for each true label, but row {} has {} entries for label {}", i,
                       row.size(), truth[i])));
        const double p = row[static_cast<std::size_t>(truth[i])];
        double q = p > kLow ? p : kLow;  // NaN becomes kLow
        q = std::min(q, kHigh);
        sum += std::log(q);
    }
    // Mean of -log over `truth.size()`.
    return -(1.0 / static_cast<double>(truth.size())) * sum;
}

double brier(Labels truth, const ProbaRows& proba) {
    const std::size_t n = std::min(truth.size(), proba.size());
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> row = proba.row(i);
        double row_sum = 0.0;
        for (std::size_t j = 0; j < row.size(); ++j) {
            // Squared distance from the one-hot truth: row [0.7, 0.2, 0.1] with label 0 adds 0.09
            // + 0.04 + 0.01 = 0.14. A row too short for its label adds only its own squares.
            const double d = row[j] - (j == truth[i] ? 1.0 : 0.0);
            row_sum += d * d;
        }
        total += row_sum;
    }
    return 1.0 / static_cast<double>(truth.size()) * total;
}

}  // namespace measure

namespace {

// A dense view over the matrix's own buffer, valid while the matrix lives.
ProbaRows proba_rows(const ProbabilityMatrix& m) { return ProbaRows::dense(m.data.data(), m.rows, m.cols); }

}  // namespace

// Each score fetches the truth and probability matrix, named for error texts, then calls the span
// form over a view of the matrix.
double AucRoc::score(const Prediction& p) const {
    const auto& c = detail::probabilities_with_truth(p, "AUC-ROC");
    return measure::auc_roc(*c.truth, proba_rows(*c.probabilities));
}
double LogLoss::score(const Prediction& p) const {
    const auto& c = detail::probabilities_with_truth(p, "LogLoss");
    return measure::logloss(*c.truth, proba_rows(*c.probabilities));
}
double Brier::score(const Prediction& p) const {
    const auto& c = detail::probabilities_with_truth(p, "Brier");
    return measure::brier(*c.truth, proba_rows(*c.probabilities));
}

}  // namespace orvex
