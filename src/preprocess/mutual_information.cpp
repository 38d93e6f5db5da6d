/*
 * Turns values into ten-bin codes and reads entropies and mutual information (in nats) off
 * fixed-size count arrays indexed by those codes. Columns are binned once per call with
 * bin_columns; information gain pairs the bins with class codes of the target, while mutual
 * information and greedy_select bin the target like a column. greedy_select keeps one running
 * value per remaining column and, at each step, folds in only the column just chosen.
 */
#include "preprocess/mutual_information.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"

namespace orvex {

namespace {

// Example: lo = 0, width = 5, v = 2.3 gives t = 4.6 and bin 4. NaN values, and infinite ranges
// (where the quotient is NaN), land in bin 0.
inline std::uint8_t bin_of(double v, double lo, double width) {
    const double t = (v - lo) / width * 10.0;
    if (std::isnan(t) || t < 0) return 0;
    // The maximum gives t = 10, so this puts it in bin 9 and keeps the cast within 0..9.
    if (t >= 9.0) return 9;
    return static_cast<std::uint8_t>(t);
}

// -sum of c/N ln(c/N) over the non-zero counts, in table order.
template <class Count, std::size_t K>
double entropy_of(const std::array<Count, K>& counts, double n) {
    double h = 0;
    for (Count c : counts)
        if (c > 0) {
            const double q = static_cast<double>(c) / n;
            h -= q * std::log(q);
        }
    return h;
}

using Joint = std::array<std::uint64_t, kInfoBins * kInfoBins>;
using Triple = std::array<std::uint64_t, kInfoBins * kInfoBins * kInfoBins>;
using Single = std::array<std::uint64_t, kInfoBins>;

// Counts of the pairs (a_i, b_i) over the first m positions, a-major.
Joint joint_counts(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t m) {
    Joint j{};
    // Each index a * 10 + b is below 100; the counts sum to m, not to the n callers divide by.
    for (std::size_t i = 0; i < m; ++i) ++j[a[i] * kInfoBins + b[i]];
    return j;
}

// Mutual information from the joint counts of (a, b), divided by n.
double mi_from_joint(const Joint& j, double n) {
    Single rows{}, cols{};
    for (std::size_t r = 0; r < kInfoBins; ++r)
        for (std::size_t c = 0; c < kInfoBins; ++c) {
            rows[r] += j[r * kInfoBins + c];
            cols[c] += j[r * kInfoBins + c];
        }
    double mi = 0;
    for (std::size_t r = 0; r < kInfoBins; ++r) {
        if (rows[r] == 0) continue;
        const double pr = static_cast<double>(rows[r]) / n;
        for (std::size_t c = 0; c < kInfoBins; ++c) {
            const std::uint64_t count = j[r * kInfoBins + c];
            if (count == 0) continue;
            const double pj = static_cast<double>(count) / n;
            const double pc = static_cast<double>(cols[c]) / n;
            // Empty cells are skipped; a non-empty cell has non-zero row and column totals, so the
            // quotient is finite.
            mi += pj * std::log(pj / (pc * pr));
        }
    }
    // Rounding can leave a slightly negative sum, and NaN fails the test; both give 0.
    return mi > 0 ? mi : 0.0;
}

inline double clamp_information(double v) { return v > 0 ? v : 0.0; }

}  // namespace

Bins equal_width_bins(std::span<const double> values) {
    ValueRange range;
    for (double v : values) range.add(v);
    const double width = range.width();
    Bins out;
    out.bins_.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out.bins_[i] = bin_of(values[i], range.lo, width);
    return out;
}

// Same bins as equal_width_bins on each column, found by two row-by-row passes (ranges, then bins)
// without copying columns out.
std::vector<Bins> bin_columns(const Matrix& x) {
    const std::size_t n = x.rows(), p = x.cols();
    std::vector<ValueRange> ranges(p);
    for (std::size_t i = 0; i < n; ++i) {
        const double* r = x.row(i);
        for (std::size_t f = 0; f < p; ++f) ranges[f].add(r[f]);
    }
    std::vector<double> lo(p), width(p);
    for (std::size_t f = 0; f < p; ++f) {
        lo[f] = ranges[f].lo;
        width[f] = ranges[f].width();
    }
    std::vector<Bins> out(p);
    for (Bins& b : out) b.bins_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* r = x.row(i);
        for (std::size_t f = 0; f < p; ++f) out[f].bins_[i] = bin_of(r[f], lo[f], width[f]);
    }
    return out;
}

double mi_from_bins(const Bins& a, const Bins& b) {
    const std::size_t m = std::min(a.size(), b.size());
    return mi_from_joint(joint_counts(a.view(), b.view(), m), static_cast<double>(a.size()));
}

