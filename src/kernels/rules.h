// Small numeric kernels that several learner families and the measures share:
// the floors and tolerances with one name each, the links from raw scores to
// probabilities, the argmax tie rules, and checked size arithmetic. Each rule
// here is pinned to exact floating-point results, so callers must not inline
// their own variants.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex {

// Smallest value a logarithm is taken of where a share, a probability or a
// mean may reach 0 (starting scores, the log-loss clamp).
inline constexpr double kLogFloor = 1e-15;
// Smallest hessian a boosting round hands to a leaf, so that a row whose
// probability has rounded to 0 or 1 keeps finite leaf statistics.
inline constexpr double kHessianFloor = 1e-15;
// A Newton leaf step sG / sH is taken only when sH exceeds this.
inline constexpr double kNewtonMinHessian = 1e-12;
// The spacing of doubles at 1: scores closer than this tie, denominators
// below it count as zero.
inline constexpr double kDoubleEpsilon = 2.220446049250313e-16;
// exp() of a log-scale score is capped at exp(30) (about 1.07e13).
inline constexpr double kMaxLogScore = 30.0;

inline double logistic(double s) { return 1.0 / (1.0 + std::exp(-s)); }

// exp(min(s, 30)); a NaN score also gives exp(30), so a training gradient
// stays finite.
inline double capped_exp(double s) { return std::exp(s < kMaxLogScore ? s : kMaxLogScore); }
// A log-scale score as a prediction: exp(min(s, 30)), a NaN score staying NaN
// (a broken score must not pass for the largest count).
inline double exp_prediction(double s) { return std::isnan(s) ? s : capped_exp(s); }

// out[0..k) = softmax(s[0..k)): subtracts the largest score (NaN ignored),
// exponentiates, divides by the sum. `out` may alias `s`. With `min_sum` > 0
// the divisor is the sum when it exceeds min_sum and min_sum otherwise (a NaN
// sum included); with 0 there is no floor.
inline void softmax_into(const double* s, std::size_t k, double* out, double min_sum = 0) {
    if (k == 0) return;
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < k; ++i)
        if (!std::isnan(s[i]) && s[i] > m) m = s[i];
    double sum = 0;
    for (std::size_t i = 0; i < k; ++i) {
        out[i] = std::exp(s[i] - m);
        sum += out[i];
    }
    if (min_sum > 0 && !(sum > min_sum)) sum = min_sum;
    for (std::size_t i = 0; i < k; ++i) out[i] /= sum;
}

// Index of the largest of v[0..k) (k >= 1), the highest index winning ties.
// A NaN entry never takes the lead, and a NaN lead is never replaced.
inline std::size_t argmax_ties_last(const double* v, std::size_t k) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c)
        if (v[c] >= v[best]) best = c;
    return best;
}

// Index of the largest of v[0..k) (k >= 1): a later entry takes the lead
// unless it is smaller, so ties go to the highest index and any comparison
// with a NaN also moves the lead on.
inline std::size_t argmax_not_below(const double* v, std::size_t k) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c)
        if (!(v[c] < v[best])) best = c;
    return best;
}

// a * b, refusing a product that does not fit a size (sizes that come from
// input or a model file).
// The number of the n ascending `cuts` that lie below v (`Strict`) or do not
// exceed it; a NaN v counts none. The search has no data-dependent branches:
// it steps by a multiply, not a select, which compilers turn into a branch
// that mispredicts on every other value.
template <bool Strict = false>
inline std::size_t count_cuts_below(const double* cuts, std::size_t n, double v) {
    if (n == 0) return 0;
    const auto below = [v](double c) { return Strict ? c < v : c <= v; };
    const double* p = cuts;
    while (n > 1) {
        const std::size_t half = n / 2;
        p += half * static_cast<std::size_t>(below(p[half - 1]));
        n -= half;
    }
    return static_cast<std::size_t>(p - cuts) + (below(*p) ? 1 : 0);
}

inline std::size_t checked_product(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) raise_invalid("model size overflows");
    return a * b;
}

// Truncates toward zero into an unsigned count, saturating: NaN and negative
// values give 0, values at or beyond 2^64 give 2^64 - 1 (a plain cast of such
// values is undefined).
inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// v[i] = sqrt(v[i]) for i < n, two lanes at a time where the processor has
// them (the square root is exact IEEE either way; std::sqrt's errno check
// keeps a plain loop from being vectorized).
inline void sqrt_in_place(double* v, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(v + i, _mm_sqrt_pd(_mm_loadu_pd(v + i)));
#endif
    for (; i < n; ++i) v[i] = std::sqrt(v[i]);
}

// to[0] += from[0], to[1] += from[1] (a gradient and hessian pair), in one
// two-lane add where the processor has it: each lane is the same IEEE sum.
inline void add_pair(double* to, const double* from) {
#if defined(__SSE2__)
    _mm_storeu_pd(to, _mm_add_pd(_mm_loadu_pd(to), _mm_loadu_pd(from)));
#else
    to[0] += from[0];
    to[1] += from[1];
#endif
}

// Ascending with every NaN after every number and NaNs equivalent to each
// other: a strict weak order, so a (stable) sort over it is well defined.
inline bool less_nan_last(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
// A candidate neighbour of a nearest-neighbour search, and the one order of
// such lists: nearer by distance, a NaN distance after every number, equal
// distances (and NaNs) to the lower row.
struct Neighbour {
    double distance;
    std::uint64_t row;
};
inline bool nearer(const Neighbour& a, const Neighbour& b) {
    if (less_nan_last(a.distance, b.distance)) return true;
    return !less_nan_last(b.distance, a.distance) && a.row < b.row;
}

// Descending with every NaN after every number and NaNs equivalent to each
// other (the order of rankings by score, best first).
inline bool greater_nan_last(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Truncates toward zero into a signed 64-bit integer, saturating: NaN gives
// 0, values beyond the range give its smallest or largest value.
inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace orvex
