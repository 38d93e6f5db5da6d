// Mondrian trees: axis-aligned partitions placed by a Mondrian process. Every
// node keeps the bounding box of the rows that passed through it and a split
// time; a node splits after an exponential time whose rate is the sum of its
// box's sides, on a feature drawn in proportion to its side, at a uniform
// point along it, unless the time reaches the lifetime. Leaves keep class
// counts or running moments of regression targets.
//
// `MondrianTree` grows one tree in batch over all rows; `MondrianForest`
// inserts every row into every tree online, one row at a time.
//
// Trees are stored flat, nodes referring to each other by index (online
// extension inserts a new parent above an existing node), and every
// procedure over them - growth, extension, prediction, writing and reading -
// keeps its own stack or walks a single path, so no tree depth reaches the
// thread's call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_fwd.h"
#include "learner/learner.h"
#include "param_domain.h"
#include "random.h"

namespace orvex {

// The statistics a leaf keeps: class counts or regression moments.
struct MondrianStats {
    enum class Kind : std::uint8_t { Classification = 0, Regression = 1 };
    Kind kind = Kind::Classification;
    std::size_t counts_offset = 0, counts_len = 0;  // classification: span of the tree's `counts`
    std::uint64_t n = 0;                            // regression
    double mean = 0, m2 = 0;                        // regression
    bool operator==(const MondrianStats&) const = default;
};

class MondrianNodes {
public:
    struct Node {
        double tau = 0;                          // split time; a leaf's is the lifetime it was made with
        std::size_t box_offset = 0, box_len = 0; // min_d then max_d, box_len entries each, in `boxes`
        bool leaf = true;
        std::uint64_t feature = 0;               // split
        double value = 0;                        // split: rows with x[feature] <= value go left
        std::size_t left = 0, right = 0;         // split: child indices
        MondrianStats stats;                     // leaf
        bool operator==(const Node&) const = default;
    };

    std::vector<Node> nodes;
    std::vector<double> boxes;           // per node: its min_d, then its max_d
    std::vector<std::uint64_t> counts;   // the classification leaves' counts
    std::size_t root = 0;                // the root's index (online growth puts new roots above old ones)

    std::span<const double> min_d(const Node& n) const { return {boxes.data() + n.box_offset, n.box_len}; }
    std::span<const double> max_d(const Node& n) const { return {boxes.data() + n.box_offset + n.box_len, n.box_len}; }
    std::span<double> min_d(Node& n) { return {boxes.data() + n.box_offset, n.box_len}; }
    std::span<double> max_d(Node& n) { return {boxes.data() + n.box_offset + n.box_len, n.box_len}; }
    std::span<const std::uint64_t> leaf_counts(const Node& n) const {
        return {counts.data() + n.stats.counts_offset, n.stats.counts_len};
    }

    // A node with the box [lo, hi] (appended; returns its index).
    std::size_t add_node(std::span<const double> lo, std::span<const double> hi, double tau);
    // Fresh statistics on leaf i: zero counts of max(n_classes, 1) classes,
    // or empty regression moments.
    void new_stats(std::size_t i, bool classification, std::size_t n_classes);
    // One observation added to leaf i's statistics: a label to class counts
    // (the counts grow up to it when needed), a value to regression moments;
    // a label to moments or a value to counts changes nothing.
    void add_label(std::size_t i, std::uint64_t label);
    void add_value(std::size_t i, double v);

    // The leaf a row (pointer to its first feature) reaches.
    const Node& leaf_for(const double* row) const {
        std::size_t i = root;
        for (;;) {
            const Node& n = nodes[i];
            if (n.leaf) return n;
            i = row[n.feature] <= n.value ? n.left : n.right;
        }
    }

