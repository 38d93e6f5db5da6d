#include "learner/ebm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "cancel.h"
#include "json_record.h"
#include "kernels/rules.h"
#include "kernels/radix_sort.h"
#include "learner/objective.h"
#include "learner/tree/cart.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/tree_json.h"
#include "parallel.h"

namespace orvex {

namespace {

// One feature column in ascending order, -0.0 folded into +0.0 and equal
// values in row order: the order a one-feature tree's root sorts its rows
// into. Every other node of such a tree holds a stretch of this order (a
// child keeps its parent's sorted order), so sorting each column once before
// the rounds gives every tree of the column its row lists without a sort.
struct SortedColumn {
    std::vector<std::uint32_t> row;  // the row at each position
    std::vector<double> value;       // its value
    // The positions i after which a split may fall: values i and i + 1 at
    // least kSplitEpsilon apart (equal values never split). A column of
    // few distinct values has few, so the scans between them only add.
    std::vector<std::uint32_t> cut;
};

SortedColumn sort_column(const Matrix& x, std::size_t j) {
    const std::size_t n = x.rows();
    std::vector<ValueRow> sorted(n), tmp(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {x(i, j) + 0.0, static_cast<std::uint32_t>(i)};
    radix_sort_values(sorted.data(), n, tmp.data());
    SortedColumn c;
    c.row.resize(n);
    c.value.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        c.row[i] = sorted[i].row;
        c.value[i] = sorted[i].v;
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (c.value[i + 1] - c.value[i] >= kSplitEpsilon) c.cut.push_back(static_cast<std::uint32_t>(i));
    return c;
}

// Grows the one-feature regression trees of the rounds: exhaustive CART on
// the squared error, a node splitting where the variance gain is largest
// (the first such place on ties) between two values at least kSplitEpsilon
// apart, refused when a side would keep fewer than min_samples_leaf rows.
// A node's sums run over its rows in its list order: the row order at the
// root, the column's sorted order below it. The buffers live as long as the
// grower, so a round allocates nothing per row.
class ShapeTreeGrower {
public:
    ShapeTreeGrower(std::optional<std::size_t> max_depth, std::size_t min_samples_leaf, std::size_t n)
        : max_depth_(max_depth), min_samples_leaf_(min_samples_leaf), sorted_residual_(n) {}

    // Grows the tree of `column` on `residual` (by row) and adds
    // lr x its leaf value to the score of every row.
    Tree grow_and_score(const SortedColumn& column, std::span<const double> residual, double lr,
                        std::vector<double>& score) {
        const std::size_t n = residual.size();
        double* ys = sorted_residual_.data();
        // The root's sum rides along with the gather, which waits on memory.
        double root_sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ys[i] = residual[column.row[i]];
            root_sum += residual[i];
        }
        Tree tree;
        stack_.clear();
        stack_.push_back({0, n, 0, kRoot, false, root_sum});
        while (!stack_.empty()) {
            const Work w = stack_.back();
            stack_.pop_back();
            const std::size_t m = w.end - w.begin;
            const bool root = w.parent == kRoot;
            // The node's targets in its list order.
            const double* t = root ? residual.data() : ys + w.begin;
            std::size_t nl = 0;
            double left_sum = 0;
            if (!(m < 2 || (max_depth_ && w.depth >= *max_depth_) || same_bits(t, m)))
                nl = best_split(t, w.sum, column, w.begin, m, left_sum);
            std::size_t idx;
            if (nl != 0) {
                const double* v = column.value.data() + w.begin;
                idx = tree.add_split(0, split_threshold(v[nl - 1], v[nl]));
                stack_.push_back({w.begin + nl, w.end, w.depth + 1, idx, true, std::nullopt});
                stack_.push_back({w.begin, w.begin + nl, w.depth + 1, idx, false, left_sum});
            } else {
                const double value = (w.sum ? *w.sum : sum_of(t, m)) / static_cast<double>(m);
                idx = tree.add_value_leaf(value);
                const std::uint32_t* rows = column.row.data() + w.begin;
                for (std::size_t i = 0; i < m; ++i) score[rows[i]] += value * lr;
            }
            if (!root) (w.right ? tree.nodes[w.parent].right : tree.nodes[w.parent].left) = idx;
        }
        return tree;
    }

private:
    static constexpr std::size_t kRoot = std::numeric_limits<std::size_t>::max();
    struct Work {
        std::size_t begin, end, depth, parent;  // a stretch of sorted positions
        bool right;
        std::optional<double> sum;  // the sum of its targets in list order, when known
    };

    static bool same_bits(const double* t, std::size_t m) {
        const std::uint64_t first = std::bit_cast<std::uint64_t>(t[0]);
        for (std::size_t i = 1; i < m; ++i)
            if (std::bit_cast<std::uint64_t>(t[i]) != first) return false;
        return true;
    }

    static double sum_of(const double* t, std::size_t m) {
        double sum = 0;
        for (std::size_t i = 0; i < m; ++i) sum += t[i];
        return sum;
    }

    // The left row count of the best split of the node at sorted positions
    // [begin, begin + m), or 0 for a leaf. `t`: its targets in list order;
    // `sum`: their sum when known. Sets `left_sum` to the sum of the left
    // side's targets in sorted order (its list order as a child): the scan
    // takes it on the way, one more addition beside the four it waits on.
    std::size_t best_split(const double* t, std::optional<double> sum, const SortedColumn& column,
                           std::size_t begin, std::size_t m, double& left_sum) const {
        const double size = static_cast<double>(m);
        const double mean = (sum ? *sum : sum_of(t, m)) / size;
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double d = t[i] - mean;
            s1 += d;
            s2 += d * d;
        }
        const double parent = s2 / size;
        const double* ys = sorted_residual_.data() + begin;
        const double* v = column.value.data() + begin;
        // The places the node can split at, as positions within the node.
        const auto first = std::lower_bound(column.cut.begin(), column.cut.end(), begin);
        const auto last = std::lower_bound(first, column.cut.end(), begin + m - 1);
        double l1 = 0, l2 = 0, r1 = s1, r2 = s2, best = 0, plain = 0;
        std::size_t found = 0, i = 0;
        for (auto c = first; c != last; ++c) {
            const std::size_t at = *c - begin;
            for (; i <= at; ++i) {
                const double d = ys[i] - mean, dd = d * d;
                l1 += d;
                l2 += dd;
                r1 -= d;
                r2 -= dd;
                plain += ys[i];
            }
            const double nl = static_cast<double>(i), nr = static_cast<double>(m - i);
            const double g = parent - (nl / size) * moment_impurity(l2, l1, nl) - (nr / size) * moment_impurity(r2, r1, nr);
            if (g > best && has_finite_threshold(v[at], v[at + 1])) {
                best = g;
                found = i;
                left_sum = plain;
            }
        }
        if (found < min_samples_leaf_ || m - found < min_samples_leaf_) return 0;
        return found;
    }

