/*
 * Builds and validates tasks. Each make goes through init_common, which checks the row and target
 * counts, sets default names x0, x1, … and numeric types, and clears the weights. The
 * classification make then derives one class name per label up to the largest. The with_ builders
 * are rvalue-qualified: each checks a length or value, updates the task in place and returns it
 * moved, so calls chain. Free helpers validate weights, derive categorical types from the codes in
 * the matrix, and scan matrices for NaN or infinity.
 */
#include "task/task.h"

#include <algorithm>
#include <cmath>

#include "error.h"

namespace orvex {

void Matrix::refuse_write() { precondition_failed("Matrix: writing to borrowed values"); }

void Task::init_common(std::string id_, Matrix&& x_, std::size_t n_targets) {
    // The empty check comes first, so zero rows with zero targets reports EmptyDataset rather than
    // a mismatch.
    if (x_.rows() == 0) raise(OrvexError::empty_dataset());
    if (n_targets != x_.rows()) raise(OrvexError::dimension_mismatch(x_.rows(), n_targets));
    if (x_.cols() == 0) raise_invalid("features must have at least 1 column");
    id = std::move(id_);
    x = std::move(x_);
    feature_names.reserve(x.cols());
    for (std::size_t j = 0; j < x.cols(); ++j) feature_names.push_back(format("x{}", j));
    feature_types.assign(x.cols(), FeatureType::numeric());
    // The weights are cleared here, so any weights must be attached with with_weights after make.
    weights.reset();
}

std::vector<std::size_t> Task::categorical_features() const {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < feature_types.size(); ++j)
        if (feature_types[j].is_categorical()) out.push_back(j);
    return out;
}

ClassificationTask ClassificationTask::make(std::string id, Matrix x, std::vector<std::uint64_t> y) {
    ClassificationTask t;
    t.init_common(std::move(id), std::move(x), y.size());
    // y cannot be empty here: init_common refused zero rows and required y.size() to equal the row
    // count.
    std::uint64_t k = *std::max_element(y.begin(), y.end());
    if (k > kMaxClassLabel) {
        // The scan finds the first offending label for the message: y {0, 5, L} with L above the
        // cap reports index 2.
        const auto it = std::find_if(y.begin(), y.end(), [](std::uint64_t v) { return v > kMaxClassLabel; });
        raise_invalid(format("class label {} at index {} is too large (at most {}; every label up to the largest "
                             "becomes a class) -- renumber the classes from 0 before fit",
                             *it, it - y.begin(), kMaxClassLabel));
    }
    t.y = std::move(y);
    // The class count follows the largest label; labels below it that never
    // occur still get a name.
    t.class_names.reserve(k + 1);
    // Labels {0, 3} give four names, class_0 through class_3.
    for (std::uint64_t c = 0; c <= k; ++c) t.class_names.push_back(format("class_{}", c));
    return t;
}

RegressionTask RegressionTask::make(std::string id, Matrix x, std::vector<double> y) {
    RegressionTask t;
    t.init_common(std::move(id), std::move(x), y.size());
    t.y = std::move(y);
    return t;
}

static void check_names_len(std::size_t cols, std::size_t got) {
    if (got != cols) raise(OrvexError::dimension_mismatch(cols, got));
}

ClassificationTask&& ClassificationTask::with_feature_names(std::vector<std::string> names) && {
    // A wrong count raises DimensionMismatch(expected columns, names given).
    check_names_len(n_cols(), names.size());
    feature_names = std::move(names);
    return std::move(*this);
}
RegressionTask&& RegressionTask::with_feature_names(std::vector<std::string> names) && {
    check_names_len(n_cols(), names.size());
    feature_names = std::move(names);
    return std::move(*this);
}
ClassificationTask&& ClassificationTask::with_feature_types(std::vector<FeatureType> types) && {
    check_names_len(n_cols(), types.size());
    feature_types = std::move(types);
    return std::move(*this);
}
ClassificationTask&& ClassificationTask::with_categorical_features(const std::vector<std::uint64_t>& idx) && {
    // Every column is rebuilt, so a column left off the list becomes numeric again even if it was
    // categorical before.
    feature_types = build_feature_types(x, idx);
    return std::move(*this);
}
RegressionTask&& RegressionTask::with_categorical_features(const std::vector<std::uint64_t>& idx) && {
    feature_types = build_feature_types(x, idx);
    return std::move(*this);
}
ClassificationTask&& ClassificationTask::with_weights(std::vector<double> w) && {
    validate_weights(w, n_rows());
    weights = std::move(w);
    return std::move(*this);
}
RegressionTask&& RegressionTask::with_weights(std::vector<double> w) && {
    validate_weights(w, n_rows());
    weights = std::move(w);
    return std::move(*this);
}

