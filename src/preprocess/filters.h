// Feature-ranking filters: each scores every column of a feature matrix
// against a target (higher = more useful), and `run_filter` ranks the columns
// by that score.
//
// The simple filters (variance, correlation, one-way ANOVA F) live here; the
// information filters in mutual_information.h and the Relief filter in
// relief.h. Nothing here is random or parallel.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "task/matrix.h"

namespace orvex {

// The spread of a list of values as the information and Relief filters take
// it: largest minus smallest with NaN ignored, widened to 1e-10 when smaller
// (or NaN, as for a list without any number).
struct ValueRange {
    static constexpr double kMinWidth = 1e-10;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();

    void add(double v) {
        if (v < lo) lo = v;  // NaN compares false both ways
        if (v > hi) hi = v;
    }
    double width() const {
        const double w = hi - lo;
        return w >= kMinWidth ? w : kMinWidth;
    }
};

// One score per column of `x`, in column order. `y` holds one value per row
// (callers check the length; `run_filter` does).
class Filter {
public:
    virtual ~Filter() = default;
    virtual std::vector<double> score(const Matrix& x, const std::vector<double>& y) const = 0;
};

// Population variance of each column (divisor n).
class VarianceFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override;
};

// |Pearson correlation| of each column with the target; 0 for a column or a
// target whose standard deviation is below 1e-10.
class CorrelationFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override;
};

// One-way ANOVA F of each column between the classes of the target.
class AnovaFilter final : public Filter {
public:
    std::vector<double> score(const Matrix& x, const std::vector<double>& y) const override;
};

struct ClassCodes {
    std::vector<std::uint64_t> codes;  // one per target value, in 0 .. count - 1
    std::uint64_t count = 0;           // number of distinct labels
};

// Numbers the distinct labels (values truncated toward zero, saturating) in
// order of first appearance. Never fails.
ClassCodes encode_classes(const std::vector<double>& y);

// Throws InvalidParameter at the first target value that is not a
// non-negative integral number (NaN and infinities included).
void check_class_target(const std::vector<double>& y);

// The filter called `name` and whether it scores against class labels (then
// the target passes `check_class_target` first); a null filter for a name
// that is not one of the ten.
struct NamedFilter {
    std::unique_ptr<Filter> filter;
    bool class_target = false;
};
NamedFilter filter_from_name(std::string_view name);

// Column indices in descending order of score; equal scores keep column
// order and NaN scores come after every number (in column order).
std::vector<std::size_t> rank_scores(const std::vector<double>& scores);

// The whole of one filter call: selects the filter (Other "Unknown filter:
// {}"), compares the target length with the rows (DimensionMismatch), checks
// class targets, scores every column, and returns the best min(k, p) columns
// as (name, score). Names come from `feature_names` when it holds exactly
// one per column, otherwise "f{}" with the column index.
std::vector<std::pair<std::string, double>> run_filter(std::string_view name, const Matrix& x,
                                                       const std::vector<double>& y,
                                                       const std::vector<std::string>& feature_names,
                                                       std::uint64_t k);

}  // namespace orvex
