/*
 * Compares paired scores and brackets a mean. sign_test counts which side is larger and sums a
 * binomial tail in log space through ln_gamma. wilcoxon_signed_rank drops near-zero differences,
 * gives tied magnitudes their average rank and, by how many differences remain, takes the p-value
 * from an exact subset-sum count or from a normal approximation. bootstrap_ci averages resamples
 * drawn by one seeded generator, sorts the means and reads two percentile positions. The tests
 * reject lists of different lengths, and the interval rejects empty scores, before any
 * computation.
 */
#include "stats/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "cancel.h"
#include "error.h"
#include "random.h"
#include "kernels/rules.h"

namespace orvex {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;
// Differences within this distance of zero (or of each other, for ranking)
// count as equal.
constexpr double kTieTolerance = 1e-15;
// Above this many non-zero differences the exact distribution gets too
// costly (O(n^3)) and the normal approximation takes over.
constexpr std::size_t kWilcoxonExactMax = 100;

// Runs before any indexing, so each loop may bound both lists by a.size().
void check_paired(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) raise(OrvexError::dimension_mismatch(a.size(), b.size()));
}

// ln Γ(x) for x >= 0.5.
double ln_gamma_lanczos(double x) {
    static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                    771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                    -0.13857109526572012,   9.984369578019572e-6,  1.5056327351493116e-7};
    const double y = x - 1.0;
    double a = c[0];
    for (int i = 1; i < 9; ++i) a += c[i] / (y + static_cast<double>(i));
    // t = y + g + 1/2 with g = 7, the Lanczos shift.
    const double t = (7.0 + y) + 0.5;
    return ((std::log(t) * (y + 0.5)) + 0.9189385332046727 - t) + std::log(a);
}

// Standard normal distribution function (Abramowitz and Stegun 26.2.17).
double normal_cdf(double x) {
    const double tau = 1.0 / (1.0 + 0.2316419 * std::fabs(x));
    const double phi = 0.3989422804014327 * std::exp((x * x) * -0.5);
    const double p =
        ((((1.330274429 * tau - 1.821255978) * tau + 1.781477937) * tau - 0.356563782) * tau + 0.31938153) * tau * phi;
    // The polynomial gives the upper tail at |x|, which for negative x is the lower tail at x; at
    // x = 0 it gives about 0.5.
    return x >= 0 ? 1.0 - p : p;
}

double wilcoxon_exact_p(const std::vector<double>& ranks, double w_plus) {
    const std::size_t n = ranks.size();
    // Ranks are multiples of 1/2; doubled they are integers summing to n(n+1).
    std::vector<std::size_t> doubled(n);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        doubled[i] = static_cast<std::size_t>(std::llround(2.0 * ranks[i]));
        total += doubled[i];
    }
    // count[s]: sign assignments whose positive doubled ranks sum to s.
    std::vector<double> count(total + 1, 0.0);
    count[0] = 1.0;
    for (std::size_t r : doubled)
        for (std::size_t s = total; s >= r && s > 0; --s) count[s] += count[s - r];
    const std::size_t t = static_cast<std::size_t>(std::llround(2.0 * w_plus));
    double lower = 0.0, upper = 0.0;
    for (std::size_t s = 0; s <= total; ++s) {
        if (s <= t) lower += count[s];
        if (s >= t) upper += count[s];
    }
    // Each of the 2^n sign assignments is equally likely; the smaller tail is doubled and capped
    // at 1 because the value t counts in both tails.
    return std::min((std::min(lower, upper) / std::ldexp(1.0, static_cast<int>(n))) * 2.0, 1.0);
}

double wilcoxon_normal_p(std::size_t n_kept, const std::vector<std::size_t>& group_sizes, double w_plus) {
    double ties = 0.0;
    for (std::size_t g : group_sizes) {
        const double t = static_cast<double>(g);
        ties += t * t * t - t;
    }
    const double n = static_cast<double>(n_kept);
    const double n_n1 = (1.0 + n) * n;
    const double var = ((2.0 * n + 1.0) * n_n1) / 24.0 - ties / 48.0;
    // |W+ - n(n+1)/4| less a continuity half, floored at 0, over a deviation whose variance loses
    // sum(t^3 - t)/48 for tie groups of size t.
    const double z = std::max(std::fabs(w_plus - n_n1 * 0.25) - 0.5, 0.0) / std::sqrt(var);
    if (z > 8.0) return 0.0;
    return std::min(2.0 * normal_cdf(-z), 1.0);
}

}  // namespace

double ln_gamma(double x) {
    // Reflection: 1 - x > 0.5 puts the Lanczos sum back in its range.
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma_lanczos(1.0 - x);
    return ln_gamma_lanczos(x);
}

