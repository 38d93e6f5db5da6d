// Resampling schemes: a sample count in, an ordered list of (training rows,
// test rows) folds out. The folds depend only on the count and the scheme's
// fields, so the same scheme gives the same folds on every call and thread.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

namespace orvex {

// Row indices into a data set of n rows. The two lists are disjoint and
// together hold every row once.
struct Fold {
    std::vector<std::uint64_t> train;
    std::vector<std::uint64_t> test;
};

class Resample {
public:
    virtual ~Resample() = default;
    // Throws OrvexException (InvalidParameter) for a scheme that cannot split
    // `n_samples` rows.
    virtual std::vector<Fold> splits(std::uint64_t n_samples) const = 0;
};

// k-fold cross-validation over one seeded shuffle of the rows. Every fold but
// the last tests n / n_folds rows; the last also takes the remainder.
class CrossValidation final : public Resample {
public:
    CrossValidation(std::uint64_t n_folds, std::uint64_t seed) : n_folds(n_folds), seed(seed) {}
    std::vector<Fold> splits(std::uint64_t n_samples) const override;

    std::uint64_t n_folds;
    std::uint64_t seed;
};

// One random split: the first trunc(ratio * n) shuffled rows train, the rest
// test.
class Holdout final : public Resample {
public:
    Holdout(double ratio, std::uint64_t seed) : ratio(ratio), seed(seed) {}
    std::vector<Fold> splits(std::uint64_t n_samples) const override;

    double ratio;
    std::uint64_t seed;
};

// The rows begin, ..., end - 1. A range too long to hold fails with
// AllocationError (memory.h), like any other allocation that cannot be met.
std::vector<std::uint64_t> row_range(std::uint64_t begin, std::uint64_t end);

// The rows 0, ..., n - 1 shuffled once, as a whole list, by the generator
// seeded with `seed` (no draw for fewer than 2 rows).
std::vector<std::uint64_t> shuffled_rows(std::uint64_t n, std::uint64_t seed);
// Positions [begin, end) of fold f's test block when n shuffled rows are cut
// into n_folds contiguous blocks of n / n_folds, the last block also taking
// the remainder (1 <= n_folds <= n, f < n_folds).
struct FoldBlock {
    std::uint64_t begin, end;
};
inline FoldBlock kfold_block(std::uint64_t n, std::uint64_t n_folds, std::uint64_t f) {
    const std::uint64_t size = n / n_folds;  // f * size <= n
    const std::uint64_t begin = f * size;
    return {begin, f + 1 == n_folds ? n : begin + size};
}

// Fold k tests the rows assigned to fold k and trains on all others, both in
// ascending row order. `fold_of_row[i]` must be below `n_folds`.
std::vector<Fold> folds_from_assignment(const std::vector<std::uint64_t>& fold_of_row, std::uint64_t n_folds);

}  // namespace orvex
