/*
 * StandardScaler::fit makes two passes in row order: the first sums each column to get its mean,
 * and the second sums squared deviations from those means. transform reuses the stored means and
 * stds. The const-reference overload copies its input into the rvalue overload, which scales the
 * matrix in place.
 */
#include "preprocess/scaler.h"

#include <cmath>

#include "error.h"

namespace orvex {

void StandardScaler::fit(const Matrix& x) {
    const std::size_t n = x.rows(), p = x.cols();
    const double count = static_cast<double>(n);
    // Rows in order, every column's sum advanced per row: the same sums as
    // column by column, read in the matrix's own order.
    std::vector<double> mean(p, 0.0), var(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.row(i);
        for (std::size_t j = 0; j < p; ++j) mean[j] += row[j];
    }
    for (double& m : mean) m /= count;
    // This pass needs the finished means, so it cannot be merged with the first. Summing
    // deviations from the mean avoids the cancellation that a raw sum of squares would suffer.
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.row(i);
        for (std::size_t j = 0; j < p; ++j) {
            const double d = row[j] - mean[j];
            var[j] += d * d;
        }
    }
    std::vector<double> sd(p);
    for (std::size_t j = 0; j < p; ++j) {
        const double v = var[j] / count;
        // Example: the column {1, 3} gives mean 2, var (1 + 1) / 2 = 1 and sd 1. The column {5, 5}
        // gives var 0, so sd is set to 1 and transform maps every 5 to 0 instead of dividing by
        // zero.
        sd[j] = v > 0 ? std::sqrt(v) : 1.0;
    }
    means = std::move(mean);
    stds = std::move(sd);
}

Matrix StandardScaler::transform(const Matrix& x) const { return transform(Matrix(x)); }

Matrix StandardScaler::transform(Matrix&& x) const {
    if (!means || !stds) raise(OrvexError::not_trained());
    const std::size_t p = means->size();
    if (x.cols() != p) raise(OrvexError::dimension_mismatch(p, x.cols()));
    // Both checks run before x is moved from, so a refused call leaves the caller's matrix
    // untouched.
    Matrix out = std::move(x);
    const double* __restrict mean = means->data();
    const double* __restrict sd = stds->data();
    for (std::size_t i = 0; i < out.rows(); ++i) {
        double* __restrict row = out.row(i);
        for (std::size_t j = 0; j < p; ++j) row[j] = (row[j] - mean[j]) / sd[j];
    }
    return out;
}

}  // namespace orvex
