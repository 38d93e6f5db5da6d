// The single-tree learner: one CART tree over all rows and all features.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <cstdint>
#include <string>

#include "learner/learner.h"
#include "learner/tree/records.h"
#include "param_domain.h"

namespace orvex {

class DecisionTree final : public Learner {
public:
    using Record = TrainedDecisionTree;
    struct Config {
        std::optional<std::size_t> max_depth;  // none: unlimited
        std::size_t min_samples_split = 2;
        std::size_t min_samples_leaf = 1;

        static constexpr ParamDomain<Config> kDomains[] = {
            // A node of fewer rows than this is a leaf; 0 would let the builder
            // grow a node without rows.
            {"min_samples_split", &Config::min_samples_split, Domain::AtLeastOne},
        };
    };

    DecisionTree() = default;
    explicit DecisionTree(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "decision_tree"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    std::unique_ptr<TrainedModel> train_classif_rows(const ClassificationTask& task,
                                                     std::span<const std::uint64_t> rows) override;
    std::unique_ptr<TrainedModel> train_regress_rows(const RegressionTask& task,
                                                     std::span<const std::uint64_t> rows) override;
    LearnerProperties properties() const override;
    // Ranks its own copy of each column; the values read again give
    // thresholds and the gaps between neighbours only.
    bool reads_features_in_place() const override { return true; }

private:
    std::unique_ptr<TrainedModel> train_classif_listed(const ClassificationTask& task, std::vector<std::size_t> rows);
    std::unique_ptr<TrainedModel> train_regress_listed(const RegressionTask& task, std::vector<std::size_t> rows);
};

}  // namespace orvex
