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
#include "learner/built_once.h"
#include "learner/hist/boosting.h"
#include "learner/learner.h"
#include "learner/objective.h"
#include "param_domain.h"
#include "random.h"
#include "task/matrix.h"

namespace orvex {

class HistBins;

// The trees of a depth-wise model name the missing direction of their nodes
// "nan_goes_left".
void write_value(json::Writer& w, const XGBTree& t);
void read_value(json::Value v, XGBTree& t);

using XGBMode = BoosterMode<"XGBMode">;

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

private:
    // The walk forms of the trees, made by the first prediction after the
    // model's check.
    BuiltOnce<TreeWalks> walks_;
};

// The loss of regression boosting.
struct XGBObjective {
    enum class Kind : std::uint8_t { SquaredError = 0, Huber = 1, Poisson = 2 };
    Kind kind = Kind::SquaredError;
    double delta = 1.0;  // Huber only

    static XGBObjective squared_error() { return {}; }
    static XGBObjective huber(double delta) { return {Kind::Huber, delta}; }
    static XGBObjective poisson() { return {Kind::Poisson, 1.0}; }
    // By the name Python code uses: "squared_error", "huber" (with
    // `huber_delta`, unchecked) or "poisson", case-sensitive; none otherwise.
    static std::optional<XGBObjective> from_name(std::string_view name, double huber_delta) {
        if (name == "squared_error") return squared_error();
        if (name == "huber") return huber(huber_delta);
        if (name == "poisson") return poisson();
        return std::nullopt;
    }
    // What a name other than those three is told.
    static constexpr std::string_view kUnknownNameText =
        "unknown objective '{}'; expected one of: squared_error, huber, poisson";
};

// The objective-layer loss of a boosted model: the regression loss for
// `Regression`, the log-odds loss for two classes, softmax otherwise.
ObjectiveSpec objective_spec(const XGBMode& mode, const XGBObjective& regression);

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

        // subsample and colsample_bytree keep their own check and text.
        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
            {"lambda", &Config::lambda, Domain::AtLeastZero},
            {"alpha", &Config::alpha, Domain::AtLeastZero},
            {"gamma", &Config::gamma, Domain::AtLeastZero},
            {"min_child_weight", &Config::min_child_weight, Domain::AtLeastZero},
        };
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
    std::unique_ptr<TrainedModel> train_classif_owned(ClassificationTask&& task) override;
    std::unique_ptr<TrainedModel> train_regress_owned(RegressionTask&& task) override;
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
