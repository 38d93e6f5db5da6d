/*
 * Trains oblique trees and forests and predicts with them. Training checks the config and the
 * data, sizes the projections, fills a builder from the config and grows trees. A single tree uses
 * every row; a forest grows each tree from its own bootstrap sample and its own builder. Both then
 * copy names, class count and raw importances into a record. On its first prediction a record
 * builds `ObliqueWalk` copies of its trees, and every later call reuses them to walk rows block by
 * block and average the leaves reached.
 */
#include "learner/oblique/oblique.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "error.h"
#include "kernels/rules.h"
#include "learner/tree/forest.h"
#include "learner/tree/group_walk.h"

namespace orvex {

namespace {

// classification, regression, probabilities and importances; no weights,
// NaN or categorical columns; serialisable
constexpr LearnerProperties kObliqueProperties{true, true, false, true, false, false, true, true};

// The checks every training starts with, and the projection size: the set
// one, or ceil(sqrt(p)) (1 for p = 1, 2 for p = 2..4).
std::size_t prepare(const Task& task, const std::string& name, std::optional<std::size_t> features_per_projection) {
    refuse_weights(task, name);
    check_no_nan(task.x);
    if (features_per_projection) return *features_per_projection;
    // The square root goes through `saturating_u64` before the cast. For example, p = 10 gives
    // sqrt ≈ 3.16, so 4 features per projection.
    return static_cast<std::size_t>(saturating_u64(std::ceil(std::sqrt(static_cast<double>(task.n_cols())))));
}

template <class Config>
ObliqueTreeBuilder builder_for(const Config& c, std::size_t projection_size, std::size_t p) {
    ObliqueTreeBuilder b;
    b.max_depth = c.max_depth;
    // Zeroed, one per column; growing a tree adds to these, and the record keeps the raw sums.
    b.feature_importances.assign(p, 0.0);
    b.min_samples_split = c.min_samples_split;
    b.min_samples_leaf = c.min_samples_leaf;
    b.n_projections = c.n_projections;
    b.features_per_projection = projection_size;
    b.n_features = p;
    return b;
}

std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

// Grows one tree over `rows` for either task kind.
ObliqueNodes grow(ObliqueTreeBuilder& b, const ClassificationTask& task, std::vector<std::size_t> rows, Rng& rng) {
    // Only the classifier is given the class count; both builders draw from the same `rng`.
    return b.build_classifier(task.x, task.y, std::move(rows), task.n_classes(), 0, rng);
}
ObliqueNodes grow(ObliqueTreeBuilder& b, const RegressionTask& task, std::vector<std::size_t> rows, Rng& rng) {
    return b.build_regressor(task.x, task.y, std::move(rows), 0, rng);
}

template <class Record>
void fill_common(Record& rec, const ClassificationTask& task) {
    rec.feature_names = task.feature_names;
    rec.n_classes = task.n_classes();
    rec.is_classifier = true;
}
template <class Record>
void fill_common(Record& rec, const RegressionTask& task) {
    rec.feature_names = task.feature_names;
    rec.n_classes = std::nullopt;
    rec.is_classifier = false;
}

template <class TaskT>
std::unique_ptr<TrainedModel> train_tree(const ObliqueTreeConfig& c, const TaskT& task) {
    // The config domains are checked before any data check, so a bad setting is reported first.
    check_domains(c);
    const std::size_t k = prepare(task, "ObliqueTree", c.features_per_projection);
    Rng rng(c.seed);
    ObliqueTreeBuilder b = builder_for(c, k, task.n_cols());
    auto rec = std::make_unique<TrainedObliqueTree>();
    // The generator is seeded from `c.seed` alone, and the rows are passed in order 0..n-1.
    rec->root = grow(b, task, all_rows(task.n_rows()), rng);
    rec->feature_importances = std::move(b.feature_importances);
    fill_common(*rec, task);
    return rec;
}

template <class TaskT>
std::unique_ptr<TrainedModel> train_forest(const ObliqueForestConfig& c, const TaskT& task) {
    check_domains(c);
    const std::size_t k = prepare(task, "ObliqueForest", c.features_per_projection);
    check_tree_count(c.n_estimators);
    const std::size_t n = task.n_rows(), p = task.n_cols();
    GrownTrees<ObliqueNodes> grown =
        grow_seeded_trees<ObliqueNodes>(c.n_estimators, c.seed, p, [&](std::size_t, Rng& rng) {
            std::vector<std::size_t> rows = bootstrap_rows(n, rng);
            ObliqueTreeBuilder b = builder_for(c, k, p);
            ObliqueNodes tree = grow(b, task, std::move(rows), rng);
            return std::pair{std::move(tree), std::move(b.feature_importances)};
        });
    auto rec = std::make_unique<TrainedObliqueForest>();
    rec->trees = std::move(grown.trees);
    rec->feature_importances = std::move(grown.feature_importances);
    fill_common(*rec, task);
    return rec;
}

}  // namespace

ObliqueWalk::ObliqueWalk(const ObliqueNodes& tree) {
    const std::size_t count = tree.nodes.size();
    // The counts must stay below the 32-bit maximum so that every node index and term offset fits
    // in a `Slot` field.
    if (count >= std::numeric_limits<std::uint32_t>::max() ||
        tree.terms.size() >= std::numeric_limits<std::uint32_t>::max())
        precondition_failed("oblique tree: too many nodes or projection terms for 32-bit indices");
    slots_.resize(count);
    feature_.resize(tree.terms.size());
    weight_.resize(tree.terms.size());
    for (std::size_t i = 0; i < tree.terms.size(); ++i) {
        if (tree.terms[i].feature >= std::numeric_limits<std::uint32_t>::max())
            precondition_failed("oblique tree: a projection feature beyond 32-bit indices");
        feature_[i] = static_cast<std::uint32_t>(tree.terms[i].feature);
        weight_[i] = tree.terms[i].weight;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < count; ++i) {
        const ObliqueNodes::Node& nd = tree.nodes[i];
        const auto self = static_cast<std::uint32_t>(i);
        // A leaf points to itself on both sides with a NaN threshold. Any comparison with NaN is
        // false, so a row "goes right" and stays put, and `left == at` marks the leaf.
        if (nd.is_leaf())
            slots_[i] = {nan, 0, 0, self, self};
        else
            slots_[i] = {nd.threshold, static_cast<std::uint32_t>(nd.term_offset),
                         static_cast<std::uint32_t>(nd.term_len), static_cast<std::uint32_t>(nd.left),
                         static_cast<std::uint32_t>(nd.right)};
    }
}

double ObliqueWalk::project(const Slot& s, const double* row) const {
    // In stored order from -0.0, as ObliqueNodes::project sums.
    const std::uint32_t* f = feature_.data() + s.terms;
    const double* w = weight_.data() + s.terms;
    // Starting from -0.0 keeps a sum of all -0.0 products at -0.0, because +0.0 + -0.0 would give
    // +0.0, and so matches the tree's own sum.
    double v = -0.0;
    for (std::size_t q = 0; q < s.n_terms; ++q) v += w[q] * row[f[q]];
    return v;
}

void ObliqueWalk::leaves_for(const double* x, std::size_t stride, std::size_t count, std::uint32_t* leaf) const {
    walk_in_groups<32>(
        x, stride, count, leaf,
        // In a group the side is chosen by a mask, not a jump: it is as good
        // as random, and a mispredicted jump costs more than the step.
        [this](std::uint32_t at, const double* row) {
            const Slot& s = slots_[at];
            // The mask is all ones when the row goes left: true gives 0u - 1 = 0xFFFFFFFF, and
            // false gives 0.
            const std::uint32_t left = 0u - static_cast<std::uint32_t>(project(s, row) <= s.threshold);
            // With the mask all ones this picks `left`; with mask 0 it picks `right`. For example,
            // left 3 and right 7 give 7 ^ (4 & mask).
            return s.right ^ ((s.left ^ s.right) & left);
        },
        [this](std::uint32_t at) { return slots_[at].left == at; },
        // A lone row jumps: a predicted side lets the next node's reads start
        // before the projection is summed.
        [this](const double* row) {
            std::uint32_t at = 0;
            // Starts at node 0 and stops at the first slot whose left child is the slot itself.
            for (const Slot* s = &slots_[0]; s->left != at; s = &slots_[at])
                at = project(*s, row) <= s->threshold ? s->left : s->right;
            return at;
        });
}

Prediction predict_from_oblique_trees(std::span<const ObliqueNodes> trees, std::span<const ObliqueWalk> walks,
                                      const Matrix& x, bool is_classifier, std::size_t n_classes) {
    // Rows go in blocks: every tree is walked for the whole block before the
    // next tree, so its nodes stay in cache, and each row still adds its
    // trees in order.
    constexpr std::size_t kBlock = 256;
    const std::size_t n = x.rows(), stride = x.cols();
    // Sums are divided by the tree count, so a classifier's class shares are averaged over trees,
    // not renormalised.
    const double n_trees = static_cast<double>(trees.size());
    // One slot per row of a block; `e - b` never exceeds `kBlock`.
    std::uint32_t leaf[kBlock];
    // Calls `add(tree, leaf node, row)` for the trees in order and the rows
    // of block [b, e).
    const auto walk_block = [&](std::size_t b, std::size_t e, auto&& add) {
        for (std::size_t t = 0; t < trees.size(); ++t) {
            // The walk starts at row `b`, with the matrix's column count as its stride.
            walks[t].leaves_for(x.data().data() + b * stride, stride, e - b, leaf);
            for (std::size_t r = b; r < e; ++r) add(trees[t], trees[t].nodes[leaf[r - b]], r);
        }
    };
    if (is_classifier) {
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs(n, n_classes);
        for (std::size_t b = 0; b < n; b += kBlock) {
            const std::size_t e = std::min(n, b + kBlock);
            walk_block(b, e, [&](const ObliqueNodes& tree, const ObliqueNodes::Node& nd, std::size_t r) {
                // A value leaf reached by a classifier adds nothing to that row.
                if (nd.kind != ObliqueNodes::Kind::ClassLeaf) return;
                std::span<double> acc = probs.row(r);
                std::span<const double> f = tree.frequencies(nd);
                // Frequencies beyond `n_classes` are ignored, and a shorter frequency row fills
                // only its own classes.
                for (std::size_t c = 0; c < f.size() && c < n_classes; ++c) acc[c] += f[c];
            });
            for (std::size_t r = b; r < e; ++r) {
                std::span<double> acc = probs.row(r);
                for (double& v : acc) v /= n_trees;
                // With no classes every label is 0; otherwise the largest share wins, with ties
                // going to the highest class.
                out.labels[r] = n_classes == 0 ? 0 : argmax_not_below(acc.data(), n_classes);
            }
        }
        out.probabilities = std::move(probs);
        return out;
    }
    RegressionPrediction out;
    out.values.assign(n, 0.0);
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t e = std::min(n, b + kBlock);
        walk_block(b, e, [&](const ObliqueNodes&, const ObliqueNodes::Node& nd, std::size_t r) {
            // A class leaf reached by a regressor adds nothing, so that tree counts as 0 in the
            // average.
            if (nd.kind == ObliqueNodes::Kind::ValueLeaf) out.values[r] += nd.value;
        });
        for (std::size_t r = b; r < e; ++r) out.values[r] /= n_trees;
    }
    return out;
}

