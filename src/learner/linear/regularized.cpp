#include "learner/linear/regularized.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "json_record.h"

namespace orvex {

namespace {

// Coordinates whose sum of squared (weighted) column entries is below this
// carry no information and keep their value.
constexpr double kMinCurvature = 1e-12;
// Rows whose fits are built together; the block's fits stay in the cache
// while the columns stream past once.
constexpr std::size_t kRowBlock = 256;

std::unique_ptr<TrainedModel> regularized_record(const RegressionTask& task, std::vector<double> beta,
                                                 const std::string& id) {
    require_finite_fit(beta, "coefficients", task);
    return std::make_unique<TrainedRegularizedRegression>(std::move(beta), task.feature_names, id);
}

}  // namespace

std::vector<double> coordinate_descent(const RegressionTask& task, const CoordinateDescentSettings& set) {
    const Matrix& x = task.x;
    const std::size_t n = x.rows(), p = x.cols(), m = p + 1;
    const std::vector<double>& y = task.y;
    const double* s = task.weights ? task.weights->data() : nullptr;
    std::vector<double> beta(m, 0.0);
    if (set.max_iter == 0) return beta;

    double e = 0;
    if (s)
        for (std::size_t i = 0; i < n; ++i) e += s[i];
    else
        e = static_cast<double>(n);
    const double l1 = set.alpha * set.l1_ratio;
    const double l2 = (1 - set.l1_ratio) * set.alpha;

    // The feature columns, contiguous; the intercept's column of ones is
    // implicit (1.0 * b is b exactly).
    std::vector<double> cols(n * p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < p; ++c) cols[c * n + i] = x(i, c);
    auto column = [&](std::size_t c) { return cols.data() + c * n; };

    // The curvature z of each coordinate does not depend on the coefficients:
    // summed once, in row order, exactly as each step would.
    std::vector<double> z(m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        double zk = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double xi = k < p ? column(k)[i] : 1.0;
            if (s) {
                const double t = xi * s[i];
                zk += t * xi;
            } else {
                zk += xi * xi;
            }
        }
        z[k] = zk;
    }

    // A row's fit is the column-order sum, from 0, of A[i][c] * beta[c]. The
    // part over the coordinates already visited in this sweep (`prefix`) no
    // longer changes, so it is carried forward one term per coordinate; the
    // rest is summed anew when a coefficient has changed since the fits were
    // last summed (otherwise the same sum would come out again, also across
    // the start of a sweep). With finite features a zero coefficient adds a
    // signed zero, which leaves a sum started from +0 unchanged, so such terms
    // are skipped; an infinite feature times 0 would be NaN and keeps every
    // term.
    const bool skip_zero_terms = all_finite(x);
    std::vector<double> prefix(n), fit(n);
    bool fit_current = false;
    auto add_column = [&](double* acc, std::size_t i0, std::size_t len, std::size_t c) {
        const double b = beta[c];
        if (skip_zero_terms && b == 0) return;
        if (c == p) {
            for (std::size_t r = 0; r < len; ++r) acc[r] += 1.0 * b;
            return;
        }
        const double* col = column(c) + i0;
        for (std::size_t r = 0; r < len; ++r) acc[r] += col[r] * b;
    };

    for (std::uint64_t sweep = 1;; ++sweep) {
        cancel_point();
        double delta = 0;
        std::fill(prefix.begin(), prefix.end(), 0.0);
        for (std::size_t k = 0; k < m; ++k) {
            const double old = beta[k];
            if (!(z[k] < kMinCurvature)) {
                const double* xk = k < p ? column(k) : nullptr;
                double rho = 0;
                for (std::size_t i0 = 0; i0 < n; i0 += kRowBlock) {
                    const std::size_t len = std::min(kRowBlock, n - i0);
                    double* f = fit.data() + i0;
                    if (!fit_current) {
                        std::copy(prefix.begin() + i0, prefix.begin() + i0 + len, f);
                        for (std::size_t c = k; c < m; ++c) add_column(f, i0, len, c);
                    }
                    for (std::size_t r = 0; r < len; ++r) {
                        const std::size_t i = i0 + r;
                        const double xi = xk ? xk[i] : 1.0;
                        const double res = old * xi + (y[i] - f[r]);
                        if (s) {
                            const double t = xi * s[i];
                            rho += t * res;
                        } else {
                            rho += res * xi;
                        }
                    }
                }
                fit_current = true;
                const double rho_e = rho / e;
                if (k < p) {
                    double shrunk = 0;
                    if (rho_e > l1)
                        shrunk = rho_e - l1;
                    else if (rho_e < -l1)
                        shrunk = rho_e + l1;
                    beta[k] = shrunk / (z[k] / e + l2);
                } else {
                    beta[k] = rho_e / (z[k] / e);
                }
                if (!(beta[k] == old)) fit_current = false;
                const double change = std::fabs(beta[k] - old);
                if (change > delta) delta = change;  // a NaN change leaves delta as it is
            }
            if (k + 1 < m) add_column(prefix.data(), 0, n, k);
        }
        if (delta < set.tol || sweep >= set.max_iter) break;
    }
    return beta;
}

// ---------------------------------------------------------------------------
// Learners

std::unique_ptr<TrainedModel> Ridge::train_regress(const RegressionTask& task) {
    check_domains(config);
    check_no_nan(task.x);
    NormalEquations eq = normal_equations(task);
    for (std::size_t j = 0; j + 1 < eq.m; ++j) eq.g[j * eq.m + j] += config.alpha;
    return regularized_record(task, solve_normal_equations(eq, "Singular matrix in Ridge"), id());
}

std::unique_ptr<TrainedModel> CoordinateDescentLearner::train_regress(const RegressionTask& task) {
    check_config();
    check_no_nan(task.x);
    return regularized_record(task, coordinate_descent(task, settings()), id());
}

LearnerProperties Ridge::properties() const { return linear_regressor_properties(); }
LearnerProperties CoordinateDescentLearner::properties() const { return linear_regressor_properties(); }

// ---------------------------------------------------------------------------
// Model-file form

const json::Fields<TrainedRegularizedRegression>& TrainedRegularizedRegression::fields() {
    using R = TrainedRegularizedRegression;
    static const auto f = json::record<R>("struct TrainedRegularizedRegression",
                                          json::field<R, json::NdArray>("weights", &R::weights),
                                          json::field<R, std::vector<std::string>>("feature_names", &R::feature_names),
                                          json::field("learner_id", &R::learner_id));
    return f;
}

}  // namespace orvex
