// Classic gradient boosting of exact CART regression trees: squared error for
// regression, log-odds with a Newton leaf refit for two classes, one tree per
// class and round with softmax probabilities for any other class count.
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
#include "learner/objective.h"
#include "learner/tree/cart.h"
#include "learner/tree/node.h"
#include "param_domain.h"
#include "random.h"
#include "task/matrix.h"

namespace orvex {

// The task a boosted record was trained for.
struct GBMode {
    enum class Kind : std::uint8_t { Regression = 0, BinaryClassif = 1, MultiClassif = 2 };
    Kind kind = Kind::Regression;
    std::uint64_t n_classes = 0;  // MultiClassif only

    static GBMode regression() { return {Kind::Regression, 0}; }
    static GBMode binary() { return {Kind::BinaryClassif, 0}; }
    static GBMode multi(std::uint64_t k) { return {Kind::MultiClassif, k}; }
    bool operator==(const GBMode&) const = default;
};

struct TrainedGradientBoosting final : TrainedModel {
    std::vector<double> initial;  // one score, or one per class (MultiClassif)
    std::vector<Tree> trees;      // MultiClassif: round-major, tree r*K + k
    double learning_rate = 0;
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // raw, summed over all trees
    GBMode mode;

    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction (a file edited by hand),
    // or none when it is sound.
    std::optional<std::string> inconsistency() const;

    // Model-file form (json_record.h): the fields after "model_type"; reading
    // also checks that the record can be used for prediction.
    static constexpr std::string_view model_type = "GradientBoosting";
    static const json::Fields<TrainedGradientBoosting>& fields();

private:
    // The loss that turns scores into predictions, made by the first
    // prediction once the record has been found sound.
    BuiltOnce<std::unique_ptr<Objective>> objective_;
};

class GradientBoosting final : public Learner {
public:
    using Record = TrainedGradientBoosting;
    struct Config {
        std::optional<std::size_t> max_depth = 3;
        std::size_t n_estimators = 100;
        double learning_rate = 0.1;
        std::size_t min_samples_split = 2;
        std::size_t min_samples_leaf = 1;
        double subsample = 1.0;
        std::uint64_t seed = 42;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
            {"min_samples_split", &Config::min_samples_split, Domain::AtLeastOne},
            {"subsample", &Config::subsample, Domain::UnitOpenBelow},
        };
    };

    GradientBoosting() = default;
    explicit GradientBoosting(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "gradient_boosting"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

    // The rows one round trains on: all rows in order for fraction >= 1 (no
    // draw), else the first ceil(fraction * n) of a permutation of 0..n-1.
    static std::vector<std::size_t> subsample_indices(std::size_t n, Rng& rng, double fraction);

private:
    std::unique_ptr<TrainedModel> fit(const Task& task, const Targets& y, GBMode mode) const;
};

// Tree settings and schedule shared by the tree boosters.
struct BoostSettings {
    std::optional<std::size_t> max_depth;
    std::size_t min_samples_split = 2;
    std::size_t min_samples_leaf = 1;
    double learning_rate = 0.1;
    double subsample = 1.0;
    std::uint64_t seed = 42;
};

// The machinery every round of one boosting fit shares: the features' value
// ranks (TreeData; the features never change between rounds), one builder, the
// fit's generator, the row list and the leaf each task row reaches in the
// latest tree, so no round allocates them anew. Trees are exact CART
// regression trees over all features, weighted when the task has weights.
class BoostRounds {
public:
    BoostRounds(const Task& task, const BoostSettings& s);

    std::size_t n() const { return n_; }

    // The next round's rows: a fresh subsample when subsample < 1, then only
    // the rows of positive weight.
    std::span<const std::size_t> next_rows();
    // Grows one tree on `targets` over `rows` and routes every task row.
    Tree grow(std::span<const double> targets, std::span<const std::size_t> rows);
    // Newton step on the leaves of the tree just grown; g and h are weighted
    // by the task's weights when it has some.
    void refit(Tree& t, std::span<const std::size_t> rows, std::span<const double> g, std::span<const double> h);
    // Adds learning_rate * leaf value to score[i * stride + offset] of every
    // task row, accumulates the tree's importances and keeps the tree.
    void commit(Tree&& t, std::vector<double>& score, std::size_t stride, std::size_t offset,
                std::vector<Tree>& trees);
    std::vector<double> take_importances() { return std::move(importances_); }

private:
    std::vector<std::size_t> select(std::vector<std::size_t> rows) const;

    const Matrix& x_;
    TreeData data_;
    TreeBuilder b_;
    Rng rng_;
    BoostSettings s_;
    std::size_t n_;
    const std::vector<double>* w_;
    bool fixed_rows_ = false;
    std::vector<std::size_t> rows_, leaf_, count_;
    std::vector<double> importances_, sg_, sh_;
};

struct BoostedTrees {
    std::vector<double> initial;  // the objective's starting scores
    std::vector<Tree> trees;      // round-major: tree r * n_scores + j adds to score j
    std::vector<double> importances;
};

// The boosting loop of the exact-tree boosters. Every round derives the
// descent direction of `objective` at the current scores (all scores of the
// round's start), then per score grows a tree on it, refits the tree's leaves
// by a Newton step unless the hessian is constant, and adds it. The start is
// weighted by the task's weights when it has some.
BoostedTrees boost_trees(const Task& task, const BoostSettings& s, std::size_t n_rounds, const Objective& objective,
                         const Targets& y);

// v[i] += learning_rate * (leaf value row i reaches) for each tree in order.
void add_tree_sums(const std::vector<Tree>& trees, const Matrix& x, double learning_rate, std::vector<double>& v);
// Describes the first tree that cannot be walked on rows of `n_features`
// columns with value leaves only (a split on a missing column, a dangling
// child, a class leaf), or none when all are sound.
std::optional<std::string> malformed_trees(const std::vector<Tree>& trees, std::size_t n_features);
// A reservation size for a round count that nobody validated.
std::size_t reserve_hint(std::size_t n_trees);

// Replaces each value leaf of a freshly built tree that some listed row
// reaches by sum(G) / sum(H) over those rows, when sum(H) > 1e-12. Rows are
// routed by the row-major matrix `x`.
void refit_leaf_newton(Tree& tree, const Matrix& x, std::span<const std::size_t> rows, std::span<const double> g,
                       std::span<const double> h);

}  // namespace orvex
