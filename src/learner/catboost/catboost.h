// Ordered boosting with oblivious trees: the learner "catboost", its tree
// growth, its ordered target statistics, its trained model and record.
//
// Categorical columns are replaced by target statistics before binning: the
// training copy encodes each row from the rows before it in one random order
// (so a row's own target never enters its encoding), while the model keeps
// encodings over all rows for prediction. Every boosting round grows one
// symmetric tree per output: each level applies one (feature, threshold)
// test to all of its leaves, so a row's leaf index is the bits of its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_fwd.h"
#include "json_record.h"
#include "learner/built_once.h"
#include "learner/hist/boosting.h"
#include "learner/learner.h"
#include "param_domain.h"
#include "random.h"
#include "task/matrix.h"

namespace orvex {

class HistBins;

// One symmetric tree: level i tests feature splits[i].first against the
// threshold splits[i].second (x >= threshold goes right, the leaf index bit
// of weight 2^(d-1-i) set); a NaN goes right only when nan_left[i] exists
// and is false. Leaf weights are raw (without the learning rate).
struct ObliviousTree {
    std::vector<std::pair<std::uint64_t, double>> splits;
    std::vector<bool> nan_left;
    std::vector<double> leaf_weights;  // 2^depth entries
    std::vector<double> gains;         // one per level; a missing entry counts 1.0