double joint_entropy(const Bins& a, const Bins& b) {
    const std::size_t m = std::min(a.size(), b.size());
    return entropy_of(joint_counts(a.view(), b.view(), m), static_cast<double>(a.size()));
}

double conditional_mi(const Bins& x, const Bins& y, const Bins& z) {
    ORVEX_REQUIRE(y.size() >= x.size() && z.size() >= x.size(), "conditional_mi: y and z shorter than x");
    const double h_xz = joint_entropy(x, z);
    const double h_yz = joint_entropy(y, z);
    Triple t{};
    for (std::size_t i = 0; i < x.size(); ++i) ++t[x[i] * 100u + y[i] * 10u + z[i]];
    const double h_xyz = entropy_of(t, static_cast<double>(x.size()));
    Single zc{};
    for (std::size_t i = 0; i < z.size(); ++i) ++zc[z[i]];
    const double h_z = entropy_of(zc, static_cast<double>(z.size()));
    // Example: with z constant, H(z) = 0 and the other terms reduce to H(x) + H(y) - H(x,y), which
    // is I(x; y).
    return clamp_information(h_xz + h_yz - h_xyz - h_z);
}

std::vector<double> InformationGainFilter::score(const Matrix& x, const std::vector<double>& y) const {
    const std::size_t n_rows = x.rows(), p = x.cols();
    const ClassCodes classes = encode_classes(y);
    const std::size_t k = classes.count;
    const double n = static_cast<double>(n_rows);
    std::vector<std::uint64_t> class_total(k, 0);
    for (std::uint64_t c : classes.codes) ++class_total[c];
    double h_y = 0;
    // The guard keeps n = 0 out of the division when there are no rows.
    if (n_rows > 0)
        for (std::uint64_t t : class_total)
            if (t > 0) {
                const double q = static_cast<double>(t) / n;
                h_y -= q * std::log(q);
            }

    const std::vector<Bins> bins = bin_columns(x);
    // One table of 10 * k counts, cell bin * k + class, is allocated once and cleared per column.
    std::vector<std::uint64_t> table(checked_product(kInfoBins, k));
    std::vector<double> scores(p);
    for (std::size_t f = 0; f < p; ++f) {
        std::fill(table.begin(), table.end(), 0);
        Single bin_total{};
        const std::span<const std::uint8_t> b = bins[f].view();
        for (std::size_t i = 0; i < n_rows; ++i) {
            ++table[b[i] * k + classes.codes[i]];
            ++bin_total[b[i]];
        }
        double h_cond = 0;
        for (std::size_t bin = 0; bin < kInfoBins; ++bin) {
            if (bin_total[bin] == 0) continue;
            const double tb = static_cast<double>(bin_total[bin]);
            double e = 0;
            for (std::size_t c = 0; c < k; ++c) {
                const std::uint64_t count = table[bin * k + c];
                if (count == 0) continue;
                const double q = static_cast<double>(count) / tb;
                e -= q * std::log(q);
            }
            h_cond += (tb / n) * e;
        }
        // h_cond is the class entropy within each bin weighted by the bin's share of rows.
        // Example: two equally common classes give h_y = ln 2 ≈ 0.693; a column whose bins each
        // hold one class gives h_cond = 0 and scores 0.693.
        scores[f] = clamp_information(h_y - h_cond);
    }
    return scores;
}

std::vector<double> MutualInfoFilter::score(const Matrix& x, const std::vector<double>& y) const {
    // A class target is binned here as numbers, like any column, rather than coded as labels.
    const Bins target = equal_width_bins(y);
    const std::vector<Bins> bins = bin_columns(x);
    std::vector<double> scores(x.cols());
    for (std::size_t f = 0; f < x.cols(); ++f) scores[f] = mi_from_bins(bins[f], target);
    return scores;
}

