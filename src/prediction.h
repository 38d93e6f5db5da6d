// What a trained model returns for a feature matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace orvex {

struct ClassificationPrediction {
    std::vector<std::uint64_t> labels;
    std::optional<std::vector<std::uint64_t>> truth;
    // One row per sample, one entry per class; absent when the model gives none.
    std::optional<std::vector<std::vector<double>>> probabilities;
};

struct RegressionPrediction {
    std::vector<double> values;
    std::optional<std::vector<double>> truth;
};

using Prediction = std::variant<ClassificationPrediction, RegressionPrediction>;

}  // namespace orvex
