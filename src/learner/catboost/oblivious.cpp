// Oblivious tree growth on binned features.
//
// Histograms hold 32-bit sums added in row order (every leaf's row range is
// ascending); only the smaller child of a split is scanned, its sibling is
// the parent minus it, bin by bin in 32-bit floats. A leaf without rows has
// all-zero sums and adds nothing to any score, so it gets no histogram block:
// memory and work follow the rows, not 2^level.
#include "learner/catboost/oblivious.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/rules.h"
#include "learner/hist/bins.h"
#include "memory.h"
#include "parallel.h"

namespace orvex {

namespace {

// The fewest rows for which a level's pass is spread over the pool (below
// it a parallel region costs more than the pass).
constexpr std::size_t kParallelRows = 1 << 13;

}  // namespace

void ObliviousBuilder::scan(std::size_t f, std::size_t b, std::size_t e, float* block) const {
    const std::size_t nb = bins_->n_bins(f);
    float* h = block + 2 * offset_[f];
    std::fill(h, h + 2 * (nb + 1), 0.0f);
    const std::uint8_t* codes = bins_->codes(f).data();
    const float* gh = gh_.data();
    const std::size_t* rows = rows_.data();
    for (std::size_t i = b; i < e; ++i) {
        const std::size_t r = rows[i];
        const std::uint8_t c = codes[r];
        const std::size_t bin = c == HistBins::kMissing ? nb : c;
        h[2 * bin] += gh[2 * r];
        h[2 * bin + 1] += gh[2 * r + 1];
    }
}

// The best border of feature f over all current leaves: the summed gain of
// sending codes <= k left, with missing values right and then left; a later
// border (or missing-left) must be strictly better.
ObliviousBuilder::Candidate ObliviousBuilder::score_feature(std::size_t f, double lambda) const {
    const double neg_inf = -std::numeric_limits<double>::infinity();
    const std::size_t nb = bins_->n_bins(f);
    if (nb < 2) return {0, neg_inf, true};
    std::vector<double> s_right(nb - 1, 0.0), s_left(nb - 1, 0.0);
    const auto term = [lambda](double gl, double hl, double g, double h, double parent) {
        return gl * gl / (hl + lambda) + (g - gl) * (g - gl) / (h - hl + lambda) - parent;
    };
    for (const Leaf& leaf : leaf_) {
        if (leaf.slot == kNoSlot) continue;
        const float* h = hist_.data() + leaf.slot * block_ + 2 * offset_[f];
        double g_all = 0, h_all = 0;
        for (std::size_t i = 0; i < nb; ++i) {
            g_all += static_cast<double>(h[2 * i]);
            h_all += static_cast<double>(h[2 * i + 1]);
        }
        const double mg = h[2 * nb], mh = h[2 * nb + 1];
        g_all += mg;
        h_all += mh;
        const double parent = g_all * g_all / (h_all + lambda);
        double pg = 0, ph = 0;
        for (std::size_t k = 0; k + 1 < nb; ++k) {
            pg += static_cast<double>(h[2 * k]);
            ph += static_cast<double>(h[2 * k + 1]);
            if (ph > 0 && h_all - ph > 0) s_right[k] += term(pg, ph, g_all, h_all, parent);
            const double gl = pg + mg, hl = ph + mh;
            if (hl > 0 && h_all - hl > 0) s_left[k] += term(gl, hl, g_all, h_all, parent);
        }
    }
    Candidate best{0, neg_inf, true};
    for (std::size_t k = 0; k + 1 < nb; ++k) {
        if (s_right[k] > best.score) best = {k, s_right[k], false};
        if (s_left[k] > best.score) best = {k, s_left[k], true};
    }
    return best;
}

ObliviousTree ObliviousBuilder::grow(const HistBins& bins, std::size_t n_features, std::span<const double> grad,
                                     std::span<const double> hess, double lambda, std::span<const std::size_t> rows,
                                     std::size_t depth) {
    ORVEX_REQUIRE(n_features <= bins.n_features(), "oblivious tree: more features than binned columns");
    bins_ = &bins;
    p_ = n_features;
    offset_.resize(p_ + 1);
    for (std::size_t f = 0; f < p_; ++f) offset_[f + 1] = offset_[f] + bins.n_bins(f) + 1;
    block_ = 2 * offset_[p_];
    candidates_.resize(p_);
    const std::size_t n = grad.size();
    ORVEX_REQUIRE(hess.size() == n && bins_->n_rows() == n, "oblivious tree: one gradient and hessian per row");
    for (std::size_t r : rows) ORVEX_REQUIRE(r < n, "oblivious tree: a row beyond the gradients");
    resize_or_throw(gh_, checked_product(n, 2), "32-bit gradients");
    for (std::size_t r = 0; r < n; ++r) {
        gh_[2 * r] = static_cast<float>(grad[r]);
        gh_[2 * r + 1] = static_cast<float>(hess[r]);
    }
    rows_.assign(rows.begin(), rows.end());
    next_rows_.resize(rows_.size());
    const std::size_t m = rows_.size();
    const std::size_t per_feature = m >= kParallelRows ? 2 : p_ + 1;
    leaf_.assign(1, Leaf{0, m, m == 0 ? kNoSlot : 0});
    // One parallel pass per level: each feature's histograms are built and
    // that feature is scored in the same task, so a level opens one region.
    if (m > 0 && depth > 0) {
        resize_or_throw(hist_, block_, "histogram bins");
        parallel_for(
            p_,
            [&](std::size_t f) {
                scan(f, 0, m, hist_.data());
                candidates_[f] = score_feature(f, lambda);
            },
            per_feature);
    } else if (depth > 0) {
        // No rows: every feature scores -inf and the tree stays a single leaf.
        for (std::size_t f = 0; f < p_; ++f) candidates_[f] = score_feature(f, lambda);
    }

    ObliviousTree tree;
    for (std::size_t level = 0; level < depth; ++level) {
        double best = -std::numeric_limits<double>::infinity();
        std::size_t feature = 0;
        for (std::size_t f = 0; f < p_; ++f)
            if (candidates_[f].score > best) {
                best = candidates_[f].score;
                feature = f;
            }
        if (!(best > 0)) break;
        const Candidate& c = candidates_[feature];
        tree.splits.emplace_back(feature, bins_->cuts[feature][c.border]);
        tree.nan_left.push_back(c.nan_left);
        tree.gains.push_back(best);

        // Stable partition of every leaf's range: left rows, then right rows.
        const std::uint8_t* codes = bins_->codes(feature).data();
        const std::size_t border = c.border;
        const bool nan_left = c.nan_left;
        const std::size_t n_leaves = leaf_.size();
        next_leaf_.resize(checked_product(n_leaves, 2));
        for (std::size_t l = 0; l < n_leaves; ++l) {
            {
                const Leaf& leaf = leaf_[l];
                std::size_t out = leaf.start;
                for (std::size_t i = leaf.start; i < leaf.end; ++i) {
                    const std::uint8_t code = codes[rows_[i]];
                    if (code == HistBins::kMissing ? nan_left : code <= border) next_rows_[out++] = rows_[i];
                }
                const std::size_t mid = out;
                for (std::size_t i = leaf.start; i < leaf.end; ++i) {
                    const std::uint8_t code = codes[rows_[i]];
                    if (!(code == HistBins::kMissing ? nan_left : code <= border)) next_rows_[out++] = rows_[i];
                }
                next_leaf_[2 * l] = Leaf{leaf.start, mid, kNoSlot};
                next_leaf_[2 * l + 1] = Leaf{mid, leaf.end, kNoSlot};
            }
        }
        rows_.swap(next_rows_);
        const bool last = level + 1 == depth;
        if (last) {
            leaf_.swap(next_leaf_);
            break;
        }

        // Child histograms: the smaller child (the left one on a tie) is
        // scanned, its sibling derived; children without rows get none.
        std::size_t slots = 0;
        for (std::size_t l = 0; l < n_leaves; ++l) {
            Leaf& left = next_leaf_[2 * l];
            Leaf& right = next_leaf_[2 * l + 1];
            if (left.end > left.start) left.slot = slots++;
            if (right.end > right.start) right.slot = slots++;
        }
        resize_or_throw(next_hist_, checked_product(slots, block_), "histogram bins");
        // From here leaf_ and hist_ hold the children, next_leaf_ and
        // next_hist_ their parents.
        leaf_.swap(next_leaf_);
        hist_.swap(next_hist_);
        parallel_for(p_, [&](std::size_t f) {
            const std::size_t lo = 2 * offset_[f], len = 2 * (offset_[f + 1] - offset_[f]);
            for (std::size_t l = 0; l < n_leaves; ++l) {
                if (next_leaf_[l].slot == kNoSlot) continue;
                const Leaf& left = leaf_[2 * l];
                const Leaf& right = leaf_[2 * l + 1];
                const bool left_small = left.end - left.start <= right.end - right.start;
                const Leaf& small = left_small ? left : right;
                const Leaf& large = left_small ? right : left;
                const float* parent = next_hist_.data() + next_leaf_[l].slot * block_ + lo;
                if (small.slot == kNoSlot) {
                    std::copy(parent, parent + len, hist_.data() + large.slot * block_ + lo);
                    continue;
                }
                scan(f, small.start, small.end, hist_.data() + small.slot * block_);
                const float* s = hist_.data() + small.slot * block_ + lo;
                float* d = hist_.data() + large.slot * block_ + lo;
                for (std::size_t i = 0; i < len; ++i) d[i] = parent[i] - s[i];
            }
            candidates_[f] = score_feature(f, lambda);
        }, per_feature);
    }

    // Leaf values from 64-bit sums in row order.
    const std::size_t n_leaves = leaf_.size();
    leaves_.resize(n_leaves);
    for (std::size_t l = 0; l < n_leaves; ++l) {
        {
            double g = 0, h = 0;
            for (std::size_t i = leaf_[l].start; i < leaf_[l].end; ++i) {
                g += grad[rows_[i]];
                h += hess[rows_[i]];
            }
            leaves_[l] = LeafRange{leaf_[l].start, leaf_[l].end, h + lambda > 0 ? -g / (h + lambda) : 0.0};
        }
    }
    tree.leaf_weights.resize(n_leaves);
    for (std::size_t l = 0; l < n_leaves; ++l) tree.leaf_weights[l] = leaves_[l].weight;
    return tree;
}

ObliviousTree build_oblivious_tree(const HistBins& bins, std::span<const double> grad, std::span<const double> hess,
                                   double lambda, std::span<const std::size_t> rows, std::size_t depth,
                                   std::size_t n_features) {
    ObliviousBuilder builder;
    return builder.grow(bins, n_features, grad, hess, lambda, rows, depth);
}

}  // namespace orvex
