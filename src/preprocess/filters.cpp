/*
 * Scores every column of a feature matrix against a target and returns the best columns.
 * run_filter picks a filter by name and checks the target: its length always, and whether it holds
 * class labels only for filters that need them. It then calls the filter's score, ranks columns
 * with rank_scores and keeps the top k with their names. The variance, correlation and ANOVA F
 * scores are computed here from row-major passes over column_means. ANOVA relies on encode_classes
 * to number labels densely.
 */
#include "preprocess/filters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "error.h"
#include "kernels/rules.h"
#include "preprocess/mutual_information.h"
#include "preprocess/relief.h"

namespace orvex {

namespace {

// Standard deviations below this count as zero (a constant column or target).
constexpr double kConstantStd = 1e-10;
// Within- and between-class sums of squares below this count as zero.
constexpr double kConstantSumSq = 1e-10;

// Column sums in one row-major pass (each column summed in row order).
std::vector<double> column_sums(const Matrix& x) {
    // Each column is summed in row order, so a column's sum does not depend on how many columns
    // the matrix has.
    std::vector<double> sums(x.cols(), 0.0);
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const double* r = x.row(i);
        for (std::size_t f = 0; f < x.cols(); ++f) sums[f] += r[f];
    }
    return sums;
}

// Dividing by the row count gives population means; with zero rows every mean is 0/0, which is
// NaN.
std::vector<double> column_means(const Matrix& x) {
    std::vector<double> m = column_sums(x);
    const double n = static_cast<double>(x.rows());
    for (double& v : m) v /= n;
    return m;
}

}  // namespace

// Population variance (divided by n, not n - 1), found in two passes: means first, then squared
// deviations. The target is not read. Example: a column 1, 3 has mean 2 and squared deviations
// summing to 2, so it scores 1.
std::vector<double> VarianceFilter::score(const Matrix& x, const std::vector<double>&) const {
    const std::size_t p = x.cols();
    const std::vector<double> mean = column_means(x);
    std::vector<double> ss(p, 0.0);
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const double* r = x.row(i);
        for (std::size_t f = 0; f < p; ++f) {
            const double d = r[f] - mean[f];
            ss[f] += d * d;
        }
    }
    const double n = static_cast<double>(x.rows());
    for (double& v : ss) v /= n;
    return ss;
}

// Absolute Pearson correlation from population moments. Example: x = 1, 2, 3 and y = 2, 4, 6 give
// cov/n = 4/3, std_x = sqrt(2/3) and std_y = sqrt(8/3), so the score is (4/3)/(4/3) = 1.
std::vector<double> CorrelationFilter::score(const Matrix& x, const std::vector<double>& y) const {
    const std::size_t p = x.cols(), n_rows = x.rows();
    const double n = static_cast<double>(n_rows);
    double sum_y = 0;
    for (double v : y) sum_y += v;
    const double mean_y = sum_y / n;
    double ss_y = 0;
    for (double v : y) ss_y += (v - mean_y) * (v - mean_y);
    const double std_y = std::sqrt(ss_y / n);
    std::vector<double> scores(p, 0.0);
    // A near-constant target leaves every score at 0 before any column is read.
    if (std_y < kConstantStd) return scores;

    const std::vector<double> mean = column_means(x);
    std::vector<double> ss(p, 0.0), cov(p, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* r = x.row(i);
        const double dy = y[i] - mean_y;
        for (std::size_t f = 0; f < p; ++f) {
            const double d = r[f] - mean[f];
            ss[f] += d * d;
            cov[f] += d * dy;
        }
    }
    for (std::size_t f = 0; f < p; ++f) {
        const double std_x = std::sqrt(ss[f] / n);
        // A near-constant column keeps score 0 rather than dividing by a tiny std.
        if (std_x < kConstantStd) continue;
        scores[f] = std::fabs((cov[f] / n) / (std_x * std_y));
    }
    return scores;
}