    std::optional<std::size_t> max_depth_;
    std::size_t min_samples_leaf_;
    std::vector<double> sorted_residual_;
    std::vector<Work> stack_;
};

}  // namespace

std::unique_ptr<TrainedModel> EBM::train_classif(const ClassificationTask& task) {
    check_domains(config);
    refuse_weights(task, "EBM");
    check_no_nan(task.x);
    const std::size_t k = task.n_classes();
    if (k >= 3)
        raise_invalid(format("EBM only supports binary classification (got {} classes) -- multiclass would need one "
                             "EBM per class (one-vs-rest), not implemented; the previous behavior silently treated "
                             "any target as binary",
                             k));
    return train(task, Targets::of_labels(task.y), true, k);
}

std::unique_ptr<TrainedModel> EBM::train_regress(const RegressionTask& task) {
    check_domains(config);
    refuse_weights(task, "EBM");
    check_no_nan(task.x);
    return train(task, Targets::of_values(task.y), false, 0);
}

namespace {

// Classifiers boost the log-odds of class 1, regressors the squared error.
std::unique_ptr<Objective> ebm_objective(bool classifier) {
    ObjectiveSpec spec;
    spec.kind = classifier ? ObjectiveKind::BinaryLogistic : ObjectiveKind::SquaredError;
    spec.floors = FloorConvention::ExactTree;
    return make_objective(spec);
}

}  // namespace

