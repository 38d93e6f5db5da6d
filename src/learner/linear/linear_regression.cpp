#include "learner/linear/linear_regression.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "kernels/rules.h"
#include "learner/linear/solver.h"
#include "memory.h"
#include "vector_clones.h"

namespace orvex {

namespace {

// G is summed tile by tile over blocks of rows: a kTileJ x kTileK tile of G
// stays in registers while a block's rows pass, each entry still receiving
// its row products one at a time in row order, so the result equals a
// row-by-row accumulation bit for bit. Columns are padded with zeros to a
// multiple of kTileK (a multiple of kTileJ).
constexpr std::size_t kTileJ = 4, kTileK = 8;
constexpr std::size_t kBlockRows = 128;

// G[j][k] += l_r[j] * a_r[k] over the block's rows r in order (row length
// mp), for the tiles on and above the diagonal (`full` false) or all tiles.
ORVEX_AVX2_CLONES void add_block_products(double* g, std::size_t mp, const double* l, const double* a,
                                          std::size_t rows, bool full) {
    for (std::size_t j0 = 0; j0 < mp; j0 += kTileJ)
        for (std::size_t k0 = full ? 0 : j0 / kTileK * kTileK; k0 < mp; k0 += kTileK) {
            double acc[kTileJ][kTileK];
            for (std::size_t jj = 0; jj < kTileJ; ++jj)
                for (std::size_t kk = 0; kk < kTileK; ++kk) acc[jj][kk] = g[(j0 + jj) * mp + k0 + kk];
            for (std::size_t r = 0; r < rows; ++r) {
                const double* lr = l + r * mp + j0;
                const double* ar = a + r * mp + k0;
                for (std::size_t jj = 0; jj < kTileJ; ++jj)
                    for (std::size_t kk = 0; kk < kTileK; ++kk) acc[jj][kk] += lr[jj] * ar[kk];
            }
            for (std::size_t jj = 0; jj < kTileJ; ++jj)
                for (std::size_t kk = 0; kk < kTileK; ++kk) g[(j0 + jj) * mp + k0 + kk] = acc[jj][kk];
        }
}

}  // namespace

NormalEquations normal_equations(const RegressionTask& task) {
    const Matrix& x = task.x;
    const std::size_t n = x.rows(), p = x.cols(), m = p + 1;
    const std::size_t mp = (m + kTileK - 1) / kTileK * kTileK;
    const std::vector<double>* s = task.weights ? &*task.weights : nullptr;
    NormalEquations eq;
    eq.m = m;
    eq.b.assign(m, 0.0);
    std::vector<double> g = allocate<double>(checked_product(mp, mp), "entries of the normal equations");
    // A block of design rows [x_i | 1 | 0...] and, with weights, their
    // weighted copies (the left factor of Aw'A).
    std::vector<double> a(kBlockRows * mp, 0.0), wa(s ? kBlockRows * mp : 0, 0.0);
    for (std::size_t i0 = 0; i0 < n; i0 += kBlockRows) {
        cancel_point();
        const std::size_t rows = std::min(kBlockRows, n - i0);
        for (std::size_t r = 0; r < rows; ++r) {
            const double* xi = x.row(i0 + r);
            double* ar = a.data() + r * mp;
            std::copy(xi, xi + p, ar);
            ar[p] = 1.0;
            const double yi = task.y[i0 + r];
            if (s) {
                const double si = (*s)[i0 + r];
                double* wr = wa.data() + r * mp;
                for (std::size_t j = 0; j < m; ++j) wr[j] = ar[j] * si;
                for (std::size_t j = 0; j < m; ++j) eq.b[j] += wr[j] * yi;
            } else {
                for (std::size_t j = 0; j < m; ++j) eq.b[j] += ar[j] * yi;
            }
        }
        // Without weights G is symmetric to the bit (a_j a_k = a_k a_j), so
        // only the tiles on and above the diagonal are summed; with weights
        // (s a_j) a_k and (s a_k) a_j may round apart and every entry is summed.
        add_block_products(g.data(), mp, s ? wa.data() : a.data(), a.data(), rows, s != nullptr);
    }
    resize_or_throw(eq.g, m * m, "entries of the normal equations");
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t k = 0; k < m; ++k) eq.g[j * m + k] = s || j <= k ? g[j * mp + k] : g[k * mp + j];
    return eq;
}

std::vector<double> solve_normal_equations(const NormalEquations& eq, const char* singular_text) {
    std::optional<std::vector<double>> beta = solve_linear_system(eq.g, eq.b, eq.m);
    if (!beta) raise(OrvexError::numerical(singular_text));
    return std::move(*beta);
}

LearnerProperties linear_regressor_properties() {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {false, true, true, false, false, false, true, true};
}

// ---------------------------------------------------------------------------
// The coefficient record

LinearModelRecord::LinearModelRecord(std::vector<double> coefficients, std::vector<std::string> names)
    : feature_names(std::move(names)) {
    weights.dim = {coefficients.size()};
    weights.data = std::move(coefficients);
}

std::optional<std::string> LinearModelRecord::inconsistency() const {
    if (weights.dim.size() != 1)
        return format("weights must be one-dimensional, not {}-dimensional", weights.dim.size());
    if (weights.data.size() != feature_names.size() + 1)
        return format("{} weights for {} features (one per feature and the intercept are needed)",
                      weights.data.size(), feature_names.size());
    return std::nullopt;
}

Prediction LinearModelRecord::predict(const Matrix& x) const {
    const std::size_t p = feature_names.size();
    if (x.cols() != p) raise(OrvexError::dimension_mismatch(p, x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent linear model: " + *why);
    RegressionPrediction out;
    out.values.resize(x.rows());
    linear_scores(x.data().data(), x.rows(), p, weights.data.data(), out.values.data());
    return out;
}

std::optional<FeatureImportances> LinearModelRecord::feature_importance() const {
    if (inconsistency()) return std::nullopt;
    std::vector<double> magnitude(feature_names.size());
    for (std::size_t j = 0; j < magnitude.size(); ++j) magnitude[j] = std::fabs(weights.data[j]);
    return normalized_importances(feature_names, magnitude);
}

const json::Fields<TrainedLinearRegression>& TrainedLinearRegression::fields() {
    using R = TrainedLinearRegression;
    static const auto f = json::record<R>("struct TrainedLinearRegression",
                                          json::field<R, json::NdArray>("weights", &R::weights),
                                          json::field<R, std::vector<std::string>>("feature_names", &R::feature_names));
    return f;
}

// ---------------------------------------------------------------------------
// The learner

std::unique_ptr<TrainedModel> LinearRegression::train_regress(const RegressionTask& task) {
    check_no_nan(task.x);
    std::vector<double> beta = solve_normal_equations(normal_equations(task), "Singular matrix in normal equation");
    require_finite_fit(beta, "coefficients", task);
    return std::make_unique<TrainedLinearRegression>(std::move(beta), task.feature_names);
}

LearnerProperties LinearRegression::properties() const { return linear_regressor_properties(); }

}  // namespace orvex
