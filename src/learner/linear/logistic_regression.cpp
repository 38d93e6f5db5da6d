#include "learner/linear/logistic_regression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "cancel.h"
#include "kernels/rules.h"
#include "kernels/exp_block.h"
#include "json_record.h"
#include "vector_clones.h"

namespace orvex {

namespace {

// Four rows' values of one feature; loaded from any double's address.
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double)), aligned(sizeof(double)), may_alias));

// Rows a model handles per step of a pass: their scores, exponentials and
// residuals sit in small arrays while the rows' features, read once for the
// scores, stay in the second-level cache for the gradient sums. Long blocks
// keep the walk along each feature's values long.
constexpr std::size_t kMaxBlockRows = 1024;
constexpr std::size_t kBlockBytes = 64 * 1024;

std::size_t block_rows(std::size_t p) {
    const std::size_t fit = kBlockBytes / (sizeof(double) * std::max<std::size_t>(p, 1));
    return std::clamp(fit / kScoreRows * kScoreRows, kScoreRows, kMaxBlockRows);
}

// z[q] = w[p] + u_q0 w[0] + ... + u_q,p-1 w[p-1] for a block's rows, the bias
// first and the features in order; `cols[j]` is feature j of the block's
// rows. kScoreRows rows at a time keep their sums in vector registers, each
// lane one row's sum doing exactly the scalar operations.
ORVEX_AVX2_CLONES void block_scores(const double* const* cols, std::size_t rows, std::size_t p, const double* w,
                                    double* __restrict z) {
    static_assert(kScoreRows == 8, "two vectors of four rows");
    std::size_t q0 = 0;
    for (; q0 + kScoreRows <= rows; q0 += kScoreRows) {
        Lanes4 lo = {w[p], w[p], w[p], w[p]}, hi = lo;
        for (std::size_t j = 0; j < p; ++j) {
            lo += *reinterpret_cast<const Lanes4*>(cols[j] + q0) * w[j];
            hi += *reinterpret_cast<const Lanes4*>(cols[j] + q0 + 4) * w[j];
        }
        __builtin_memcpy(z + q0, &lo, sizeof lo);
        __builtin_memcpy(z + q0 + 4, &hi, sizeof hi);
    }
    for (std::size_t q = q0; q < rows; ++q) {
        double acc = w[p];
        for (std::size_t j = 0; j < p; ++j) acc += cols[j][q] * w[j];
        z[q] = acc;
    }
}

// r[q] = s[q] * (1 / (1 + exp(-z[q])) - t[q]) for a block's rows, t being
// 1 for the class `positive` and 0 otherwise and s the weights (1 when
// null): the logistic link of kernels/rules.h, its exponentials taken a block at a
// time. `z` is overwritten.
ORVEX_AVX2_CLONES void block_residuals(double* __restrict z, std::size_t rows, const std::uint64_t* __restrict y,
                                       std::uint64_t positive, const double* __restrict s, double* __restrict r) {
    for (std::size_t q = 0; q < rows; ++q) z[q] = -z[q];
    exp_block(z, rows, z);
    for (std::size_t q = 0; q < rows; ++q) r[q] = y[q] == positive ? 1.0 : 0.0;
    for (std::size_t q = 0; q < rows; ++q) r[q] = 1.0 / (1.0 + z[q]) - r[q];
    if (s)
        for (std::size_t q = 0; q < rows; ++q) r[q] = s[q] * r[q];
}

// Features whose gradient sums one walk over a block's rows carries in
// registers: side by side they hide each other's addition latency, while
// each sum still takes the rows in order.
constexpr std::size_t kSumWidth = 8;

// g[j] += r[q] * cols[j][q] for j < W and the rows q in order; with `Bias`
// also g[W] += r[q].
template <std::size_t W, bool Bias>
void add_gradient_sums(const double* const* cols, std::size_t rows, const double* __restrict r,
                       double* __restrict g) {
    double acc[W + 1];
    const double* __restrict col[W + 1];
    for (std::size_t j = 0; j < W; ++j) acc[j] = g[j], col[j] = cols[j];
    double bias = Bias ? g[W] : 0.0;
    for (std::size_t q = 0; q < rows; ++q) {
        const double rq = r[q];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < W; ++j) acc[j] += rq * col[j][q];
        if constexpr (Bias) bias += rq;
    }
    for (std::size_t j = 0; j < W; ++j) g[j] = acc[j];
    if constexpr (Bias) g[W] = bias;
}