// One-way ANOVA F per column: between-class mean square over within-class mean square. With at
// most one class, every score is 0.
std::vector<double> AnovaFilter::score(const Matrix& x, const std::vector<double>& y) const {
    const std::size_t p = x.cols(), n_rows = x.rows();
    const ClassCodes classes = encode_classes(y);
    const std::size_t k = classes.count;
    std::vector<double> scores(p, 0.0);
    if (k <= 1) return scores;

    // Per class: the count and the column sums (class-major, p per class).
    std::vector<double> class_sum(checked_product(k, p), 0.0);
    std::vector<std::uint64_t> class_n(k, 0);
    std::vector<double> total(p, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* r = x.row(i);
        const std::size_t c = classes.codes[i];
        double* s = class_sum.data() + c * p;
        ++class_n[c];
        for (std::size_t f = 0; f < p; ++f) {
            total[f] += r[f];
            s[f] += r[f];
        }
    }
    const double n = static_cast<double>(n_rows);
    std::vector<double> ssb(p, 0.0);
    // class_sum becomes the class means.
    for (std::size_t c = 0; c < k; ++c) {
        // encode_classes gives a code only to a label it has seen, so every class counts at least
        // one row; the check still keeps nc from being zero.
        if (class_n[c] == 0) continue;
        const double nc = static_cast<double>(class_n[c]);
        double* s = class_sum.data() + c * p;
        for (std::size_t f = 0; f < p; ++f) {
            s[f] /= nc;
            // total[f] / n is the column's overall mean, so ssb sums class size times the squared
            // gap between class mean and overall mean.
            const double d = s[f] - total[f] / n;
            ssb[f] += nc * (d * d);
        }
    }
    std::vector<double> ssw(p, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* r = x.row(i);
        const double* m = class_sum.data() + classes.codes[i] * p;
        for (std::size_t f = 0; f < p; ++f) {
            const double d = r[f] - m[f];
            ssw[f] += d * d;
        }
    }
    const double kd = static_cast<double>(k);
    for (std::size_t f = 0; f < p; ++f) {
        if (ssw[f] < kConstantSumSq) {
            // No spread within the classes: the classes separate the column
            // perfectly, unless the class means do not differ either (a
            // constant column), which carries no signal at all.
            scores[f] = ssb[f] < kConstantSumSq ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (n_rows == k) {
            scores[f] = 0.0;
        } else {
            // Example: k = 2, n = 4, ssb = 8 and ssw = 2 give (8 / 1) / (2 / 2) = 8.
            scores[f] = (ssb[f] / (kd - 1)) / (ssw[f] / (n - kd));
        }
    }
    return scores;
}

// Numbers labels in the order they first appear, from 0 up. Example: y = 5, 2, 5, 2000 gives codes
// 0, 1, 0, 2 and a count of 3; 2000 lies beyond the table and goes through the map.
ClassCodes encode_classes(const std::vector<double>& y) {
    ClassCodes out;
    out.codes.resize(y.size());
    // Small non-negative labels (the usual case) are numbered through a table,
    // any other key through a map.
    constexpr std::int64_t kTable = 1024;
    std::vector<std::uint64_t> table(kTable, std::numeric_limits<std::uint64_t>::max());
    std::unordered_map<std::int64_t, std::uint64_t> other;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const std::int64_t key = saturating_i64(y[i]);
        std::uint64_t* slot;
        if (key >= 0 && key < kTable) {
            slot = &table[static_cast<std::size_t>(key)];
        } else {
            slot = &other.try_emplace(key, std::numeric_limits<std::uint64_t>::max()).first->second;
        }
        // The maximum value marks a key not yet seen, so each new key takes the next count.
        if (*slot == std::numeric_limits<std::uint64_t>::max()) *slot = out.count++;
        out.codes[i] = *slot;
    }
    return out;
}

// Refuses NaN, infinite, negative or fractional labels, naming the first offending index.
void check_class_target(const std::vector<double>& y) {
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double v = y[i];
        if (std::isfinite(v) && v >= 0 && std::trunc(v) == v) continue;
        raise_invalid(format("this filter scores features against a discrete class target, but target[{}] = {} is not "
                             "a non-negative integer class label; for a continuous target use the correlation, "
                             "mutual_info, or relief filter instead",
                             i, v));
    }
}

// The flag says whether the filter needs a class target. An unknown name returns an empty
// NamedFilter whose null filter run_filter turns into an error.
NamedFilter filter_from_name(std::string_view name) {
    if (name == "variance") return {std::make_unique<VarianceFilter>(), false};
    if (name == "correlation") return {std::make_unique<CorrelationFilter>(), false};
    if (name == "anova_f") return {std::make_unique<AnovaFilter>(), true};
    if (name == "information_gain") return {std::make_unique<InformationGainFilter>(), true};
    if (name == "mutual_information") return {std::make_unique<MutualInfoFilter>(), false};
    if (name == "mrmr") return {std::make_unique<MrmrFilter>(), false};
    if (name == "jmi") return {std::make_unique<JmiFilter>(), false};
    if (name == "jmim") return {std::make_unique<JmimFilter>(), false};
    if (name == "cmim") return {std::make_unique<CmimFilter>(), false};
    if (name == "relief") return {std::make_unique<ReliefFilter>(), false};
    return {};
}

// A stable descending sort: tied scores keep the lower column first, and NaN scores sort last.
// Example: scores 0.2, NaN, 0.5, 0.2 rank as columns 2, 0, 3, 1.
std::vector<std::size_t> rank_scores(const std::vector<double>& scores) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return greater_nan_last(scores[a], scores[b]); });
    return order;
}

std::vector<std::pair<std::string, double>> run_filter(std::string_view name, const Matrix& x,
                                                       const std::vector<double>& y,
                                                       const std::vector<std::string>& feature_names,
                                                       std::uint64_t k) {
    const NamedFilter selected = filter_from_name(name);
    if (!selected.filter) raise(OrvexError::other(format("Unknown filter: {}", name)));
    // Checked before scoring, since the scorers read y[i] for every row of x.
    if (y.size() != x.rows()) raise(OrvexError::dimension_mismatch(x.rows(), y.size()));
    if (selected.class_target) check_class_target(y);
    const std::vector<double> scores = selected.filter->score(x, y);
    const std::vector<std::size_t> order = rank_scores(scores);
    const std::size_t p = x.cols();
    // The given names are used only when there is exactly one per column; otherwise each column is
    // named "f" plus its index.
    const bool own_names = feature_names.size() == p;
    // k is capped at the column count, and k = 0 returns an empty list.
    const std::size_t take = k < p ? static_cast<std::size_t>(k) : p;
    std::vector<std::pair<std::string, double>> out;
    out.reserve(take);
    for (std::size_t r = 0; r < take; ++r) {
        const std::size_t j = order[r];
        out.emplace_back(own_names ? feature_names[j] : format("f{}", j), scores[j]);
    }
    return out;
}

}  // namespace orvex