std::unique_ptr<TrainedEBM> EBM::train(const Task& task, const Targets& y, bool classifier,
                                       std::uint64_t n_classes) const {
    check_tree_storage("n_rounds", config.n_rounds);  // one tree per round in every shape function
    const std::size_t n = task.n_rows(), p = task.n_cols();
    const std::unique_ptr<Objective> objective = ebm_objective(classifier);
    const double intercept = objective->initial_scores(y, {})[0];
    if (n >= std::numeric_limits<std::uint32_t>::max())
        precondition_failed("EBM: too many rows for 32-bit row indices");
    std::vector<SortedColumn> columns;
    columns.reserve(p);
    for (std::size_t j = 0; j < p; ++j) columns.push_back(sort_column(task.x, j));

    // Every feature is a candidate and thresholds are exhaustive: the builds
    // draw nothing, so the model does not depend on the seed.
    ShapeTreeGrower grower(config.max_depth, config.min_samples_leaf, n);
    std::vector<double> score(n, intercept), residual(n);
    std::vector<std::vector<Tree>> shapes(p);
    for (auto& s : shapes) s.reserve(reserve_hint(config.n_rounds));
    const double lr = config.learning_rate;
    for (std::size_t round = 0; round < config.n_rounds; ++round) {
        for (std::size_t j = 0; j < p; ++j) {
            cancel_point();
            // Residuals include the trees of the earlier features this round.
            objective->gradients(score, y, {}, Direction::Descent, residual, {});
            shapes[j].push_back(grower.grow_and_score(columns[j], residual, lr, score));
        }
    }
    require_usable_booster_scores(score, task);

    auto rec = std::make_unique<TrainedEBM>();
    rec->shape_trees = std::move(shapes);
    rec->intercept = intercept;
    rec->learning_rate = lr;
    rec->feature_names = task.feature_names;
    rec->is_classifier = classifier;
    rec->n_classes = n_classes;
    return rec;
}

LearnerProperties EBM::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, false, true, false, false, true, true};
}

double count_node_importance(const Tree& tree) {
    // Children follow their parent in the node list, so one backward pass
    // sees both children before the split that adds them.
    const std::size_t m = tree.nodes.size();
    if (m == 0) return 0.0;
    std::vector<double> sum(m, 0.0);
    for (std::size_t i = m; i-- > 0;) {
        const Tree::Node& nd = tree.nodes[i];
        if (nd.kind == Tree::Kind::Split)
            sum[i] = sum[nd.left] + sum[nd.right];
        else if (nd.kind == Tree::Kind::ValueLeaf)
            sum[i] = std::fabs(nd.value);
    }
    return sum[0];
}

std::optional<std::string> TrainedEBM::inconsistency() const {
    // Only binary classifiers are fitted; the count is stored, never used to
    // size anything, but a file with another one was not written by a fit.
    if (is_classifier ? n_classes == 0 || n_classes > 2 : n_classes != 0)
        return format("n_classes {} for a {} (a fit stores {})", n_classes, is_classifier ? "classifier" : "regressor",
                      is_classifier ? "1 or 2" : "0");
    if (shape_trees.size() > feature_names.size())
        return format("{} shape functions for {} feature names", shape_trees.size(), feature_names.size());
    for (std::size_t j = 0; j < shape_trees.size(); ++j)
        if (auto why = malformed_trees(shape_trees[j], 1)) return format("feature {}: {}", j, *why);
    return std::nullopt;
}

namespace {

// The number of cuts below v: its stretch. NaN goes right at every split,
// into the last stretch.
std::uint32_t stretch_of(const double* cuts, std::size_t n, double v) {
    return static_cast<std::uint32_t>(std::isnan(v) ? n : count_cuts_below<true>(cuts, n, v));
}

}  // namespace

