/*
 * Appends nodes to the flat ObliqueNodes store and grows oblique trees on it. build pops pending
 * nodes from an explicit stack, and for each one tries n_projections random sparse projections.
 * For each projection it sorts the node's rows by projected value and scans every cut with a
 * criterion object (Gini for classes, variance for targets) that keeps running left and right
 * sums. The best cut over all projections becomes a split whose two child row lists are pushed
 * back on the stack; otherwise the criterion appends a leaf. Each new node's index is linked into
 * its parent as it is made, and splits add to feature_importances.
 */
#include "learner/oblique/oblique_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "kernels/radix_sort.h"
#include "learner/tree/cart.h"

namespace orvex {

// The projection is copied into `terms`. The children stay 0 until build links them.
std::size_t ObliqueNodes::add_split(std::span<const ProjectionTerm> projection, double threshold) {
    Node n;
    n.kind = Kind::Split;
    n.threshold = threshold;
    n.term_offset = terms.size();
    n.term_len = projection.size();
    terms.insert(terms.end(), projection.begin(), projection.end());
    nodes.push_back(n);
    return nodes.size() - 1;
}

// The frequencies are copied into `probs`, and the node records their span there.
std::size_t ObliqueNodes::add_class_leaf(std::uint64_t class_index, std::span<const double> frequencies) {
    Node n;
    n.kind = Kind::ClassLeaf;
    n.class_index = class_index;
    n.prob_offset = probs.size();
    n.prob_len = frequencies.size();
    probs.insert(probs.end(), frequencies.begin(), frequencies.end());
    nodes.push_back(n);
    return nodes.size() - 1;
}

// A value leaf stores its value in the node and adds nothing to `terms` or `probs`.
std::size_t ObliqueNodes::add_value_leaf(double value) {
    Node n;
    n.kind = Kind::ValueLeaf;
    n.value = value;
    nodes.push_back(n);
    return nodes.size() - 1;
}

// For example, with k = 3 and 2 features, m is 2: both columns are drawn, then 2 signs.
std::vector<ProjectionTerm> ObliqueTreeBuilder::random_projection(std::size_t k, std::size_t n_features, Rng& rng) {
    const std::size_t m = std::min(k, n_features);
    std::vector<std::size_t> order(n_features);
    std::iota(order.begin(), order.end(), std::size_t{0});
    rng.shuffle_front(order, m);  // every column draw comes before any sign draw
    std::vector<ProjectionTerm> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        out[i].feature = order[i];
        // A set top bit gives +1, a clear one gives -1.
        out[i].weight = (rng.next_u32() >> 31) != 0 ? 1.0 : -1.0;
    }
    return out;
}

namespace oblique {

// The frequencies sum to 1 over the rows. `indices` must not be empty or every frequency divides
// by zero; build never calls this with an empty list.
std::size_t classification_leaf(ObliqueNodes& tree, std::span<const std::uint64_t> y,
                                std::span<const std::size_t> indices, std::size_t n_classes) {
    std::vector<double> freq(n_classes, 0.0);
    std::vector<std::size_t> counts(n_classes, 0);
    for (std::size_t r : indices) ++counts[y[r]];
    std::size_t best = 0;
    const double n = static_cast<double>(indices.size());
    for (std::size_t c = 0; c < n_classes; ++c) {
        freq[c] = static_cast<double>(counts[c]) / n;
        // With >=, a later class with an equal count wins: counts [2, 3, 3] give class 2.
        if (counts[c] >= counts[best]) best = c;
    }
    return tree.add_class_leaf(best, freq);
}

}  // namespace oblique