TestOutcome sign_test(std::span<const double> a, std::span<const double> b) {
    check_paired(a, b);
    std::uint64_t pos = 0, neg = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Any comparison with NaN is false, so such pairs land in neither count.
        if (a[i] > b[i] + kTieTolerance)
            ++pos;
        else if (b[i] > a[i] + kTieTolerance)
            ++neg;
    }
    const std::uint64_t d = pos + neg;
    if (d == 0) return {0.0, 1.0};
    const std::uint64_t k = std::min(pos, neg);

    // Binomial(d, 1/2) lower tail up to k by log-sum-exp.
    const double df = static_cast<double>(d);
    const double ln_d_fact = ln_gamma(df + 1.0);
    std::vector<double> logp(k + 1);
    for (std::uint64_t j = 0; j <= k; ++j) {
        const double jf = static_cast<double>(j), rest = static_cast<double>(d - j);
        // ln C(d, j) - d ln 2, the log probability of j signs out of d. Example: d = 4, k = 1
        // gives 1/16 + 4/16 = 5/16 and p = 0.625.
        logp[j] = ((ln_d_fact - ln_gamma(jf + 1.0)) - ln_gamma(rest + 1.0)) - jf * kLn2 - rest * kLn2;
    }
    double m = -std::numeric_limits<double>::infinity();
    for (double l : logp)
        if (l > m) m = l;
    double tail = 0.0;
    // Subtracting the largest log keeps its term at exp(0) = 1, so the sum cannot underflow to
    // zero.
    if (std::isfinite(m)) {
        double s = 0.0;
        for (double l : logp) s += std::exp(l - m);
        tail = std::exp(std::log(s) + m);
    }
    // Doubling can pass 1 when pos equals neg, hence the cap.
    return {static_cast<double>(k), std::min(2.0 * std::min(tail, 1.0), 1.0)};
}

TestOutcome wilcoxon_signed_rank(std::span<const double> a, std::span<const double> b) {
    check_paired(a, b);
    struct Diff {
        double abs, d;
    };
    std::vector<Diff> kept;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i];
        // NaN fails the test and is dropped with the near-zero differences.
        if (std::fabs(d) > kTieTolerance) kept.push_back({std::fabs(d), d});
    }
    const std::size_t n = kept.size();
    if (n == 0) return {0.0, 1.0};
    std::stable_sort(kept.begin(), kept.end(), [](const Diff& x, const Diff& y) { return less_nan_last(x.abs, y.abs); });

    // Average ranks over tie groups, each group measured from its first value.
    std::vector<double> ranks(n);
    std::vector<std::size_t> group_sizes;
    for (std::size_t i = 0; i < n;) {
        std::size_t m = i + 1;
        while (m < n && std::fabs(kept[m].abs - kept[i].abs) < kTieTolerance) ++m;
        // Average of ranks i + 1 through m; magnitudes {0.1, 0.2, 0.2, 0.5} rank 1, 2.5, 2.5, 4.
        const double rank = (static_cast<double>(i) + 1.0 + static_cast<double>(m)) * 0.5;
        for (std::size_t p = i; p < m; ++p) ranks[p] = rank;
        group_sizes.push_back(m - i);
        i = m;
    }
    double w_plus = -0.0, w_minus = -0.0;
    for (std::size_t p = 0; p < n; ++p) {
        if (kept[p].d > 0) w_plus += ranks[p];
        if (kept[p].d < 0) w_minus += ranks[p];
    }
    const double p_value =
        n <= kWilcoxonExactMax ? wilcoxon_exact_p(ranks, w_plus) : wilcoxon_normal_p(n, group_sizes, w_plus);
    return {std::min(w_plus, w_minus), p_value};
}

BootstrapInterval bootstrap_ci(std::span<const double> scores, double confidence, std::uint64_t n_bootstrap,
                               std::uint64_t seed) {
    if (scores.empty()) raise(OrvexError::empty_dataset());
    if (n_bootstrap == 0) raise_invalid("n_bootstrap must be > 0");
    const std::size_t n = scores.size();
    const double nf = static_cast<double>(n);
    double sum = 0.0;
    for (double s : scores) sum += s;
    const double mean = sum / nf;

    std::vector<double> means;
    try {
        // reserve beyond max_size throws length_error, not bad_alloc; converting it lets one
        // handler report both cases.
        if (n_bootstrap > means.max_size()) throw std::bad_alloc();
        means.reserve(n_bootstrap);
    } catch (const std::bad_alloc&) {
        raise_invalid(format("n_bootstrap = {} is too large: its replicate means do not fit in memory", n_bootstrap));
    }
    Rng rng(seed);
    for (std::uint64_t r = 0; r < n_bootstrap; ++r) {
        // Lets a long run stop between replicates.
        cancel_point();
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += scores[rng.below(n)];
        means.push_back(s / nf);
    }
    // NaN scores make NaN means; they sort last instead of breaking the order.
    std::stable_sort(means.begin(), means.end(), less_nan_last);

    // Each tail gets h. Confidence 0.95 with 1000 replicates gives lo = 25 and hi = 975.
    const double h = (1.0 - confidence) * 0.5;
    const double bf = static_cast<double>(n_bootstrap);
    const std::uint64_t last = n_bootstrap - 1;
    // saturating_u64 maps negative or NaN products to 0, and min keeps both indices at or below
    // the last mean, whatever the confidence.
    const std::uint64_t lo = std::min(last, saturating_u64(std::floor(h * bf)));
    const std::uint64_t hi = std::min(last, saturating_u64(std::floor((1.0 - h) * bf)));
    return {mean, means[lo], means[hi]};
}

}  // namespace orvex
