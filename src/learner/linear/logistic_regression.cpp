#include "learner/linear/logistic_regression.h"

#include <algorithm>
#include <cmath>

#include "cancel.h"
#include "kernels.h"
#include "json_record.h"

namespace orvex {

namespace {

// Adds the gradient terms of a block of at most kScoreRows rows to g, rows
// in order; `y` and `s` (the weights, or null) start at the block, and the
// target of a row is 1 for the class `positive`, else 0.
void add_block_gradient(const double* __restrict u0, std::size_t rows, std::size_t p, const double* __restrict w,
                        const std::uint64_t* y, std::uint64_t positive, const double* s, double* __restrict g) {
    double z[kScoreRows], r[kScoreRows];
    linear_scores(u0, rows, p, w, z);
    for (std::size_t q = 0; q < rows; ++q) {
        const double diff = logistic(z[q]) - (y[q] == positive ? 1.0 : 0.0);
        r[q] = s ? s[q] * diff : diff;
    }
    for (std::size_t q = 0; q < rows; ++q) {
        const double rq = r[q];
        const double* __restrict ui = u0 + q * p;
        for (std::size_t j = 0; j < p; ++j) g[j] += rq * ui[j];
        g[p] += rq;
    }
}

}  // namespace

std::vector<std::vector<double>> train_logistic_models(const Matrix& u, const std::vector<std::uint64_t>& labels,
                                                       std::uint64_t n_classes, const std::vector<double>* weights,
                                                       double weight_sum, const LogisticSettings& set) {
    const std::size_t n = u.rows(), p = u.cols(), k = linear_models_for(n_classes);
    const double* s = weights ? weights->data() : nullptr;
    std::vector<std::vector<double>> w(k, std::vector<double>(p + 1, 0.0));
    std::vector<double> g(checked_product(k, p + 1));
    // The models are independent; they take their steps side by side so
    // that each pass over the rows serves all that are still running.
    std::vector<std::size_t> running(k);
    for (std::size_t c = 0; c < k; ++c) running[c] = c;
    for (std::uint64_t iter = 0; iter < set.max_iter && !running.empty(); ++iter) {
        cancel_point();
        std::fill(g.begin(), g.end(), 0.0);
        for (std::size_t i0 = 0; i0 < n; i0 += kScoreRows)
            for (std::size_t c : running)
                add_block_gradient(u.row(i0), std::min(kScoreRows, n - i0), p, w[c].data(), labels.data() + i0,
                                   positive_class(n_classes, c), s ? s + i0 : nullptr, g.data() + c * (p + 1));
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
    check_no_nan(task.x);
    const std::vector<double>* weights = task.weights ? &*task.weights : nullptr;
    Standardized scale = standardize_columns(task.x, weights);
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
