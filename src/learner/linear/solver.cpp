/*
 * Copies G and B side by side into one row-major augmented matrix, reduces it to upper-triangular
 * form one column at a time, then back-substitutes each right-hand side on its own. All m columns
 * of B are carried through the same row operations.
 */
#include "learner/linear/solver.h"

#include <cmath>
#include <utility>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "memory.h"

namespace orvex {

std::optional<std::vector<double>> solve_linear_system(std::span<const double> g, std::span<const double> b,
                                                       std::size_t n, std::size_t m) {
    ORVEX_REQUIRE(g.size() == n * n && b.size() == n * m, "solve_linear_system: G must be n x n and B n x m");
    // Example: n = 3 and m = 2 give rows of 5 entries, with G in columns 0 to 2 and B in columns 3
    // and 4.
    const std::size_t w = n + m;  // row width of the augmented matrix
    std::vector<double> a = allocate<double>(checked_product(n, w), "entries of the linear system");
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) a[i * w + j] = g[i * n + j];
        for (std::size_t c = 0; c < m; ++c) a[i * w + n + c] = b[i * m + c];
    }
    for (std::size_t k = 0; k < n; ++k) {
        cancel_point();
        std::size_t p = k;
        for (std::size_t r = k + 1; r < n; ++r)
            if (std::fabs(a[r * w + k]) > std::fabs(a[p * w + k])) p = r;
        // The test uses the chosen pivot, which is the largest in its column, so any column whose
        // largest remaining entry is tiny ends the solve.
        if (std::fabs(a[p * w + k]) < kPivotThreshold) return std::nullopt;
        if (p != k)
            for (std::size_t j = 0; j < w; ++j) std::swap(a[k * w + j], a[p * w + j]);
        const double* pivot_row = a.data() + k * w;
        for (std::size_t i = k + 1; i < n; ++i) {
            double* row = a.data() + i * w;
            const double f = row[k] / pivot_row[k];
            // Columns left of k are skipped because back substitution reads only entries on or
            // right of the diagonal.
            for (std::size_t j = k; j < w; ++j) row[j] = row[j] - pivot_row[j] * f;
        }
    }
    std::vector<double> x(n * m);
    for (std::size_t c = 0; c < m; ++c)
        for (std::size_t i = n; i-- > 0;) {
            const double* row = a.data() + i * w;
            double s = row[n + c];
            for (std::size_t j = i + 1; j < n; ++j) s = s - row[j] * x[j * m + c];
            // row[i] is the pivot kept at step i, which passed the threshold.
            x[i * m + c] = s / row[i];
        }
    return x;
}

}  // namespace orvex
