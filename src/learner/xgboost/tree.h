// Growth of one depth-wise boosted tree (used by the XGBoost trainer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "learner/hist/bins.h"
#include "learner/hist/split.h"
#include "learner/xgboost/xgboost.h"

namespace orvex {

// Grows depth-wise trees from per-row gradients and hessians: exactly on the
// raw values when the row sample has at most `max_bins` rows, else on
// histograms. A tree is defined as grown depth-first (an explicit stack),
// the smaller child of a split searched from its rows first and the larger
// one afterwards from the parent's histograms minus its sibling's; its nodes,
// gains and leaf order follow that order. Histogram trees are built one depth
// at a time instead (every node of a depth in one pass: sums, histograms and
// searches, partitions), which finds the same splits from the same sums, and
// then emitted by replaying the depth-first order. All buffers live as long
// as the builder, so a fit that keeps one builder allocates little per tree.
class XGBTreeBuilder {
public:
    XGBTreeBuilder(const XGBoost::Config& c, const Matrix& x, const HistBins& bins);

    // Grows one tree over `rows` (partitioned in place; every leaf owns a
    // contiguous range of it afterwards) and candidate features `cols`
    // (ascending), from each row's gradient and hessian (grad[r], hess[r]).
    // Adds each split's gain to gains[feature] in split order.
    XGBTree grow(std::span<const double> grad, std::span<const double> hess, std::vector<std::size_t>& rows,
                 std::span<const std::size_t> cols, std::vector<double>& gains);

    // The leaves of the tree just grown: rows[start..end) reach `weight`.
    const std::vector<LeafRange>& leaves() const { return leaves_; }

private:
    static constexpr std::uint32_t kNone32 = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Sums {
        double g = 0, h = 0;
    };
    // A node waiting on the stack of exact growth.
    struct Item {
        std::size_t start = 0, end = 0, depth = 0;
        double lower = -kInf, upper = kInf;
        std::uint32_t parent = kNone32;
        bool left_side = false;  // which link of the parent this node fills
    };
    // How a node of histogram growth gets its histograms.
    enum class Source : std::uint8_t {
        None,      // not searched
        Rows,      // accumulated from its rows
        Subtract,  // its parent's minus its sibling's
    };
    // A node of histogram growth.
    struct Node {
        std::size_t start = 0, end = 0, depth = 0;
        double lower = -kInf, upper = kInf;
        Sums s{};
        std::size_t parent = kNone, sibling = kNone;
        bool is_left = false;  // holds the rows that went left
        // Searched before its sibling (the smaller side, the left one on a
        // tie): from its rows, whenever it may be searched.
        bool first = false;
        Source source = Source::None;
        std::size_t block = kNone;  // its histograms in the depth's storage
        std::optional<BestSplit> best;  // the split chosen (gain > 0)
        bool split = false;             // best divided the rows into two non-empty sides
        std::size_t left = kNone, right = kNone;
        bool alt = false;    // its rows and pairs are in rows_alt_ / ordered_alt_
        bool moved = false;  // partitioned into the other lists
        // The sums of a node scanned in place are taken by its scan, for
        // its children (side) or from its parent's (summed).
        bool summed = false;
        Sums side[2]{};
    };
    // A block of the rows of a node partitioned by blocks.
    struct PartTask {
        std::size_t node = 0, b = 0, e = 0;
        std::size_t before = 0;  // left rows of the node before the block
    };

