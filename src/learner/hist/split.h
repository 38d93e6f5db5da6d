// Split search on gradient histograms, shared by the histogram boosters:
// the per-bin sums of one feature over a node's rows, the regularised split
// gain and leaf weight, the numeric bin scan with its two missing-value
// directions and monotone check, the categorical (sorted-ratio) search, and
// the per-depth pool of histograms that sibling subtraction works in.
//
// Per-bin sums are always accumulated in the order of the node's rows, so a
// histogram (and every split read from it) is the same whatever the number
// of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "learner/hist/bins.h"

namespace orvex {

// The regularisation of leaf weights and gains.
struct SplitParams {
    double lambda = 1.0;            // L2 term
    double alpha = 0.0;             // L1 soft threshold of leaf weights
    double gamma = 0.0;             // subtracted from every gain
    double min_child_weight = 1.0;  // least hessian sum of a node and of each child
    // Leaf-wise growth floors every gain denominator at 1e-12 (a NaN one
    // too) and refuses a side only when its hessian sum is known to be below
    // min_child_weight (a NaN sum passes).
    bool floored = false;

    double soft_threshold(double g) const { return g > alpha ? g - alpha : (g < -alpha ? g + alpha : 0.0); }
    // The unclamped Newton weight of a side with sums (G, H).
    double leaf_weight(double g, double h) const { return -soft_threshold(g) / (h + lambda); }
    // Gain of splitting (GL + GR, HL + HR) into the two sides; no alpha.
    double split_gain(double gl, double hl, double gr, double hr) const {
        return floored ? split_gain_as<true>(gl, hl, gr, hr) : split_gain_as<false>(gl, hl, gr, hr);
    }
    double denominator(double h) const { return floored ? denominator_as<true>(h) : denominator_as<false>(h); }

    // The same with `floored` fixed at compile time: free of branches, so
    // that a loop over many boundaries can run several lanes at a time.
    template <bool Floored>
    double split_gain_as(double gl, double hl, double gr, double hr) const {
        return ((gr * gr / denominator_as<Floored>(hr) + gl * gl / denominator_as<Floored>(hl)) -
                (gl + gr) * (gl + gr) / denominator_as<Floored>(hl + hr)) *
                   0.5 -
               gamma;
    }
    template <bool Floored>
    double denominator_as(double h) const {
        const double d = h + lambda;
        if constexpr (Floored) return !(d > 1e-12) ? 1e-12 : d;
        return d;
    }
    // Whether both sides of a split carry enough hessian.
    bool sides_ok(double hl, double hr) const {
        if (floored) return !(min_child_weight > hl || min_child_weight > hr);
        return hl >= min_child_weight && hr >= min_child_weight;
    }
};

// Per-bin sums of one feature, (gradient, hessian) interleaved: bin b at
// [2b], [2b + 1]; the missing rows' sums after the last bin.
struct BinSums {
    const double* pairs = nullptr;
    std::size_t n_bins = 0;

    double grad(std::size_t b) const { return pairs[2 * b]; }
    double hess(std::size_t b) const { return pairs[2 * b + 1]; }
    double missing_grad() const { return pairs[2 * n_bins]; }
    double missing_hess() const { return pairs[2 * n_bins + 1]; }
};

// The histogram of one feature (an owning BinSums).
struct FeatureHistogram {
    std::vector<double> pairs;  // 2 * (n_bins + 1) sums
    std::size_t n_bins = 0;

