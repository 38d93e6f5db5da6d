// The bagged CART forest: every tree grown on its own bootstrap sample, with
// a random subset of candidate features at every node.
#pragma once

#include <memory>
#include <string>

#include "learner/learner.h"
#include "learner/tree/forest.h"

namespace orvex {

class RandomForest final : public Learner {
public:
    using Record = TrainedRandomForest;
    using Config = ForestConfig;

    RandomForest() = default;
    explicit RandomForest(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "random_forest"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override { return forest_properties(); }
};

}  // namespace orvex
