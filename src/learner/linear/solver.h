// Dense square linear systems G X = B by Gaussian elimination with partial
// (row) pivoting on the augmented matrix [G | B] and back substitution.
//
// The steps are fixed so that which systems count as singular, and the last
// bits of every solution, do not depend on a numerical library: the pivot of
// column k is the first row at or below k with the strictly largest absolute
// value (a NaN never displaces the candidate), a pivot below 1e-12 in absolute
// value makes the system singular, each elimination factor is computed once
// per row before the row changes, and every row update subtracts the product
// (pivot row entry times factor) from the entry. Several right-hand sides
// share one elimination; each column of the solution is bit-identical to a
// separate solve of that column.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace orvex {

inline constexpr double kPivotThreshold = 1e-12;

// `g`: n x n, row-major. `b`: n x m, row-major (m right-hand sides; a single
// vector when m = 1). Returns the n x m solution, row-major, or none when a
// pivot falls below the threshold. NaN and infinite entries are not tested.
std::optional<std::vector<double>> solve_linear_system(std::span<const double> g, std::span<const double> b,
                                                       std::size_t n, std::size_t m = 1);

}  // namespace orvex
