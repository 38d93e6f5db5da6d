// Gradient boosting on the pinball loss of one quantile: starts from the
// empirical quantile of the targets and adds CART regression trees fitted to
// the loss's pseudo-residuals, without a leaf refit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/built_once.h"
#include "learner/learner.h"
#include "learner/tree/node.h"
#include "param_domain.h"

namespace orvex {

struct TrainedQuantileGB final : TrainedModel {
    std::vector<Tree> trees;
    double initial = 0;  // the empirical quantile of the training targets
    double learning_rate = 0;
    std::uint64_t n_features = 0;

    Prediction predict(const Matrix& x) const override;

    // Why the record cannot be used for prediction, or none when it is sound.
    std::optional<std::string> inconsistency() const;

    // Model-file form (json_record.h): the fields after "model_type"; reading
    // also checks that the record can be used for prediction.
    static constexpr std::string_view model_type = "QuantileGB";
    static const json::Fields<TrainedQuantileGB>& fields();

private:
    // Set by the first prediction that found the record sound: the check
    // walks every node.
    BuiltOnce<bool> sound_;
};

class QuantileGB final : public Learner {
public:
    using Record = TrainedQuantileGB;
    struct Config {
        std::optional<std::size_t> max_depth = 3;
        double quantile = 0.5;
        std::size_t n_estimators = 100;
        double learning_rate = 0.1;
        std::size_t min_samples_split = 2;
        std::size_t min_samples_leaf = 1;
        std::uint64_t seed = 42;

        static constexpr ParamDomain<Config> kDomains[] = {
            // quantile keeps the pinball objective's own check and text.
            {"learning_rate", &Config::learning_rate, Domain::Positive},
            {"min_samples_split", &Config::min_samples_split, Domain::AtLeastOne},
        };
    };

    QuantileGB() = default;
    explicit QuantileGB(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "quantile_gb"; }
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