    bool operator==(const MondrianNodes&) const = default;
};

// The JSON form of a tree (mondrian_json.cpp).
void write_value(json::Writer& w, const MondrianNodes& t);
void read_value(json::Value v, MondrianNodes& t);

namespace mondrian {

// An exponential time of rate `rate`: -ln(max(U, 1e-300)) / rate from one
// uniform draw, or +inf without a draw when rate <= 0.
double exponential(double rate, Rng& rng);

// Batch growth over `rows` of x (labels or targets indexed by row), children
// of a node whose split time is `tau_parent`; returns the tree. Draws in
// depth-first order: a block's exponential time (when its box has extent),
// its two split draws, then its left subtree, then its right subtree.
MondrianNodes sample_block(std::span<const std::size_t> rows, const Matrix& x,
                           std::optional<std::span<const std::uint64_t>> labels,
                           std::optional<std::span<const double>> targets, double tau_parent, double lifetime,
                           std::size_t n_classes, Rng& rng);

// Online extension of tree `t` by one row x (label or value): walks from the
// root, inserting a new parent above the first node whose split time comes
// after the row's, or updating the leaf reached. The first row of an empty
// tree becomes its one leaf.
void extend(MondrianNodes& t, std::span<const double> x, std::uint64_t label, double value, bool classification,
            std::size_t n_classes, Rng& rng, double lifetime);

}  // namespace mondrian

struct TrainedMondrianTree final : TrainedModel {
    std::optional<MondrianNodes> root;  // none: the model holds no tree
    std::uint64_t n_classes = 0;        // 0 after regression
    std::uint64_t n_features = 0;
    bool is_classifier = false;

    Prediction predict(const Matrix& x) const override;

    static constexpr std::string_view model_type = "MondrianTree";
    static const json::Fields<TrainedMondrianTree>& fields();
    // Refuses a tree that prediction could not use (splits beyond the
    // features, boxes of another width, leaves not of the model's kind or
    // with more counts than classes).
    void check_loaded() const;
};

// One tree of a forest record and whether it is a classification tree.
struct MondrianForestTree {
    MondrianNodes tree;
    bool classification = false;
    bool operator==(const MondrianForestTree&) const = default;
};
void write_value(json::Writer& w, const MondrianForestTree& t);
void read_value(json::Value v, MondrianForestTree& t);

struct TrainedMondrianForest final : TrainedModel {
    std::vector<MondrianForestTree> trees;
    std::uint64_t n_features = 0;
    std::uint64_t n_classes = 0;  // 0 after regression
    bool is_classifier = false;

    // Classification: the share of trees voting for each class (each tree
    // votes its leaf's most frequent class); regression: the mean of the
    // leaves' means.
    Prediction predict(const Matrix& x) const override;

    static constexpr std::string_view model_type = "MondrianForest";
    static const json::Fields<TrainedMondrianForest>& fields();
    void check_loaded() const;
};

struct MondrianTreeConfig {
    double lifetime = std::numeric_limits<double>::infinity();
    std::uint64_t seed = 42;
};

struct MondrianForestConfig {
    std::size_t n_trees = 10;
    double lifetime = std::numeric_limits<double>::infinity();
    std::uint64_t seed = 42;

    static constexpr ParamDomain<MondrianForestConfig> kDomains[] = {
        // lifetime keeps its own check and text.
        {"n_trees", &MondrianForestConfig::n_trees, Domain::AtLeastOne},
    };
};

// One tree grown in batch. The learner keeps its generator between
// trainings: a second training continues the stream and grows another tree.
class MondrianTree final : public Learner {
public:
    using Config = MondrianTreeConfig;
    using Record = TrainedMondrianTree;
    MondrianTree() : MondrianTree(Config{}) {}
    explicit MondrianTree(Config c) : config(c), rng_(c.seed) {}
    Config config;

    std::string id() const override { return "mondrian_tree"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

private:
    Rng rng_;
};

// Trees grown online, every row inserted into every tree in row order; tree
// i draws from a generator seeded with seed + i, recreated at every training.
class MondrianForest final : public Learner {
public:
    using Config = MondrianForestConfig;
    using Record = TrainedMondrianForest;
    MondrianForest() = default;
    explicit MondrianForest(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "mondrian_forest"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
