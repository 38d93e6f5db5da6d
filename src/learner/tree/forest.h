// What the forests share: the parallel growth of their trees (the random and
// extra-trees forests and the quantile forest), and the configuration of the
// random and extra-trees forests.
//
// Tree i of a forest draws from its own generator seeded with seed + i
// (wrapping), and the trees are gathered in index order, so a forest depends
// on its seed and data only, never on the number of threads; tree i of seed s
// is tree 0 of seed s + i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learner/learner.h"
#include "learner/tree/cart.h"
#include "learner/tree/forest_records.h"
#include "memory.h"
#include "parallel.h"
#include "param_domain.h"
#include "random.h"

namespace orvex {

struct ForestConfig {
    std::optional<std::size_t> max_depth;  // none: unlimited
    MaxFeatures max_features = MaxFeatures::automatic();
    std::size_t n_estimators = 100;
    std::size_t min_samples_split = 2;
    std::size_t min_samples_leaf = 1;
    std::uint64_t seed = 42;

    static constexpr ParamDomain<ForestConfig> kDomains[] = {
        // A node of fewer rows than this is a leaf; 0 would let the builder
        // grow a node without rows.
        {"min_samples_split", &ForestConfig::min_samples_split, Domain::AtLeastOne},
    };
};

// Shared by the learners that grow a forest of trees, before any work: a
// forest without trees has no prediction, and one of more trees than memory
// can address could never be held. `parameter` names the count in the texts.
void check_tree_count(std::uint64_t n_estimators, std::string_view parameter = "n_estimators");

// The trees of a forest in tree-index order and their importances summed
// tree by tree in that order.
template <class T>
struct GrownTrees {
    std::vector<T> trees;
    std::vector<double> feature_importances;
};
using GrownForest = GrownTrees<Tree>;

// n row indices drawn with replacement from [0, n), one `below(n)` draw each,
// in draw order (a bootstrap sample).
std::vector<std::size_t> bootstrap_rows(std::size_t n, Rng& rng);

// Grows `n_trees` trees of any kind on the thread pool: grow(i, rng) returns
// tree i and its n_features importances, rng being the tree's own generator
// seeded with seed + i (wrapping). The trees come back in index order with
// their importances summed in that order, whatever the thread count.
template <class T, class Grow>
GrownTrees<T> grow_seeded_trees(std::size_t n_trees, std::uint64_t seed, std::size_t n_features, Grow&& grow) {
    auto grown = allocate<std::pair<T, std::vector<double>>>(n_trees, "trees");
    parallel_for(n_trees, [&](std::size_t i) {
        Rng rng(seed + static_cast<std::uint64_t>(i));
        grown[i] = grow(i, rng);
    });
    GrownTrees<T> out;
    reserve_or_throw(out.trees, n_trees, "trees");
    out.feature_importances.assign(n_features, 0.0);
    for (auto& [tree, importances] : grown) {
        for (std::size_t j = 0; j < n_features; ++j) out.feature_importances[j] += importances[j];
        out.trees.push_back(std::move(tree));
    }
    return out;
}

// Grows one tree: (builder, data, rows, generator) -> tree.
using BuildTree = std::function<Tree(TreeBuilder&, const TreeData&, std::span<const std::size_t>, Rng&)>;

// Grows `n_estimators` trees on the thread pool with `settings`, after
// `check_tree_count` and the NaN check of the features. With `bootstrap`,
// tree i is grown on n rows drawn with replacement first from its generator
// (those of positive weight when the task has weights); otherwise every tree
// is grown on all rows of positive weight.
GrownForest grow_forest_trees(const Task& task, const TreeSettings& settings, std::size_t n_estimators,
                              std::uint64_t seed, bool bootstrap, const BuildTree& build);

// Grows `config.n_estimators` trees into `record` (trees, importances, names,
// class count, flag). With `bootstrap`, tree i is grown on n rows drawn with
// replacement from its generator; otherwise every tree is grown on all rows.
// `random_splits` selects the single random threshold per candidate feature.
void grow_forest(ForestRecord& record, const ForestConfig& config, const ClassificationTask& task, bool bootstrap,
                 bool random_splits);
void grow_forest(ForestRecord& record, const ForestConfig& config, const RegressionTask& task, bool bootstrap,
                 bool random_splits);

// A new record of kind `Record` grown by `grow_forest`.
template <class Record, class TaskT>
std::unique_ptr<Record> train_forest(const ForestConfig& config, const TaskT& task, bool bootstrap,
                                     bool random_splits) {
    check_domains(config);
    auto record = std::make_unique<Record>();
    grow_forest(*record, config, task, bootstrap, random_splits);
    return record;
}

// The capability flags of both forests.
LearnerProperties forest_properties();

}  // namespace orvex
