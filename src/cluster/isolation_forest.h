// Isolation forest: random trees grown on subsamples of the rows isolate
// anomalous rows in few splits; a row's score is 2^(-mean path length / c(psi)),
// and the rows scoring at or above the threshold set by the contamination are
// labelled anomalies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "task/matrix.h"

namespace orvex {

// c(t): the average path length of an unsuccessful search among t points.
double average_path_length(double t);

// One isolation tree, stored flat in pre-order.
struct ITree {
    struct Node {
        std::int64_t feature;  // -1: a leaf
        double value;          // split value, or a leaf's depth + c(leaf size)
        std::size_t right;     // a split's right child (its left child follows it)
    };
    std::vector<Node> nodes;

    double path_length(const double* row) const;
};

struct IsolationForest {
    std::uint64_t n_estimators = 100;
    std::optional<std::uint64_t> max_samples;  // absent: min(n, 256)
    double contamination = 0.1;
    std::uint64_t seed = 42;

    struct Result {
        std::vector<double> scores;         // in (0, 1], higher is more anomalous
        std::vector<std::int32_t> labels;   // 1 anomaly, 0 normal
    };
    // Throws InvalidParameter for no trees, a contamination outside [0, 1],
    // a NaN or infinite value, a subsample below 2 rows, or no columns. No
    // rows give an empty result.
    Result fit_predict(const Matrix& x) const;
};

}  // namespace orvex
