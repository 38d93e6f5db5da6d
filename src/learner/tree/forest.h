// What the random forest and the extra-trees forest share: their
// configuration and the parallel growth of their trees.
//
// Tree i of a forest draws from its own generator seeded with seed + i
// (wrapping), and the trees are gathered in index order, so a forest depends
// on its seed and data only, never on the number of threads; tree i of seed s
// is tree 0 of seed s + i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "learner/learner.h"
#include "learner/tree/cart.h"
#include "learner/tree/forest_records.h"

namespace orvex {

struct ForestConfig {
    std::optional<std::size_t> max_depth;  // none: unlimited
    MaxFeatures max_features = MaxFeatures::automatic();
    std::size_t n_estimators = 100;
    std::size_t min_samples_split = 2;
    std::size_t min_samples_leaf = 1;
    std::uint64_t seed = 42;
};

// Shared by the learners that grow a forest of trees: a forest without trees
// has no prediction, so it is refused before any work.
void refuse_empty_forest(std::uint64_t n_estimators);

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
    auto record = std::make_unique<Record>();
    grow_forest(*record, config, task, bootstrap, random_splits);
    return record;
}

// The capability flags of both forests.
LearnerProperties forest_properties();

}  // namespace orvex