namespace {

using Projected = ValueRow;  // a projected value and its row

// Below this many rows a comparison sort beats the radix sort's passes.
constexpr std::size_t kRadixMinRows = 512;

// Sorts by ascending projected value, equal values keeping their list order.
// Zeros of both signs are equal here (their sign is dropped, as no split
// can separate them); NaN projections (opposite infinities in one
// projection) go after every number.
void sort_projected(std::vector<Projected>& v, std::vector<Projected>& tmp) {
    bool has_nan = false;
    for (Projected& p : v) {
        if (p.v == 0) p.v = 0.0;
        has_nan = has_nan || std::isnan(p.v);
    }
    // The radix sort is used only for 512 or more rows and only when no NaN is present. `tmp` is
    // its scratch buffer, kept by the caller across calls.
    if (v.size() >= kRadixMinRows && !has_nan) {
        tmp.resize(v.size());
        radix_sort_values(v.data(), v.size(), tmp.data());
        return;
    }
    // Being stable keeps equal values in their input order, as the radix path does.
    std::stable_sort(v.begin(), v.end(), [](const Projected& a, const Projected& b) { return less_nan_last(a.v, b.v); });
}

// Gini impurity over class labels; the scan recomputes both sides' sums at
// every candidate position.
struct GiniCriterion {
    std::span<const std::uint64_t> y;
    std::size_t n_classes;
    std::vector<std::size_t> node, left, right;

    // One minus the sum of squared class shares: counts [1, 3] with n = 4 give 1 - (1/16 + 9/16) =
    // 0.375.
    static double gini(std::span<const std::size_t> counts, double n) {
        double s = 0;
        for (std::size_t c : counts) {
            const double f = static_cast<double>(c) / n;
            s += f * f;
        }
        return 1.0 - s;
    }
    bool pure(std::span<const std::size_t> rows) const {
        for (std::size_t r : rows)
            if (y[r] != y[rows[0]]) return false;
        return true;
    }
    // Besides returning the impurity, this leaves the node's class counts in `node`, which `begin`
    // copies; build calls it before every scan.
    double impurity(std::span<const std::size_t> rows) {
        node.assign(n_classes, 0);
        for (std::size_t r : rows) ++node[y[r]];
        return gini(node, static_cast<double>(rows.size()));
    }
    std::size_t leaf(ObliqueNodes& tree, std::span<const std::size_t> rows) const {
        return oblique::classification_leaf(tree, y, rows, n_classes);
    }
    // Every sample on the right; `move` shifts the next one to the left.
    void begin(std::span<const Projected>) {
        left.assign(n_classes, 0);
        // Valid only after `impurity` has counted the same rows.
        right = node;
    }
    void move(const Projected& p) {
        ++left[y[p.row]];
        --right[y[p.row]];
    }
    // `i` rows are on the left, with 1 <= i < n, so neither side divides by zero.
    double gain_at(std::size_t i, std::size_t n, double impurity) const {
        const double fi = static_cast<double>(i), fn = static_cast<double>(n), fr = static_cast<double>(n - i);
        return impurity - (fi / fn) * gini(left, fi) - (fr / fn) * gini(right, fr);
    }
};

// Variance of regression targets, with running sums of the targets centred
// on the node mean.
struct VarianceCriterion {
    std::span<const double> y;
    // Set by `impurity`; `begin` and `move` centre every target on it.
    double mean = 0;
    double l1 = 0, l2 = 0, r1 = 0, r2 = 0;

