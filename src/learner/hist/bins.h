// A feature matrix turned into one-byte bin codes, built once per fit by the
// histogram boosters (and by any learner that splits on per-bin sums).
//
// Numeric feature f: cuts[f] ascends (a column holding +inf may end with it
// twice) and always ends with +inf; the code of a present value x is the
// smallest b with x < cuts[f][b] (the last bin when x is +inf), so "code <= b"
// and "x < cuts[f][b]" are the same test and a tree can store the cut point
// as its threshold. Categorical feature: the code is the category number,
// clamped to the clamped category count. Code 255 is "missing" (NaN) and
// nothing else, so a feature has at most 255 value bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "task/matrix.h"
#include "task/task.h"

namespace orvex {

class HistBins {
public:
    static constexpr std::uint8_t kMissing = 255;
    // Largest number of bins a feature is binned into (before the one extra
    // bin that stepping through the distinct values may add).
    static constexpr std::size_t kMaxBudget = 254;

    // Bins every column of `x`: column j is categorical when feature_types[j]
    // exists and says so (the list may be shorter than the column count or
    // empty), numeric otherwise. Budget min(max_bins, 254) bins per numeric
    // column. Never fails. Columns are binned independently, so they are
    // spread over the thread pool; the result does not depend on it.
    static HistBins build_typed(const Matrix& x, std::size_t max_bins, const std::vector<FeatureType>& feature_types);

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_features() const { return cuts.size(); }
    std::size_t n_bins(std::size_t f) const { return cuts[f].size(); }
    bool is_categorical(std::size_t f) const { return n_categories[f].has_value(); }
    // The codes of feature f, one per row in row order (the columns lie one
    // after another, so a per-feature pass reads one contiguous run).
    std::span<const std::uint8_t> codes(std::size_t f) const { return {codes_.data() + f * n_rows_, n_rows_}; }
    std::uint8_t code(std::size_t row, std::size_t f) const { return codes_[f * n_rows_ + row]; }

    std::vector<std::vector<double>> cuts;
    // The clamped category count of a categorical feature; none for numeric.
    std::vector<std::optional<std::uint64_t>> n_categories;

    // The training code of a categorical value under a clamped count n:
    // truncated toward zero (negatives give 0, huge values saturate), then
    // at most n - 1. The value must not be NaN.
    static std::uint64_t category_code(double v, std::uint64_t n);

private:
    std::size_t n_rows_ = 0;
    std::vector<std::uint8_t> codes_;  // feature-major: codes_[f * n_rows + row]
};

}  // namespace orvex
