// The CART tree builder shared by the decision tree, the forests and the
// tree boosters.
//
// A build grows one binary tree over a list of row indices: Gini impurity for
// classification, variance for regression, each unweighted or weighted. Nodes
// are created in pre-order (a node, its left subtree, its right subtree) with
// an explicit work stack, so a tree as deep as the number of rows never
// touches the thread's call stack, and the generator is drawn from in that
// same node order.
//
// The feature matrix is handed to the builds as `TreeData`, prepared once
// per data set (per-column value ranks); a forest builds one `TreeData` and
// shares it read-only between all its trees and threads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kernels/radix_sort.h"
#include "learner/tree/node.h"
#include "random.h"
#include "task/matrix.h"

namespace orvex {

class Task;

// Values closer than this in one column are never separated by a split.
inline constexpr double kSplitEpsilon = 2.220446049250313e-16;

// Read-only feature matrix prepared for tree builds: per column, the rank of
// every row's value among the column's ascending distinct values. Nodes sort
// their rows by these small integer ranks, which is much cheaper than sorting
// doubles. -0.0 and 0.0 share one rank (they compare equal). Construction
// refuses a NaN as check_no_nan does (InvalidParameter naming its row and
// column): the fits check first, but a caller's array that a fit reads in
// place can take a NaN from another thread afterwards. Infinite values are
// kept. Row counts must fit 32 bits.
//
// The values themselves stay in the matrix the data is made from, which must
// outlive it: a build reads a value only where it needs one (a threshold), so
// the features are not held twice. What the exhaustive scan asks of every
// pair of neighbouring values, whether they lie at least kSplitEpsilon apart,
// is kept as one bit per rank. The ascending distinct values themselves are
// kept only on request (random thresholds are drawn between them).
class TreeData {
public:
    TreeData() = default;
    // From a row-major matrix, which must outlive the data. With
    // `parallel_columns` the columns are ranked on the thread pool (for
    // learners that train in parallel); with `keep_distinct` the distinct
    // values are kept (for random thresholds).
    explicit TreeData(const Matrix& x, bool parallel_columns = false, bool keep_distinct = false);
    // The data reads the matrix it was made from: it moves but is not copied.
    TreeData(TreeData&&) = default;
    TreeData& operator=(TreeData&&) = default;
    TreeData(const TreeData&) = delete;
    TreeData& operator=(const TreeData&) = delete;

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_features() const { return n_features_; }
    // Value (row, j) as the ranks see it: -0.0 reads as 0.0.
    double value(std::size_t row, std::size_t j) const { return values_[row * n_features_ + j] + 0.0; }
    // The ranks of one column's rows: 3 bytes a row while every rank fits 24
    // bits (fewer than 2^24 rows), else 4. A 3-byte rank is read as the low
    // three bytes of a 4-byte load (one spare byte ends the list).
    struct Ranks {
        const std::uint8_t* base;
        std::size_t width;
        // Stored little-endian.
        std::uint32_t operator[](std::size_t row) const {
            const std::uint8_t* b = base + row * width;
            if constexpr (std::endian::native == std::endian::little) {
                std::uint32_t v;
                std::memcpy(&v, b, sizeof v);
                return width == 4 ? v : v & 0xFFFFFFu;
            } else {
                const std::uint32_t v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16;
                return width == 4 ? v | std::uint32_t{b[3]} << 24 : v;
            }
        }
    };
    // Rank of every row's value in column j.
    Ranks ranks(std::size_t j) const { return {ranks_.data() + j * n_rows_ * rank_width_, rank_width_}; }
    // Ascending distinct values of column j; only when they are kept.
    bool has_distinct() const { return keeps_distinct_; }
    const double* distinct(std::size_t j) const { return distinct_.data() + distinct_offset_[j]; }

    // Which neighbouring ranks of one column lie at least kSplitEpsilon apart.
    struct Gaps {
        const std::uint64_t* wide;  // bit k: the values of ranks k and k + 1
        bool bottom_pair;           // ranks 0 and 1 are -inf and the lowest finite double
        bool wide_after(std::uint32_t k) const { return (wide[k >> 6] >> (k & 63)) & 1; }
        // Whether the values of ranks a < b are at least kSplitEpsilon apart;
        // `values` gives the two values, (value of a, value of b), and is asked
        // only when the bits cannot tell. The difference of a wide pair's
        // outer values is at least the pair's own (subtraction rounds
        // monotonically), so one bit decides unless the gap after a is narrow.
        template <class Values>
        bool separated(std::uint32_t a, std::uint32_t b, Values values) const;
        // False for the one pair of values without a finite threshold
        // (has_finite_threshold).
        bool finite_threshold(std::uint32_t a, std::uint32_t b) const { return !(bottom_pair && a == 0 && b == 1); }
    };
    Gaps gaps(std::size_t j) const { return {wide_.data() + j * wide_words_, bottom_pair_[j] != 0}; }

private:
    std::size_t n_rows_ = 0, n_features_ = 0;
    const double* values_ = nullptr;  // the matrix's, row-major
    std::vector<std::uint8_t> ranks_;  // rank_width_ bytes a cell, column after column
    std::size_t rank_width_ = 4;
    std::vector<std::size_t> distinct_offset_;
    std::vector<double> distinct_;
    bool keeps_distinct_ = false;
    std::vector<std::uint64_t> wide_;  // per column, wide_words_ whole words
    std::size_t wide_words_ = 0;
    std::vector<std::uint8_t> bottom_pair_;
};

template <class Values>
bool TreeData::Gaps::separated(std::uint32_t a, std::uint32_t b, Values values) const {
    if (wide_after(a)) return true;
    if (b == a + 1) return false;
    const auto [va, vb] = values();
    return vb - va >= kSplitEpsilon;
}

// The forests' rule for the number of candidate features per node.
struct MaxFeatures {
    enum class Kind : std::uint8_t { Auto, Sqrt, Fraction };
    Kind kind = Kind::Auto;
    double fraction = 0;  // Fraction only