    BinSums sums() const { return {pairs.data(), n_bins}; }
    double grad(std::size_t b) const { return sums().grad(b); }
    double hess(std::size_t b) const { return sums().hess(b); }
    double missing_grad() const { return sums().missing_grad(); }
    double missing_hess() const { return sums().missing_hess(); }
};

// Sums grad[r] and hess[r] (times weights[r] when weights are given) of the
// listed rows into their bins of feature `f`, in the order of `rows`.
FeatureHistogram accumulate_histogram(const HistBins& bins, std::size_t f, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const double> weights,
                                      std::span<const std::size_t> rows);

// Adds row i's pair gh[2i], gh[2i + 1] into the bin of codes[rows[i]], for i
// in order; `out` holds n_bins + 1 pairs (the last one for code 255).
void add_ordered_pairs(const std::uint8_t* codes, std::span<const std::size_t> rows, const double* gh,
                       std::size_t n_bins, double* out);

// The same with the pairs by row: row r's pair at gh[2r], gh[2r + 1].
void add_gathered_pairs(const std::uint8_t* codes, std::span<const std::size_t> rows, const double* gh,
                        std::size_t n_bins, double* out);

// One candidate split of a node.
struct BestSplit {
    std::size_t feature = 0;
    double threshold = 0;  // numeric: the cut point (histogram) or midpoint (exact); categorical: NaN
    double gain = 0;       // > 0
    std::size_t bin = 0;   // numeric histogram split: last bin of the left side
    bool nan_goes_left = false;
    std::optional<std::vector<std::uint16_t>> left_cats;  // categorical: ascending codes going left
};

// How the monotone check of a numeric scan weighs the two sides: the
// soft-thresholded leaf weights, or the raw -G / (H + lambda) of histograms
// obtained by subtraction.
enum class MonotoneWeights : std::uint8_t { LeafWeight, Raw };

// Passes a monotone constraint `c` (+1: left weight <= right weight; -1:
// the reverse; 0: always). Equal and NaN weights pass.
bool monotone_ok(int c, double wl, double wr);

// The best numeric split of one feature from its bin sums: missing values
// right over every bin boundary, then (when the missing hessian is > 0)
// missing values left; a candidate must beat the best so far strictly, so
// the lowest bin wins ties and missing-right wins over missing-left. Both
// sides need hessian >= min_child_weight. `feature` and `cuts` fill the
// result's feature and threshold.
std::optional<BestSplit> best_numeric_split(BinSums s, std::size_t feature, std::span<const double> cuts, int constraint,
                                            const SplitParams& p, MonotoneWeights mw);

struct CategoricalSplit {
    std::vector<std::uint16_t> left_cats;  // ascending
    double gain = 0;
    bool nan_goes_left = false;
};

// The best split of a categorical feature: categories of positive hessian
// ordered by gradient / hessian (stable; a NaN ratio sorts last), split
// between a prefix and the rest, missing values right and then left. `gain`
// is called as gain(GL, HL, GR, HR); `p` decides which sides are heavy enough.
template <class Gain>
std::optional<CategoricalSplit> best_categorical_split(BinSums s, const SplitParams& p, Gain&& gain);

// The histograms of the node being built at each depth of one tree: slot d
// holds, for every candidate feature in `cols` order, its bin sums laid out
// as BinSums. Slots are allocated when a depth is first reached, so the pool
// costs memory for the depth a tree actually grows to, not for its limit; a
// pool kept across trees reuses them.
class HistPool {
public:
    // Lays out the slots for candidate features `cols` of `bins`.
    void configure(const HistBins& bins, std::span<const std::size_t> cols);
    // Slot `depth`, allocated on first use (contents unspecified until a
    // node writes it).
    double* slot(std::size_t depth);
    BinSums sums(std::size_t depth, std::size_t position) const {
        return {slots_[depth].data() + offsets_[position], n_bins_[position]};
    }
    double* block(std::size_t depth, std::size_t position) { return slot(depth) + offsets_[position]; }
    // slot[child] := slot[parent] - slot[child], element by element.
    void subtract_in_place(std::size_t parent, std::size_t child);
    // The best split per position of `cols` from slot `depth` (raw monotone
    // weights), one parallel task per position.
    std::vector<std::optional<BestSplit>> find_best(std::size_t depth, std::span<const std::size_t> cols,
                                                    const HistBins& bins, std::span<const std::int8_t> monotone,
                                                    const SplitParams& p) const;
    std::size_t slot_size() const { return slot_size_; }

private:
    std::vector<std::vector<double>> slots_;
    std::vector<std::size_t> offsets_, n_bins_;
    std::size_t slot_size_ = 0;
};

// The constraint of feature f (0 beyond the end of the list).
inline int constraint_of(std::span<const std::int8_t> monotone, std::size_t f) {
    return f < monotone.size() ? monotone[f] : 0;
}

// The search of feature `f` from its bin sums: categorical or numeric.
std::optional<BestSplit> best_split_of(BinSums s, std::size_t f, const HistBins& bins,
                                       std::span<const std::int8_t> monotone, const SplitParams& p,
                                       MonotoneWeights mw);

// ---------------------------------------------------------------------------

template <class Gain>
std::optional<CategoricalSplit> best_categorical_split(BinSums s, const SplitParams& p, Gain&& gain) {
    std::vector<std::uint16_t> order;
    for (std::size_t c = 0; c < s.n_bins; ++c)
        if (s.hess(c) > 0) order.push_back(static_cast<std::uint16_t>(c));
    if (order.size() < 2) return std::nullopt;
    const auto ratio = [&](std::uint16_t c) { return s.grad(c) / s.hess(c); };
    std::stable_sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
        const double ra = ratio(a), rb = ratio(b);
        return !std::isnan(ra) && (std::isnan(rb) || ra < rb);
    });
    double g_total = 0, h_total = 0;
    for (std::uint16_t c : order) {
        g_total += s.grad(c);
        h_total += s.hess(c);
    }
    const double mg = s.missing_grad(), mh = s.missing_hess();
    g_total += mg;
    h_total += mh;
    std::optional<CategoricalSplit> best;
    std::size_t best_k = 0;
    const auto pass = [&](double gl, double hl, bool nan_left) {
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            gl += s.grad(order[i]);
            hl += s.hess(order[i]);
            if (!p.sides_ok(hl, h_total - hl)) continue;
            const double gr = g_total - gl;
            const double g = gain(gl, hl, gr, h_total - hl);
            if (g > 0 && (!best || g > best->gain)) {
                if (!best) best.emplace();
                best->gain = g;
                best->nan_goes_left = nan_left;
                best_k = i + 1;
            }
        }
    };
    pass(0.0, 0.0, false);
    if (mh > 0) pass(mg, mh, true);
    if (!best) return std::nullopt;
    best->left_cats.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(best_k));
    std::sort(best->left_cats.begin(), best->left_cats.end());
    return best;
}

}  // namespace orvex