    // G and H over the rows, in their order.
    Sums sums(std::span<const std::size_t> rows) const;
    // The same over the pairs of row positions [b, e) of `pairs`.
    static Sums pair_sums(const double* pairs, std::size_t b, std::size_t e);
    // ordered_[2i], ordered_[2i + 1] := the gradient pair of rows[i], for i
    // in [b, e).
    void gather(std::size_t b, std::size_t e);
    std::optional<BestSplit> search_exact(std::size_t start, std::size_t end) const;
    // Exact growth routes raw values.
    std::size_t partition_exact(std::size_t start, std::size_t end, const BestSplit& s);
    // A node's row list and pairs: the builder's own lists when `alt`, the
    // caller's row list and ordered_ otherwise (positions are the same).
    std::size_t* rows_of(const Node& nd) { return nd.alt ? rows_alt_.data() : rows_->data(); }
    double* pairs_of(const Node& nd) { return nd.alt ? ordered_alt_.data() : ordered_.data(); }
    // Rows [start, end) of a node (and their pairs) reordered in place by
    // the swap scan
    //   i = start; for j in order: if row j goes left: swap(rows[i], rows[j]); ++i
    // (the left rows first in their order, the right ones as the swaps
    // leave them); returns i.
    std::size_t partition_in_place(const Node& nd);
    // The same arrangement by blocks of rows, the left side into the node's
    // other lists and the right side in place. The sides are looked up first
    // (flags_, counted per block); the left rows then go to the front of the
    // other lists in order, and a right row at or past the first right place
    // stays where it is. The right rows before that place are the ones the
    // scan swaps out: each left row at or past it is replaced by one, traced
    // through the positions of the left side (trace_displaced), which
    // follows the scan's swaps without moving data.
    std::size_t look_up_sides(const Node& nd, std::size_t b, std::size_t e);
    void trace_displaced(std::size_t start, std::size_t mid);
    void move_sides(const Node& nd, std::size_t b, std::size_t e, std::size_t before);
    void move_displaced(const Node& nd, std::size_t b, std::size_t e, std::size_t before);
    double leaf(std::size_t start, std::size_t end, Sums s, double lower, double upper);
    void link(std::uint32_t parent, bool left_side, std::uint32_t child);
    int constraint(std::size_t f) const { return constraint_of(monotone_, f); }
    // The children's bounds of a split on a constrained feature: the
    // midpoint of their clamped weights caps the lower side and floors the
    // upper one.
    void constrain(int c, Sums sl, Sums sr, double lower, double upper, double& left_lower, double& left_upper,
                   double& right_lower, double& right_upper) const;
    XGBTree grow_exact(std::vector<double>& gains);
    XGBTree grow_levels(std::vector<double>& gains);
    // The depth-first order of histogram growth: the tree, its gains and
    // its leaves.
    XGBTree replay(std::vector<double>& gains);

    const Matrix& x_;
    const HistBins& bins_;
    SplitParams params_;
    std::size_t max_depth_, max_bins_;
    std::span<const std::int8_t> monotone_;
    // Per tree.
    const double *grad_ = nullptr, *hess_ = nullptr;
    std::vector<std::size_t>* rows_ = nullptr;
    std::span<const std::size_t> cols_;
    XGBTree tree_;
    std::vector<LeafRange> leaves_;
    // Reused.
    std::vector<std::uint8_t> flags_;  // by row position: goes left in its node's split
    std::vector<double> ordered_;  // (grad, hess) of every row position of histogram growth
    std::vector<std::size_t> rows_alt_;  // the other row list of partitions by blocks
    std::vector<double> ordered_alt_;    // and the pairs beside it
    std::vector<std::uint32_t> src_;     // by row position: trace_displaced's sources
    std::vector<PartTask> part_;
    std::vector<std::size_t> fix_, unsummed_;
    std::vector<std::pair<std::size_t, std::size_t>> home_;
    std::vector<Item> stack_;
    std::vector<Node> nodes_;
    std::vector<double> storage_[2];  // the histograms of the searched nodes of a depth, by parity
    std::vector<std::size_t> offsets_, n_bins_;
    std::size_t block_size_ = 0;
    std::vector<std::optional<BestSplit>> found_;
    std::vector<std::pair<std::size_t, std::size_t>> tasks_;
    std::vector<std::size_t> level_;
};

}  // namespace orvex
