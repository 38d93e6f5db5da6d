// Grows random-threshold trees (the extra-trees mode of the CART builder) two
// ways and checks that they agree bit for bit: with `TreeBuilder`, and with a
// plain reference build that follows the rules literally. At every node the
// reference sorts the rows by every candidate feature (stably), places one
// drawn threshold, computes each side's impurity from scratch over the sorted
// side, and hands the children their rows in that sorted order. The builder
// may take any shortcut that gives the same trees, importances and generator
// position. Prints "<count> builds agree" or the first case that differs.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "learner/tree/cart.h"

using namespace orvex;

namespace {

// The four criteria; the weighted ones use the case's weights in the impurity, the leaf value and
// the split fractions.
enum class Mode { Gini, GiniWeighted, Variance, VarianceWeighted };

// One generated data set; labels, targets and weights are all filled for every row, and each mode
// reads only the ones it needs.
struct Case {
    Matrix x;
    std::vector<std::uint64_t> labels;
    std::vector<double> targets, weights;
    std::size_t n_classes = 1;
};

// Mirrors the builder's settings: an empty max_depth means no depth limit, and an empty
// max_features makes every column a candidate.
struct Settings {
    std::optional<std::size_t> max_depth, max_features;
    std::size_t min_samples_split = 2, min_samples_leaf = 1;
};

// Impurity of the listed rows and what a split's gain is multiplied by.
struct Reference {
    // Held by reference, so the Case must outlive the Reference and every build it runs.
    const Case& c;
    Mode mode;

    bool weighted() const { return mode == Mode::GiniWeighted || mode == Mode::VarianceWeighted; }
    bool classification() const { return mode == Mode::Gini || mode == Mode::GiniWeighted; }
    // Sums in row-list order, counting a repeated row once per appearance, as bootstrap lists have
    // repeats.
    double weight_of(const std::vector<std::size_t>& rows) const {
        double w = 0;
        for (std::size_t r : rows) w += c.weights[r];
        return w;
    }
    double impurity(const std::vector<std::size_t>& rows) const {
        switch (mode) {
            case Mode::Gini: return gini(c.labels, rows, c.n_classes);
            case Mode::GiniWeighted: return gini_weighted(c.labels, c.weights, rows, c.n_classes);
            case Mode::Variance: return variance(c.targets, rows);
            case Mode::VarianceWeighted: return wmse(c.targets, c.weights, rows);
        }
        // Reached only for a value outside the four enumerators.
        return 0;
    }
    // Compares every row with the first, so the list must be non-empty; targets are compared by
    // bit pattern, which treats 0.0 and -0.0 as different.
    bool pure(const std::vector<std::size_t>& rows) const {
        for (std::size_t r : rows) {
            if (classification() ? c.labels[r] != c.labels[rows[0]]
                                 : std::bit_cast<std::uint64_t>(c.targets[r]) !=
                                       std::bit_cast<std::uint64_t>(c.targets[rows[0]]))
                return false;
        }
        return true;
    }
    // Gini leaves come from the shared class-leaf helpers; variance leaves are the plain mean or
    // the weight-weighted mean of the targets.
    void leaf(Tree& t, const std::vector<std::size_t>& rows) const {
        if (mode == Mode::Gini) {
            const ClassLeaf l = classification_leaf(c.labels, rows, c.n_classes);
            t.add_class_leaf(l.class_index, l.probabilities);
        } else if (mode == Mode::GiniWeighted) {
            const ClassLeaf l = classification_leaf_weighted(c.labels, c.weights, rows, c.n_classes);
            t.add_class_leaf(l.class_index, l.probabilities);
        } else if (mode == Mode::Variance) {
            double sum = 0;
            for (std::size_t r : rows) sum += c.targets[r];
            t.add_value_leaf(sum / static_cast<double>(rows.size()));
        } else {
            double sw = 0, swy = 0;
            for (std::size_t r : rows) {
                sw += c.weights[r];
                swy += c.weights[r] * c.targets[r];
            }
            t.add_value_leaf(swy / sw);
        }
    }