std::optional<FeatureImportances> ObliqueRecordBase::feature_importance() const {
    // Normalising happens here, on each request; the record itself holds only the raw sums.
    return normalized_importances(feature_names, feature_importances);
}

Prediction TrainedObliqueTree::predict(const Matrix& x) const {
    // The column count is checked before the walk is built, so a mismatched call builds nothing.
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // Built by the first prediction and reused by every later one.
    const ObliqueWalk& walk = walk_.get([&] { return ObliqueWalk(root); });
    return predict_from_oblique_trees({&root, 1}, {&walk, 1}, x, is_classifier, n_classes.value_or(0));
}

Prediction TrainedObliqueForest::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // Records read from files always hold trees (check_loaded); a record
    // built another way must not average over none.
    if (trees.empty()) precondition_failed("invalid oblique forest record: the forest has no trees");
    // The walks are made in tree order, so `walks[t]` comes from `trees[t]` as
    // `predict_from_oblique_trees` requires.
    const std::vector<ObliqueWalk>& walks = walks_.get([&] {
        std::vector<ObliqueWalk> w;
        w.reserve(trees.size());
        for (const ObliqueNodes& t : trees) w.emplace_back(t);
        return w;
    });
    return predict_from_oblique_trees(trees, walks, x, is_classifier, n_classes.value_or(0));
}

// Both learners report the same capabilities: no weights, no NaN and no categorical columns.
LearnerProperties ObliqueTree::properties() const { return kObliqueProperties; }
LearnerProperties ObliqueForest::properties() const { return kObliqueProperties; }

std::unique_ptr<TrainedModel> ObliqueTree::train_classif(const ClassificationTask& task) {
    // One template serves both task kinds; overload resolution on the task type picks the matching
    // `grow` and `fill_common`.
    return train_tree(config, task);
}
std::unique_ptr<TrainedModel> ObliqueTree::train_regress(const RegressionTask& task) {
    return train_tree(config, task);
}
std::unique_ptr<TrainedModel> ObliqueForest::train_classif(const ClassificationTask& task) {
    // The same config is used for classification and regression; only the task type differs.
    return train_forest(config, task);
}
std::unique_ptr<TrainedModel> ObliqueForest::train_regress(const RegressionTask& task) {
    return train_forest(config, task);
}

}  // namespace orvex
