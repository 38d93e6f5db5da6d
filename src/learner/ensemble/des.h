// Dynamic ensemble selection: part of the rows (the DSEL) is held out, the
// bases train on the rest, and each query row is voted on only by the bases
// that classify all of its k nearest DSEL rows correctly (by every base when
// none does). Classification only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "learner/composite.h"
#include "learner/learner.h"
#include "param_domain.h"

namespace orvex {

class TrainedDES final : public TrainedModel {
public:
    TrainedDES(std::vector<std::unique_ptr<TrainedModel>> bases, std::vector<std::uint64_t> dsel_y,
               std::vector<std::vector<std::uint64_t>> dsel_predictions, Matrix dsel_x, std::size_t n_classes,
               std::size_t k)
        : bases_(std::move(bases)),
          dsel_y_(std::move(dsel_y)),
          dsel_predictions_(std::move(dsel_predictions)),
          dsel_x_(std::move(dsel_x)),
          n_classes_(n_classes),
          k_(k) {}

    // Labels by majority of the competent bases (ties to the highest class),
    // probabilities the vote shares (1/K each when nobody voted).
    Prediction predict(const Matrix& x) const override;

private:
    std::vector<std::unique_ptr<TrainedModel>> bases_;           // trained without the DSEL rows
    std::vector<std::uint64_t> dsel_y_;                          // DSEL order
    std::vector<std::vector<std::uint64_t>> dsel_predictions_;  // per base, DSEL order
    Matrix dsel_x_;
    std::size_t n_classes_;
    std::size_t k_;  // at most the DSEL size
};

class DynamicEnsemble final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_classification = true};

    struct Config {
        std::uint64_t k_neighbors = 7;
        double dsel_fraction = 0.3;
        std::uint64_t seed = 42;

        static constexpr ParamDomain<Config> kDomains[] = {
            // The share of rows held out to judge the members (at least one row
            // and at most all but one are held out whatever the share).
            {"dsel_fraction", &Config::dsel_fraction, Domain::Unit},
        };
    };

    DynamicEnsemble(std::vector<LearnerFactory> bases, Config c) : config(c), bases_(std::move(bases)) {}

    Config config;

    std::string id() const override { return "dynamic_ensemble"; }
    // The DSEL is the first round(n · dsel_fraction) rows (at least 1, at
    // most n - 1) of the rows shuffled as a cross-validation with `seed`
    // shuffles them.
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& task) override;
    LearnerProperties properties() const override { return kProperties; }

private:
    std::vector<LearnerFactory> bases_;
};

}  // namespace orvex
