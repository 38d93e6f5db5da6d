#include "learner/ensemble/cost_sensitive.h"

#include <variant>

#include "error.h"
#include "param_domain.h"

namespace orvex {

namespace {
constexpr const char* kName = "CostSensitiveClassifier";
}  // namespace

std::unique_ptr<TrainedModel> CostSensitiveClassifier::train_classif(const ClassificationTask& task) {
    refuse_weights(task, kName);
    const std::size_t k = task.n_classes();
    bool square = cost_matrix.size() == k;
    std::string lengths = "[";
    for (std::size_t j = 0; j < cost_matrix.size(); ++j) {
        if (j) lengths += ", ";
        lengths += fmt_num(cost_matrix[j].size());
        square = square && cost_matrix[j].size() == k;
    }
    lengths += "]";
    if (!square)
        raise_invalid(format("cost matrix must be {}x{} (task has {} classes), got {} rows of lengths {}", k, k, k,
                             cost_matrix.size(), lengths));
    // A negative cost rewards a mistake and a non-finite one turns expected
    // costs into NaN or infinity: neither gives a meaningful choice.
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t c = 0; c < k; ++c)
            check_domain(format("cost_matrix[{}][{}]", j, c), cost_matrix[j][c], Domain::FiniteAtLeastZero);
    std::unique_ptr<Learner> learner = base_();
    return std::make_unique<TrainedCostSensitiveClassifier>(cost_matrix, learner->train_classif(task));
}

Prediction TrainedCostSensitiveClassifier::predict(const Matrix& x) const {
    Prediction pred = base_->predict(x);
    const ProbabilityMatrix& proba =
        base_probabilities(pred, kName, " (e.g. logistic_regression, random_forest, gaussian_nb)");
    auto& c = std::get<ClassificationPrediction>(pred);
    const std::size_t n = proba.rows, k = costs_.size();
    c.labels.assign(n, 0);
    if (k <= 1) return pred;
    std::vector<double> p(k);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < k; ++j) p[j] = probability_or_zero(proba, i, j);
        std::uint64_t label = 0;
        double best = 0;
        for (std::size_t col = 0; col < k; ++col) {
            double e = 0;
            for (std::size_t j = 0; j < k; ++j) e += p[j] * costs_[j][col];
            // Only a strictly lower cost moves the choice: ties keep the lower
            // class, and a NaN cost never wins (nor is beaten when it is E_0).
            if (col == 0)
                best = e;
            else if (best > e) {
                best = e;
                label = col;
            }
        }
        c.labels[i] = label;
    }
    return pred;
}

}  // namespace orvex