    bool pure(std::span<const std::size_t> rows) const {
        for (std::size_t r : rows)
            if (!(std::abs(y[r] - y[rows[0]]) < kDoubleEpsilon)) return false;
        return true;
    }
    double impurity(std::span<const std::size_t> rows) {
        mean = mean_of(rows);
        double s = 0;
        for (std::size_t r : rows) s += (y[r] - mean) * (y[r] - mean);
        // This is the population variance, dividing by n.
        return s / static_cast<double>(rows.size());
    }
    double mean_of(std::span<const std::size_t> rows) const {
        double s = 0;
        for (std::size_t r : rows) s += y[r];
        return s / static_cast<double>(rows.size());
    }
    std::size_t leaf(ObliqueNodes& tree, std::span<const std::size_t> rows) const {
        return tree.add_value_leaf(mean_of(rows));
    }
    // Centring on the node mean makes r1 start near 0 and r2 at n times the variance, which keeps
    // the later subtractions small.
    void begin(std::span<const Projected> sorted) {
        l1 = l2 = r1 = r2 = 0;
        for (const Projected& p : sorted) {
            const double d = y[p.row] - mean;
            r1 += d;
            r2 += d * d;
        }
    }
    void move(const Projected& p) {
        const double d = y[p.row] - mean;
        l1 += d;
        l2 += d * d;
        r1 -= d;
        r2 -= d * d;
    }
    double gain_at(std::size_t i, std::size_t n, double impurity) const {
        const double fi = static_cast<double>(i), fn = static_cast<double>(n), fr = static_cast<double>(n - i);
        // The variance is the mean square minus the squared mean; the max clamps rounding below 0.
        // For example, centred left targets -1 and -3 give l1 = -4, l2 = 10, and vl = 5 - 4 = 1.
        const double vl = std::max(l2 / fi - (l1 / fi) * (l1 / fi), 0.0);
        const double vr = std::max(r2 / fr - (r1 / fr) * (r1 / fr), 0.0);
        // Gain is the node's variance minus each side's variance weighted by its share of the
        // rows.
        return impurity - vl * (fi / fn) - (fr / fn) * vr;
    }
};

}  // namespace

