// k-nearest neighbours for classification (majority vote) and regression
// (mean of the targets): training keeps a copy of the data; prediction
// finds each row's nearest training rows by Euclidean distance, with a k-d
// tree where that finds the rows a scan of every training row finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/built_once.h"
#include "learner/learner.h"
#include "task/matrix.h"

namespace orvex {

// The indices of the min(m, rows) training rows nearest to `query`, nearest
// first. Distances are sqrt(sum over columns, in order, of (row - query)^2);
// equal distances keep the training order, and a NaN distance ranks after
// every number.
std::vector<std::size_t> k_nearest(const Matrix& train, std::span<const double> query, std::size_t m);

// What prediction searches the training rows with: a k-d tree where it finds
// the rows a scan finds and prunes well, else the rows laid out for the
// blocked scan. Built over a record's features by its first prediction and
// kept; it points into those features.
class NeighbourSearch {
public:
    struct Parts;  // knn.cpp
    explicit NeighbourSearch(const Matrix& train);
    NeighbourSearch(NeighbourSearch&&) noexcept;
    ~NeighbourSearch();
    const Parts& parts() const { return *parts_; }

private:
    std::unique_ptr<const Parts> parts_;
};

struct TrainedKnnClassifier final : TrainedModel {
    Matrix features;
    std::vector<std::uint64_t> target;
    std::uint64_t n_classes = 0;
    std::uint64_t k = 0;

    Prediction predict(const Matrix& x) const override;
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "KnnClassifier";
    static const json::Fields<TrainedKnnClassifier>& fields();

private:
    // The record's check runs before the search is built: once per model,
    // not once per call (it reads every label).
    BuiltOnce<NeighbourSearch> search_;
};

struct TrainedKnnRegressor final : TrainedModel {
    Matrix features;
    std::vector<double> target;
    std::uint64_t k = 0;

    Prediction predict(const Matrix& x) const override;
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "KnnRegressor";
    static const json::Fields<TrainedKnnRegressor>& fields();

private:
    BuiltOnce<NeighbourSearch> search_;
};

class KNearestNeighbors final : public Learner {
public:
    using Record = TrainedKnnClassifier;
    struct Config {
        std::uint64_t k = 5;
    };

    KNearestNeighbors() = default;
    explicit KNearestNeighbors(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "knn"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
