// AdaBoost in its multi-class SAMME form over decision stumps: every round
// picks the stump (one feature, one threshold, one class on each side) with
// the least weighted error, gives it a vote from that error, and raises the
// weight of the rows it gets wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/learner.h"
#include "param_domain.h"

namespace orvex {

struct TrainedStump {
    std::uint64_t feature = 0;
    double threshold = 0.0;
    std::uint64_t left_class = 0;   // rows whose value is at most the threshold
    std::uint64_t right_class = 0;  // every other row, a NaN value included
    bool operator==(const TrainedStump&) const = default;
};
void write_value(json::Writer& w, const TrainedStump& s);
void read_value(json::Value v, TrainedStump& s);

struct TrainedAdaBoost final : TrainedModel {
    std::vector<TrainedStump> stumps;  // in the order the rounds kept them
    std::vector<double> alphas;        // the vote of the stump at the same position
    std::uint64_t n_classes = 0;
    std::vector<std::string> feature_names;

    // Softmax of the summed votes per class; a file whose lists differ in
    // length pairs them up to the shorter one.
    Prediction predict(const Matrix& x) const override;

    // Why a loaded record cannot be used for prediction (no class, a stump
    // testing a column or naming a class the model does not have).
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "AdaBoost";
    static const json::Fields<TrainedAdaBoost>& fields();
};

class AdaBoost final : public Learner {
public:
    using Record = TrainedAdaBoost;
    // No round trains a model without stumps; a learning rate that is not
    // positive and finite would give stumps no positive finite vote and is
    // refused.
    struct Config {
        std::uint64_t n_estimators = 50;
        double learning_rate = 1.0;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"learning_rate", &Config::learning_rate, Domain::Positive},
        };
    };

    AdaBoost() = default;
    explicit AdaBoost(Config c) : config(c) {}

    Config config;

    std::string id() const override { return "adaboost"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override;
    // Sorts copies of the values; reads them again only for thresholds.
    bool reads_features_in_place() const override { return true; }
};

}  // namespace orvex