template <class Criterion>
ObliqueNodes ObliqueTreeBuilder::build(const Matrix& x, Criterion& crit, std::vector<std::size_t> indices,
                                       std::size_t depth, Rng& rng) {
    ORVEX_REQUIRE(min_samples_split >= 1 && !indices.empty(), "oblique tree: a node to grow needs samples");
    ORVEX_REQUIRE(x.cols() == n_features && feature_importances.size() == n_features,
                  "oblique tree: the builder does not match the matrix");
    for (std::size_t r : indices) ORVEX_REQUIRE(r < x.rows(), "oblique tree: a row index is out of range");
    // Projected keeps a row as 32 bits, so every row number must fit.
    ORVEX_REQUIRE(x.rows() <= std::numeric_limits<std::uint32_t>::max(), "oblique tree: row indices must fit 32 bits");

    ObliqueNodes tree;
    // Nodes still to grow; the left child is pushed last, so the tree is
    // grown (and the generator drawn from) in pre-order without recursion.
    struct Work {
        std::vector<std::size_t> rows;
        std::size_t depth;
        std::size_t parent;  // index of the parent split (unused for the root)
        bool right;
    };
    std::vector<Work> stack;
    // The root has no parent; the 0 and false are never read.
    stack.push_back({std::move(indices), depth, 0, false});

    // These buffers are reused across nodes and projections to avoid reallocating.
    std::vector<Projected> sorted, best_sorted, scratch;
    std::vector<ProjectionTerm> best_projection;
    while (!stack.empty()) {
        cancel_point();
        Work w = std::move(stack.back());
        stack.pop_back();
        const std::size_t n = w.rows.size();
        // The first popped node is the only one seen with an empty tree, and it gets index 0.
        const bool is_root = tree.nodes.empty();

        std::size_t idx;
        bool split = false;
        double best_gain = 0.0, threshold = 0.0;
        std::size_t best_pos = 0;
        // A node becomes a leaf when it has too few rows, has reached max_depth, or is pure. Only
        // otherwise is `impurity` run, which also prepares the state that `begin` needs.
        if (!(n < min_samples_split || (max_depth && w.depth >= *max_depth)) && !crit.pure(w.rows)) {
            const double impurity = crit.impurity(w.rows);
            // best_gain is shared by all projections, so a later projection wins only if it beats
            // every earlier one.
            for (std::size_t p = 0; p < n_projections; ++p) {
                // The projection count is the caller's and may be huge.
                cancel_point();
                std::vector<ProjectionTerm> proj = random_projection(features_per_projection, n_features, rng);
                sorted.resize(n);
                for (std::size_t k = 0; k < n; ++k)
                    sorted[k] = {ObliqueNodes::project(proj, x.row(w.rows[k])), static_cast<std::uint32_t>(w.rows[k])};
                sort_projected(sorted, scratch);
                crit.begin(sorted);
                bool improved = false;
                // After `move`, rows 0..i-1 are on the left and the cut lies between sorted[i - 1]
                // and sorted[i].
                for (std::size_t i = 1; i < n; ++i) {
                    crit.move(sorted[i - 1]);
                    const double a = sorted[i - 1].v, b = sorted[i].v;
                    // Values closer than epsilon are never separated; nor are
                    // pairs without a finite threshold between them (a NaN or
                    // infinite gap), so every split can be saved.
                    if (!(std::abs(b - a) >= kDoubleEpsilon) || !has_finite_threshold(a, b)) continue;
                    const double gain = crit.gain_at(i, n, impurity);
                    // Strict > keeps the first of equal gains; a gain of 0 or less never marks a
                    // split.
                    if (gain > best_gain) {
                        best_gain = gain;
                        best_pos = i;
                        threshold = split_threshold(a, b);
                        improved = true;
                    }
                }
                // Swapping keeps the winning projection's sorted rows, and hands their old buffer
                // back for reuse.
                if (improved) {
                    split = true;
                    best_projection = std::move(proj);
                    best_sorted.swap(sorted);
                }
            }
            // Only the single best cut is checked against min_samples_leaf. With min_samples_leaf
            // 3, n = 10 and best_pos 2, the node becomes a leaf even if another cut would fit.
            if (split && (best_pos < min_samples_leaf || n - best_pos < min_samples_leaf)) split = false;
        }

        if (split) {
            // gain × rows is added once to each projected feature: a gain of 0.1 over 50 rows adds
            // 5 to every column in the projection.
            const double amount = best_gain * static_cast<double>(n);
            for (const ProjectionTerm& t : best_projection) feature_importances[t.feature] += amount;
            idx = tree.add_split(best_projection, threshold);
            // Left takes the first best_pos rows in projected order, right takes the rest.
            std::vector<std::size_t> left(best_pos), right(n - best_pos);
            for (std::size_t k = 0; k < best_pos; ++k) left[k] = best_sorted[k].row;
            for (std::size_t k = best_pos; k < n; ++k) right[k - best_pos] = best_sorted[k].row;
            w.rows = {};  // released before the children grow
            // Right is pushed first so left is popped next, keeping nodes and rng draws in
            // pre-order.
            stack.push_back({std::move(right), w.depth + 1, idx, true});
            stack.push_back({std::move(left), w.depth + 1, idx, false});
        } else {
            idx = crit.leaf(tree, w.rows);
        }
        // The child's index is known only now, so its parent is linked here.
        if (!is_root) (w.right ? tree.nodes[w.parent].right : tree.nodes[w.parent].left) = idx;
    }
    return tree;
}

ObliqueNodes ObliqueTreeBuilder::build_classifier(const Matrix& x, std::span<const std::uint64_t> y,
                                                  std::vector<std::size_t> indices, std::size_t n_classes,
                                                  std::size_t depth, Rng& rng) {
    ORVEX_REQUIRE(n_classes >= 1, "oblique tree: at least one class");
    // Labels are checked up front because the Gini counts index by label.
    for (std::size_t r : indices)
        ORVEX_REQUIRE(r < y.size() && y[r] < n_classes, "oblique tree: a label is out of range");
    // The three count vectors start empty; `impurity` and `begin` size them.
    GiniCriterion crit{y, n_classes, {}, {}, {}};
    return build(x, crit, std::move(indices), depth, rng);
}

ObliqueNodes ObliqueTreeBuilder::build_regressor(const Matrix& x, std::span<const double> y,
                                                 std::vector<std::size_t> indices, std::size_t depth, Rng& rng) {
    for (std::size_t r : indices) ORVEX_REQUIRE(r < y.size(), "oblique tree: a target index is out of range");
    // The mean stays 0 until `impurity` sets it for each node.
    VarianceCriterion crit{y};
    return build(x, crit, std::move(indices), depth, rng);
}

}  // namespace orvex