// The walk that ends a block: the remaining features (fewer than
// kSumWidth, indexed by their count) and the bias.
template <std::size_t... W>
constexpr auto last_sums_table(std::index_sequence<W...>) {
    return std::array{&add_gradient_sums<W, true>...};
}
constexpr auto kLastSums = last_sums_table(std::make_index_sequence<kSumWidth>{});

// Adds the gradient terms r[q] * u_q of a block's rows to the p + 1 sums of
// g (the bias last), rows in order within every sum.
void add_block_gradient(const double* const* cols, std::size_t rows, std::size_t p, const double* r, double* g) {
    std::size_t j = 0;
    for (; j + kSumWidth <= p; j += kSumWidth) add_gradient_sums<kSumWidth, false>(cols + j, rows, r, g + j);
    kLastSums[p - j](cols + j, rows, r, g + j);
}

}  // namespace

std::vector<std::vector<double>> train_logistic_models(const Matrix& ut, const std::vector<std::uint64_t>& labels,
                                                       std::uint64_t n_classes, const std::vector<double>* weights,
                                                       double weight_sum, const LogisticSettings& set) {
    const std::size_t n = ut.cols(), p = ut.rows(), k = linear_models_for(n_classes);
    const double* s = weights ? weights->data() : nullptr;
    std::vector<std::vector<double>> w(k, std::vector<double>(p + 1, 0.0));
    std::vector<double> g(checked_product(k, p + 1));
    const std::size_t block = block_rows(p);
    double z[kMaxBlockRows], r[kMaxBlockRows];
    // Where each feature's values for the current block start.
    std::vector<const double*> cols(p);
    // The models are independent; they take their steps side by side so
    // that each pass over the rows serves all that are still running.
    std::vector<std::size_t> running(k);
    for (std::size_t c = 0; c < k; ++c) running[c] = c;
    for (std::uint64_t iter = 0; iter < set.max_iter && !running.empty(); ++iter) {
        cancel_point();
        std::fill(g.begin(), g.end(), 0.0);
        for (std::size_t i0 = 0; i0 < n; i0 += block) {
            const std::size_t rows = std::min(block, n - i0);
            for (std::size_t j = 0; j < p; ++j) cols[j] = ut.row(j) + i0;
            for (std::size_t c : running) {
                block_scores(cols.data(), rows, p, w[c].data(), z);
                block_residuals(z, rows, labels.data() + i0, positive_class(n_classes, c), s ? s + i0 : nullptr, r);
                add_block_gradient(cols.data(), rows, p, r, g.data() + c * (p + 1));
            }
        }
        // The step uses the gradient at the weights before it; the stop test
        // comes after the step, which stays applied.
        std::size_t still = 0;
        for (std::size_t c : running) {
            double* gc = g.data() + c * (p + 1);
            double largest = 0;
            for (std::size_t l = 0; l <= p; ++l) {
                gc[l] = gc[l] / weight_sum;
                w[c][l] = w[c][l] - set.learning_rate * gc[l];
                const double a = std::fabs(gc[l]);
                if (a > largest) largest = a;  // a NaN component leaves it as it is
            }
            if (!(largest < set.tol)) running[still++] = c;
        }
        running.resize(still);
    }
    return w;
}

std::unique_ptr<TrainedModel> LogisticRegression::train_classif(const ClassificationTask& task) {
    check_domains(config);
    check_no_nan(task.x);
    const std::vector<double>* weights = task.weights ? &*task.weights : nullptr;
    Standardized scale = standardize_columns(task.x, weights, StandardizedLayout::ByFeature);
    double weight_sum = 0;
    if (weights)
        for (double v : *weights) weight_sum += v;
    else
        weight_sum = static_cast<double>(task.n_rows());
    std::vector<std::vector<double>> trained =
        train_logistic_models(scale.u, task.y, task.n_classes(), weights, weight_sum, config);
    return std::make_unique<TrainedLogisticRegression>(std::move(trained), task.n_classes(), task, std::move(scale));
}

LearnerProperties LogisticRegression::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, false, true, true, false, false, true, true};
}

Prediction TrainedLogisticRegression::predict(const Matrix& x) const {
    return predict_classes(x, Link::Logistic, "LogisticRegression");
}

// ---------------------------------------------------------------------------
// Model-file form

const json::Fields<LinearClassifierRecord>& TrainedLogisticRegression::fields() {
    static const auto f = linear_classifier_fields("struct TrainedLogisticRegression", json::Presence::Required);
    return f;
}

}  // namespace orvex
