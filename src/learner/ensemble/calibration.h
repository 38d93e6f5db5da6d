// Probability calibration: the base is trained on one part of the rows, one
// monotone map per class (Platt's sigmoid or isotonic regression) is fitted
// from its probabilities on the held-out part to the class memberships there,
// and a base trained on all rows then has its probabilities mapped.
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

namespace orvex {

enum class CalibrationMethod : std::uint8_t { Platt = 0, Isotonic = 1 };

// p = 1 / (1 + exp(a·s + b)).
struct PlattCalibrator {
    double a = 0.0, b = 0.0;
};
// Knots in increasing score order, each more than 2^-52 above the one before,
// with their calibrated values in [0, 1]; at least one knot.
struct IsotonicCalibrator {
    std::vector<double> xs, ys;
};

struct Calibrator {
    std::variant<PlattCalibrator, IsotonicCalibrator> form;
    double apply(double score) const;
};

// Platt's fit by Newton steps on the smoothed targets (N+ + 1) / (N+ + 2)
// and 1 / (N- + 2); labels are 0 or 1.
PlattCalibrator fit_platt(std::span<const double> scores, std::span<const std::uint8_t> labels);
// Isotonic regression by pooling adjacent violators. Rows with equal scores
// are pooled first, so their order does not matter; rows with a NaN score
// tell nothing about the order and are left out.
IsotonicCalibrator fit_isotonic(std::span<const double> scores, std::span<const std::uint8_t> labels);

class TrainedCalibratedClassifier final : public TrainedModel {
public:
    TrainedCalibratedClassifier(std::vector<Calibrator> calibrators, std::unique_ptr<TrainedModel> base,
                                std::size_t n_classes)
        : calibrators_(std::move(calibrators)), base_(std::move(base)), n_classes_(n_classes) {}

    Prediction predict(const Matrix& x) const override;
    std::optional<FeatureImportances> feature_importance() const override { return base_->feature_importance(); }

private:
    std::vector<Calibrator> calibrators_;  // two classes: one, for class 1; else one per class
    std::unique_ptr<TrainedModel> base_;   // trained on all rows
    std::size_t n_classes_;
};

class CalibratedClassifier final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_classification = true};

    struct Config {
        double calib_fraction = 0.3;
        std::uint64_t seed = 42;
        CalibrationMethod method = CalibrationMethod::Platt;
    };

    CalibratedClassifier(LearnerFactory base, Config c) : config(c), base_(std::move(base)) {}

    Config config;

    std::string id() const override { return "calibrated"; }
    // The split is a holdout of training share 1 - calib_fraction.
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override { return kProperties; }

private:
    LearnerFactory base_;
};

}  // namespace orvex
