// The Hoeffding tree: a classification tree grown from a stream, one sample
// at a time. A sample is routed to a leaf, which counts its class and adds
// its feature values to per-class Gaussian statistics; every `grace_period`
// samples the leaf compares the information gains of its features and turns
// into a two-way split once the best beats the second best by more than the
// Hoeffding bound (or the bound has become small). Splits are permanent and
// a splitting leaf drops its statistics.
//
// `HoeffdingTree` is both the streaming tree that the adaptive random forest
// grows per member and the learner "hoeffding_tree", which grows one tree
// over the rows of a task in row order.
//
// Trees are stored flat (nodes in one vector, leaf statistics in another), so
// routing, copying, freeing, writing and reading never recurse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/learner.h"

namespace orvex {

// The running sums of one feature's values within one class.
struct ClassStat {
    double sum = 0;
    double sum_sq = 0;
    std::uint64_t count = 0;
    bool operator==(const ClassStat&) const = default;
};

// One feature's statistics at one leaf.
struct FeatureStats {
    std::vector<ClassStat> class_stats;  // one per class of the class count at creation
    double min_val = std::numeric_limits<double>::infinity();
    double max_val = -std::numeric_limits<double>::infinity();

    // The threshold a split on this feature uses: the pooled mean of all
    // observations, or the middle of the observed range when there are none.
    double best_threshold() const;
    bool operator==(const FeatureStats&) const = default;
};

// What a leaf keeps.
struct HLeaf {
    std::vector<std::uint64_t> counts;  // samples per class
    std::uint64_t n_seen = 0;           // every sample, labels beyond `counts` included
    std::uint64_t depth = 0;
    // The watched features this leaf has seen, ascending, and their statistics.
    std::vector<std::uint64_t> stat_features;
    std::vector<FeatureStats> stats;

    // The statistics of feature `f`, or null.
    const FeatureStats* find_stats(std::uint64_t f) const;
    // Sets the statistics of feature `f` (replacing earlier ones).
    void put_stats(std::uint64_t f, FeatureStats s);
};

// A grown tree: nodes[0] is the root; a split's children are node indices,
// a leaf's statistics are leaves[node.leaf]. A row goes left when its value
// is <= threshold; anything else, NaN included, goes right.
struct HTree {
    struct Node {
        bool split = false;
        std::uint64_t feature = 0;
        double threshold = 0;
        std::size_t left = 0, right = 0;
        std::size_t leaf = 0;
    };
    std::vector<Node> nodes;
    std::vector<HLeaf> leaves;

    // A tree that is one fresh leaf.
    static HTree single_leaf(std::size_t n_classes, std::uint64_t depth);
    // The node of the leaf that row `x` reaches (every split's feature must
    // lie within the row).
    std::size_t leaf_node(const double* x) const {
        std::size_t i = 0;
        while (nodes[i].split) i = x[nodes[i].feature] <= nodes[i].threshold ? nodes[i].left : nodes[i].right;
        return i;
    }
    const HLeaf& leaf_of(std::size_t node) const { return leaves[nodes[node].leaf]; }
};

// The label of a leaf: its largest count, ties to the highest class index
// (0 for a leaf without counts).
std::uint64_t leaf_label(const HLeaf& leaf);
// The class frequencies of a leaf into out[0..counts.size()): counts over
// n_seen, or uniform when the leaf has seen nothing.
void leaf_frequencies(const HLeaf& leaf, double* out);

// The outcome of a leaf's split search: the winning feature, its gain and the
// second-best gain (0 with a single candidate); none without candidates.
struct SplitChoice {
    std::uint64_t feature = 0;
    double gain = 0, second_gain = 0;
};
std::optional<SplitChoice> find_best_split(const HLeaf& leaf, std::size_t n_classes);
// The Hoeffding bound of a leaf that has seen n samples:
// sqrt(ln(1/delta) (ln C)^2 / (2 n)).
double hoeffding_bound(double delta, std::size_t n_classes, std::uint64_t n);
// The error function (Abramowitz and Stegun 7.1.26).
double erf_approx(double z);

// The capability flags of the streaming learners: classification with class
// frequencies, persistable, nothing else.
LearnerProperties streaming_properties();

// The checks every grower of Hoeffding trees makes of its configuration
// before it learns (the adaptive random forest names the tree's delta
// "split_confidence").
void check_grace_period(std::uint64_t grace_period);
void check_open_unit(std::string_view name, double value);

struct TrainedHoeffdingTree;

class HoeffdingTree final : public Learner {
public:
    using Record = TrainedHoeffdingTree;
    // What the Python class sets; the rest is the registry's default.
    struct Config {
        double delta = 1e-7;
        std::uint64_t grace_period = 200;
        std::optional<std::uint64_t> max_depth;  // none: no depth limit
    };

    HoeffdingTree() = default;
    explicit HoeffdingTree(const Config& c) : delta(c.delta), grace_period(c.grace_period), max_depth(c.max_depth) {}

    double delta = 1e-7;
    std::uint64_t grace_period = 200;
    std::optional<std::uint64_t> max_depth;
    std::optional<HTree> root;
    std::uint64_t n_classes = 0;
    std::uint64_t n_features = 0;
    // When present, only these features are watched and split on.
    std::optional<std::vector<std::uint64_t>> feature_subset;

    // Learns one sample: the row, its class index and the caller's class
    // count (the tree's class count never decreases).
    void learn_one(std::span<const double> x, std::uint64_t y, std::uint64_t caller_classes);

    std::string id() const override { return "hoeffding_tree"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override { return streaming_properties(); }

    // The JSON form of a tree of the adaptive random forest's record.
    static const json::Fields<HoeffdingTree>& fields();

private:
    // The watched features of rows of `watched_for_` columns, ascending.
    std::vector<std::uint64_t> watched_;
    std::size_t watched_for_ = std::numeric_limits<std::size_t>::max();
};

struct TrainedHoeffdingTree final : TrainedModel {
    HTree root;
    std::uint64_t n_features = 0;
    std::uint64_t n_classes = 0;

    Prediction predict(const Matrix& x) const override;
    void check_loaded() const;

    static constexpr std::string_view model_type = "HoeffdingTree";
    static const json::Fields<TrainedHoeffdingTree>& fields();
};

// Load-time checks of a grown tree, failures being Json errors naming `what`:
// every split's feature and every watched feature below `n_features`; every
// leaf with `n_classes` counts, no more samples counted than seen, no longer
// statistics than classes and no statistic of more samples than seen.
void validate_htree(const HTree& t, std::string_view what, std::uint64_t n_features, std::uint64_t n_classes);

// A class's sums as the triple [sum, sum of squares, count].
void write_value(json::Writer& w, const ClassStat& c);
void read_value(json::Value v, ClassStat& c);
// The JSON form of an HNode tree ({"Leaf": {...}} / {"Split": {...}}).
void write_value(json::Writer& w, const HTree& t);
void read_value(json::Value v, HTree& t);
void write_value(json::Writer& w, const HoeffdingTree& t);
void read_value(json::Value v, HoeffdingTree& t);

}  // namespace orvex
