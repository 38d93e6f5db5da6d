// Linear support-vector classification by stochastic sub-gradient descent on
// the L2-regularised hinge loss over standardised features: one model for
// two classes, one per class against the rest otherwise, each visiting the
// rows in an order reshuffled every epoch by its own seeded generator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "learner/linear/linear_classifier.h"
#include "param_domain.h"

namespace orvex {

struct TrainedLinearSVM final : LinearClassifierRecord {
    TrainedLinearSVM() = default;
    TrainedLinearSVM(std::vector<std::vector<double>> models, std::uint64_t k, const Task& task, Standardized&& scale)
        : LinearClassifierRecord(std::move(models), k, task, std::move(scale)) {}

    // Two classes: label s >= 0 and probabilities [1 - p, p] with
    // p = 1 / (exp(-s) + 1); otherwise the largest score wins (ties to the
    // later class) and the probabilities are the softmax of the scores.
    Prediction predict(const Matrix& x) const override;

    // A file may leave out the scale lists: the models then score raw features.
    std::optional<std::string> inconsistency() const { return record_inconsistency(true); }

    static constexpr std::string_view model_type = "LinearSVM";
    static const json::Fields<LinearClassifierRecord>& fields();
};

struct SvmSettings {
    double c = 1.0;
    std::uint64_t max_iter = 1000;
    double learning_rate = 0.01;
    std::uint64_t seed = 42;

    // A c of 0 (or so small that 1 / (c n) is infinite) is refused after
    // training, where the penalty turns out infinite.
    static constexpr ParamDomain<SvmSettings> kDomains[] = {
        {"c", &SvmSettings::c, Domain::AtLeastZero},
        {"learning_rate", &SvmSettings::learning_rate, Domain::Positive},
    };
};

// One model (features + 1 values, the bias last) for the +1/-1 targets `y`
// on the standardised rows `u`: exactly `max_iter` epochs with the step
// learning_rate / (0.01 e + 1) of epoch e and the shrink 1 - step / (c n).
std::vector<double> train_binary_svm(const Matrix& u, const std::vector<double>& y, std::uint64_t max_iter,
                                     std::uint64_t seed, double c, double learning_rate);

class LinearSVM final : public Learner {
public:
    using Record = TrainedLinearSVM;
    using Config = SvmSettings;

    LinearSVM() = default;
    explicit LinearSVM(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "linear_svm"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
