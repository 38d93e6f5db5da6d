#include "learner/linear/svm.h"

#include <cmath>
#include <numeric>

#include "cancel.h"
#include "kernels/rules.h"
#include "json_record.h"
#include "random.h"

namespace orvex {

namespace {

constexpr std::size_t kPrefetchAhead = 4;
}  // namespace

std::vector<double> train_binary_svm(const Matrix& u, const std::vector<double>& y, std::uint64_t max_iter,
                                     std::uint64_t seed, double c, double learning_rate) {
    const std::size_t n = u.rows(), p = u.cols();
    std::vector<double> w(p + 1, 0.0);
    Rng rng(seed);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (max_iter == 0 || n == 0) return w;
    const double lambda = 1.0 / (c * static_cast<double>(n));
    double* wf = w.data();
    for (std::uint64_t e = 0; e < max_iter; ++e) {
        cancel_point();
        // Each epoch shuffles the order the previous one left.
        if (n >= 2) rng.shuffle(order);
        const double eta = learning_rate / (static_cast<double>(e) * 0.01 + 1.0);
        const double h = 1.0 - lambda * eta;
        for (std::size_t v = 0; v < n; ++v) {
            // The visiting order is random, so rows are fetched a few visits
            // ahead of their turn.
            if (v + kPrefetchAhead < n) {
                const char* next = reinterpret_cast<const char*>(u.row(order[v + kPrefetchAhead]));
                for (std::size_t off = 0; off < p * sizeof(double); off += 64) __builtin_prefetch(next + off);
            }
            const std::size_t i = order[v];
            const double* ui = u.row(i);
            double z = wf[p];
            for (std::size_t j = 0; j < p; ++j) z += wf[j] * ui[j];
            if (z * y[i] < 1) {
                const double step = y[i] * eta;
                for (std::size_t j = 0; j < p; ++j) wf[j] = wf[j] * h + ui[j] * step;
                wf[p] = wf[p] + step;
            } else {
                for (std::size_t j = 0; j < p; ++j) wf[j] = wf[j] * h;
            }
        }
    }
    return w;
}

std::unique_ptr<TrainedModel> LinearSVM::train_classif(const ClassificationTask& task) {
    check_domains(config);
    refuse_weights(task, "LinearSVM");
    check_no_nan(task.x);
    Standardized scale = standardize_columns(task.x, nullptr);
    const std::uint64_t k = task.n_classes();
    std::vector<std::vector<double>> trained(linear_models_for(k));
    std::vector<double> y(task.n_rows());
    for (std::size_t c = 0; c < trained.size(); ++c) {
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = task.y[i] == positive_class(k, c) ? 1.0 : -1.0;
        // Model c draws from seed + c, wrapping around like any 64-bit sum.
        trained[c] = train_binary_svm(scale.u, y, config.max_iter, config.seed + c, config.c, config.learning_rate);
    }
    // The step shrinks the weights by 1 - eta / (c n): with c so small that
    // this is infinite, the first margin violation makes them NaN.
    if (std::isinf(1.0 / (config.c * static_cast<double>(task.n_rows()))))
        for (const std::vector<double>& w : trained)
            require_finite_fit(w, "weights", task,
                               format("c = {} makes the penalty 1 / (c n) infinite; use a larger c", config.c));
    return std::make_unique<TrainedLinearSVM>(std::move(trained), task.n_classes(), task, std::move(scale));
}

LearnerProperties LinearSVM::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, false, false, true, false, false, true, true};
}

Prediction TrainedLinearSVM::predict(const Matrix& x) const {
    return predict_classes(x, Link::Hinge, "LinearSVM");
}

// ---------------------------------------------------------------------------
// Model-file form

// Files without the scale lists read as unscaled models.
const json::Fields<LinearClassifierRecord>& TrainedLinearSVM::fields() {
    static const auto f = linear_classifier_fields("struct TrainedLinearSVM", json::Presence::Defaulted);
    return f;
}

}  // namespace orvex
