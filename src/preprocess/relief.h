// The Relief filter in its RReliefF form: every sample's nearest other
// samples, weighted by a Gaussian of their distance, contrast how often a
// column differs where the target differs with how often it differs where
// the target agrees. One formula serves class labels and continuous targets.
#pragma once

#include "preprocess/filters.h"

namespace orvex {

// Neighbours per sample: min(n - 1, kReliefNeighbours).
inline constexpr std::size_t kReliefNeighbours = 10;

// Distances are Euclidean over the range-scaled columns; equal distances go
// to the lower row and NaN distances come after every number. Fewer than two
// rows (no neighbour) weigh every column 0.
class ReliefFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override;
};

}  // namespace orvex