ShapeLookup::ShapeLookup(std::span<const Tree> trees, double lr) {
    for (std::size_t first = 0; first < trees.size();) {
        // At most one cut per split of the group's trees.
        std::size_t count = 0, splits = 0;
        do {
            splits += trees[first + count].nodes.size() / 2;
            ++count;
        } while (first + count < trees.size() &&
                 (splits + trees[first + count].nodes.size() / 2 + 1) * (count + 1) <= kTableBudget);
        Group g{count, cuts_.size(), 0, table_.size()};
        for (std::size_t t = first; t < first + count; ++t)
            for (const Tree::Node& nd : trees[t].nodes)
                // A NaN threshold sends every value right: it cuts nothing.
                if (nd.kind == Tree::Kind::Split && !std::isnan(nd.threshold)) cuts_.push_back(nd.threshold);
        const auto cut_begin = cuts_.begin() + static_cast<std::ptrdiff_t>(g.cut_offset);
        std::sort(cut_begin, cuts_.end());
        cuts_.erase(std::unique(cut_begin, cuts_.end()), cuts_.end());
        g.n_cuts = cuts_.size() - g.cut_offset;
        // Stretch k holds the values in (cut[k-1], cut[k]]; its upper end,
        // or NaN above the last cut, takes its path.
        for (std::size_t k = 0; k <= g.n_cuts; ++k) {
            const double rep = k < g.n_cuts ? cuts_[g.cut_offset + k] : std::numeric_limits<double>::quiet_NaN();
            for (std::size_t t = first; t < first + count; ++t)
                table_.push_back(trees[t].leaf_node_for(&rep).value * lr);
        }
        groups_.push_back(g);
        first += count;
    }
    // Kept for the model's life: no room beyond what it holds.
    groups_.shrink_to_fit();
    cuts_.shrink_to_fit();
    table_.shrink_to_fit();
}

void ShapeLookup::add(const double* col, std::size_t stride, std::size_t m, double* s, std::uint32_t* stretch) const {
    for (const Group& g : groups_) {
        const double* cuts = cuts_.data() + g.cut_offset;
        for (std::size_t r = 0; r < m; ++r) stretch[r] = stretch_of(cuts, g.n_cuts, col[r * stride]);
        const double* table = table_.data() + g.table_offset;
        for (std::size_t t = 0; t < g.count; ++t)
            for (std::size_t r = 0; r < m; ++r) s[r] += table[stretch[r] * g.count + t];
    }
}

Prediction TrainedEBM::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    const std::vector<ShapeLookup>& lookups = lookups_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent EBM model: " + *why);
        std::vector<ShapeLookup> made;
        made.reserve(shape_trees.size());
        for (const std::vector<Tree>& trees : shape_trees) made.emplace_back(trees, learning_rate);
        return made;
    });
    const std::size_t n = x.rows(), p = x.cols();
    std::vector<double> s(n, intercept);
    // Chunks of rows in parallel; in a chunk, feature by feature (each row
    // adds its shape functions in order), rows in blocks that keep their
    // stretches and scores in the cache.
    constexpr std::size_t kChunk = 2048, kBlock = 256;
    parallel_chunks(n, kChunk, [&](std::size_t begin, std::size_t end) {
        std::uint32_t stretch[kBlock];
        for (std::size_t j = 0; j < lookups.size(); ++j)
            for (std::size_t b = begin; b < end; b += kBlock) {
                const std::size_t m = std::min(kBlock, end - b);
                lookups[j].add(x.data().data() + b * p + j, p, m, s.data() + b, stretch);
            }
    });
    return ebm_objective(is_classifier)->to_prediction(std::move(s));
}

std::optional<FeatureImportances> TrainedEBM::feature_importance() const {
    if (shape_trees.empty()) return std::nullopt;
    std::vector<double> imp(shape_trees.size(), 0.0);
    for (std::size_t j = 0; j < shape_trees.size(); ++j)
        for (const Tree& t : shape_trees[j]) imp[j] += count_node_importance(t);
    return normalized_importances(feature_names, imp);
}

// ---------------------------------------------------------------------------
// Model-file form

const json::Fields<TrainedEBM>& TrainedEBM::fields() {
    static const auto f = json::record<TrainedEBM>(
        "struct TrainedEBM",
        json::field("shape_trees", &TrainedEBM::shape_trees),
        json::field("intercept", &TrainedEBM::intercept),
        json::field("learning_rate", &TrainedEBM::learning_rate),
        json::field("feature_names", &TrainedEBM::feature_names),
        json::field("is_classifier", &TrainedEBM::is_classifier),
        json::field("n_classes", &TrainedEBM::n_classes));
    return f;
}

}  // namespace orvex
