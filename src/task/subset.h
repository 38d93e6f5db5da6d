// Tasks of a subset of another task's rows or columns: the folds of a
// resampled benchmark, the bootstrap samples of an ensemble, the feature sets
// of a feature elimination.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "task/task.h"

namespace orvex {

// The listed entries of `v` (targets, weights, names of rows or columns), in
// list order; an index outside `v` breaks a precondition.
template <class T>
std::vector<T> select_entries(const std::vector<T>& v, std::span<const std::uint64_t> indices) {
    std::vector<T> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) {
        ORVEX_REQUIRE(i < v.size(), "subset: an index lies outside the task");
        out.push_back(v[i]);
    }
    return out;
}

// The listed rows of `x`, in list order (duplicates kept).
Matrix select_rows(const Matrix& x, std::span<const std::uint64_t> rows);
// The listed columns of `x`, in list order.
Matrix select_columns(const Matrix& x, std::span<const std::uint64_t> cols);

// A task of the listed rows in list order, duplicates kept: the parent's
// identifier, feature names and types, all of its class names (so the class
// count stays the parent's when the rows miss a class), and those rows'
// weights when it carries weights. Throws EmptyDataset for an empty list; a
// row outside the task, or weights that are all zero on the rows, break a
// precondition (callers check what they let through).
ClassificationTask row_subset(const ClassificationTask& task, std::span<const std::uint64_t> rows);
RegressionTask row_subset(const RegressionTask& task, std::span<const std::uint64_t> rows);

// A task of the listed columns in list order, with their names and types and
// every row, target, class name and weight of the parent. Throws
// InvalidParameter for an empty list; a column outside the task breaks a
// precondition.
ClassificationTask column_subset(const ClassificationTask& task, std::span<const std::uint64_t> cols);
RegressionTask column_subset(const RegressionTask& task, std::span<const std::uint64_t> cols);

}  // namespace orvex
