// Tasks: the data a learner trains on, and the kind of each feature column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "task/matrix.h"

namespace orvex {

struct FeatureType {
    enum class Kind : std::uint8_t { Numeric = 0, Categorical = 1 };
    Kind kind = Kind::Numeric;
    std::uint64_t n_categories = 0;  // Categorical only

    static FeatureType numeric() { return {}; }
    static FeatureType categorical(std::uint64_t n) { return {Kind::Categorical, n}; }
    bool is_categorical() const { return kind == Kind::Categorical; }
    bool operator==(const FeatureType&) const = default;
};

// Builds the feature types of `x` with the listed columns categorical; throws
// InvalidParameter for an index out of range or a non-integral/negative code.
std::vector<FeatureType> build_feature_types(const Matrix& x, const std::vector<std::uint64_t>& indices);
// Aborts (PreconditionError) unless there is one finite, non-negative weight
// per row and at least one is positive.
void validate_weights(const std::vector<double>& weights, std::size_t n);

// Shared by both task kinds.
class Task {
public:
    Task() = default;
    // Declared so that the virtual destructor does not turn every move of a
    // task (and its feature matrix) into a copy.
    Task(const Task&) = default;
    Task(Task&&) noexcept = default;
    Task& operator=(const Task&) = default;
    Task& operator=(Task&&) noexcept = default;
    virtual ~Task() = default;
    std::string id;
    Matrix x;
    std::vector<std::string> feature_names;
    std::vector<FeatureType> feature_types;
    std::optional<std::vector<double>> weights;

    std::size_t n_rows() const { return x.rows(); }
    std::size_t n_cols() const { return x.cols(); }
    std::vector<std::size_t> categorical_features() const;

protected:
    void init_common(std::string id_, Matrix&& x_, std::size_t n_targets);
};

// Every label up to the largest becomes a class (with a name), so labels are
// capped to keep one stray huge label from allocating millions of classes.
inline constexpr std::uint64_t kMaxClassLabel = (std::uint64_t{1} << 20) - 1;

// Why a stored class count cannot be a fitted model's (a fit never has more
// than kMaxClassLabel + 1 classes), or none. A model file's count sizes the
// probabilities of every prediction, so readers refuse a larger one rather
// than let a few bytes of file cost gigabytes.
std::optional<std::string> class_count_fault(std::uint64_t n_classes);

class ClassificationTask : public Task {
public:
    std::vector<std::uint64_t> y;
    std::vector<std::string> class_names;

    // Throws EmptyDataset, DimensionMismatch or InvalidParameter.
    static ClassificationTask make(std::string id, Matrix x, std::vector<std::uint64_t> y);
    std::size_t n_classes() const { return class_names.size(); }

    ClassificationTask&& with_feature_names(std::vector<std::string> names) &&;
    ClassificationTask&& with_feature_types(std::vector<FeatureType> types) &&;
    ClassificationTask&& with_categorical_features(const std::vector<std::uint64_t>& idx) &&;
    ClassificationTask&& with_weights(std::vector<double> w) &&;
    ClassificationTask&& with_class_names(std::vector<std::string> names) &&;
};

class RegressionTask : public Task {
public:
    std::vector<double> y;

    static RegressionTask make(std::string id, Matrix x, std::vector<double> y);

    RegressionTask&& with_feature_names(std::vector<std::string> names) &&;
    RegressionTask&& with_categorical_features(const std::vector<std::uint64_t>& idx) &&;
    RegressionTask&& with_weights(std::vector<double> w) &&;
};

// Scans row by row, column by column; throws InvalidParameter
// "NaN found at row {}, column {}" at the first NaN.
void check_no_nan(const Matrix& x);
// The refusal of check_no_nan for a NaN at (row, column), for scans that meet
// one later (a caller's array read in place may change during a fit).
[[noreturn]] void refuse_nan(std::size_t row, std::size_t column);
// check_no_nan, then the same scan for infinities: "inf found at row {},
// column {}" (or -inf). For learners whose model files would store bounds or
// thresholds derived from an infinite value, which no file can hold.
void check_finite_features(const Matrix& x);
// Whether every value of `x` is finite (no NaN, no infinity).
bool all_finite(const Matrix& x);

}  // namespace orvex
