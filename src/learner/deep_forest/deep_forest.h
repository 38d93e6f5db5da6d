// The deep cascade forest: layers of random forests and extra-trees forests,
// each layer trained on the task's features followed by the out-of-fold
// class probabilities of every forest of the layer before. Layers are added
// until the accuracy of a layer's averaged out-of-fold probabilities stops
// improving (or a layer limit is reached); the layers up to the best one are
// kept. The trained cascade holds other trained models and has no record.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "learner/learner.h"
#include "param_domain.h"

namespace orvex {

// The class probabilities of `model` for the rows of x as an n x k matrix:
// a classification prediction's probabilities (entries beyond k left out),
// zeros otherwise.
Matrix probabilities_array(const TrainedModel& model, const Matrix& x, std::size_t k);
// The columns of x followed by those of each matrix, in order (all with x's
// row count).
Matrix concat_features(const Matrix& x, std::span<const Matrix> parts);
// The element-wise mean of a non-empty list of equally shaped matrices: the
// first plus the others in order, divided by their count.
Matrix average_arrays(std::span<const Matrix> parts);
// The share of the first labels.size() rows whose most probable class (the
// highest index among equals) is their label; 0 for no labels.
double accuracy_from_probs(const Matrix& probs, std::span<const std::uint64_t> labels);

// When the cascade stops growing: a layer improves when its accuracy beats
// the best so far by more than 1e-6; growth stops after
// `early_stopping_rounds` layers in a row without improvement, and the
// layers up to the best one are kept (at least one).
class CascadeGrowth {
public:
    explicit CascadeGrowth(std::uint64_t early_stopping_rounds) : rounds_(early_stopping_rounds) {}
    // Records the accuracy of the layer just added; false when growth stops.
    bool add(double accuracy);
    std::size_t kept() const { return best_count_ > 1 ? best_count_ : 1; }

private:
    std::uint64_t rounds_;
    double best_ = -std::numeric_limits<double>::infinity();
    std::size_t layers_ = 0, best_count_ = 0;
    std::uint64_t stale_ = 0;
};

struct DeepForestConfig {
    std::uint64_t n_forests_per_type = 2;
    std::uint64_t n_estimators_per_forest = 100;
    std::uint64_t max_depth = 10;
    std::uint64_t cv_folds = 3;
    std::uint64_t max_layers = 10;
    std::uint64_t early_stopping_rounds = 2;
    std::uint64_t seed = 42;

    static constexpr ParamDomain<DeepForestConfig> kDomains[] = {
        // A depth of 0 makes every forest a root leaf: every layer would repeat
        // the class shares. n_forests_per_type and max_layers keep their own
        // checks and texts.
        {"max_depth", &DeepForestConfig::max_depth, Domain::AtLeastOne},
    };
};

struct TrainedDeepForest final : TrainedModel {
    // Forest i of a layer is a random forest for even i, extra trees for odd.
    struct Layer {
        std::vector<std::unique_ptr<TrainedModel>> forests;
    };
    std::vector<Layer> layers;
    std::uint64_t n_classes = 0;
    std::uint64_t n_features = 0;

    // The rows pass through the kept layers (each after the first sees the
    // features and the previous layer's probabilities); the last layer's
    // forests' probabilities are averaged.
    Prediction predict(const Matrix& x) const override;
};

class DeepForest final : public Learner {
public:
    using Config = DeepForestConfig;
    using Record = void;  // nothing to save
    DeepForest() = default;
    explicit DeepForest(Config c) : config(c) {}
    Config config;

    std::string id() const override { return "deep_forest"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
