#include "learner/linear/scores.h"

namespace orvex {

namespace {

// `Fixed` rows (kScoreRows) let the compiler keep the sums in registers; 0
// scores the `len` rows of the last block.
template <std::size_t Fixed>
void score_rows(const double* x, std::size_t len, std::size_t p, const double* w, double* out, std::size_t stride) {
    const std::size_t rows = Fixed ? Fixed : len;
    double z[kScoreRows];
    for (std::size_t q = 0; q < rows; ++q) z[q] = w[p];
    for (std::size_t j = 0; j < p; ++j) {
        const double wj = w[j];
        for (std::size_t q = 0; q < rows; ++q) z[q] += x[q * p + j] * wj;
    }
    for (std::size_t q = 0; q < rows; ++q) out[q * stride] = z[q];
}

}  // namespace

void linear_scores(const double* x, std::size_t n, std::size_t p, const double* w, double* out, std::size_t stride) {
    std::size_t i = 0;
    for (; i + kScoreRows <= n; i += kScoreRows)
        score_rows<kScoreRows>(x + i * p, kScoreRows, p, w, out + i * stride, stride);
    if (i < n) score_rows<0>(x + i * p, n - i, p, w, out + i * stride, stride);
}

}  // namespace orvex
