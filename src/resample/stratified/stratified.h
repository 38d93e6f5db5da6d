// Fold builders that keep related rows together: stratified folds spread each
// class evenly over the folds, grouped folds never split a group between
// training and test. Both list rows in ascending order within each fold.
#pragma once

#include <cstdint>
#include <vector>

#include "resample/resample.h"

namespace orvex {

// Each class's rows are shuffled (one generator, classes in ascending label
// order) and dealt round-robin to the folds. Throws InvalidParameter for
// fewer than 2 folds or a class with fewer rows than folds, DimensionMismatch
// when `labels` does not hold one label per row.
std::vector<Fold> stratified_splits(std::uint64_t n_folds, const std::vector<std::uint64_t>& labels,
                                    std::uint64_t seed, std::uint64_t n_samples);

// The distinct groups, sorted and then shuffled once, are dealt round-robin to
// the folds. Throws InvalidParameter for fewer than 2 folds or fewer distinct
// groups than folds, DimensionMismatch when `groups` does not hold one
// identifier per row.
std::vector<Fold> group_splits(std::uint64_t n_folds, const std::vector<std::uint64_t>& groups, std::uint64_t seed,
                               std::uint64_t n_samples);

}  // namespace orvex
