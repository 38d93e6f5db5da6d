// What every histogram booster shares beyond its tree growth: the flat tree
// its models store and its walk, the node forms and task mode of model
// files, the evaluation set and its checks, the raw scores of a fit with
// early stopping, the derivatives of a round, the sampled-row lists, the
// score updates from a grown tree, and `boost_rounds`, the one round loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cancel.h"
#include "json_fwd.h"
#include "json_record.h"
#include "learner/objective.h"
#include "memory.h"
#include "random.h"
#include "task/matrix.h"

namespace orvex {

class HistBins;
class Task;
struct BestSplit;

// One boosted tree, stored flat: node 0 is the root and every child lies
// after its parent.
struct XGBTree {
    enum class Kind : std::uint8_t { Leaf = 0, Split = 1, CatSplit = 2 };
    struct Node {
        double value = 0;  // Leaf: its weight; Split: its threshold
        std::uint32_t left = 0, right = 0;
        std::uint32_t feature = 0;
        std::uint32_t cat_begin = 0, cat_len = 0;  // CatSplit: its left categories in `cats`
        Kind kind = Kind::Leaf;
        bool nan_goes_left = false;
    };
    std::vector<Node> nodes;
    std::vector<std::uint16_t> cats;  // the left categories of every CatSplit, each list ascending
    // A split feature index read from a file that does not fit 32 bits (the
    // first such node): kept so that the refusal names the value in the file.
    struct WideFeature {
        std::size_t node;
        std::uint64_t feature;
    };
    std::optional<WideFeature> wide_feature;

    std::span<const std::uint16_t> left_cats(const Node& n) const { return {cats.data() + n.cat_begin, n.cat_len}; }
    // The leaf weight a row (its feature values) reaches: NaN follows the
    // split's missing direction; a Split sends x < threshold left; a CatSplit
    // sends x left when its 16-bit code (clamped to 0..65535, truncated) is
    // one of the left categories.
    double value(const double* row) const;
    // Why the tree cannot be walked on rows of `n_features` columns, or none.
    std::optional<std::string> malformed(std::size_t n_features) const;
};

// How a family's model files name the nodes of its trees: the key of the
// missing-value direction and the shapes of the three node bodies.
struct TreeNodeForm {
    std::string_view nan_key;
    const json::StructShape& leaf;
    const json::StructShape& split;
    const json::StructShape& cat_split;
};
void write_tree(json::Writer& w, const XGBTree& t, const TreeNodeForm& form);
void read_tree(json::Value v, XGBTree& t, const TreeNodeForm& form);

// Appends the node of split `s` (children unset) to `tree` and returns its
// index and whether it is stored mirrored: its left child must then hold the
// rows that went right (see the categorical case in the .cpp).
std::pair<std::uint32_t, bool> append_split_node(XGBTree& tree, const BestSplit& s, const HistBins& bins);

// Trees laid out for walking: 16-byte nodes in breadth-first order, the two
// children of a split side by side (left first), a leaf pointing at itself.
// A step is then the same branch-free arithmetic at a split and at a leaf, so
// the walks of a group of rows run interleaved (their loads overlap instead
// of waiting on one another) until all of them stand at leaves, and a single
// row reads one small block instead of nodes spread over every tree's own
// allocation. A model builds the forms of its trees on its first prediction
// and keeps them (built_once.h): 16 bytes per node of a tree that has a form,
// 16 more per tree.
class TreeWalks {
public:
    struct Node {
        double value;        // a split's threshold, a leaf's weight
        std::uint32_t meta;  // feature | kSplitBit | kNanLeftBit (a leaf: 0)
        std::uint32_t left;  // a split's left child (its right one follows); a leaf itself
    };
    static constexpr std::uint32_t kNanLeftBit = 1u << 31, kSplitBit = 1u << 30, kFeatureMask = kSplitBit - 1;
    static constexpr std::size_t kNodeByNode = static_cast<std::size_t>(-1);

    explicit TreeWalks(std::span<const XGBTree> trees);

