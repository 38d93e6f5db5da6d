// What a trained model returns for a feature matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kernels/rules.h"

namespace orvex {

// Class probabilities of a prediction: one row per sample, one column per
// class, stored row-major in one buffer so that it reaches an array without
// a copy per row.
struct ProbabilityMatrix {
    std::size_t rows = 0, cols = 0;
    std::vector<double> data;

    ProbabilityMatrix() = default;
    // rows x cols zeros.
    ProbabilityMatrix(std::size_t n_rows, std::size_t n_cols)
        : rows(n_rows), cols(n_cols), data(checked_product(n_rows, n_cols), 0.0) {}

    std::span<double> row(std::size_t i) { return {data.data() + i * cols, cols}; }
    std::span<const double> row(std::size_t i) const { return {data.data() + i * cols, cols}; }
};

struct ClassificationPrediction {
    std::vector<std::uint64_t> labels;
    std::optional<std::vector<std::uint64_t>> truth;
    // Absent when the model gives none.
    std::optional<ProbabilityMatrix> probabilities;
};

struct RegressionPrediction {
    std::vector<double> values;
    std::optional<std::vector<double>> truth;
};

using Prediction = std::variant<ClassificationPrediction, RegressionPrediction>;

}  // namespace orvex
