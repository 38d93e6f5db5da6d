#include "learner/hist/bins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/rules.h"
#include "kernels/radix_sort.h"
#include "parallel.h"

namespace orvex {

namespace {

// trunc(p) as an unsigned count, saturating beyond the 64-bit range.
std::uint64_t saturating_trunc(double p) {
    if (!(p > 0)) return 0;
    if (p >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(p);
}

// The cut points of numeric column j: quantile steps over its distinct
// values, then +inf.
std::vector<double> numeric_cuts(const Matrix& x, std::size_t j, std::size_t budget) {
    const std::size_t rows = x.rows(), p = x.cols();
    const double* data = x.data().data();
    std::vector<double> d;
    d.reserve(rows);
    double first_zero = 0;  // of -0.0 and +0.0, the first in row order
    bool zero_seen = false;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = data[r * p + j];
        if (std::isnan(v)) continue;
        d.push_back(v);
        if (v == 0 && !zero_seen) {
            first_zero = v;
            zero_seen = true;
        }
    }
    // No NaN is left, so `<` is a strict weak order (only the distinct values
    // are kept, so any sort gives the same list; the radix sort counts up to
    // 2^32 entries).
    if (d.size() < 2048 || d.size() > std::numeric_limits<std::uint32_t>::max()) {
        std::sort(d.begin(), d.end());
    } else {
        std::vector<double> tmp(d.size());
        radix_sort_doubles(d.data(), d.size(), tmp.data());
    }
    d.erase(std::unique(d.begin(), d.end(), [](double a, double b) { return a == b; }), d.end());
    const std::size_t nd = d.size();
    std::vector<double> cuts;
    if (nd > 0) {
        // The position grows by repeated addition, whose rounding may add
        // one bin.
        const double step = std::max(static_cast<double>(nd) / static_cast<double>(budget), 1.0);
        for (double pos = step; saturating_trunc(pos) < nd; pos += step) {
            const double c = d[saturating_trunc(pos)];
            // -0.0 and +0.0 are one value; the one kept is the first in row
            // order, as a stable sort would keep it.
            cuts.push_back(c == 0 ? first_zero : c);
        }
    }
    cuts.push_back(std::numeric_limits<double>::infinity());
    return cuts;
}

}  // namespace

std::uint64_t HistBins::category_code(double v, std::uint64_t n) {
    return std::min(saturating_trunc(v), n - 1);
}

HistBins HistBins::build_typed(const Matrix& x, std::size_t max_bins, const std::vector<FeatureType>& feature_types) {
    HistBins out;
    const std::size_t p = x.cols(), n = x.rows();
    out.n_rows_ = n;
    out.cuts.resize(p);
    out.n_categories.resize(p);
    out.codes_.resize(checked_product(n, p));
    // A budget of 0 steps by +inf: one bin, like a budget of 1.
    const std::size_t budget = std::min(max_bins, kMaxBudget);
    // The cut points, one column per task (a column holding only NaN gets
    // [+inf] and, below, the missing code everywhere).
    parallel_for(p, [&](std::size_t j) {
        if (j < feature_types.size() && feature_types[j].is_categorical()) {
            const std::uint64_t c = feature_types[j].n_categories;
            const std::uint64_t clamped = c == 0 ? 1 : std::min<std::uint64_t>(c, kMaxBudget);
            out.cuts[j].resize(clamped);
            for (std::uint64_t k = 0; k < clamped; ++k) out.cuts[j][k] = static_cast<double>(k);
            out.n_categories[j] = clamped;
        } else {
            out.cuts[j] = numeric_cuts(x, j, budget);
        }
    });
    // The codes, one block of rows per task, read from the matrix in row
    // order: a numeric value gets the first cut point above it (the last bin
    // when there is none, i.e. +inf); a category its clamped code.
    constexpr std::size_t kRowBlock = 4096;
    parallel_chunks(n, kRowBlock, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const double* row = x.row(r);
            for (std::size_t j = 0; j < p; ++j) {
                const double v = row[j];
                std::uint8_t code;
                if (std::isnan(v))
                    code = kMissing;
                else if (out.n_categories[j])
                    code = static_cast<std::uint8_t>(category_code(v, *out.n_categories[j]));
                else
                    code = static_cast<std::uint8_t>(
                        std::min(count_cuts_below(out.cuts[j].data(), out.cuts[j].size(), v), out.cuts[j].size() - 1));
                out.codes_[j * n + r] = code;
            }
        }
    });
    return out;
}

}  // namespace orvex
