// The oblique tree and the oblique forest (bagged oblique trees grown in
// parallel), and their trained records.
#pragma once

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
#include "learner/oblique/oblique_tree.h"
#include "param_domain.h"

namespace orvex {

// The JSON form of a tree (oblique_json.cpp); the reader keeps an explicit
// stack and refuses what the record rules refuse.
void write_value(json::Writer& w, const ObliqueNodes& t);
void read_value(json::Value v, ObliqueNodes& t);

// A walk-ready copy of one tree: 24 bytes per node and 12 per projection
// term, in the tree's own node order, so a tree's nodes share few cache lines
// and a node's terms sit together. A leaf is a node whose children are itself
// and whose threshold is NaN: a row there "goes right", to the leaf again.
class ObliqueWalk {
public:
    explicit ObliqueWalk(const ObliqueNodes& tree);

    // The leaves (node indices) that `count` rows of a row-major matrix reach
    // (row r at x + r * stride).
    void leaves_for(const double* x, std::size_t stride, std::size_t count, std::uint32_t* leaf) const;

private:
    struct Slot {
        double threshold;
        std::uint32_t terms, n_terms;  // the projection's terms
        std::uint32_t left, right;
    };
    double project(const Slot& s, const double* row) const;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> feature_;
    std::vector<double> weight_;
};

// Prediction over trees (one for a tree, all for a forest) with their walks
// (walks[t] made from trees[t]): a classifier averages the reached leaves'
// frequencies (n_classes of them; a value leaf adds nothing) and takes the
// largest, ties to the highest class; a regressor averages the reached
// leaves' values. Rows run in order on the calling thread.
Prediction predict_from_oblique_trees(std::span<const ObliqueNodes> trees, std::span<const ObliqueWalk> walks,
                                      const Matrix& x, bool is_classifier, std::size_t n_classes);

// What both records hold besides their trees.
struct ObliqueRecordBase : TrainedModel {
    std::vector<std::string> feature_names;   // one per training column
    std::vector<double> feature_importances;  // raw gain * size sums per column, not normalised
    std::optional<std::uint64_t> n_classes;   // classifier only
    bool is_classifier = false;

    std::optional<FeatureImportances> feature_importance() const override;
};

struct TrainedObliqueTree final : ObliqueRecordBase {
    ObliqueNodes root;

    Prediction predict(const Matrix& x) const override;

    static constexpr std::string_view model_type = "ObliqueTree";
    static const json::Fields<TrainedObliqueTree>& fields();
    // Refuses a record that prediction could not use: importances and names
    // of unequal length, a classifier without classes, a projection beyond
    // the features, a leaf that does not fit the model kind and class count.
    void check_loaded() const;

private:
    // The tree's walk, made by the first prediction.
    BuiltOnce<ObliqueWalk> walk_;
};

struct TrainedObliqueForest final : ObliqueRecordBase {
    std::vector<ObliqueNodes> trees;  // in tree-index order

    Prediction predict(const Matrix& x) const override;

    static constexpr std::string_view model_type = "ObliqueForest";
    static const json::Fields<TrainedObliqueForest>& fields();
    // As for the tree, and a forest without trees is refused.
    void check_loaded() const;

private:
    // The trees' walks in tree order, made by the first prediction.
    BuiltOnce<std::vector<ObliqueWalk>> walks_;
};

struct ObliqueTreeConfig {
    std::optional<std::size_t> max_depth;                // none: unlimited
    std::optional<std::size_t> features_per_projection;  // none: ceil(sqrt(p))
    std::size_t min_samples_split = 2;
    std::size_t min_samples_leaf = 1;
    std::size_t n_projections = 10;
    std::uint64_t seed = 42;

    static constexpr ParamDomain<ObliqueTreeConfig> kDomains[] = {
        {"features_per_projection", &ObliqueTreeConfig::features_per_projection, Domain::AtLeastOne},
        {"min_samples_split", &ObliqueTreeConfig::min_samples_split, Domain::AtLeastOne},
        {"n_projections", &ObliqueTreeConfig::n_projections, Domain::AtLeastOne},
    };
};

struct ObliqueForestConfig {
    std::optional<std::size_t> max_depth;
    std::optional<std::size_t> features_per_projection;
    std::size_t n_estimators = 100;
    std::size_t min_samples_split = 2;
    std::size_t min_samples_leaf = 1;
    std::size_t n_projections = 10;
    std::uint64_t seed = 42;

    static constexpr ParamDomain<ObliqueForestConfig> kDomains[] = {
        {"features_per_projection", &ObliqueForestConfig::features_per_projection, Domain::AtLeastOne},
        {"min_samples_split", &ObliqueForestConfig::min_samples_split, Domain::AtLeastOne},
        {"n_projections", &ObliqueForestConfig::n_projections, Domain::AtLeastOne},
    };
};

// One tree grown on all rows, in row order.
class ObliqueTree final : public Learner {
public:
    using Config = ObliqueTreeConfig;
    using Record = TrainedObliqueTree;
    ObliqueTree() = default;
    explicit ObliqueTree(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "oblique_tree"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

// Tree i grown on its own bootstrap sample from a generator seeded with
// seed + i; trees grow in parallel, gathered in index order.
class ObliqueForest final : public Learner {
public:
    using Config = ObliqueForestConfig;
    using Record = TrainedObliqueForest;
    ObliqueForest() = default;
    explicit ObliqueForest(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "oblique_forest"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
