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

// Reorders `rows` exactly as the in-place scan
//   i = 0; for j in order: if goes_left[j]: swap(rows[i], rows[j]); ++i
// would (the left rows first in their order, the right ones as the swaps
// leave them), but in parallel; returns the number of left rows. `prefix`
// and `out` are scratch buffers.
std::size_t partition_like_scan(std::span<std::size_t> rows, std::span<const std::uint8_t> goes_left,
                                std::vector<std::size_t>& prefix, std::vector<std::size_t>& out);

// Grows trees depth-first from per-row gradients and hessians: exactly on
// the raw values when the row sample has at most `max_bins` rows, else on
// histograms, where only the smaller child of a split accumulates its
// histograms from rows and its sibling's come from one subtraction in the
// pool. The recursion is an explicit stack; the pool and all buffers live
// as long as the builder, so a fit that keeps one builder allocates nothing
// per node or per tree once the deepest level has been reached.
class XGBTreeBuilder {
public:
    XGBTreeBuilder(const XGBoost::Config& c, const Matrix& x, const HistBins& bins);

    // Grows one tree over `rows` (partitioned in place; every leaf owns a
    // contiguous range of it afterwards) and candidate features `cols`
    // (ascending), from each row's gradient and hessian side by side
    // (gh[2r], gh[2r + 1]: one fetch per row). Adds each split's gain to
    // gains[feature] in split order.
    XGBTree grow(std::span<const double> gh, std::vector<std::size_t>& rows, std::span<const std::size_t> cols,
                 std::vector<double>& gains);

    // The leaves of the tree just grown: rows[start..end) reach `weight`.
    const std::vector<LeafRange>& leaves() const { return leaves_; }

private:
    static constexpr std::uint32_t kNone32 = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Sums {
        double g = 0, h = 0;
    };
    struct Item {
        std::size_t start = 0, end = 0, depth = 0;
        double lower = -std::numeric_limits<double>::infinity(), upper = std::numeric_limits<double>::infinity();
        std::uint32_t parent = kNone32;
        bool left_side = false;  // which link of the parent this node fills
        bool has_histogram = false;
        // The larger child of a histogram split, grown after its sibling's whole
        // subtree: from the pool by subtraction when the sibling was searched.
        bool after_sibling = false;
        bool sibling_searched = false;
        std::size_t sibling = kNone;  // stack index of the item waiting for this one
        // The node's sums, when they were computed while its sibling was
        // searched (its rows were already in place).
        bool has_sums = false;
        Sums sums{};
    };

    // G and H over the rows, in their order.
    Sums sums(std::span<const std::size_t> rows) const;
    // ordered_[2i], ordered_[2i + 1] := the gradient pair of rows[i].
    void gather(std::span<const std::size_t> rows);
    // Writes the node's histograms into slot `depth` and finds its best
    // split; `s` receives the node's sums (from the gathered pairs) and, when
    // `sibling` names a waiting item, that item its own sums.
    std::optional<BestSplit> search_direct(std::size_t start, std::size_t end, std::size_t depth, Sums& s,
                                           std::size_t sibling);
    std::optional<BestSplit> search_exact(std::size_t start, std::size_t end) const;
    std::size_t partition(std::size_t start, std::size_t end, const BestSplit& s);
    double leaf(std::size_t start, std::size_t end, Sums s, double lower, double upper);
    // The node of a split, and whether it is stored mirrored (its left
    // child holding the rows that went right).
    std::pair<std::uint32_t, bool> add_split(const BestSplit& s);
    void link(std::uint32_t parent, bool left_side, std::uint32_t child);
    int constraint(std::size_t f) const { return constraint_of(monotone_, f); }

    const Matrix& x_;
    const HistBins& bins_;
    SplitParams params_;
    std::size_t max_depth_, max_bins_;
    std::span<const std::int8_t> monotone_;
    // Per tree.
    const double* gh_ = nullptr;
    std::vector<std::size_t>* rows_ = nullptr;
    std::span<const std::size_t> cols_;
    XGBTree tree_;
    std::vector<LeafRange> leaves_;
    // Reused.
    HistPool pool_;
    std::vector<std::uint8_t> flags_;            // which rows of the node go left
    std::vector<std::size_t> prefix_, moved_;  // partition scratch
    mutable std::vector<double> ordered_;  // (grad, hess) of the node being searched, in row order
    std::vector<std::optional<BestSplit>> found_;
    std::vector<Item> stack_;
    bool hist_mode_ = false;
};

}  // namespace orvex