    static MaxFeatures automatic() { return {Kind::Auto, 0}; }
    static MaxFeatures sqrt() { return {Kind::Sqrt, 0}; }
    static MaxFeatures of_fraction(double f) { return {Kind::Fraction, f}; }

    // The candidate count for p feature columns; none means every feature.
    // A count >= p is returned as is: the builder treats it as every feature.
    std::optional<std::size_t> resolve(std::size_t p, bool classification) const;
    bool operator==(const MaxFeatures&) const = default;
};

// How a learner grows its trees, fixed for a whole training run. Built from
// the three limits every learner sets; the rest defaults to exhaustive CART
// over every feature.
struct TreeSettings {
    TreeSettings(std::optional<std::size_t> max_depth, std::size_t min_samples_split, std::size_t min_samples_leaf)
        : max_depth(max_depth), min_samples_split(min_samples_split), min_samples_leaf(min_samples_leaf) {}

    std::optional<std::size_t> max_depth;     // node at depth >= max_depth is a leaf
    std::optional<std::size_t> max_features;  // candidates per node; none or >= n_features: all
    std::size_t min_samples_split;            // nodes with fewer rows are leaves (must be >= 1)
    std::size_t min_samples_leaf;             // best split leaving fewer rows on a side: leaf
    bool random_splits = false;               // one random threshold per candidate feature
    // The quantile forest's rules, which differ from CART's in three ways
    // (exhaustive scans only):
    // - a node whose targets all agree is searched like any other, draws
    //   included (rounding about its mean can still show a gain);
    // - the candidates are drawn by a partial shuffle of max_features (or
    //   all) features even when every feature competes;
    // - min_samples_leaf bounds the positions the scan evaluates, the left
    //   side keeping at least min_samples_leaf rows and the right side at
    //   least one more, instead of refusing the best split afterwards.
    bool quantile_rules = false;
};

// The rows a build grows over: a view of the caller's list, or a list handed
// over with std::move, which the build frees once it has copied it (its own
// list is 32-bit), so that a whole task's row list is not held twice.
class RowList {
public:
    RowList(std::span<const std::size_t> rows) : view_(rows) {}
    RowList(const std::vector<std::size_t>& rows) : view_(rows) {}
    RowList(std::vector<std::size_t>&& rows) : owned_(std::move(rows)), view_(owned_) {}
    RowList(const RowList&) = delete;
    RowList& operator=(const RowList&) = delete;

    std::span<const std::size_t> view() const { return view_; }
    void release() {
        view_ = {};
        std::vector<std::size_t>().swap(owned_);
    }

private:
    std::vector<std::size_t> owned_;
    std::span<const std::size_t> view_;
};

// A builder for one learner's trees: its settings and the importance
// accumulator of the tree being built. One builder serves one tree at a time
// (it is not shared between threads).
struct TreeBuilder {
    TreeBuilder(const TreeSettings& s, std::size_t n_features)
        : settings(s), n_features(n_features), feature_importances(n_features, 0.0) {}

    TreeSettings settings;
    std::size_t n_features;                   // must equal the data's column count
    std::vector<double> feature_importances;  // n_features entries; each split adds gain * size

    // `rows` may list a row several times (a bootstrap sample); it then counts
    // once per listing. `depth` is the depth of the root being built (0).
    // Labels must be below n_classes, weights positive for every listed row.
    Tree build_classifier(const TreeData& x, std::span<const std::uint64_t> labels,
                          RowList rows, std::size_t n_classes, std::size_t depth, Rng& rng);
    Tree build_classifier_weighted(const TreeData& x, std::span<const std::uint64_t> labels,
                                   std::span<const double> weights, RowList rows,
                                   std::size_t n_classes, std::size_t depth, Rng& rng);
    Tree build_regressor(const TreeData& x, std::span<const double> targets, RowList rows,
                         std::size_t depth, Rng& rng);
    Tree build_regressor_weighted(const TreeData& x, std::span<const double> targets,
                                  std::span<const double> weights, RowList rows,
                                  std::size_t depth, Rng& rng);
    // As build_regressor, but every leaf keeps the targets of its rows (one
    // per listing, in the order of the node's row list) instead of their mean.
    Tree build_target_list_regressor(const TreeData& x, std::span<const double> targets,
                                     RowList rows, std::size_t depth, Rng& rng);

