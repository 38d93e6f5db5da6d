// exp over a run of values, for the loops that take one exponential per row
// (the logistic link in training): a vector form of the C library's own
// algorithm, so that every result has exactly the bits std::exp gives.
#pragma once

#include <cstddef>

namespace orvex {

// out[i] = std::exp(x[i]) for i < n, bit for bit; `out` may alias `x`.
void exp_block(const double* x, std::size_t n, double* out);

}  // namespace orvex
