// The quantile regression forest: bagged variance-reduction trees whose
// leaves keep the training targets that reached them. A quantile for a row is
// read off the pooled targets of the leaves the row reaches in all trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learner/learner.h"
#include "learner/tree/cart.h"

namespace orvex {

namespace json {
class Writer;
class Value;
struct RecordBody;
}  // namespace json

// One node of a quantile-forest tree. Trees are stored flat, in pre-order,
// like `Tree`: children are indices into the same node list, and a leaf's
// targets a span of the tree's value list.
struct QRFNode {
    bool is_leaf = true;
    std::uint64_t feature = 0;        // split
    double threshold = 0;             // split: value <= threshold goes left, NaN right
    std::size_t left = 0, right = 0;  // split: child indices
    std::size_t values_offset = 0, values_len = 0;  // leaf
    bool operator==(const QRFNode&) const = default;
};

struct QRFTree {
    std::vector<QRFNode> nodes;  // nodes[0] is the root
    std::vector<double> values;  // every leaf's targets, leaf after leaf

    std::span<const double> leaf_values(const QRFNode& n) const { return {values.data() + n.values_offset, n.values_len}; }
    const QRFNode& leaf_for(const double* row) const {
        std::size_t i = 0;
        for (;;) {
            const QRFNode& n = nodes[i];
            if (n.is_leaf) return n;
            i = row[n.feature] <= n.threshold ? n.left : n.right;
        }
    }
    bool operator==(const QRFTree&) const = default;
};

// JSON form of a tree: {"Split": {"feature", "threshold", "left", "right"}}
// or {"Leaf": {"values": [...]}}, written and read without recursion.
void write_value(json::Writer& w, const QRFTree& t);
void read_value(json::Value v, QRFTree& t);

struct TrainedQuantileForest final : TrainedModel {
    std::vector<QRFTree> trees;               // in tree-index order
    std::uint64_t n_features = 0;             // columns that prediction requires
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // per column, summed over trees; not normalised

    // The empirical quantile q (0 <= q <= 1) of each row's pooled leaf targets.
    std::vector<double> predict_quantile(const Matrix& x, double q) const;
    // Several quantiles from one pool per row; result[j] holds quantile qs[j]
    // for every row, exactly as `predict_quantile(x, qs[j])` would.
    std::vector<std::vector<double>> predict_quantiles(const Matrix& x, std::span<const double> qs) const;

    // The median (quantile 0.5).
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;
    std::unique_ptr<SerializableModel> to_serializable() const override;

    // Model-file form (json_record.h); reading also checks that the record
    // can be used for prediction.
    static constexpr std::string_view model_type = "QuantileForest";
    void to_json(json::Writer& w) const;
    static TrainedQuantileForest from_json(const json::RecordBody& body);

    // Why the record cannot be walked safely (no trees, a split on a missing
    // column or node, an empty leaf), or empty when it can.
    std::string defect() const;
};

class QuantileForest final : public Learner {
public:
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
