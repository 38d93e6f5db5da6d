// Tests and intervals for comparing evaluation scores: the exact sign test,
// the Wilcoxon signed-rank test and the percentile bootstrap interval of a
// mean.
#pragma once

#include <cstdint>
#include <span>

namespace orvex {

struct TestOutcome {
    double statistic;
    double p_value;  // two-sided
    // At the 5% level; a NaN p-value is not significant.
    bool significant() const { return p_value < 0.05; }
};

// Natural logarithm of the gamma function (Lanczos, g = 7, nine terms, with
// reflection below 0.5).
double ln_gamma(double x);

// Exact two-sided sign test of paired values. Pairs closer than 1e-15 (and
// pairs with NaN) are ties and dropped; the statistic is the smaller of the
// two sign counts. Throws DimensionMismatch for lists of different lengths.
TestOutcome sign_test(std::span<const double> a, std::span<const double> b);

// Wilcoxon signed-rank test of paired values with average ranks for ties:
// exact null distribution up to 100 non-zero differences, the normal
// approximation with tie and continuity correction above. The statistic is
// min(W+, W-). Throws DimensionMismatch for lists of different lengths.
TestOutcome wilcoxon_signed_rank(std::span<const double> a, std::span<const double> b);

struct BootstrapInterval {
    double mean;
    double lower;
    double upper;
};

// Percentile interval of the mean from `n_bootstrap` resampled means drawn
// with a generator seeded by `seed`. Throws EmptyDataset for no scores,
// InvalidParameter for n_bootstrap = 0 or more replicates than memory holds.
BootstrapInterval bootstrap_ci(std::span<const double> scores, double confidence, std::uint64_t n_bootstrap,
                               std::uint64_t seed);

}  // namespace orvex
