// The quantile regression forest: bagged variance-reduction trees whose
// leaves keep the training targets that reached them. A quantile for a row is
// read off the pooled targets of the leaves the row reaches in all trees.
//
// The trees are the CART builder's (cart.h) under its quantile rules, with
// target-list leaves, and are stored and saved like every other tree.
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
#include "learner/tree/cart.h"
#include "learner/tree/node.h"

namespace orvex {

struct TrainedQuantileForest final : TrainedModel {
    std::vector<TargetListTree> trees;        // in tree-index order
    std::uint64_t n_features = 0;             // columns that prediction requires
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // per column, summed over trees; not normalised

    // The empirical quantile q (0 <= q <= 1) of each row's pooled leaf targets.
    std::vector<double> predict_quantile(const Matrix& x, double q) const;
    // Several quantiles from one pool per row; result[j] holds quantile qs[j]
    // for every row, exactly as `predict_quantile(x, qs[j])` would.
    std::vector<std::vector<double>> predict_quantiles(const Matrix& x, std::span<const double> qs) const;
    // Per row the interval from quantile alpha/2 to 1 - alpha/2 and the
    // median, read from one pool per row; InvalidParameter unless
    // 0 < alpha < 1.
    struct Interval {
        std::vector<double> median, lower, upper;
    };
    Interval predict_interval(const Matrix& x, double alpha) const;

    // The median (quantile 0.5).
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Model-file form (json_record.h); reading also checks that the record
    // can be used for prediction.
    static constexpr std::string_view model_type = "QuantileForest";
    static const json::Fields<TrainedQuantileForest>& fields();

    // Why the record cannot be walked safely (no trees, a split on a missing
    // column or node, an empty leaf or one without targets), or none when it
    // can.
    std::optional<std::string> inconsistency() const;

private:
    // A leaf's targets with their smallest and largest value.
    struct LeafPool {
        std::span<const double> values;
        double lo = 0, hi = 0;
    };
    // What prediction walks, made from the fields by the first prediction:
    // per tree its compact copy and the pools of its leaves by node index
    // (pointing into the tree's target list).
    struct Walk {
        std::vector<CompactTree> trees;
        std::vector<std::vector<LeafPool>> pools;
    };
    BuiltOnce<Walk> walk_;
};

class QuantileForest final : public Learner {
public:
    using Record = TrainedQuantileForest;
    struct Config {
        std::optional<std::size_t> max_depth;  // none: unlimited
        MaxFeatures max_features = MaxFeatures::automatic();
        std::size_t n_estimators = 100;
        std::size_t min_samples_leaf = 5;  // a node of at most twice this many rows is a leaf
        std::uint64_t seed = 42;
    };

    QuantileForest() = default;
    explicit QuantileForest(Config c) : config(c) {}

    Config config;

    TrainedQuantileForest fit(const RegressionTask& task) const;

    std::string id() const override { return "quantile_forest"; }
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
