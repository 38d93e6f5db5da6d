// K-means clustering (k-means++ seeding, Lloyd iterations with empty-cluster
// repair, seeded restarts) and the mean silhouette coefficient of any
// labelling.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "task/matrix.h"

namespace orvex {

// A labelling of the rows of a feature matrix: labels 0, 1, ... name
// clusters, a negative label marks a row in no cluster.
struct ClusterResult {
    std::vector<std::int32_t> labels;
    std::uint64_t n_clusters = 0;    // distinct non-negative labels
    std::optional<Matrix> centroids;  // k-means only: one row per cluster index

    // A record for scoring: n_clusters counted from the labels.
    static ClusterResult from_labels(std::vector<std::int32_t> labels);
    // Mean over the rows with a non-negative label of (b - a) / max(a, b);
    // 0.0 with fewer than two clusters. `x` has one row per label.
    double silhouette_score(const Matrix& x) const;
};

struct KMeans {
    std::uint64_t k = 8;
    std::uint64_t max_iter = 300;  // 0: the seeds are the centroids
    std::uint64_t n_init = 10;     // restarts, seeded seed, seed + 1, ...; 0 runs once
    std::uint64_t seed = 42;

    // The run with the lowest inertia (the first among equals). Throws
    // InvalidParameter for k = 0, fewer rows than k, or a NaN or infinite
    // value.
    ClusterResult fit(const Matrix& x) const;
};

}  // namespace orvex
