#include "learner/hist/bins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.h"
#include "parallel.h"

namespace orvex {

namespace {

// trunc(p) as an unsigned count, saturating beyond the 64-bit range.
std::uint64_t saturating_trunc(double p) {
    if (!(p > 0)) return 0;
    if (p >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(p);
}

void bin_categorical(const Matrix& x, std::size_t j, std::uint64_t n, std::vector<double>& cuts,
                     std::uint8_t* codes) {
    const std::uint64_t clamped = n == 0 ? 1 : std::min<std::uint64_t>(n, HistBins::kMaxBudget);
    const std::size_t rows = x.rows(), p = x.cols();
    const double* data = x.data().data();
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = data[r * p + j];
        codes[r] = std::isnan(v) ? HistBins::kMissing : static_cast<std::uint8_t>(HistBins::category_code(v, clamped));
    }
    cuts.resize(clamped);
    for (std::uint64_t c = 0; c < clamped; ++c) cuts[c] = static_cast<double>(c);
}

// The first of `n` ascending cut points above v, or n when there is none
// (the same index as a scan from the first), without branches to mispredict.
std::size_t first_above(const double* cuts, std::size_t n, double v) {
    const double* base = cuts;
    std::size_t len = n;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half] <= v ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - cuts) + (*base <= v ? 1 : 0);
}

void bin_numeric(const Matrix& x, std::size_t j, std::size_t budget, std::vector<double>& cuts,
                 std::uint8_t* codes) {
    const std::size_t rows = x.rows(), p = x.cols();
    const double* data = x.data().data();
    // The column is read twice from the matrix (to collect, then to code)
    // rather than copied: one column's values are the only buffer a task
    // holds, so binning in parallel stays light on memory.
    std::vector<double> d;
    d.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r)
        if (const double v = data[r * p + j]; !std::isnan(v)) d.push_back(v);
    // No NaN is left, so `<` is a strict weak order.
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end(), [](double a, double b) { return a == b; }), d.end());
    const std::size_t nd = d.size();
    cuts.clear();
    if (nd > 0) {
        // Quantile steps over the distinct values; the position grows by
        // repeated addition, whose rounding may add one bin.
        const double step = std::max(static_cast<double>(nd) / static_cast<double>(budget), 1.0);
        for (double pos = step; saturating_trunc(pos) < nd; pos += step) cuts.push_back(d[saturating_trunc(pos)]);
    }
    // -0.0 and +0.0 are one value; the one kept is the first in row order,
    // as a stable sort would keep it.
    for (double& c : cuts)
        if (c == 0)
            for (std::size_t r = 0; r < rows; ++r)
                if (const double v = data[r * p + j]; v == 0) {
                    c = v;
                    break;
                }
    cuts.push_back(std::numeric_limits<double>::infinity());
    const std::size_t last = cuts.size() - 1;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = data[r * p + j];
        // A value not below any cut point (only +inf) gets the last bin.
        codes[r] = std::isnan(v) || nd == 0 ? HistBins::kMissing
                                            : static_cast<std::uint8_t>(std::min(first_above(cuts.data(), cuts.size(), v), last));
    }
}

}  // namespace

std::uint64_t HistBins::category_code(double v, std::uint64_t n) {
    return std::min(saturating_trunc(v), n - 1);
}

HistBins HistBins::build_typed(const Matrix& x, std::size_t max_bins, const std::vector<FeatureType>& feature_types) {
    HistBins out;
    const std::size_t p = x.cols();
    out.n_rows_ = x.rows();
    out.cuts.resize(p);
    out.n_categories.resize(p);
    out.codes_.resize(checked_product(out.n_rows_, p));
    // A budget of 0 steps by +inf: one bin, like a budget of 1.
    const std::size_t budget = std::min(max_bins, kMaxBudget);
    parallel_for(p, [&](std::size_t j) {
        std::uint8_t* codes = out.codes_.data() + j * out.n_rows_;
        if (j < feature_types.size() && feature_types[j].is_categorical()) {
            bin_categorical(x, j, feature_types[j].n_categories, out.cuts[j], codes);
            out.n_categories[j] = out.cuts[j].size();
        } else {
            bin_numeric(x, j, budget, out.cuts[j], codes);
        }
    });
    return out;
}

}  // namespace orvex
