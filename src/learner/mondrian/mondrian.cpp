/*
 * Builds, extends and predicts with Mondrian trees held in MondrianNodes, whose nodes refer to
 * their boxes and class counts by offsets into shared flat lists. sample_block grows a whole tree
 * from a block of rows using an explicit work stack. extend walks a single root-to-leaf path for
 * one row and may splice a new parent above an existing node. MondrianTree trains one batch tree
 * from the learner's persistent generator, and MondrianForest sends every row through extend for
 * each tree in turn. Prediction descends with leaf_for and turns leaf counts into distributions or
 * votes, or leaf means into averages.
 */
#include "learner/mondrian/mondrian.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "learner/tree/node.h"
#include "memory.h"

namespace orvex {

// ---------------------------------------------------------------- nodes

std::size_t MondrianNodes::add_node(std::span<const double> lo, std::span<const double> hi, double tau) {
    Node n;
    n.tau = tau;
    // The box is appended as lo followed by hi. min_d and max_d find it by offset, so it stays
    // reachable after later appends reallocate `boxes`; only lo's size is recorded, so hi must
    // have the same length.
    n.box_offset = boxes.size();
    n.box_len = lo.size();
    boxes.insert(boxes.end(), lo.begin(), lo.end());
    boxes.insert(boxes.end(), hi.begin(), hi.end());
    nodes.push_back(n);
    return nodes.size() - 1;
}

void MondrianNodes::new_stats(std::size_t i, bool classification, std::size_t n_classes) {
    MondrianStats& s = nodes[i].stats;
    // Each call appends a fresh zeroed block of counts and never reuses one the node held before.
    s = MondrianStats{};
    if (classification) {
        s.kind = MondrianStats::Kind::Classification;
        s.counts_offset = counts.size();
        // At least one slot, so a task with zero classes still gets a count block; for example,
        // n_classes 3 appends three zeros.
        s.counts_len = std::max<std::size_t>(n_classes, 1);
        counts.resize(counts.size() + s.counts_len, 0);
    } else {
        s.kind = MondrianStats::Kind::Regression;
    }
}

void MondrianNodes::add_label(std::size_t i, std::uint64_t label) {
    MondrianStats& s = nodes[i].stats;
    if (s.kind != MondrianStats::Kind::Classification) return;
    // Example: with counts_len 2 and label 4, the two counts are copied into a block of 5 appended
    // at the end, and the old block stays in place unused.
    if (label >= s.counts_len) {
        // The counts move to the end of the list, grown to hold the label.
        const std::size_t len = static_cast<std::size_t>(label) + 1;
        std::vector<std::uint64_t> grown(len, 0);
        // The counts are copied into a separate vector first, because inserting a range of
        // `counts` into itself could reallocate and invalidate the source.
        std::copy_n(counts.begin() + static_cast<std::ptrdiff_t>(s.counts_offset), s.counts_len, grown.begin());
        s.counts_offset = counts.size();
        s.counts_len = len;
        counts.insert(counts.end(), grown.begin(), grown.end());
    }
    // By this point label < counts_len holds.
    ++counts[s.counts_offset + label];
}

void MondrianNodes::add_value(std::size_t i, double v) {
    MondrianStats& s = nodes[i].stats;
    if (s.kind != MondrianStats::Kind::Regression) return;
    s.n += 1;
    // Running mean and sum of squared deviations: values 2 then 4 give mean 2 with m2 0, then mean
    // 3 with m2 += (4 - 3) * (4 - 2) = 2.
    const double delta = v - s.mean;
    s.mean += delta / static_cast<double>(s.n);
    s.m2 += (v - s.mean) * delta;
}

namespace mondrian {

double exponential(double rate, Rng& rng) {
    // A box with no extent has rate 0. Its time is infinite and no draw is taken, so the generator
    // stream does not advance.
    if (rate <= 0) return std::numeric_limits<double>::infinity();
    const double u = rng.next_f64();
    // The 1e-300 floor keeps the logarithm finite when the draw is exactly 0. Example: U = 0.5
    // with rate 2 gives ln 2 / 2 ≈ 0.347.
    return -std::log(std::max(u, 1e-300)) / rate;
}

namespace {

// The feature of a split: L = U * total, the sides subtracted in feature
// order until L <= 0 (the last feature when none brings it there).
std::size_t pick_feature(std::span<const double> sides, double total, Rng& rng) {
    // Example: sides {1, 3}, total 4 and U = 0.5 give l = 2; subtracting 1 leaves 1 and
    // subtracting 3 leaves -2, so feature 1 is chosen.
    double l = rng.next_f64() * total;
    for (std::size_t j = 0; j < sides.size(); ++j) {
        l -= sides[j];
        if (l <= 0) return j;
    }
    // Reached when rounding leaves l above zero after every side; with no features it returns 0.
    return sides.empty() ? 0 : sides.size() - 1;
}

}  // namespace

MondrianNodes sample_block(std::span<const std::size_t> rows, const Matrix& x,
                           std::optional<std::span<const std::uint64_t>> labels,
                           std::optional<std::span<const double>> targets, double tau_parent, double lifetime,
                           std::size_t n_classes, Rng& rng) {
    const std::size_t d = x.cols();
    MondrianNodes t;
    struct Work {
        std::vector<std::size_t> rows;
        double tau_parent;
        std::size_t parent;
        bool right;
    };
    // The left block is pushed last: blocks are grown (and draw) depth first.
    std::vector<Work> stack;
    // The root item carries parent 0 only as a placeholder, and is_root keeps it from being
    // linked.
    stack.push_back({std::vector<std::size_t>(rows.begin(), rows.end()), tau_parent, 0, false});
    std::vector<double> lo(d), hi(d), sides(d);
    while (!stack.empty()) {
        cancel_point();
        Work w = std::move(stack.back());
        stack.pop_back();
        // The first item popped creates node 0, which is the tree's root index.
        const bool is_root = t.nodes.empty();
        // The box covers only this block's rows. With no rows it stays inverted, with +inf lows
        // and -inf highs, and the block becomes a leaf.
        std::fill(lo.begin(), lo.end(), std::numeric_limits<double>::infinity());
        std::fill(hi.begin(), hi.end(), -std::numeric_limits<double>::infinity());
        for (std::size_t r : w.rows) {
            const double* row = x.row(r);
            for (std::size_t j = 0; j < d; ++j) {
                if (row[j] < lo[j]) lo[j] = row[j];
                if (row[j] > hi[j]) hi[j] = row[j];
            }
        }
        double rate = 0;
        for (std::size_t j = 0; j < d; ++j) {
            sides[j] = hi[j] - lo[j];
            rate += sides[j];
        }
        const double e = exponential(rate, rng);

        std::size_t idx;
        bool split = false;
        std::vector<std::size_t> left, right;
        double tau = lifetime, value = 0;
        std::size_t feature = 0;
        // A block becomes a leaf when it has fewer than two rows or when its split time reaches
        // the lifetime. Under the default infinite lifetime, only an infinite time, from a box
        // without extent, stops a block of two or more rows.
        if (!(w.rows.size() < 2 || w.tau_parent + e >= lifetime)) {
            tau = w.tau_parent + e;
            feature = pick_feature(sides, rate, rng);
            // Rows at or below the value go left, matching the test in leaf_for.
            value = lo[feature] + rng.next_f64() * sides[feature];
            for (std::size_t r : w.rows) (x(r, feature) <= value ? left : right).push_back(r);
            // The left side always keeps the row at lo[feature]. If no row lies above the value,
            // the block becomes a leaf with the lifetime as its time rather than drawing again.
            split = !left.empty() && !right.empty();
            if (!split) tau = lifetime;
        }
        idx = t.add_node(lo, hi, tau);
        if (split) {
            MondrianNodes::Node& n = t.nodes[idx];
            n.leaf = false;
            n.feature = feature;
            n.value = value;
            // The rows are released here because they now live in left and right, and w stays
            // alive until the end of this iteration.
            w.rows = {};
            stack.push_back({std::move(right), tau, idx, true});
            stack.push_back({std::move(left), tau, idx, false});
        } else {
            t.new_stats(idx, labels.has_value(), n_classes);
            for (std::size_t r : w.rows) {
                if (labels)
                    t.add_label(idx, (*labels)[r]);
                else
                    t.add_value(idx, (*targets)[r]);
            }
        }
        // The parent is linked by index after add_node. Node references taken before add_node
        // could dangle once `nodes` reallocates.
        if (!is_root) (w.right ? t.nodes[w.parent].right : t.nodes[w.parent].left) = idx;
    }
    return t;
}

void extend(MondrianNodes& t, std::span<const double> x, std::uint64_t label, double value, bool classification,
            std::size_t n_classes, Rng& rng, double lifetime) {
    // Gives a freshly made leaf its stats and records the row's label or value there.
    const auto observe = [&](std::size_t leaf) {
        t.new_stats(leaf, classification, n_classes);
        if (classification)
            t.add_label(leaf, label);
        else
            t.add_value(leaf, value);
    };
    if (t.nodes.empty()) {
        // The first row's box is the single point x, with the lifetime as its time.
        t.root = t.add_node(x, x, lifetime);
        observe(t.root);
        return;
    }
    // x must have as many features as every stored box is wide.
    const std::size_t m = x.size();
    std::vector<double> gaps(m);
    std::size_t i = t.root;
    std::optional<std::size_t> parent;
    double tau_parent = 0.0;
    for (;;) {
        double s = 0;
        {
            const MondrianNodes::Node& n = t.nodes[i];
            const auto lo = t.min_d(n), hi = t.max_d(n);
            for (std::size_t j = 0; j < m; ++j) {
                // Each gap is how far x lies outside the box on that feature, and zero inside it.
                // Example: box [1, 3] with x = 5 gives 2, and with x = 0 gives 1.
                gaps[j] = std::max(lo[j] - x[j], 0.0) + std::max(x[j] - hi[j], 0.0);
                s += gaps[j];
            }
        }
        // When x lies inside the box, s is 0, the time is infinite and no draw is taken, so no
        // parent can be inserted at this node.
        const double tau = tau_parent + exponential(s, rng);
        // The comparison is strict: a node whose time equals the drawn time keeps its place.
        if (t.nodes[i].tau > tau) {
            // A new parent above node i separates the row from i's box.
            const std::size_t d = pick_feature(gaps, s, rng);
            double lo, hi;
            {
                const auto nlo = t.min_d(t.nodes[i]), nhi = t.max_d(t.nodes[i]);
                // The split falls in the empty stretch between x and the box: below the box when
                // x[d] is under it, otherwise above it.
                if (x[d] < nlo[d]) {
                    lo = x[d];
                    hi = nlo[d];
                } else {
                    lo = nhi[d];
                    hi = x[d];
                }
            }
            const double split_value = (hi - lo) * rng.next_f64() + lo;
            // The new leaf is added before the box of i is read again, because add_node may
            // reallocate `boxes` and the spans taken earlier would dangle.
            const std::size_t leaf = t.add_node(x, x, lifetime);
            observe(leaf);
            std::vector<double> plo(m), phi(m);
            {
                const auto nlo = t.min_d(t.nodes[i]), nhi = t.max_d(t.nodes[i]);
                for (std::size_t j = 0; j < m; ++j) {
                    plo[j] = std::min(nlo[j], x[j]);
                    phi[j] = std::max(nhi[j], x[j]);
                }
            }
            // The new parent's box is the union of i's box and x, and its time is the drawn one,
            // which is earlier than i's.
            const std::size_t p = t.add_node(plo, phi, tau);
            MondrianNodes::Node& np = t.nodes[p];
            np.leaf = false;
            np.feature = d;
            np.value = split_value;
            // The new leaf goes to the side of the split where x falls under the <= test that
            // leaf_for uses.
            if (split_value < x[d]) {
                np.left = i;
                np.right = leaf;
            } else {
                np.left = leaf;
                np.right = i;
            }
            // The link that pointed at i now points at p; when i was the root, p becomes the root.
            if (!parent)
                t.root = p;
            else
                (t.nodes[*parent].left == i ? t.nodes[*parent].left : t.nodes[*parent].right) = p;
            return;
        }
        // No parent was inserted above i, so its box grows in place to cover x before the walk
        // moves on.
        MondrianNodes::Node& n = t.nodes[i];
        auto lo = t.min_d(n), hi = t.max_d(n);
        for (std::size_t j = 0; j < m; ++j) {
            lo[j] = std::min(lo[j], x[j]);
            hi[j] = std::max(hi[j], x[j]);
        }
        if (n.leaf) {
            // The reached leaf adds the row to its existing stats and makes no new node.
            if (classification)
                t.add_label(i, label);
            else
                t.add_value(i, value);
            return;
        }
        parent = i;
        // A child's drawn time is measured from its parent's split time.
        tau_parent = n.tau;
        i = x[n.feature] <= n.value ? n.left : n.right;
    }
}

}  // namespace mondrian

// ---------------------------------------------------------------- training

namespace {

// classification, regression, probabilities and serialisable; no weights,
// NaN, categorical columns or importances
constexpr LearnerProperties kMondrianProperties{true, true, false, true, false, false, false, true};

// The checks every training starts with. Infinite features are refused with
// NaN: the boxes, rates and split values they give could not be stored.
void check_training(const Task& task, const std::string& name, double lifetime) {
    refuse_weights(task, name);
    // Written as a negation so that NaN fails the test along with negative values.
    if (!(lifetime >= 0))
        raise_invalid(format("mondrian lifetime must be non-negative (infinity, the default, is valid), got {}",
                             lifetime));
    check_finite_features(task.x);
}

std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

}  // namespace

LearnerProperties MondrianTree::properties() const { return kMondrianProperties; }
LearnerProperties MondrianForest::properties() const { return kMondrianProperties; }

std::unique_ptr<TrainedModel> MondrianTree::train_classif(const ClassificationTask& task) {
    check_training(task, "MondrianTree", config.lifetime);
    auto rec = std::make_unique<TrainedMondrianTree>();
    rec->n_classes = task.n_classes();
    rec->n_features = task.n_cols();
    rec->is_classifier = true;
    // Draws from the learner's own generator, which is not reseeded here.
    rec->root = mondrian::sample_block(all_rows(task.n_rows()), task.x, std::span<const std::uint64_t>(task.y),
                                       std::nullopt, 0.0, config.lifetime, task.n_classes(), rng_);
    return rec;
}

std::unique_ptr<TrainedModel> MondrianTree::train_regress(const RegressionTask& task) {
    check_training(task, "MondrianTree", config.lifetime);
    auto rec = std::make_unique<TrainedMondrianTree>();
    // n_classes of 0 marks a regression record.
    rec->n_classes = 0;
    rec->n_features = task.n_cols();
    rec->is_classifier = false;
    rec->root = mondrian::sample_block(all_rows(task.n_rows()), task.x, std::nullopt,
                                       std::span<const double>(task.y), 0.0, config.lifetime, 0, rng_);
    return rec;
}

namespace {

// Every row inserted into every tree, rows in order.
template <class TaskT>
std::unique_ptr<TrainedModel> grow_online(const MondrianForestConfig& c, const TaskT& task, bool classification) {
    check_domains(c);
    check_training(task, "MondrianForest", c.lifetime);
    // One tree and its generator per slot, allocated before any row is seen.
    check_tree_storage<std::pair<MondrianNodes, Rng>>("n_trees", c.n_trees);
    std::size_t n_classes = 0;
    if constexpr (std::is_same_v<TaskT, ClassificationTask>) n_classes = task.n_classes();
    // Trees begin empty, and the first row each one sees becomes its root leaf.
    std::vector<MondrianNodes> trees = allocate<MondrianNodes>(c.n_trees, "trees");
    std::vector<Rng> rngs;
    reserve_or_throw(rngs, c.n_trees, "tree generators");
    // Tree i is seeded with seed + i, a sum that wraps in 64 bits.
    for (std::size_t i = 0; i < c.n_trees; ++i) rngs.emplace_back(c.seed + static_cast<std::uint64_t>(i));
    const std::size_t m = task.n_cols();
    // Rows are the outer loop and trees the inner one. Each tree draws only from its own generator
    // and sees the rows in order, so adding trees does not change the trees already present.
    for (std::size_t k = 0; k < task.n_rows(); ++k) {
        cancel_point();
        const std::span<const double> x(task.x.row(k), m);
        std::uint64_t label = 0;
        double value = 0;
        if constexpr (std::is_same_v<TaskT, ClassificationTask>)
            label = task.y[k];
        else
            value = task.y[k];
        for (std::size_t i = 0; i < c.n_trees; ++i)
            mondrian::extend(trees[i], x, label, value, classification, n_classes, rngs[i], c.lifetime);
    }
    auto rec = std::make_unique<TrainedMondrianForest>();
    rec->trees.reserve(trees.size());
    for (MondrianNodes& t : trees)
        if (!t.nodes.empty()) rec->trees.push_back({std::move(t), classification});
    rec->n_features = m;
    rec->n_classes = n_classes;
    rec->is_classifier = classification;
    return rec;
}

}  // namespace

std::unique_ptr<TrainedModel> MondrianForest::train_classif(const ClassificationTask& task) {
    return grow_online(config, task, true);
}

std::unique_ptr<TrainedModel> MondrianForest::train_regress(const RegressionTask& task) {
    return grow_online(config, task, false);
}

// ---------------------------------------------------------------- prediction

namespace {

// A leaf's class distribution over k = n_classes classes (the counts of
// loaded records never exceed it: check_loaded); the label is the largest
// share, ties to the highest class. Returns the label; fills `probs`.
std::uint64_t leaf_distribution(const MondrianNodes& t, const MondrianNodes::Node& leaf, std::span<double> probs) {
    std::fill(probs.begin(), probs.end(), 0.0);
    // A regression leaf, or a model with zero classes, yields all-zero probabilities and label 0.
    if (leaf.stats.kind != MondrianStats::Kind::Classification || probs.empty()) return 0;
    const auto counts = t.leaf_counts(leaf);
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    if (total > 0) {
        // Counts beyond the model's classes are ignored here.
        for (std::size_t c = 0; c < counts.size() && c < probs.size(); ++c)
            probs[c] = static_cast<double>(counts[c]) / static_cast<double>(total);
    } else {
        // A leaf holding no counts gets a uniform share; for example, 4 classes give 0.25 each.
        for (double& p : probs) p = 1.0 / static_cast<double>(probs.size());
    }
    return argmax_ties_last(probs.data(), probs.size());
}

double leaf_mean(const MondrianNodes::Node& leaf) {
    return leaf.stats.kind == MondrianStats::Kind::Regression ? leaf.stats.mean : 0.0;
}

}  // namespace

Prediction TrainedMondrianTree::predict(const Matrix& x) const {
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    // A record without a tree cannot predict.
    if (!root) raise(OrvexError::not_trained());
    const std::size_t n = x.rows();
    if (is_classifier) {
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs(n, static_cast<std::size_t>(n_classes));
        for (std::size_t r = 0; r < n; ++r)
            out.labels[r] = leaf_distribution(*root, root->leaf_for(x.row(r)), probs.row(r));
        out.probabilities = std::move(probs);
        return out;
    }
    RegressionPrediction out;
    out.values.resize(n);
    for (std::size_t r = 0; r < n; ++r) out.values[r] = leaf_mean(root->leaf_for(x.row(r)));
    return out;
}

Prediction TrainedMondrianForest::predict(const Matrix& x) const {
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    const std::size_t n = x.rows();
    if (is_classifier) {
        // k is at least 1 so that the votes and the probability rows always have a column.
        const std::size_t k = std::max<std::size_t>(static_cast<std::size_t>(n_classes), 1);
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs(n, k);
        std::vector<double> leaf_probs(static_cast<std::size_t>(n_classes));
        std::vector<std::uint64_t> votes(k);
        for (std::size_t r = 0; r < n; ++r) {
            std::fill(votes.begin(), votes.end(), 0);
            for (const MondrianForestTree& t : trees) {
                const std::uint64_t label = leaf_distribution(t.tree, t.tree.leaf_for(x.row(r)), leaf_probs);
                // A label outside the k columns casts no vote.
                if (label < k) ++votes[label];
            }
            std::uint64_t total = 0;
            for (std::uint64_t v : votes) total += v;
            std::span<double> p = probs.row(r);
            // Example: 10 trees voting {3, 7} give {0.3, 0.7}. With no trees voting, every class
            // gets 1 / k.
            for (std::size_t c = 0; c < k; ++c)
                p[c] = total > 0 ? static_cast<double>(votes[c]) / static_cast<double>(total)
                                 : 1.0 / static_cast<double>(k);
            std::size_t best = 0;
            // The >= test sends ties to the later class; votes {5, 5} pick class 1.
            for (std::size_t c = 1; c < k; ++c)
                if (votes[c] >= votes[best]) best = c;
            // With fewer than two classes the label is always 0.
            out.labels[r] = n_classes >= 2 ? best : 0;
        }
        out.probabilities = std::move(probs);
        return out;
    }
    RegressionPrediction out;
    out.values.resize(n);
    // With no trees the divisor is 1, so the untouched sum is returned as it stands.
    const double divisor = trees.empty() ? 1.0 : static_cast<double>(trees.size());
    for (std::size_t r = 0; r < n; ++r) {
        // -0.0 is the exact additive identity: a single leaf mean of -0.0 keeps its sign, which a
        // +0.0 start would lose.
        double s = -0.0;
        for (const MondrianForestTree& t : trees) s += leaf_mean(t.tree.leaf_for(x.row(r)));
        out.values[r] = s / divisor;
    }
    return out;
}

}  // namespace orvex
