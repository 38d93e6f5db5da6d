// A feature transformer: learns from a feature matrix, then maps matrices of
// the same width to new ones.
#pragma once

#include "task/matrix.h"

namespace orvex {

class Transformer {
public:
    virtual ~Transformer() = default;
    // Learns from `x` (rows are samples), replacing what an earlier fit
    // learned.
    virtual void fit(const Matrix& x) = 0;
    // A new matrix of the same shape; the transformer is unchanged.
    virtual Matrix transform(const Matrix& x) const = 0;
};

}  // namespace orvex