ClassificationTask&& ClassificationTask::with_class_names(std::vector<std::string> names) && {
    // Labels {0, 4} need at least five names. More names than needed are accepted, and the extra
    // names raise n_classes.
    std::uint64_t needed = y.empty() ? 0 : *std::max_element(y.begin(), y.end()) + 1;
    if (names.size() < needed)
        precondition_failed(format(
            "with_class_names: {} class name(s) provided, but the target's highest label is {} so at "
            "least {} name(s) are required",
            names.size(), needed - 1, needed));
    class_names = std::move(names);
    return std::move(*this);
}

std::optional<std::string> class_count_fault(std::uint64_t n_classes) {
    // The limit counts classes, one more than the largest allowed label, since labels start at 0.
    if (n_classes <= kMaxClassLabel + 1) return std::nullopt;
    return format("n_classes {} exceeds the limit of {} classes (labels 0 to {})", n_classes, kMaxClassLabel + 1,
                  kMaxClassLabel);
}

std::vector<FeatureType> build_feature_types(const Matrix& x, const std::vector<std::uint64_t>& indices) {
    const std::size_t p = x.cols();
    std::vector<FeatureType> types(p, FeatureType::numeric());
    for (std::uint64_t f : indices) {
        // Each listed index is checked as it is reached; a repeated index just recomputes the same
        // type.
        if (f >= p) raise_invalid(format("categorical feature index {} out of range ({} features)", f, p));
        std::uint64_t largest = 0;
        for (std::size_t i = 0; i < x.rows(); ++i) {
            double v = x(i, f);
            // A NaN is treated as a missing code: it neither fails the check nor counts toward the
            // categories.
            if (std::isnan(v)) continue;
            if (v < 0 || v - std::trunc(v) != 0)
                raise_invalid(format("categorical feature {} has non-integer or negative code {} at row {}", f, v, i));
            // Codes from 2^64 on cannot be counted; refuse them rather than wrap.
            if (v >= 18446744073709551615.0)
                raise_invalid(format("categorical feature {} has code {} at row {}, too large: codes must be below 2^64",
                                     f, v, i));
            largest = std::max(largest, static_cast<std::uint64_t>(v));
        }
        // The category count is the largest code plus one, so unused codes below it still count:
        // codes {0, 2, NaN} give categorical(3), and a column of only NaN gives categorical(1).
        types[f] = FeatureType::categorical(largest + 1);
    }
    return types;
}

void validate_weights(const std::vector<double>& weights, std::size_t n) {
    if (weights.size() != n)
        precondition_failed(format("with_weights: {} weight(s) provided for {} sample(s) — one weight per sample is required",
                                   weights.size(), n));
    bool any_positive = false;
    double total = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        double w = weights[i];
        if (!std::isfinite(w))
            precondition_failed(format("with_weights: weight at index {} is {} — all sample weights must be finite", i, w));
        if (w < 0)
            precondition_failed(format("with_weights: weight at index {} is {} — sample weights must be >= 0", i, w));
        // A single zero weight is allowed; only an all-zero vector is refused below.
        if (w > 0) any_positive = true;
        total += w;
    }
    if (!any_positive)
        precondition_failed(format("with_weights: all {} weights are zero — at least one sample must have positive weight",
                                   weights.size()));
    // Weighted sums and means would all overflow.
    if (!std::isfinite(total))
        precondition_failed(format("with_weights: the {} weights sum to {} — the total weight must be finite",
                                   weights.size(), total));
}

void refuse_nan(std::size_t row, std::size_t column) {
    raise_invalid(format("NaN found at row {}, column {}", row, column));
}

void check_no_nan(const Matrix& x) {
    // The flat index k maps to row k / cols and column k % cols: with 3 columns, k = 7 is row 2,
    // column 1.
    const double* d = x.data().data();
    const std::size_t total = x.rows() * x.cols();
    for (std::size_t k = 0; k < total; ++k)
        if (std::isnan(d[k])) refuse_nan(k / x.cols(), k % x.cols());
}

bool all_finite(const Matrix& x) {
    const std::span<const double> v = x.data();
    // An empty matrix counts as all finite.
    return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

void check_finite_features(const Matrix& x) {
    // The NaN scan covers the whole matrix first, so a NaN is reported even when an infinity comes
    // earlier in row order.
    check_no_nan(x);
    const double* d = x.data().data();
    const std::size_t total = x.rows() * x.cols();
    for (std::size_t k = 0; k < total; ++k)
        if (std::isinf(d[k])) raise_invalid(format("{} found at row {}, column {}", d[k], k / x.cols(), k % x.cols()));
}

}  // namespace orvex
