// Binary classification with a decision threshold of its own on the class-1
// probability: a fixed one, or one tuned on a held-out part of the rows for
// a classification measure, after which the base is trained again on all
// rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "learner/composite.h"
#include "learner/learner.h"
#include "measure/measure.h"
#include "param_domain.h"

namespace orvex {

class TrainedThresholdedClassifier final : public TrainedModel {
public:
    TrainedThresholdedClassifier(std::unique_ptr<TrainedModel> base, double threshold)
        : base_(std::move(base)), threshold_(threshold) {}

    // Row i is class 1 when its class-1 probability is at least the
    // threshold; the base's probabilities and truth are passed on unchanged.
    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override { return base_->feature_importance(); }

    double threshold() const { return threshold_; }

private:
    std::unique_ptr<TrainedModel> base_;  // trained on all rows
    double threshold_;
};

class ThresholdedClassifier final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_classification = true};

    struct Tuned {
        std::shared_ptr<const Measure> measure;
    };
    struct Fixed {
        double threshold;

        // A class-1 probability threshold: outside [0, 1] every row gets
        // the same class.
        static constexpr ParamDomain<Fixed> kDomains[] = {
            {"threshold", &Fixed::threshold, Domain::Unit},
        };
    };

    // Tuned for F1, with a held-out share of 0.3 and seed 42.
    explicit ThresholdedClassifier(LearnerFactory base)
        : mode(Tuned{std::make_shared<F1Score>()}), base_(std::move(base)) {}

    ThresholdedClassifier with_metric(std::unique_ptr<Measure> measure) &&;
    // Any value; training refuses one outside [0, 1].
    ThresholdedClassifier with_threshold(double threshold) &&;

    std::variant<Tuned, Fixed> mode;
    double calib_fraction = 0.3;
    std::uint64_t seed = 42;

    std::string id() const override { return "thresholded"; }
    // Binary tasks only. Tuning holds out a share of calib_fraction of the
    // rows (a Holdout of training share 1 - calib_fraction with `seed`),
    // trains on the rest, tunes on the held-out rows and retrains on all.
    TrainedThresholdedClassifier fit_classif(const ClassificationTask& task) const;
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override { return kProperties; }

    // The class-1 probability of every row (0 for a row shorter than two
    // entries).
    static std::vector<double> positive_probs(const Prediction& p);
    // The candidate threshold with the strictly best score of `measure` on
    // the labels `probs[i] >= t`; the smallest among equals; 0.5 when none
    // scores better than the starting infinity (all NaN, say).
    static double tune_threshold(std::span<const double> probs, std::span<const std::uint64_t> truth,
                                 const Measure& measure);

private:
    LearnerFactory base_;
};

}  // namespace orvex
