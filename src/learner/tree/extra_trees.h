// Extremely randomised trees: every tree grown on all rows, with one random
// threshold per candidate feature at every node.
#pragma once

#include <memory>
#include <string>

#include "learner/learner.h"
#include "learner/tree/forest.h"

namespace orvex {

class ExtraTrees final : public Learner {
public:
    using Record = TrainedExtraTrees;
    using Config = ForestConfig;

    ExtraTrees() = default;
    explicit ExtraTrees(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "extra_trees"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override { return forest_properties(); }
};

}  // namespace orvex
