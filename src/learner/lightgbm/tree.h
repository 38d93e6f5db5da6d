// Growth of one leaf-wise boosted tree (used by the LightGBM trainer).
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "learner/hist/boosting.h"
#include "learner/hist/split.h"

namespace orvex {

class HistBins;

// Grows one tree best-first from per-row gradients and hessians. Every open
// leaf keeps the histograms of its rows, so its split search reads bins, not
// rows; of two new children only the one with fewer rows is accumulated from
// rows, its sibling's histograms are the parent's minus its own. The
// histogram blocks and buffers live as long as the builder.
//
// The tree is defined by that order (always the open leaf of largest gain
// next), but the work of a split (the partition of the leaf's rows, the
// children's histograms and searches) depends on nothing but the leaf, so
// with several threads the next best open leaves are split beside the chosen
// one, in the same parallel passes: each of them is taken in its turn later
// (an open leaf with a candidate is passed over only for a better one) unless
// the leaf budget runs out first, and then its prepared split is dropped.
class LeafWiseBuilder {
public:
    struct Params {
        double lambda = 0.0;
        double min_child_weight = 1.0;
        std::size_t num_leaves = 31;  // 0 counts as 1
        std::optional<std::size_t> max_depth;
    };
    LeafWiseBuilder(const HistBins& bins, const Params& p);

    // Grows one tree over `rows` (reordered in place: every leaf owns a
    // contiguous range afterwards) and candidate features `features`
    // (ascending). Row r contributes grad[r] * weights[r] and
    // hess[r] * weights[r]. Adds each split's gain to importances[feature].
    XGBTree grow(std::span<const double> grad, std::span<const double> hess, std::span<const double> weights,
                 std::vector<std::size_t>& rows, std::span<const std::size_t> features,
                 std::span<double> importances);

    // The leaves of the tree just grown: rows[start..end) reach `weight`.
    const std::vector<LeafRange>& leaves() const { return leaves_; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    struct Slot {
        std::size_t start = 0, end = 0, depth = 0;
        double g = 0, h = 0;      // sums over the slot's rows, in row order
        std::size_t hist = kNone;  // histogram block of an open leaf
        // The best candidate of an eligible open leaf: its histograms never
        // change while it is open, so it is searched once, when they are
        // made. A split slot keeps the candidate it was split by.
        std::optional<BestSplit> best;
        bool is_split = false;
        // Its rows and pairs lie in the scratch lists (partitions move both
        // sides to the other list of the pair).
        bool alt = false;
        std::size_t left = 0, right = 0;
    };
    // The split of an open leaf done ahead of its turn: its left row count
    // and, when both sides have rows, its children with their sums,
    // histograms and candidates.
    struct Prepared {
        bool ready = false;
        std::size_t n_left = 0;
        Slot left, right;
    };
    // One accumulation: `small`'s histograms from its rows into `block`,
    // and when `parent` is given, the parent's block turned into `large`'s
    // by subtraction.
    struct Job {
        Slot* small = nullptr;
        double* block = nullptr;
        double* parent = nullptr;
        Slot* large = nullptr;
    };
    // Rows [b, e) of the rows of leaf batch_[leaf] in one partition task.
    struct PartTask {
        std::size_t leaf, b, e;
    };

    // Depth and row count allow a split (the hessian sum is checked once
    // known).
    bool may_split(const Slot& s) const;
    // The slot's sums over its rows, in row order.
    void sum_rows(Slot& s) const;
    // Runs the jobs in one parallel pass: sums both children's rows and
    // finds the best candidate of each that may be split.
    void accumulate(std::span<const Job> jobs);
    std::optional<BestSplit> search_one(const double* sums, std::size_t k) const;
    static std::optional<BestSplit> pick(std::span<std::optional<BestSplit>> found);
    // The slot's rows and their pairs, in whichever list of the pair they lie.
    const std::size_t* rows_of(const Slot& s) const { return (s.alt ? scratch_.data() : rows_->data()) + s.start; }
    const double* pairs_of(const Slot& s) const {
        return (s.alt ? scratch_pairs_.data() : pairs_.data()) + 2 * s.start;
    }
    // Stable partition of the rows of every leaf of batch_ by its candidate
    // into the other list of the pair; the left counts into n_left_.
    void partition();
    // Splits every leaf of batch_ (open, with a candidate) into prepared_.
    void prepare();
    std::size_t take_block();
    XGBTree convert();

    const HistBins& bins_;
    SplitParams params_;
    std::size_t num_leaves_;
    std::optional<std::size_t> max_depth_;
    // Per tree.
    const double* gh_ = nullptr;
    std::vector<std::size_t>* rows_ = nullptr;
    std::span<const std::size_t> features_;
    std::vector<Slot> arena_;
    std::vector<Prepared> prepared_;  // by arena slot
    std::vector<LeafRange> leaves_;
    // Reused.
    // (grad * weight, hess * weight) of rows[i] at [2i], [2i + 1]: partitions
    // move them with their rows.
    std::vector<double> pairs_, scratch_pairs_;
    std::vector<std::pair<std::size_t, std::size_t>> home_;  // row ranges copied back from scratch_
    std::vector<std::size_t> offsets_, n_bins_, scratch_, block_left_, batch_, n_left_, order_;
    std::vector<PartTask> part_tasks_;
    std::vector<std::array<bool, 256>> goes_left_;  // by code, per leaf of batch_
    std::vector<Job> jobs_;
    std::size_t block_size_ = 0;
    std::vector<std::vector<double>> blocks_;
    std::vector<std::size_t> free_blocks_;
    std::vector<std::optional<BestSplit>> found_, found_large_;
};

}  // namespace orvex
