// The extreme learning machine: one hidden layer whose input weights and
// biases are drawn once from the seed and never trained; only the output
// weights are fitted, as the regularised least-squares solution on the
// hidden-layer outputs (one output per class for classification, with
// softmax probabilities; one output for regression).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json_fwd.h"
#include "json_record.h"
#include "learner/learner.h"
#include "param_domain.h"
#include "task/matrix.h"

namespace orvex {

enum class Activation : std::uint8_t { Sigmoid = 0, Tanh = 1, Relu = 2 };

// Stored in model files by variant name: "Sigmoid", "Tanh" or "Relu".
void write_value(json::Writer& w, Activation a);
void read_value(json::Value v, Activation& out);

struct TrainedELM final : TrainedModel {
    Matrix input_weights;         // n_features x n_hidden
    json::NdArray biases;         // [n_hidden]
    Matrix output_weights;        // n_hidden x n_outputs
    Activation activation = Activation::Sigmoid;
    bool is_classifier = false;
    std::uint64_t n_features = 0;
    json::NdArray feature_mean;   // [n_features]
    json::NdArray feature_std;    // [n_features], deviations below 1e-12 replaced by 1

    Prediction predict(const Matrix& x) const override;
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "ExtremeLearningMachine";
    static const json::Fields<TrainedELM>& fields();
};

// Column standardisation: (standardised copy, means, deviations). Deviations
// are population deviations; one below 1e-12 becomes 1.
std::tuple<Matrix, std::vector<double>, std::vector<double>> standardize_fit(const Matrix& x);
std::tuple<Matrix, std::vector<double>, std::vector<double>> standardize_fit_weighted(const Matrix& x,
                                                                                      const std::vector<double>& w);
// (x_ij - mean_j) / std_j.
Matrix standardize_apply(const Matrix& x, const std::vector<double>& mean, const std::vector<double>& std);

class ExtremeLearningMachine final : public Learner {
public:
    using Record = TrainedELM;
    struct Config {
        std::uint64_t n_hidden = 100;
        double regularization = 1e-3;
        std::uint64_t seed = 42;
        Activation activation = Activation::Sigmoid;

        static constexpr ParamDomain<Config> kDomains[] = {
            // A ridge term on the output weights: a negative or non-finite one
            // gives no meaningful solution. n_hidden keeps its own check.
            {"regularization", &Config::regularization, Domain::FiniteAtLeastZero},
        };
    };

    ExtremeLearningMachine() = default;
    explicit ExtremeLearningMachine(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "elm"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

    // W (n_features x n_hidden, feature by feature) and then the n_hidden
    // biases, each uniform in [-1, 1), from a generator seeded with `seed`.
    static std::pair<Matrix, std::vector<double>> random_hidden_layer(std::uint64_t n_hidden, std::uint64_t seed,
                                                                      std::size_t n_features);
    // H = activation(x W + b), rows x n_hidden.
    static Matrix hidden_output(Activation activation, const Matrix& x, const Matrix& w, const double* b);
    // beta (n_hidden x columns of t) solving (H' diag(w) H + regularization I) beta = H' diag(w) t.
    static Matrix solve_output_weights(const Matrix& h, const Matrix& t, const std::vector<double>* weights,
                                       double regularization);

private:
    std::unique_ptr<TrainedModel> train(const Task& task, Matrix targets, bool is_classifier) const;
};

}  // namespace orvex