    // The candidate columns of one node under the CART rules: k distinct
    // indices in draw order when max_features is k < n_features, else
    // 0..n_features-1 without a draw.
    std::vector<std::size_t> candidate_features(Rng& rng) const;
};

// Threshold between two neighbouring distinct values a < b: their midpoint,
// unless rounding, overflow or an infinite value would put it outside [a, b)
// (a row at b would then go left at prediction although it went right in
// training); then the nearest value inside. Always finite, so that every
// trained tree can be saved: -inf is separated from a finite b by the lowest
// finite double, which b exceeds unless it is that double itself. That one
// pair has no finite threshold, and the builder never splits it.
double split_threshold(double a, double b);
inline bool has_finite_threshold(double a, double b) {
    return !(a == -std::numeric_limits<double>::infinity() && b == std::numeric_limits<double>::lowest());
}

// Impurity of one side of a regression split from the moments of its c rows
// (sum of squares s2, sum s1): their variance, 0 for no rows.
inline double moment_impurity(double s2, double s1, double c) {
    if (c <= 0) return 0.0;
    const double m = s1 / c;
    return std::max(s2 / c - m * m, 0.0);
}

// Impurities over the listed rows.
double gini(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows, std::size_t n_classes);
double gini_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                     std::span<const std::size_t> rows, std::size_t n_classes);
double variance(std::span<const double> targets, std::span<const std::size_t> rows);
// Weighted variance about the weighted mean; NaN for no rows.
double wmse(std::span<const double> targets, std::span<const double> weights, std::span<const std::size_t> rows);

// A classification leaf's payload: the most frequent (heaviest) class, the
// highest index winning ties, and the class shares.
struct ClassLeaf {
    std::uint64_t class_index = 0;
    std::vector<double> probabilities;
};
ClassLeaf classification_leaf(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                              std::size_t n_classes);
ClassLeaf classification_leaf_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                                       std::span<const std::size_t> rows, std::size_t n_classes);

// The listed rows whose weight is > 0, in order; when none is left, every row
// index in [0, n) of positive weight instead.
std::vector<std::size_t> retain_positive_weight(std::vector<std::size_t> rows, std::span<const double> weights,
                                                std::size_t n);

// True when `tree` can be walked safely on rows of `n_features` columns: every
// split names a column below n_features and children that come after it in
// the node list (so walks end), and every leaf is of `leaf_kind` with its
// list (class shares, targets) inside the tree's list (`n_classes` shares for
// class leaves when n_classes is given). Models read from files are checked
// with it.
bool tree_is_well_formed(const Tree& tree, std::size_t n_features, Tree::Kind leaf_kind,
                         std::optional<std::size_t> n_classes = std::nullopt);

// A walk-ready copy of a tree for prediction: 16 bytes per node, a split's
// left child right after it (pre-order), so large trees stay cache-friendly.
// Node i of the source tree is slot i of the copy. A model keeps its copies
// from its first prediction on (built_once.h).
class CompactTree {
public:
    // None when the tree is not well formed (tree_is_well_formed) or not laid
    // out in pre-order with each split's left child next.
    static std::optional<CompactTree> from(const Tree& tree, std::size_t n_features, Tree::Kind leaf_kind,
                                           std::optional<std::size_t> n_classes = std::nullopt);
    // Index in the source tree's `nodes` of the leaf the row reaches.
    std::size_t leaf_for(const double* row) const {
        std::uint32_t i = 0;
        for (;;) {
            const Slot& s = slots_[i];
            if (s.next == i) return i;
            i = row[s.feature] <= s.threshold ? i + 1 : s.next;
        }
    }
    // The leaves reached by `count` rows of a row-major matrix (row r at
    // x + r * stride), as node indices into `leaf`. Rows walk in groups
    // without a branch per split, so a hard-to-predict split costs no
    // mispredicted jump and the group's memory reads overlap.
    void leaves_for(const double* x, std::size_t stride, std::size_t count, std::uint32_t* leaf) const;
    // A leaf's payload: the value of a value leaf, the offset of the class
    // shares or targets of a list leaf in the source tree's `probs`.
    double leaf_value(std::uint32_t leaf) const { return payload_[leaf].value; }
    std::size_t leaf_probs_offset(std::uint32_t leaf) const { return payload_[leaf].offset; }

private:
    // A leaf is a slot that leads to itself: its threshold is NaN, which no
    // value is <= to, so every row "goes right" to `next`, the leaf itself.
    struct Slot {
        double threshold;
        std::uint32_t feature;  // 0 for a leaf
        std::uint32_t next;     // split: right child; leaf: itself
    };
    union Payload {
        double value;
        std::uint64_t offset;
    };
    std::vector<Slot> slots_;
    std::vector<Payload> payload_;  // per node; set for leaves
};

// Refuses (require_finite_fit, learner.h) a regression tree with a value
// leaf that is not finite: targets whose sums overflow.
void require_finite_leaves(const Tree& tree, const Task& task);

}  // namespace orvex
