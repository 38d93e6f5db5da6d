// The kriging hybrid: a base learner trained on the features alone, plus an
// ordinary-kriging estimate of what it leaves over (its residuals), treated
// as a spatially correlated field over the samples' locations.
//
// A composite like the ensembles: it builds a fresh base per training through
// its factory and its trained model owns the base's model. It is not in the
// registry and has no model-file record: its locations arrive with each call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "learner/built_once.h"
#include "learner/composite.h"
#include "learner/kriging/variogram.h"
#include "learner/learner.h"
#include "neighbours/kd_tree.h"
#include "param_domain.h"
#include "task/location.h"

namespace orvex {

// What spatial prediction derives from the training locations and residuals:
// whether the residuals carry a spatial signal at all and, when they do and
// a query's neighbours are few next to the locations, a k-d tree over the
// locations that finds them.
struct KrigingLookup {
    bool spatial = false;
    // n x 2, on the heap: the tree points into it, and the lookup moves.
    std::unique_ptr<const Matrix> locations;
    std::optional<KdTree> tree;  // none: every query looks at every location
};

class TrainedKrigingHybrid final : public TrainedModel {
public:
    TrainedKrigingHybrid(std::vector<Location> coords, std::vector<double> residuals, VariogramFit variogram,
                         std::unique_ptr<TrainedModel> base, std::uint64_t n_neighbors)
        : coords_(std::move(coords)),
          residuals_(std::move(residuals)),
          variogram_(variogram),
          base_(std::move(base)),
          n_neighbors_(n_neighbors) {}

    // The base model's prediction alone, without a spatial correction.
    Prediction predict(const Matrix& x) const override { return base_->predict(x); }
    // The base prediction of each row plus the residual kriged at its
    // location (`coords`: one per row) from the nearest training locations,
    // coincident ones taken as one, by its own elimination with scaled
    // partial pivoting. Throws NumericalError for a kriging system without a
    // usable pivot.
    std::vector<double> predict_spatial(const Matrix& x, const std::vector<Location>& coords) const;
    // The base model's importances.
    std::optional<FeatureImportances> feature_importance() const override { return base_->feature_importance(); }

    const VariogramFit& variogram() const { return variogram_; }
    const std::vector<double>& residuals() const { return residuals_; }

private:
    KrigingLookup make_lookup() const;

    std::vector<Location> coords_;    // training locations, in row order
    std::vector<double> residuals_;   // y - base prediction, per training row
    VariogramFit variogram_;
    std::unique_ptr<TrainedModel> base_;
    std::uint64_t n_neighbors_;       // >= 1
    BuiltOnce<KrigingLookup> lookup_;
};

class KrigingHybrid final : public Learner {
public:
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_regression = true};

    struct Config {
        std::uint64_t n_lags = 15;       // bins of the empirical variogram, >= 1
        std::uint64_t n_neighbors = 20;  // training locations a prediction krigs from, >= 1
        VariogramModel variogram_model = VariogramModel::Spherical;

        static constexpr ParamDomain<Config> kDomains[] = {
            {"n_lags", &Config::n_lags, Domain::AtLeastOne},
            {"n_neighbors", &Config::n_neighbors, Domain::AtLeastOne},
        };
    };

    // `coords`: the location of every row of the task it will train on.
    KrigingHybrid(LearnerFactory factory, std::vector<Location> coords, Config c)
        : config(c), factory_(std::move(factory)), coords_(std::move(coords)) {}

    Config config;

    std::string id() const override { return "kriging_hybrid"; }
    // Trains the base on the task, then fits the variogram of its residuals
    // over pairs up to 2/3 of the largest pairwise distance.
    std::unique_ptr<TrainedKrigingHybrid> train_regress_geo(const RegressionTask& task) const;
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override {
        return train_regress_geo(task);
    }
    LearnerProperties properties() const override { return kProperties; }

private:
    LearnerFactory factory_;
    std::vector<Location> coords_;
};

}  // namespace orvex
