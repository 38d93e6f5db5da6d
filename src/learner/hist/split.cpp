#include "learner/hist/split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/rules.h"
#include "parallel.h"

namespace orvex {

namespace {

// Scanning a slot is cheap; below this many bins in all the scan stays on
// the calling thread.
constexpr std::size_t kParallelScanBins = 1 << 16;

}  // namespace

void add_ordered_pairs(const std::uint8_t* codes, std::span<const std::size_t> rows, const double* gh,
                       std::size_t n_bins, double* out) {
    const std::size_t m = rows.size();
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint8_t c = codes[rows[i]];
        const std::size_t b = c == HistBins::kMissing ? n_bins : c;
        add_pair(out + 2 * b, gh + 2 * i);
    }
}

FeatureHistogram accumulate_histogram(const HistBins& bins, std::size_t f, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const double> weights,
                                      std::span<const std::size_t> rows) {
    FeatureHistogram out;
    out.n_bins = bins.n_bins(f);
    out.pairs.assign(2 * (out.n_bins + 1), 0.0);
    const std::uint8_t* codes = bins.codes(f).data();
    for (std::size_t r : rows) {
        const std::uint8_t c = codes[r];
        const std::size_t b = c == HistBins::kMissing ? out.n_bins : c;
        const double w = weights.empty() ? 1.0 : weights[r];
        out.pairs[2 * b] += weights.empty() ? grad[r] : grad[r] * w;
        out.pairs[2 * b + 1] += weights.empty() ? hess[r] : hess[r] * w;
    }
    return out;
}

namespace {

// gain[i] := the gain of the boundary after bin i, whose left side sums to
// (gl[i], hl[i]) of the node's (g_total, h_total), for i < n. With the floor
// of the denominators fixed at compile time the loop has no branches, so the
// compiler runs it two lanes at a time: the divisions dominate the search.
template <bool Floored>
void boundary_gains(const SplitParams& p, const double* gl, const double* hl, double g_total, double h_total,
                    std::size_t n, double* gain) {
    // A copy whose address never escapes: the stores into `gain` cannot
    // change it, so its fields stay in registers.
    const SplitParams q = p;
    for (std::size_t i = 0; i < n; ++i) gain[i] = q.split_gain_as<Floored>(gl[i], hl[i], g_total - gl[i], h_total - hl[i]);
}

}  // namespace

bool monotone_ok(int c, double wl, double wr) {
    if (c > 0) return !(wl > wr);
    if (c < 0) return !(wr > wl);
    return true;
}

