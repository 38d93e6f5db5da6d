// Geographically weighted boosting: one global depth-wise booster on every
// row, and around every training location a local booster on its nearest
// neighbours, weighted by an adaptive bisquare kernel, blended with the
// global model by a per-location weight that says how far the local model is
// to be trusted there. Regression only; every sample carries a planar
// location. The learner is a plain configuration (not in the registry: it
// needs the locations beside the task), and its trained model holds other
// trained models, so it has no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "learner/built_once.h"
#include "learner/learner.h"
#include "learner/xgboost/xgboost.h"
#include "neighbours/kd_tree.h"
#include "param_domain.h"
#include "task/location.h"
#include "task/task.h"

namespace orvex {

// The kernel weight of every location as seen from location i (i < n) with
// neighbour count k: h is the distance at position min(k, n - 1) of the
// ascending distances from i (i itself at distance 0 included), h' =
// max(h, 1e-10), w_j = (1 - (d_j / h')^2)^2 for d_j < h' and 0 otherwise, and
// w_i = 0: a location never weighs itself.
std::vector<double> spatial_weights(const std::vector<Location>& coords, std::size_t i, std::uint64_t k);

struct TrainedGeoXGBoost final : TrainedModel {
    // Per training location, in row order: its local model (absent where it
    // had fewer than three weighted neighbours), its blend weight, its
    // location and its local model's importances (absent without one).
    std::vector<std::unique_ptr<TrainedModel>> local_models;
    std::vector<double> blend_weights;
    std::vector<Location> coords;
    std::vector<std::string> feature_names;
    std::vector<std::optional<FeatureImportances>> local_importances;
    std::unique_ptr<TrainedModel> global_model;

    // The global model alone, after the feature-count check.
    Prediction predict(const Matrix& x) const override;
    // The mean of the local importance lists, or the global model's when no
    // location has one.
    std::optional<FeatureImportances> feature_importance() const override;

    // One value per row of `x` at the matching location of `at`: the global
    // prediction blended with the local model of the nearest training
    // location (ties to the lowest index), s * local + (1 - s) * global; the
    // global prediction alone where that location has no local model.
    std::vector<double> predict_spatial(const Matrix& x, const std::vector<Location>& at) const;

private:
    // The training locations as a search tree, made by the first located
    // prediction: a row's nearest location without a pass over all of them.
    struct LocationIndex {
        std::unique_ptr<Matrix> points;  // one row (x, y) per location; the tree reads it in place
        KdTree tree;
    };
    BuiltOnce<LocationIndex> locations_;
};

// The candidates of a bandwidth sweep with their leave-one-out errors, in
// candidate order, and the one chosen.
struct BandwidthSelection {
    std::uint64_t best = 0;
    std::vector<std::pair<std::uint64_t, double>> scores;
};

class GeoXGBoost {
public:
    // The fewest neighbours a geographically weighted fit is trusted with;
    // a fit asked for at least this many needs one more sample than that.
    static constexpr std::uint64_t kMinBandwidth = 30;
    // The bandwidths a sweep tries when it is given none.
    static constexpr std::uint64_t kDefaultCandidates[] = {30, 50, 100, 150, 200, 300, 400};
    // Its trained model holds other trained models and has no record.
    using Record = void;
    static constexpr LearnerProperties kProperties{.supports_regression = true};

    std::optional<double> alpha;  // fixed blend weight of every location; absent: from the errors
    std::vector<Location> coords;  // one per training row
    std::uint64_t bandwidth = 30;  // neighbours of the kernel
    std::uint64_t n_estimators = 100;
    std::uint64_t max_depth = 6;
    double learning_rate = 0.3;
    double lambda = 1.0;
    std::uint64_t seed = 42;  // every model's, and the fold split's

    // A blend weight outside [0, 1] is used as given; only a NaN or infinite
    // one has no meaning.
    static constexpr ParamDomain<GeoXGBoost> kDomains[] = {
        {"alpha", &GeoXGBoost::alpha, Domain::Finite},
        {"learning_rate", &GeoXGBoost::learning_rate, Domain::Positive},
        {"lambda", &GeoXGBoost::lambda, Domain::AtLeastZero},
    };

    // Any bandwidth, below the minimum too (training refuses a bandwidth of
    // at least the minimum on too few rows, never a smaller one).
    GeoXGBoost& with_bandwidth(std::uint64_t b) {
        bandwidth = b;
        return *this;
    }

    // Trains the global model, the out-of-fold errors (without `alpha`) and
    // one local model per location (in parallel, gathered in row order; the
    // lowest failing location's error is the call's), then the blend weights.
    std::unique_ptr<TrainedGeoXGBoost> train_geo(const RegressionTask& task) const;

    // |y - prediction| of every row from min(n, 5)-fold cross-validation of
    // the global configuration (the in-sample errors |y - ghat| for one
    // row); the folds train in parallel.
    std::vector<double> global_oob_errors(const RegressionTask& task, const std::vector<double>& ghat) const;

    // The root mean squared leave-one-out error of the local models with this
    // configuration's bandwidth: every location predicted by its local model
    // (which never holds it); +infinity when no location has one.
    double loo_cv_criterion(const RegressionTask& task) const;

    // The candidate (in list order) with the smallest finite criterion, ties
    // to the earliest. Refuses candidates below the minimum and data sets of
    // at most the minimum rows before any fit, and a sweep in which no
    // candidate scored a finite error.
    BandwidthSelection select_bandwidth(const RegressionTask& task, const std::vector<std::uint64_t>& candidates) const;

    // The candidates of a sweep over n rows: the given ones (or the default
    // list), in order, without 0 and values of at least n (duplicates stay);
    // Other "no valid candidate bandwidths (all >= number of samples?)" when
    // none is left.
    static std::vector<std::uint64_t> sweep_candidates(const std::optional<std::vector<std::uint64_t>>& given,
                                                       std::uint64_t n);

    // The configuration of every booster training builds (the local ones add
    // their kernel weights).
    XGBoost::Config booster_config() const;

private:
    // Location i's local model and its prediction of row i; none with fewer
    // than three weighted neighbours.
    struct LocalFit {
        std::unique_ptr<TrainedModel> model;
        double prediction;
    };
    std::optional<LocalFit> train_geo_inner(const RegressionTask& task, std::size_t i, std::uint64_t k) const;

    void check_coords(const RegressionTask& task) const;
};

}  // namespace orvex
