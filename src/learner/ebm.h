// The explainable boosting machine: an additive model with one shape function
// per feature, each a sum of small regression trees grown on that feature
// alone by cyclic boosting (every round visits the features in column order).
// Regression, or binary classification on the log-odds scale.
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
#include "learner/tree/node.h"
#include "param_domain.h"

namespace orvex {

// The trees of one shape function, a group of them at a time, as a lookup:
// the group's thresholds merged into ascending cuts, and for each stretch
// between neighbouring cuts the product leaf value x learning rate of every
// tree of the group. All values of a stretch take the same path through each
// of the group's trees, so a row needs one search per group instead of a walk
// per tree, and still adds its trees one by one, in order. A model builds the
// lookups of its shape functions on its first prediction and keeps them
// (built_once.h).
class ShapeLookup {
public:
    // Groups are kept to about this many table entries (stretches x trees),
    // so that a group's table stays in the cache while a block of rows uses it.
    static constexpr std::size_t kTableBudget = 4096;

    ShapeLookup(std::span<const Tree> trees, double lr);

    // Adds the shape function's trees to the scores of `m` rows whose values
    // are col[0], col[stride], ...; `stretch` is scratch for m entries.
    void add(const double* col, std::size_t stride, std::size_t m, double* s, std::uint32_t* stretch) const;

private:
    struct Group {
        std::size_t count;               // its trees
        std::size_t cut_offset, n_cuts;  // its cuts in `cuts_`
        std::size_t table_offset;        // (n_cuts + 1) x count products, stretch-major
    };

    std::vector<Group> groups_;
    std::vector<double> cuts_;
    std::vector<double> table_;
};

struct TrainedEBM final : TrainedModel {
    // One list per feature column, one tree per round. Every tree splits on
    // column 0 of a one-column view and is walked with its own feature.
    std::vector<std::vector<Tree>> shape_trees;
    double intercept = 0;
    double learning_rate = 0;
    std::vector<std::string> feature_names;
    bool is_classifier = false;
    std::uint64_t n_classes = 0;  // 1 or 2 for a classifier, 0 for a regressor

    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction, or none when it is sound.
    std::optional<std::string> inconsistency() const;

    // Model-file form (json_record.h): the fields after "model_type"; reading
    // also checks that the record can be used for prediction.
    static constexpr std::string_view model_type = "EBM";
    static const json::Fields<TrainedEBM>& fields();

private:
    // One lookup per shape function, made by the first prediction after the
    // model's check.
    BuiltOnce<std::vector<ShapeLookup>> lookups_;
};

class EBM final : public Learner {
public:
    using Record = TrainedEBM;
    struct Config {
        std::optional<std::size_t> max_depth = 3;
        std::size_t n_rounds = 100;
        double learning_rate = 0.01;
        std::size_t min_samples_leaf = 2;
        std::uint64_t seed = 42;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
        };
    };

    EBM() = default;
    explicit EBM(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "ebm"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

private:
    std::unique_ptr<TrainedEBM> train(const Task& task, const Targets& y, bool classifier,
                                      std::uint64_t n_classes) const;
};

// The sum of the absolute values of a tree's value leaves, added pairwise
// along the tree's structure (left subtree + right subtree).
double count_node_importance(const Tree& tree);

}  // namespace orvex