std::optional<BestSplit> best_numeric_split(BinSums s, std::size_t feature, std::span<const double> cuts, int constraint,
                                            const SplitParams& p, MonotoneWeights mw) {
    const std::size_t nb = s.n_bins;
    if (nb <= 1) return std::nullopt;
    // The running sums of the left side at every boundary, and the gains.
    constexpr std::size_t kLocalBins = 256;
    double local[3 * kLocalBins];
    std::vector<double> heap;
    if (nb > kLocalBins) heap.resize(3 * nb);
    double* const gl = nb > kLocalBins ? heap.data() : local;
    double* const hl = gl + (nb > kLocalBins ? nb : kLocalBins);
    double* const gain = hl + (nb > kLocalBins ? nb : kLocalBins);
    const auto running = [&](double g, double h) {
        for (std::size_t b = 0; b < nb; ++b) {
            g += s.grad(b);
            h += s.hess(b);
            gl[b] = g;
            hl[b] = h;
        }
    };
    // Missing values right first: the sums over all bins, then the missing
    // rows', are the node's totals (the same additions in the same order).
    running(0.0, 0.0);
    const double mg = s.missing_grad(), mh = s.missing_hess();
    const double g_total = gl[nb - 1] + mg, h_total = hl[nb - 1] + mh;
    const auto weight = [&](double g, double h) {
        return mw == MonotoneWeights::LeafWeight ? p.leaf_weight(g, h) : -g / (h + p.lambda);
    };
    double best_gain = 0;
    std::size_t best_bin = 0;
    bool found = false, best_nan_left = false;
    // A boundary must beat the best so far strictly (tested first: it
    // rarely does), with both sides heavy enough and the monotone check
    // passed.
    const auto scan = [&](bool nan_left) {
        if (p.floored)
            boundary_gains<true>(p, gl, hl, g_total, h_total, nb - 1, gain);
        else
            boundary_gains<false>(p, gl, hl, g_total, h_total, nb - 1, gain);
        for (std::size_t b = 0; b + 1 < nb; ++b) {
            if (!(gain[b] > best_gain)) continue;
            const double hr = h_total - hl[b];
            if (!p.sides_ok(hl[b], hr)) continue;
            if (constraint != 0 && !monotone_ok(constraint, weight(gl[b], hl[b]), weight(g_total - gl[b], hr)))
                continue;
            best_gain = gain[b];
            best_bin = b;
            best_nan_left = nan_left;
            found = true;
        }
    };
    scan(false);
    if (mh > 0) {
        running(mg, mh);
        scan(true);
    }
    if (!found) return std::nullopt;
    BestSplit out;
    out.feature = feature;
    out.threshold = cuts[best_bin];
    out.gain = best_gain;
    out.bin = best_bin;
    out.nan_goes_left = best_nan_left;
    return out;
}

std::optional<BestSplit> best_split_of(BinSums s, std::size_t f, const HistBins& bins,
                                       std::span<const std::int8_t> monotone, const SplitParams& p,
                                       MonotoneWeights mw) {
    if (!bins.is_categorical(f)) return best_numeric_split(s, f, bins.cuts[f], constraint_of(monotone, f), p, mw);
    // No monotone check applies to a categorical split.
    auto cat = best_categorical_split(s, p, [&](double gl, double hl, double gr, double hr) {
        return p.split_gain(gl, hl, gr, hr);
    });
    if (!cat) return std::nullopt;
    BestSplit out;
    out.feature = f;
    out.threshold = std::numeric_limits<double>::quiet_NaN();
    out.gain = cat->gain;
    out.nan_goes_left = cat->nan_goes_left;
    out.left_cats = std::move(cat->left_cats);
    return out;
}

void HistPool::configure(const HistBins& bins, std::span<const std::size_t> cols) {
    offsets_.resize(cols.size());
    n_bins_.resize(cols.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < cols.size(); ++k) {
        offsets_[k] = at;
        n_bins_[k] = bins.n_bins(cols[k]);
        at += 2 * (n_bins_[k] + 1);
    }
    if (at != slot_size_) slots_.clear();
    slot_size_ = at;
}

double* HistPool::slot(std::size_t depth) {
    while (slots_.size() <= depth) slots_.emplace_back(slot_size_, 0.0);
    return slots_[depth].data();
}

void HistPool::subtract_in_place(std::size_t parent, std::size_t child) {
    ORVEX_REQUIRE(parent != child, "HistPool::subtract_in_place: parent and child must be different depths");
    const double* a = slot(parent);
    double* b = slot(child);
    for (std::size_t i = 0; i < slot_size_; ++i) b[i] = a[i] - b[i];
}

std::vector<std::optional<BestSplit>> HistPool::find_best(std::size_t depth, std::span<const std::size_t> cols,
                                                          const HistBins& bins, std::span<const std::int8_t> monotone,
                                                          const SplitParams& p) const {
    std::vector<std::optional<BestSplit>> out(cols.size());
    const auto body = [&](std::size_t k) {
        out[k] = best_split_of(sums(depth, k), cols[k], bins, monotone, p, MonotoneWeights::Raw);
    };
    parallel_for(cols.size(), body, slot_size_ / 2 >= kParallelScanBins ? 2 : cols.size() + 1);
    return out;
}

}  // namespace orvex
