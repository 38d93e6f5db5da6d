// The grower of oblivious trees, with buffers reused from tree to tree.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "learner/catboost/catboost.h"
#include "learner/hist/boosting.h"

namespace orvex {

// Grows oblivious trees, keeping its buffers from tree to tree. Rows travel as one index array
// partitioned into leaf ranges (each range ascending), so the rows a grown
// tree sends to each leaf are known without walking it.
class ObliviousBuilder {
public:
    // One tree on features 0..n_features-1 of `bins`.
    ObliviousTree grow(const HistBins& bins, std::size_t n_features, std::span<const double> grad,
                       std::span<const double> hess, double lambda, std::span<const std::size_t> rows,
                       std::size_t depth);

    // After `grow`: the leaves in leaf-index order, as ranges of `rows()`.
    std::span<const LeafRange> leaves() const { return leaves_; }
    std::span<const std::size_t> rows() const { return rows_; }

private:
    struct Candidate {
        std::size_t border = 0;
        double score = 0;
        bool nan_left = true;
    };
    // Fills feature f's part of a leaf block from the rows [b, e) of rows_.
    void scan(std::size_t f, std::size_t b, std::size_t e, float* block) const;
    Candidate score_feature(std::size_t f, double lambda) const;

    const HistBins* bins_ = nullptr;
    std::size_t p_ = 0;
    std::vector<std::size_t> offset_;  // first (grad, hess) pair of feature f in a leaf block
    std::size_t block_ = 0;            // floats per leaf block
    std::vector<float> gh_;            // per row: gradient and hessian as 32-bit floats
    std::vector<std::size_t> rows_, next_rows_;
    struct Leaf {
        std::size_t start, end;
        std::size_t slot;  // histogram block, or kNoSlot for a leaf without rows
    };
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    std::vector<Leaf> leaf_, next_leaf_;
    std::vector<float> hist_, next_hist_;
    std::vector<Candidate> candidates_;
    std::vector<LeafRange> leaves_;
    std::vector<double> leaf_values_;
};

}  // namespace orvex
