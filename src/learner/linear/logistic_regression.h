// Logistic regression by full-batch gradient descent on the mean (weighted)
// log-loss over standardised features, without a penalty: one model for two
// classes, one per class against the rest otherwise.
//
// The standardised copy is kept one row per feature and each gradient pass
// runs a block of rows at a time (several rows scored side by side,
// exponentials by `exp_block`, gradient sums in registers), while every sum
// still takes the rows in order, so the model does not depend on the vector
// width of the processor. Standardising each block as it is read gives the
// same doubles without the copy, but that work, repeated in every pass, more
// than doubled the fit's time: the copy stays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "learner/linear/linear_classifier.h"
#include "param_domain.h"

namespace orvex {

struct TrainedLogisticRegression final : LinearClassifierRecord {
    TrainedLogisticRegression() = default;
    TrainedLogisticRegression(std::vector<std::vector<double>> models, std::uint64_t k, const Task& task,
                              Standardized&& scale)
        : LinearClassifierRecord(std::move(models), k, task, std::move(scale)) {}

    // Probabilities 1 / (exp(-z) + 1): two classes give [1 - p, p] and label
    // p >= 0.5; otherwise the largest p wins (ties to the later class) and the
    // probabilities are the p normalised by their sum (uniform when the sum
    // is not positive).
    Prediction predict(const Matrix& x) const override;

    std::optional<std::string> inconsistency() const { return record_inconsistency(false); }

    static constexpr std::string_view model_type = "LogisticRegression";
    static const json::Fields<LinearClassifierRecord>& fields();
};

struct LogisticSettings {
    double learning_rate = 0.1;
    std::uint64_t max_iter = 1000;
    double tol = 1e-6;

    static constexpr ParamDomain<LogisticSettings> kDomains[] = {
        {"learning_rate", &LogisticSettings::learning_rate, Domain::Positive},
        {"tol", &LogisticSettings::tol, Domain::Number},
    };
};

// The models of a task with these labels (linear_models_for(n_classes) of
// them, model c for positive_class(n_classes, c) against the rest), each
// features + 1 values with the bias last, fitted on the standardised
// features `ut` (one row per feature: StandardizedLayout::ByFeature): at
// most `max_iter` steps of size `learning_rate` along the mean weighted
// gradient of the log-loss (weights summing to `weight_sum`, or unit weights
// summing to the row count), a model ending after its first step whose
// gradient had every component below `tol`.
std::vector<std::vector<double>> train_logistic_models(const Matrix& ut, const std::vector<std::uint64_t>& labels,
                                                       std::uint64_t n_classes, const std::vector<double>* weights,
                                                       double weight_sum, const LogisticSettings& s);

class LogisticRegression final : public Learner {
public:
    using Record = TrainedLogisticRegression;
    using Config = LogisticSettings;

    LogisticRegression() = default;
    explicit LogisticRegression(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "logistic_regression"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