namespace {

// What a greedy step needs of every chosen column, computed once when it is
// chosen: its joint code with the target (10 * Y + s), H(Y, s) and H(s).
struct ChosenColumn {
    std::vector<std::uint8_t> target_code;
    double h_target_joint = 0;
    double h_self = 0;
};

ChosenColumn describe_chosen(const Bins& s, const Bins& target) {
    ChosenColumn out;
    const std::size_t n = s.size();
    out.target_code.resize(n);
    Single self{};
    for (std::size_t i = 0; i < n; ++i) {
        // Both parts are below 10, so the code fits a byte and matches the y * 10 + z part of the
        // index conditional_mi uses.
        out.target_code[i] = static_cast<std::uint8_t>(target[i] * kInfoBins + s[i]);
        ++self[s[i]];
    }
    out.h_target_joint = joint_entropy(target, s);
    out.h_self = entropy_of(self, static_cast<double>(n));
    return out;
}

// conditional_mi(f, Y, s) with the parts that depend on s alone taken from
// `chosen`: one pass over the rows for the (f, Y, s) counts, from which the
// (f, s) counts follow exactly.
double conditional_mi_given(const Bins& f, const ChosenColumn& chosen) {
    const std::size_t n = f.size();
    Triple t{};
    const std::span<const std::uint8_t> fb = f.view();
    const std::uint8_t* code = chosen.target_code.data();
    // f * 100 plus the stored code is the slot conditional_mi(f, Y, s) would fill.
    for (std::size_t i = 0; i < n; ++i) ++t[fb[i] * 100u + code[i]];
    Joint fs{};
    // Summing out the target bin gives the (f, s) counts without another pass over the rows.
    for (std::size_t a = 0; a < kInfoBins; ++a)
        for (std::size_t yb = 0; yb < kInfoBins; ++yb)
            for (std::size_t s = 0; s < kInfoBins; ++s) fs[a * kInfoBins + s] += t[a * 100 + yb * kInfoBins + s];
    const double nd = static_cast<double>(n);
    const double h_xz = entropy_of(fs, nd);
    const double h_xyz = entropy_of(t, nd);
    return clamp_information(h_xz + chosen.h_target_joint - h_xyz - chosen.h_self);
}

}  // namespace

std::vector<double> greedy_select(const Matrix& x, const std::vector<double>& y, GreedyRule rule) {
    const std::size_t p = x.cols();
    const Bins target = equal_width_bins(y);
    const std::vector<Bins> bins = bin_columns(x);
    std::vector<double> relevance(p);
    for (std::size_t j = 0; j < p; ++j) relevance[j] = mi_from_bins(bins[j], target);

    // Each rule folds the chosen columns into one running value per column,
    // in selection order, so a step only adds the newest chosen column.
    const bool minimum = rule == GreedyRule::Jmim || rule == GreedyRule::Cmim;
    // The first step ranks by relevance and never reads this value, so a minimum rule's first fold
    // just replaces +infinity.
    std::vector<double> folded(p, minimum ? std::numeric_limits<double>::infinity() : 0.0);
    std::vector<char> remaining(p, 1);
    std::vector<double> scores(p, 0.0);
    std::size_t n_chosen = 0;
    for (std::size_t t = 0; t < p; ++t) {
        cancel_point();
        double best = -std::numeric_limits<double>::infinity();
        std::size_t chosen = p;
        for (std::size_t j = 0; j < p; ++j) {
            if (!remaining[j]) continue;
            // Taking the first remaining column before comparing means a column is chosen even if
            // every value is NaN; the strict > below keeps the lowest index on ties.
            if (chosen == p) chosen = j;
            double v;
            if (n_chosen == 0) {
                v = relevance[j];
            } else if (rule == GreedyRule::Mrmr) {
                v = relevance[j] - folded[j] / static_cast<double>(n_chosen);
            } else {
                v = folded[j];
            }
            if (v > best) {
                best = v;
                chosen = j;
            }
        }
        remaining[chosen] = 0;
        // Example: with p = 3 the picks score 3, 2 and 1.
        scores[chosen] = static_cast<double>(p - t);
        ++n_chosen;
        // No candidate is left after the last pick, so the fold is skipped.
        if (t + 1 == p) break;

        const Bins& s = bins[chosen];
        if (rule == GreedyRule::Mrmr) {
            // mRMR keeps the sum of I(f; s); the step divides it by n_chosen for the mean.
            for (std::size_t j = 0; j < p; ++j)
                if (remaining[j]) folded[j] += mi_from_bins(bins[j], s);
            continue;
        }
        // The parts of I(f; Y | s) that depend on s alone are computed once and shared by every
        // remaining candidate.
        const ChosenColumn described = describe_chosen(s, target);
        for (std::size_t j = 0; j < p; ++j) {
            if (!remaining[j]) continue;
            const double cmi = conditional_mi_given(bins[j], described);
            switch (rule) {
            // relevance[chosen] is I(s; Y) of the column just chosen.
            case GreedyRule::Jmi: folded[j] += cmi + relevance[chosen]; break;
            case GreedyRule::Jmim: folded[j] = std::min(folded[j], cmi + relevance[chosen]); break;
            case GreedyRule::Cmim: folded[j] = std::min(folded[j], cmi); break;
            case GreedyRule::Mrmr: break;
            }
        }
    }
    return scores;
}

}  // namespace orvex
