#include "learner/tree/decision_tree.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "learner/tree/cart.h"
#include "random.h"

namespace orvex {

namespace {

// One tree over the listed rows, or over those of positive weight with the
// weighted build when the task carries weights.
template <class TaskT, class Plain, class Weighted>
std::unique_ptr<TrainedModel> train_tree(const DecisionTree::Config& c, const TaskT& task, bool classifier,
                                         std::vector<std::size_t> rows, Plain plain, Weighted weighted) {
    check_domains(c);
    check_no_nan(task.x);
    const TreeData data(task.x);
    TreeBuilder b(TreeSettings(c.max_depth, c.min_samples_split, c.min_samples_leaf), task.n_cols());
    // With every feature a candidate and exhaustive scans the build draws
    // nothing, so the tree does not depend on the seed.
    Rng rng(0);
    Tree tree;
    if (task.weights) {
        rows = retain_positive_weight(std::move(rows), *task.weights, task.n_rows());
        tree = weighted(b, data, *task.weights, std::move(rows), rng);
    } else {
        tree = plain(b, data, std::move(rows), rng);
    }
    require_finite_leaves(tree, task);
    auto rec = std::make_unique<TrainedDecisionTree>();
    rec->root = std::move(tree);
    rec->feature_names = task.feature_names;
    rec->feature_importances = std::move(b.feature_importances);
    rec->is_classifier = classifier;
    return rec;
}

std::vector<std::size_t> every_row(const Task& task) {
    std::vector<std::size_t> rows(task.n_rows());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

// Whether a tree over the listed rows of the task itself is the tree of
// their subset task. It is for finite features without weights: the build
// sees the rows' values and their order only, never their indices. Weights
// choose the rows a tree keeps from the whole task, and non-finite values
// are reported by their row in the subset, so those take the subset.
bool rows_in_place(const Task& task, std::span<const std::uint64_t> rows) {
    return !task.weights && !rows.empty() && all_finite(task.x);
}

}  // namespace

std::unique_ptr<TrainedModel> DecisionTree::train_classif(const ClassificationTask& task) {
    return train_classif_listed(task, every_row(task));
}

std::unique_ptr<TrainedModel> DecisionTree::train_regress(const RegressionTask& task) {
    return train_regress_listed(task, every_row(task));
}

std::unique_ptr<TrainedModel> DecisionTree::train_classif_rows(const ClassificationTask& task,
                                                               std::span<const std::uint64_t> rows) {
    if (!rows_in_place(task, rows)) return Learner::train_classif_rows(task, rows);
    return train_classif_listed(task, {rows.begin(), rows.end()});
}

std::unique_ptr<TrainedModel> DecisionTree::train_regress_rows(const RegressionTask& task,
                                                               std::span<const std::uint64_t> rows) {
    if (!rows_in_place(task, rows)) return Learner::train_regress_rows(task, rows);
    return train_regress_listed(task, {rows.begin(), rows.end()});
}

std::unique_ptr<TrainedModel> DecisionTree::train_classif_listed(const ClassificationTask& task,
                                                                 std::vector<std::size_t> rows) {
    const std::size_t k = task.n_classes();
    return train_tree(
        config, task, true, std::move(rows),
        [&](TreeBuilder& b, const TreeData& x, std::vector<std::size_t>&& r, Rng& rng) {
            return b.build_classifier(x, task.y, std::move(r), k, 0, rng);
        },
        [&](TreeBuilder& b, const TreeData& x, const std::vector<double>& w, std::vector<std::size_t>&& r,
            Rng& rng) { return b.build_classifier_weighted(x, task.y, w, std::move(r), k, 0, rng); });
}

std::unique_ptr<TrainedModel> DecisionTree::train_regress_listed(const RegressionTask& task,
                                                                 std::vector<std::size_t> rows) {
    return train_tree(
        config, task, false, std::move(rows),
        [&](TreeBuilder& b, const TreeData& x, std::vector<std::size_t>&& r, Rng& rng) {
            return b.build_regressor(x, task.y, std::move(r), 0, rng);
        },
        [&](TreeBuilder& b, const TreeData& x, const std::vector<double>& w, std::vector<std::size_t>&& r,
            Rng& rng) { return b.build_regressor_weighted(x, task.y, w, std::move(r), 0, rng); });
}

LearnerProperties DecisionTree::properties() const {
    LearnerProperties p;
    p.supports_classification = true;
    p.supports_regression = true;
    p.supports_weights = true;
    p.supports_proba = true;
    p.supports_nan = false;
    p.supports_categorical = false;
    p.provides_feature_importance = true;
    p.serializable = true;
    return p;
}

Prediction TrainedDecisionTree::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    const Walk& walk = walk_.get([&] {
        const Tree::Kind kind = is_classifier ? Tree::Kind::ClassLeaf : Tree::Kind::ValueLeaf;
        // A classifier's width is that of its first leaf; every other leaf
        // must match it, so the probabilities fill one matrix.
        std::optional<std::size_t> n_classes;
        if (is_classifier)
            for (const Tree::Node& node : root.nodes)
                if (node.is_leaf()) {
                    n_classes = node.prob_len;
                    break;
                }
        // Records read from files are checked before they are walked.
        std::optional<CompactTree> tree = CompactTree::from(root, feature_names.size(), kind, n_classes);
        if (!tree)
            precondition_failed("decision tree record is inconsistent: a split names a missing column or child, or "
                                "a leaf does not match the model kind or the first leaf's class count");
        return Walk{std::move(*tree), n_classes};
    });
    // Rows walk a block at a time into a small buffer rather than one leaf
    // list for the whole batch, which a large batch would allocate anew
    // (and fault in page by page) at every call.
    constexpr std::size_t kBlock = 1024;
    std::uint32_t leaf[kBlock];
    const std::size_t n = x.rows(), cols = x.cols();
    const auto for_blocks = [&](auto&& body) {
        for (std::size_t b = 0; b < n; b += kBlock) {
            const std::size_t e = std::min(n, b + kBlock);
            walk.tree.leaves_for(x.row(b), cols, e - b, leaf);
            for (std::size_t i = b; i < e; ++i) body(i, leaf[i - b]);
        }
    };
    if (is_classifier) {
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs(n, walk.n_classes.value_or(0));
        for_blocks([&](std::size_t i, std::uint32_t l) {
            const Tree::Node& node = root.nodes[l];
            out.labels[i] = node.class_index;
            const auto p = root.leaf_probs(node);
            std::copy(p.begin(), p.end(), probs.row(i).begin());
        });
        out.probabilities = std::move(probs);
        return out;
    }
    RegressionPrediction out;
    out.values.resize(n);
    for_blocks([&](std::size_t i, std::uint32_t l) { out.values[i] = walk.tree.leaf_value(l); });
    return out;
}

std::optional<FeatureImportances> TrainedDecisionTree::feature_importance() const {
    return normalized_importances(feature_names, feature_importances);
}

}  // namespace orvex
