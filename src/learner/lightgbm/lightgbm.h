// Leaf-wise gradient boosting on histograms with gradient-based one-side
// sampling: the learner "lightgbm", its trained model and record (its tree
// growth is in tree.h).
//
// Every round derives gradients and hessians of all rows from the objective
// layer, draws a row sample, keeps the rows of largest absolute gradient and
// a random share of the rest (whose weights are scaled up to stand for the
// rows left out), draws a feature sample and grows one tree per output
// best-first: the open leaf whose best split gains most is split next, until
// the leaf budget is used. Trees are stored in the flat form of the
// depth-wise booster and walked the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_record.h"
#include "kernels/radix_sort.h"
#include "learner/built_once.h"
#include "learner/hist/boosting.h"
#include "learner/learner.h"
#include "param_domain.h"
#include "random.h"

namespace orvex {

// The trees of a leaf-wise model; their model-file nodes name the missing
// direction "nan_left".
struct LGBTrees : std::vector<XGBTree> {};
void write_value(json::Writer& w, const LGBTrees& t);
void read_value(json::Value v, LGBTrees& t);

using LGBMode = BoosterMode<"LGBMode">;

// The objective-layer loss of a leaf-wise model: squared error, the
// log-odds loss of two classes, or softmax.
ObjectiveSpec objective_spec(const LGBMode& mode);

struct TrainedLightGBM final : TrainedModel {
    LGBTrees trees;               // MultiClassif: round-major, tree t belongs to class t mod K
    std::vector<double> initial;  // one score, or one per class (MultiClassif)
    double learning_rate = 0;
    LGBMode mode;
    std::vector<std::string> feature_names;
    std::vector<double> feature_importances;  // summed split gains of every tree built, unnormalised

    // Rows are scored in parallel; a row's score adds its trees in order.
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction, or none when sound.
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "LightGBM";
    static const json::Fields<TrainedLightGBM>& fields();

private:
    // The walk forms of the trees, made by the first prediction after the
    // model's check.
    BuiltOnce<TreeWalks> walks_;
};

class LightGBM final : public Learner {
public:
    using Record = TrainedLightGBM;
    struct Config {
        std::size_t n_estimators = 100;
        double learning_rate = 0.1;
        std::size_t num_leaves = 31;
        std::optional<std::size_t> max_depth;
        double lambda = 0.0;
        double min_child_weight = 1.0;
        double top_rate = 1.0;
        double other_rate = 0.0;
        std::size_t max_bins = 255;
        double row_sample_rate = 1.0;
        double col_sample_rate = 1.0;
        std::uint64_t seed = 42;
        std::size_t early_stopping_rounds = 0;  // 0: off
        std::optional<EvalSet> eval_set;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
            {"lambda", &Config::lambda, Domain::AtLeastZero},
            {"min_child_weight", &Config::min_child_weight, Domain::AtLeastZero},
            {"top_rate", &Config::top_rate, Domain::Unit},
            {"other_rate", &Config::other_rate, Domain::Unit},
            {"row_sample_rate", &Config::row_sample_rate, Domain::Unit},
            {"col_sample_rate", &Config::col_sample_rate, Domain::Unit},
        };
    };

    LightGBM() = default;
    explicit LightGBM(Config c) : config(std::move(c)) {}

    Config config;

    LightGBM& with_eval_set_regress(Matrix x, std::vector<double> y);
    LightGBM& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels);

    std::string id() const override { return "lightgbm"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    std::unique_ptr<TrainedModel> train_classif_owned(ClassificationTask&& task) override;
    std::unique_ptr<TrainedModel> train_regress_owned(RegressionTask&& task) override;
    LearnerProperties properties() const override;

    // 0..n-1 when rate >= 1 or NaN (nothing drawn); otherwise the first
    // max(ceil(rate * n), 1) of one shuffle, ascending.
    static std::vector<std::size_t> sample_rows(double rate, Rng& rng, std::size_t n);
    static std::vector<std::size_t> sample_cols(double rate, Rng& rng, std::size_t p);
    // The same into `out`, reusing its storage.
    static void sample_rows(double rate, Rng& rng, std::size_t n, std::vector<std::size_t>& out);
    static void sample_cols(double rate, Rng& rng, std::size_t p, std::vector<std::size_t>& out);

    // One-side sampling of `rows` by their gradients: the top_rate share of
    // largest |gradient| (stable; NaN last) with weight 1, then
    // ceil(other_rate * m) of the shuffled rest, weighted by
    // rest / sampled. Weights hold one entry per training row (0 for rows
    // not kept). Identity (nothing drawn) when top_rate >= 1 and
    // other_rate <= 0.
    struct GossSample {
        std::vector<std::size_t> rows;
        std::vector<double> weights;
    };
    static GossSample goss_sample(double top_rate, double other_rate, std::span<const double> grad,
                                  std::span<const std::size_t> rows, Rng& rng);
    // The working lists of one-side sampling, kept across the rounds of a
    // fit so that a round allocates nothing.
    struct GossScratch {
        std::vector<ValueRow> keyed, tmp;
        std::vector<std::size_t> sorted, rest;
    };
    // The same into `out`, reusing its storage and `scratch`.
    static void goss_sample(double top_rate, double other_rate, std::span<const double> grad,
                            std::span<const std::size_t> rows, Rng& rng, GossSample& out, GossScratch& scratch);
};

}  // namespace orvex