    // Where tree t starts, or kNodeByNode when it is walked by XGBTree::value
    // (categorical splits, or a shape the walk form does not take).
    std::size_t start(std::size_t t) const { return start_[t]; }
    // The fewest splits on the way from the root of tree t to a leaf: steps
    // every walk takes before any row can stand at a leaf.
    std::size_t sure_steps(std::size_t t) const { return steps_[t]; }
    const Node* nodes() const { return nodes_.data(); }

private:
    std::vector<Node> nodes_;
    std::vector<std::size_t> start_, steps_;
};

// The prediction of boosted trees: every row starts at `initial`; round r
// adds learning_rate times the value of tree r * k + j to score j (k scores
// per row; trees past the last whole round are not used); the objective of
// `spec` turns the scores into the prediction. `walks` holds the forms of
// `trees` (of at least the used ones). Rows are scored in parallel.
Prediction predict_boosted(const Matrix& x, std::span<const XGBTree> trees, const TreeWalks& walks,
                           std::span<const double> initial, double learning_rate, const ObjectiveSpec& spec);
// Why boosted trees cannot predict on `n_features` columns with `mode` and
// `n_initial` starting scores, or none.
std::optional<std::string> boosted_inconsistency(const json::TaskMode& mode, std::size_t n_initial,
                                                 std::size_t n_features, std::span<const XGBTree> trees);

// A string literal as a template argument: the type name a family's model
// files give in their errors.
template <std::size_t N>
struct TypeName {
    char text[N];
    constexpr TypeName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The task mode of a histogram booster's records. Every family stores it
// alike; only the type name of its length errors differs ("invalid length
// 0, expected struct variant XGBMode::MultiClassif with 1 element").
template <TypeName Name>
struct BoosterMode : json::TaskMode {
    static BoosterMode regression() { return {{Kind::Regression, 0}}; }
    static BoosterMode binary() { return {{Kind::BinaryClassif, 0}}; }
    static BoosterMode multi(std::uint64_t k) { return {{Kind::MultiClassif, k}}; }
};
template <TypeName Name>
void write_value(json::Writer& w, const BoosterMode<Name>& m) {
    json::write_task_mode(w, m);
}
template <TypeName Name>
void read_value(json::Value v, BoosterMode<Name>& m) {
    static_cast<json::TaskMode&>(m) = json::read_task_mode(v, Name.view());
}

// The objective-layer loss of a boosted model (histogram floors): the
// regression loss `regression` (with `huber_delta` for Huber), the log-odds
// loss of two classes, or softmax.
ObjectiveSpec boosted_objective_spec(const json::TaskMode& mode, ObjectiveKind regression = ObjectiveKind::SquaredError,
                                     double huber_delta = 1.0);

// Data on which early stopping measures the loss: targets (regression) or
// class labels (classification), one per row of `x`.
struct EvalSet {
    Matrix x;
    std::variant<std::vector<double>, std::vector<std::uint64_t>> y;
    bool is_classif() const { return y.index() == 1; }
};

// The evaluation-set checks of the histogram boosters, in their fixed order:
// the kind against the task's, the column count, one target per row, at
// least one row, and (classification) labels below the training class count.
void check_eval_set(const std::optional<EvalSet>& eval_set, const Task& task, bool classif, std::size_t n_classes);

// The raw scores of one histogram-boosting fit (k per row, row-major), of
// its training rows and of its evaluation rows, and its early stopping.
class BoostScores {
public:
    BoostScores(std::span<const double> initial, std::size_t n_rows, const EvalSet* set);
    std::vector<double> train, eval;
    const EvalSet* eval_set;
    Targets eval_targets;

