// Gaussian naive Bayes: every feature, within every class, is modelled as an
// independent normal distribution; prediction sums the log densities per
// class and turns the scores into probabilities with softmax.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_fwd.h"
#include "learner/built_once.h"
#include "learner/learner.h"

namespace orvex {

// What prediction derives from the record: per (feature, class), feature-major
// so that the scores of all classes advance together along a row, the mean,
// the floored variance and its logarithm; and the log prior of every class.
struct GaussianTerms {
    std::vector<double> mean, var, log_var, log_prior;
};

struct TrainedGaussianNB final : TrainedModel {
    std::vector<std::vector<double>> means;      // per class, per feature
    std::vector<std::vector<double>> variances;  // population variances, stored without a floor
    std::vector<double> class_priors;
    std::uint64_t n_classes = 0;
    std::vector<std::string> feature_names;

    Prediction predict(const Matrix& x) const override;

    // Why the record cannot be used for prediction, or none when it is sound.
    std::optional<std::string> inconsistency() const;

    static constexpr std::string_view model_type = "GaussianNB";
    static const json::Fields<TrainedGaussianNB>& fields();

private:
    // Built after the record's check, by the first prediction.
    BuiltOnce<GaussianTerms> terms_;
};

class GaussianNB final : public Learner {
public:
    using Record = TrainedGaussianNB;
    struct Config {};

    GaussianNB() = default;
    explicit GaussianNB(Config) {}

    std::string id() const override { return "gaussian_nb"; }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override;
};

}  // namespace orvex
