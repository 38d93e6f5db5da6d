// Depth-wise gradient boosting on histograms (exact split search for tiny
// row samples): the learner "xgboost", its trained model and record.
//
// Every round derives gradients and hessians of all rows from the objective
// layer, draws a row and feature sample, and grows one tree per output
// (one for regression and two classes, one per class otherwise) depth-first
// with sibling subtraction; leaves carry L1/L2-regularised Newton weights,
// clamped into bounds that enforce monotone constraints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json_fwd.h"
#include "json_record.h"
#include "learner/learner.h"
#include "learner/objective.h"
#include "random.h"
#include "task/matrix.h"

namespace orvex {

class HistBins;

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

    std::span<const std::uint16_t> left_cats(const Node& n) const { return {cats.data() + n.cat_begin, n.cat_len}; }
    // The leaf weight a row (its feature values) reaches: NaN follows the
    // split's missing direction; a Split sends x < threshold left; a CatSplit
    // sends x left when its 16-bit code (clamped to 0..65535, truncated) is
    // one of the left categories.
    double value(const double* row) const;
    // Why the tree cannot be walked on rows of `n_features` columns, or none.
    std::optional<std::string> malformed(std::size_t n_features) const;
};
void write_value(json::Writer& w, const XGBTree& t);
void read_value(json::Value v, XGBTree& t);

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

// The prediction of boosted trees: every row starts at `initial`; round r
// adds learning_rate times the value of tree r * k + j to score j (k scores
// per row; trees past the last whole round are not used); the objective of
// `spec` turns the scores into the prediction. Rows are scored in parallel.
Prediction predict_boosted(const Matrix& x, std::span<const XGBTree> trees, std::span<const double> initial,
                           double learning_rate, const ObjectiveSpec& spec);
// Why boosted trees cannot predict on `n_features` columns with `mode` and
// `n_initial` starting scores, or none.
std::optional<std::string> boosted_inconsistency(const json::TaskMode& mode, std::size_t n_initial,
                                                 std::size_t n_features, std::span<const XGBTree> trees);

struct XGBMode : json::TaskMode {
    static XGBMode regression() { return {{Kind::Regression, 0}}; }
    static XGBMode binary() { return {{Kind::BinaryClassif, 0}}; }
    static XGBMode multi(std::uint64_t k) { return {{Kind::MultiClassif, k}}; }
};
void write_value(json::Writer& w, const XGBMode& m);
void read_value(json::Value v, XGBMode& m);

// How a regression score becomes a prediction.
enum class PredTransform : std::uint8_t { Identity = 0, Exp = 1 };
void write_value(json::Writer& w, const PredTransform& t);
void read_value(json::Value v, PredTransform& t);

struct TrainedXGBoost final : TrainedModel {
    std::vector<XGBTree> trees;  // MultiClassif: round-major, tree t belongs to class t mod K
    std::vector<double> initial;  // one score, or one per class (MultiClassif)
    double learning_rate = 0;
    XGBMode mode;
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // summed split gains of every tree built, unnormalised
    PredTransform transform = PredTransform::Identity;

    // Rows are scored in parallel; a row's score adds its trees in order.
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction, or none when sound.
    std::optional<std::string> inconsistency() const;
    // The objective whose transform turns this model's scores into a
    // prediction.
    ObjectiveSpec prediction_spec() const;

    // Model-file form (json_record.h): the fields after "model_type"; reading
    // also checks that the record can be used for prediction.
    static constexpr std::string_view model_type = "XGBoost";
    static const json::Fields<TrainedXGBoost>& fields();
};

// The loss of regression boosting.
struct XGBObjective {
    enum class Kind : std::uint8_t { SquaredError = 0, Huber = 1, Poisson = 2 };
    Kind kind = Kind::SquaredError;
    double delta = 1.0;  // Huber only

    static XGBObjective squared_error() { return {}; }
    static XGBObjective huber(double delta) { return {Kind::Huber, delta}; }
    static XGBObjective poisson() { return {Kind::Poisson, 1.0}; }
};

// The objective-layer loss of a boosted model: the regression loss for
// `Regression`, the log-odds loss for two classes, softmax otherwise.
ObjectiveSpec objective_spec(const XGBMode& mode, const XGBObjective& regression);

// Data on which early stopping measures the loss: targets (regression) or
// class labels (classification), one per row of `x`.
struct EvalSet {
    Matrix x;
    std::variant<std::vector<double>, std::vector<std::uint64_t>> y;
    bool is_classif() const { return y.index() == 1; }
};

class Task;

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
// over rows.
void add_tree(const XGBTree& t, const Matrix& x, double learning_rate, std::vector<double>& s, std::size_t k,
              std::size_t j);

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

class XGBoost final : public Learner {
public:
    using Record = TrainedXGBoost;
    struct Config {
        std::size_t n_estimators = 100;
        double learning_rate = 0.3;
        std::size_t max_depth = 6;
        double lambda = 1.0;
        double alpha = 0.0;
        double gamma = 0.0;
        double subsample = 1.0;         // in (0, 1]
        double colsample_bytree = 1.0;  // in (0, 1]
        double min_child_weight = 1.0;
        std::size_t max_bins = 256;
        std::size_t early_stopping_rounds = 0;  // 0: off
        std::uint64_t seed = 42;
        std::optional<std::vector<double>> sample_weights;  // or the task's weights, never both
        std::optional<std::vector<std::int8_t>> monotone_constraints;
        XGBObjective objective;
        std::optional<EvalSet> eval_set;
    };

    XGBoost() = default;
    explicit XGBoost(Config c) : config(std::move(c)) {}

    Config config;

    XGBoost& with_sample_weights(std::vector<double> w);
    XGBoost& with_eval_set_regress(Matrix x, std::vector<double> y);
    XGBoost& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels);

    std::string id() const override { return "xgboost"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

    // One round's row and feature sample: rows 0..n-1 in order unless
    // subsample < 1 (then the first ceil(subsample * n) of a shuffle, in
    // shuffled order); features 0..p-1 unless colsample_bytree < 1 (then the
    // first max(ceil(colsample_bytree * p), 1) of a shuffle, ascending). The
    // row shuffle is drawn first.
    static std::pair<std::vector<std::size_t>, std::vector<std::size_t>> sample(Rng& rng, std::size_t n,
                                                                                std::size_t p, double subsample,
                                                                                double colsample_bytree);
    // Grows one tree on the sampled `rows` (reordered in place) and candidate
    // features `cols` (ascending) from per-row gradients and hessians
    // (already weighted); returns it with the summed split gain per feature
    // of the matrix.
    static std::pair<XGBTree, std::vector<double>> build_one_tree(const Config& c, const Matrix& x,
                                                                  const HistBins& bins, std::span<const double> grad,
                                                                  std::span<const double> hess,
                                                                  std::vector<std::size_t> rows,
                                                                  std::span<const std::size_t> cols);
};

}  // namespace orvex
