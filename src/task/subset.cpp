/*
 * Builds tasks from chosen rows or columns of a parent task. select_rows and select_columns copy
 * the listed part of the feature matrix into a new matrix that owns its values. rows_of and
 * columns_of hand that matrix and the matching targets to the task's make. described_like then
 * restores the parent's feature names and types, plus the class names for classification. Weights
 * are re-selected for a row subset and copied whole for a column subset. The four public overloads
 * only forward to these templates.
 */
#include "task/subset.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "error.h"
#include "kernels/rules.h"

namespace orvex {

namespace {

// Names, types and class names of the parent on a task built from a part of
// its data. The builders change the task in place; their returned reference
// is not assigned back, which would be a self-move.
template <class TaskT>
TaskT described_like(TaskT sub, const TaskT& task, std::vector<std::string> names, std::vector<FeatureType> types) {
    std::move(sub).with_feature_names(std::move(names));
    // RegressionTask has no with_feature_types, so the types are assigned directly and their
    // length is checked here instead, raising DimensionMismatch.
    if (types.size() != sub.n_cols()) raise(OrvexError::dimension_mismatch(sub.n_cols(), types.size()));
    sub.feature_types = std::move(types);
    // The parent's full class list is passed, so the class count stays the parent's when the
    // chosen rows miss a class; with_class_names accepts it because the parent already names every
    // label up to its largest.
    if constexpr (std::is_same_v<TaskT, ClassificationTask>) std::move(sub).with_class_names(task.class_names);
    return sub;
}

template <class TaskT>
TaskT rows_of(const TaskT& task, std::span<const std::uint64_t> rows) {
    // An empty row list reaches make with zero rows, and init_common raises EmptyDataset there.
    TaskT sub = described_like(TaskT::make(task.id, select_rows(task.x, rows), select_entries(task.y, rows)), task,
                               task.feature_names, task.feature_types);
    if (task.weights) std::move(sub).with_weights(select_entries(*task.weights, rows));
    return sub;
}

template <class TaskT>
TaskT columns_of(const TaskT& task, std::span<const std::uint64_t> cols) {
    TaskT sub = described_like(TaskT::make(task.id, select_columns(task.x, cols), task.y), task,
                               select_entries(task.feature_names, cols), select_entries(task.feature_types, cols));
    if (task.weights) std::move(sub).with_weights(*task.weights);
    return sub;
}

}  // namespace

Matrix select_rows(const Matrix& x, std::span<const std::uint64_t> rows) {
    const std::size_t cols = x.cols();
    // The result owns its values even when the parent's matrix only borrows, so a subset never
    // points into the caller's array.
    Matrix out(rows.size(), cols, std::vector<double>(checked_product(rows.size(), cols)));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Each index is checked just before its row is copied, and a repeated index copies the
        // same row again: rows {2, 2, 0} give a three-row matrix.
        ORVEX_REQUIRE(rows[r] < x.rows(), "subset: an index lies outside the task");
        std::copy_n(x.row(rows[r]), cols, out.row(r));
    }
    return out;
}

Matrix select_columns(const Matrix& x, std::span<const std::uint64_t> cols) {
    // Every column index is checked before anything is allocated; an empty list yields a
    // zero-column matrix that make refuses with InvalidParameter.
    for (std::uint64_t c : cols) ORVEX_REQUIRE(c < x.cols(), "subset: an index lies outside the task");
    Matrix out(x.rows(), cols.size(), std::vector<double>(checked_product(x.rows(), cols.size())));
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const double* from = x.row(i);
        double* to = out.row(i);
        for (std::size_t j = 0; j < cols.size(); ++j) to[j] = from[cols[j]];
    }
    return out;
}

ClassificationTask row_subset(const ClassificationTask& task, std::span<const std::uint64_t> rows) {
    return rows_of(task, rows);
}
RegressionTask row_subset(const RegressionTask& task, std::span<const std::uint64_t> rows) {
    return rows_of(task, rows);
}
ClassificationTask column_subset(const ClassificationTask& task, std::span<const std::uint64_t> cols) {
    return columns_of(task, cols);
}
RegressionTask column_subset(const RegressionTask& task, std::span<const std::uint64_t> cols) {
    return columns_of(task, cols);
}

}  // namespace orvex