    // Nodes in pre-order from an explicit stack: a node, its left subtree,
    // its right subtree.
    Tree build(const Settings& s, std::vector<double>& importances, const std::vector<std::size_t>& rows0,
               Rng& rng) const {
        const std::size_t p = c.x.cols();
        struct Work {
            std::vector<std::size_t> rows;
            std::size_t depth, parent;
            bool right;
        };
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        Tree tree;
        // The root has no parent, marked by kNone, so the linking step at the end of the loop
        // skips it.
        std::vector<Work> stack{{rows0, 0, kNone, false}};
        while (!stack.empty()) {
            Work w = std::move(stack.back());
            stack.pop_back();
            const std::vector<std::size_t>& rows = w.rows;
            const std::size_t n = rows.size();
            // Each popped item appends exactly one node, split or leaf, so the current node count
            // is the index this node will get.
            std::size_t idx = tree.nodes.size();
            bool split = false;
            std::size_t best_f = 0;
            double best_gain = 0, best_threshold = 0;
            std::vector<std::size_t> best_left, best_right;
            // A node stays a leaf if it has fewer rows than min_samples_split, has reached
            // max_depth, or is pure; an empty row list stops at the first test, since
            // min_samples_split is at least 1.
            if (!(n < s.min_samples_split || (s.max_depth && w.depth >= *s.max_depth) || pure(rows))) {
                std::vector<std::size_t> cands(p);
                std::iota(cands.begin(), cands.end(), std::size_t{0});
                // Features are subsampled only when max_features is below p, and the subset is
                // drawn before any threshold, which fixes the order of draws on the generator.
                if (s.max_features && *s.max_features < p) cands = rng.sample_indices(p, *s.max_features);
                const double parent = impurity(rows);
                // size is the total weight, or the row count, and both child fractions are taken
                // relative to it.
                const double size = weighted() ? weight_of(rows) : static_cast<double>(n);
                for (std::size_t f : cands) {
                    const auto value = [&](std::size_t r) { return c.x(r, f) + 0.0; };  // -0.0 is 0.0
                    std::vector<std::size_t> sorted = rows;
                    // The stable sort keeps tied values in incoming row order, and that order is
                    // what the children inherit.
                    std::stable_sort(sorted.begin(), sorted.end(),
                                     [&](std::size_t a, std::size_t b) { return value(a) < value(b); });
                    const double lo = value(sorted.front()), hi = value(sorted.back());
                    // No uniform draw over a span below epsilon or beyond the doubles.
                    if (!(hi - lo >= kSplitEpsilon) || !std::isfinite(hi - lo)) continue;
                    const double z = rng.uniform(lo, hi);
                    std::size_t nl = 0;
                    while (nl < n && value(sorted[nl]) <= z) ++nl;
                    // A draw that leaves every row on one side skips the feature, but that draw
                    // has still been consumed.
                    if (nl == 0 || nl == n) continue;
                    const auto cut = sorted.begin() + static_cast<std::ptrdiff_t>(nl);
                    const std::vector<std::size_t> left(sorted.begin(), cut), right(cut, sorted.end());
                    double fl, fr;
                    if (weighted()) {
                        const double wl = weight_of(left);
                        fl = wl / size;
                        // The right fraction is taken from size minus the left weight, not summed
                        // over the right rows.
                        fr = (size - wl) / size;
                    } else {
                        fl = static_cast<double>(nl) / size;
                        fr = static_cast<double>(n - nl) / size;
                    }
                    const double g = parent - fl * impurity(left) - fr * impurity(right);
                    // The comparison is strict, so among equal gains the first candidate in cands
                    // order wins, and a gain of 0 or below never splits.
                    if (g > best_gain) {
                        best_gain = g;
                        best_f = f;
                        // The stored threshold comes from the two neighbouring values across the
                        // cut, not from the drawn z.
                        best_threshold = split_threshold(value(left.back()), value(right.front()));
                        best_left = left;
                        best_right = right;
                        split = true;
                    }
                }
                // min_samples_leaf is checked only on the winning split; if it fails the node
                // becomes a leaf, with no fall-back to the runner-up.
                if (split && (best_left.size() < s.min_samples_leaf || best_right.size() < s.min_samples_leaf))
                    split = false;
                // Importance adds the gain times the node's size, e.g. a gain of 0.1 over 40 rows
                // adds 4 to that feature.
                if (split) importances[best_f] += best_gain * size;
            }
            if (split) {
                tree.add_split(best_f, best_threshold);
                // The right child is pushed first so that the left is popped first, giving
                // pre-order node indices.
                stack.push_back({std::move(best_right), w.depth + 1, idx, true});
                stack.push_back({std::move(best_left), w.depth + 1, idx, false});
            } else {
                leaf(tree, rows);
            }
            // The child's index is written into its parent only once the child's node exists.
            if (w.parent != kNone) (w.right ? tree.nodes[w.parent].right : tree.nodes[w.parent].left) = idx;
        }
        return tree;
    }
};

// Compares bit patterns, so a NaN matches the same NaN, while 0.0 and -0.0 differ.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

}  // namespace

