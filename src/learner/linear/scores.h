// The score of a linear model on rows of features, shared by the linear
// learners' training and prediction.
#pragma once

#include <cstddef>

namespace orvex {

// Rows scored side by side by linear_scores.
inline constexpr std::size_t kScoreRows = 8;

// out[i * stride] = w[p] + x[i][0] * w[0] + ... + x[i][p - 1] * w[p - 1] for
// the n rows of the row-major n x p block x: the bias first, then the
// features in order. Rows are scored kScoreRows at a time so that their
// independent sums hide each other's addition latency.
void linear_scores(const double* x, std::size_t n, std::size_t p, const double* w, double* out,
                   std::size_t stride = 1);

}  // namespace orvex