    // The leaf a row (its feature values) reaches. The tree must have been
    // checked against the row's column count (`malformed`).
    std::size_t leaf_index(const double* row) const;
    // Why the tree cannot be walked on rows of `n_features` columns, or none.
    std::optional<std::string> malformed(std::size_t n_features) const;
};
void write_value(json::Writer& w, const ObliviousTree& t);
void read_value(json::Value v, ObliviousTree& t);

using CBMode = BoosterMode<"CBMode">;

// The objective-layer loss of an ordered-boosting model: squared error, the
// log-odds loss of two classes (its start clamped on both sides), or
// softmax.
ObjectiveSpec objective_spec(const CBMode& mode);

// Category code of a categorical cell (not NaN): truncated toward zero,
// saturating at the ends of the signed 64-bit range.
inline std::int64_t category_code(double v) {
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The encoding of a categorical cell v (not NaN) in one column's map, or
// `fallback` for a code the map does not hold.
inline double encode_cell(const std::unordered_map<std::int64_t, double>& codes, double v, double fallback) {
    const auto it = codes.find(category_code(v));
    return it == codes.end() ? fallback : it->second;
}

// Column index -> (category code -> encoding). Written as lists sorted by
// column and code; read from that form or from the older string-keyed maps.
struct CatEncodingMap {
    std::map<std::uint64_t, std::unordered_map<std::int64_t, double>> columns;
    bool operator==(const CatEncodingMap&) const = default;
};
void write_value(json::Writer& w, const CatEncodingMap& m);
void read_value(json::Value v, CatEncodingMap& m);

// The copy of `x` whose columns `cat` hold ordered target statistics: the
// rows are visited in one shuffle of 0..n-1 and each non-NaN cell becomes
// (S + prior * a) / (C + a) over the rows of its category visited before it
// (S: sum of y * weight, C: sum of weights). Draws one shuffle from `rng`
// only when `cat` is not empty.
Matrix ordered_target_encode(const Matrix& x, std::span<const double> y, std::span<const std::size_t> cat,
                             double prior, double a, std::span<const double> weights, Rng& rng);
// The encodings over all rows, (S + prior * a) / (C + a) per category, one
// (possibly empty) entry per column of `cat`.
CatEncodingMap build_final_encodings(const Matrix& x, std::span<const double> y, std::span<const std::size_t> cat,
                                     double prior, double a, std::span<const double> weights);

// Grows one tree of at most `depth` levels on `rows` from per-row gradients
// and hessians (already weighted). Each level takes the test of highest
// summed gain over all current leaves (ties: lowest feature, then lowest
// border, then missing values right); growth stops at a gain <= 0. Leaf
// values are -G / (H + lambda) from 64-bit sums in row order.
ObliviousTree build_oblivious_tree(const HistBins& bins, std::span<const double> grad, std::span<const double> hess,
                                   double lambda, std::span<const std::size_t> rows, std::size_t depth,
                                   std::size_t n_features);

// The trees of a model as the walk on border codes reads them (predict.cpp):
// the columns they read, each with the distinct thresholds they compare it
// with, and every level as a column slot and a threshold index. A model makes
// it on its first prediction and keeps it (built_once.h).
struct CodePlan {
    // One column as the trees of one output read it.
    struct Column {
        std::uint64_t feature = 0;
        const std::unordered_map<std::int64_t, double>* encodings = nullptr;  // none: the raw values
        double fallback = 0;          // the encoding of a code `encodings` lacks
        std::int64_t lo = 0, hi = 0;  // the least and greatest category code of `encodings`, when it has any
        std::vector<double> borders;  // ascending, distinct, no NaN
    };
    // One level of a tree: its column's slot and the index of its threshold
    // among that column's borders (the border count for a NaN threshold,
    // which no value reaches).
    struct Level {
        std::size_t slot = 0;
        std::size_t border = 0;
        bool nan_right = false;
    };
    std::vector<Column> columns;
    std::vector<Level> levels;            // the used trees' levels, tree after tree
    std::vector<std::size_t> tree_start;  // tree t's levels: [tree_start[t], tree_start[t + 1])
    std::size_t max_borders = 0;
};

struct TrainedCatBoost final : TrainedModel {
    std::vector<ObliviousTree> trees;  // MultiClassif: round-major, tree t belongs to class t mod K
    std::vector<double> initial;       // one score, or one per class (MultiClassif)
    double learning_rate = 0;
    CBMode mode;
    std::vector<std::string> feature_names;
    std::vector<std::uint64_t> cat_features;  // kept for the record; prediction reads the encodings
    std::vector<CatEncodingMap> cat_encodings;  // one per class (MultiClassif), else one
    std::vector<double> prior;  // parallel to cat_encodings: the encoding of an unseen category

    // Rows are scored in parallel, in blocks whose cells are first turned
    // into border codes (categorical cells through their encodings).
    Prediction predict(const Matrix& x) const override;
    // Summed level gains per feature (1.0 for a level without a gain),
    // normalised to sum 1.
    std::optional<FeatureImportances> feature_importance() const override;

    // `x` with the categorical columns replaced by the encodings of output
    // k (unchanged when there is no map k or it holds no column).
    Matrix encode_for_output(const Matrix& x, std::size_t k) const;

    // Why the record cannot be used for prediction, or none when sound.
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "CatBoost";
    static const json::Fields<TrainedCatBoost>& fields();

private:
    // Made by the first prediction after the model's check; none when a tree
    // is too deep for the walk on border codes.
    BuiltOnce<std::optional<CodePlan>> plan_;
};

class CatBoost final : public Learner {
public:
    using Record = TrainedCatBoost;
    // Every level doubles the leaves (and the per-leaf histograms), so the
    // depth is bounded well before 2^depth stops fitting a size.
    static constexpr std::size_t kMaxDepth = 16;

    struct Config {
        std::size_t n_estimators = 100;
        double learning_rate = 0.1;
        std::size_t depth = 6;
        double lambda = 1.0;
        double prior_weight = 1.0;
        std::size_t max_bins = 64;
        std::uint64_t seed = 42;
        std::size_t early_stopping_rounds = 0;  // 0: off
        std::vector<std::uint64_t> cat_features;  // non-empty: replaces the task's categorical columns
        std::optional<EvalSet> eval_set;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
            {"lambda", &Config::lambda, Domain::AtLeastZero},
            {"prior_weight", &Config::prior_weight, Domain::FiniteAtLeastZero},
        };
    };

    CatBoost() = default;
    explicit CatBoost(Config c) : config(std::move(c)) {}

    Config config;

    CatBoost& with_eval_set_regress(Matrix x, std::vector<double> y);
    CatBoost& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels);

    std::string id() const override { return "catboost"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;

    // `x` with every column of `map` replaced by its encodings, `prior` for
    // a category the column's map does not hold; NaN stays NaN.
    static Matrix encode_eval(const Matrix& x, const CatEncodingMap& map, double prior);
};

}  // namespace orvex