int main() {
    std::mt19937_64 g(2024);
    std::normal_distribution<double> normal;
    // Draws from [0, n) by taking a modulo, so n must not be 0.
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(g() % n); };
    std::size_t builds = 0;
    for (int k = 0; k < 240; ++k) {
        // n runs from 1 to 1500 for every sixth case and from 1 to 150 for the rest; p runs from 1
        // to 5.
        const std::size_t n = 1 + below(k % 6 == 0 ? 1500 : 150), p = 1 + below(5);
        Case c;
        c.x = Matrix(n, p);
        c.n_classes = 1 + below(4);
        // Continuous, few distinct values, columns that copy column 0 (equal
        // gains across features), tiny values, and a few infinities.
        const int x_kind = k % 5;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                double v = x_kind == 0 ? normal(g) : x_kind == 3 ? normal(g) * 1e-170 : static_cast<double>(below(4));
                if (x_kind == 2 && j > 0) v = c.x(i, 0);
                // About one value in 40 becomes plus or minus infinity, with equal odds for each
                // sign.
                if (x_kind == 4 && below(40) == 0) v = below(2) ? INFINITY : -INFINITY;
                c.x(i, j) = v;
            }
        // Targets near zero, far from it (large mean, small spread), tiny,
        // integer, and signed zeros; weights from ordinary to subnormal.
        const int y_kind = (k / 5) % 5, w_kind = (k / 25) % 4;
        for (std::size_t i = 0; i < n; ++i) {
            // An infinite first column is replaced by 1, so the targets built from s stay finite.
            const double s = std::isfinite(c.x(i, 0)) ? c.x(i, 0) : 1.0;
            c.targets.push_back(y_kind == 0   ? normal(g) + s
                                : y_kind == 1 ? 1e12 + normal(g) + s * 1e-3
                                : y_kind == 2 ? normal(g) * 1e-155
                                : y_kind == 3 ? static_cast<double>(below(3))
                                              : (below(2) ? 0.0 : -0.0));
            // Each label is reduced modulo n_classes, so it always lies in [0, n_classes).
            c.labels.push_back((below(2) + (s > 0)) % c.n_classes);
            double w = 0.25 + static_cast<double>(below(8)) * 0.37 + normal(g) * 1e-3;
            if (w_kind == 1) w = 1.0;
            // Scales the weight by a power of ten from 1e-100 to 1e99.
            if (w_kind == 2) w *= std::pow(10.0, static_cast<double>(below(200)) - 100);
            if (w_kind == 3) w *= 1e-310;
            c.weights.push_back(w);
        }
        // Built once per case and shared by every row list and every criterion.
        const TreeData data(c.x, /*parallel_columns=*/false, /*keep_distinct=*/true);
        for (int list = 0; list < 3; ++list) {
            // Every row in order, a bootstrap sample (repeats), a subset in reverse.
            std::vector<std::size_t> rows;
            for (std::size_t i = 0; i < n; ++i) {
                if (list == 0) rows.push_back(i);
                if (list == 1) rows.push_back(below(n));
                // Keeps about two thirds of the rows, last row first; for a single row the list
                // can be empty.
                if (list == 2 && below(3) != 0) rows.push_back(n - 1 - i);
            }
            for (Mode mode : {Mode::Gini, Mode::GiniWeighted, Mode::Variance, Mode::VarianceWeighted}) {
                Settings s;
                if (k % 3 != 0) s.max_depth = 1 + below(8);
                if (k % 2 == 1) s.max_features = 1 + below(p);
                s.min_samples_split = 1 + below(4);
                s.min_samples_leaf = 1 + below(3);
                TreeSettings settings(s.max_depth, s.min_samples_split, s.min_samples_leaf);
                settings.max_features = s.max_features;
                settings.random_splits = true;
                TreeBuilder b(settings, p);
                // Both generators start from the same seed, so the two builds must consume exactly
                // the same draws.
                const std::uint64_t seed = 1000 * static_cast<std::uint64_t>(k) + static_cast<std::uint64_t>(list);
                Rng rng(seed), ref_rng(seed);
                Tree tree;
                switch (mode) {
                    case Mode::Gini: tree = b.build_classifier(data, c.labels, rows, c.n_classes, 0, rng); break;
                    case Mode::GiniWeighted:
                        tree = b.build_classifier_weighted(data, c.labels, c.weights, rows, c.n_classes, 0, rng);
                        break;
                    case Mode::Variance: tree = b.build_regressor(data, c.targets, rows, 0, rng); break;
                    case Mode::VarianceWeighted:
                        tree = b.build_regressor_weighted(data, c.targets, c.weights, rows, 0, rng);
                        break;
                }
                std::vector<double> importances(p, 0.0);
                const Tree expected = Reference{c, mode}.build(s, importances, rows, ref_rng);
                // Trees match node for node, with thresholds and values compared by bits, and so
                // do the probabilities and importances; equal next outputs from the two generators
                // show that both consumed the same number of draws.
                const bool same = tree.nodes.size() == expected.nodes.size() &&
                                  std::equal(tree.nodes.begin(), tree.nodes.end(), expected.nodes.begin(),
                                             [](const Tree::Node& a, const Tree::Node& e) {
                                                 return a.kind == e.kind && a.feature == e.feature &&
                                                        same_bits({a.threshold, a.value}, {e.threshold, e.value}) &&
                                                        a.left == e.left && a.right == e.right &&
                                                        a.class_index == e.class_index;
                                             }) &&
                                  same_bits(tree.probs, expected.probs) &&
                                  same_bits(b.feature_importances, importances) && rng.next_u64() == ref_rng.next_u64();
                if (!same) {
                    std::printf("case %d, row list %d, criterion %d: the builder and the reference differ\n", k, list,
                                static_cast<int>(mode));
                    // Stops at the first differing build and still exits with status 0, so the
                    // printed line is what tells the two outcomes apart.
                    return 0;
                }
                ++builds;
            }
        }
    }
    std::printf("%zu builds agree\n", builds);
    return 0;
}