    // After a round that leaves `n_trees` trees, with early stopping on
    // (`rounds` != 0): the loss on the evaluation rows, or else on the
    // (weighted) training rows, improves only by beating the best so far by
    // more than 1e-10 (a NaN never does). True when `rounds` rounds have
    // passed without improvement; `keep` is then the tree count of the best
    // round.
    bool stop(const Objective& objective, const Targets& y, std::span<const double> w, std::size_t rounds,
              std::size_t n_trees, std::size_t& keep);

private:
    double best_;
    std::size_t best_count_ = 0, patience_ = 0;
};

// s[i * k + j] += learning_rate * tree value of row i of `x`, in parallel
// over rows; with `held` given, only for the rows i with held[i] == 0 (the
// rows the tree did not hold, whose scores its leaves did not update).
void add_tree(const XGBTree& t, const Matrix& x, double learning_rate, std::vector<double>& s, std::size_t k,
              std::size_t j, std::span<const double> held = {});

// Frees `x`, the training copy of the features, once a fit has binned it
// and will not read it again, so that the binning is the fit's peak. A
// matrix holding an infinite value is kept: a regression fit whose scores
// come out non-finite names that value as the cause.
void release_binned(Matrix& x);

// The leaves of a grown tree: rows[start..end) of its row list reach
// `weight`.
struct LeafRange {
    std::size_t start, end;
    double weight;
};
// s[rows[i] * k + j] += learning_rate * weight for every i in the range of
// each leaf (the leaves of one grown tree), leaves in parallel.
void add_leaf_ranges(std::span<const LeafRange> leaves, std::span<const std::size_t> rows, double learning_rate,
                     std::vector<double>& s, std::size_t k, std::size_t j);

// The objective's gradients and hessians of all rows (blocks of rows in
// parallel when each row has one score).
void derivatives(const Objective& objective, std::span<const double> scores, const Targets& y,
                 std::span<const double> w, std::span<double> g, std::span<double> h);

// A sample of 0..n-1, ascending: all of it when rate >= 1 or NaN (nothing
// drawn); otherwise the first max(ceil(rate * n), 1) (saturating, at most n)
// of one shuffle of 0..n-1.
std::vector<std::size_t> sorted_sample(Rng& rng, std::size_t n, double rate);
// The same into `out`, reusing its storage.
void sorted_sample(Rng& rng, std::size_t n, double rate, std::vector<std::size_t>& out);

// The fixed inputs of one fit's rounds.
struct BoostPlan {
    const Objective& objective;
    const Targets& y;
    std::span<const double> w;  // empty: unweighted
    std::size_t n_rounds = 0;
    std::size_t early_stopping_rounds = 0;  // 0: off
};

// The round loop of every histogram booster. Each round derives the
// gradients and hessians of every row from the training scores (k scores per
// row, class-major: score j of row i at [j * n + i]), calls start(round) for
// the round's own draws, then for j = 0..k-1 appends grow(j, g_j, h_j) to
// `trees`; `grow` grows one tree from the derivatives of score j and adds it
// to score j of the training and evaluation rows. After the k trees of a
// round, early stopping may end the fit, dropping the trees after its best
// round. How a tree is grown, stored and applied is the booster's own, so a
// booster of another tree shape (oblivious trees, encoded copies of the
// rows per class) runs on the same loop.
template <class Tree, class Start, class Grow>
void boost_rounds(const BoostPlan& plan, BoostScores& scores, std::vector<Tree>& trees, Start&& start, Grow&& grow) {
    const std::size_t k = plan.objective.n_scores();
    const std::size_t n = k == 0 ? 0 : scores.train.size() / k;
    std::vector<double> g = allocate<double>(scores.train.size(), "gradients");
    std::vector<double> h = allocate<double>(scores.train.size(), "hessians");
    for (std::size_t round = 0; round < plan.n_rounds; ++round) {
        derivatives(plan.objective, scores.train, plan.y, plan.w, g, h);
        start(round);
        for (std::size_t j = 0; j < k; ++j) {
            cancel_point();
            trees.push_back(grow(j, std::span<const double>(g.data() + j * n, n),
                                 std::span<const double>(h.data() + j * n, n)));
        }
        if (std::size_t keep = 0;
            scores.stop(plan.objective, plan.y, plan.w, plan.early_stopping_rounds, trees.size(), keep)) {
            trees.resize(keep);
            break;
        }
    }
}

}  // namespace orvex
