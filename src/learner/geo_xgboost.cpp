/*
 * Geographically weighted boosting for regression: one global XGBoost model on all rows, plus a
 * local XGBoost model for each training location, fitted on its kernel-weighted neighbours.
 * train_geo fits the global model, its out-of-fold errors when no fixed blend weight is set, the
 * local models in parallel, and a blend weight per location. predict returns only the global
 * prediction. predict_spatial mixes in the local model of the nearest training location with that
 * location's blend weight. spatial_weights gives the bisquare kernel that train_geo_inner uses to
 * pick and weight neighbours. loo_cv_criterion and select_bandwidth reuse train_geo_inner to score
 * candidate neighbour counts. The learner's coords must hold one finite location per task row.
 */
#include "learner/geo_xgboost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "error.h"
#include "memory.h"
#include "parallel.h"
#include "resample/resample.h"
#include "task/subset.h"

namespace orvex {

namespace {

// Below this kernel radius locations count as one place: only exact
// duplicates of a location are its neighbours.
constexpr double kMinRadius = 1e-10;
// The floor of a local error in the blend's denominator.
constexpr double kMinError = 1e-10;
// A location with fewer weighted neighbours gets no local model.
constexpr std::size_t kMinNeighbours = 3;

// The result is a reference into p, so each caller here copies the values before the temporary
// prediction is destroyed.
const std::vector<double>& regression_values(const Prediction& p) {
    const auto* r = std::get_if<RegressionPrediction>(&p);
    if (!r) raise(OrvexError::incompatible_prediction("Expected regression"));
    return r->values;
}

// The listed rows of the task with their targets, names and types, without
// weights: the local and fold models weigh rows their own way (or not at all).
RegressionTask unweighted_rows(const RegressionTask& task, std::span<const std::uint64_t> rows) {
    // Only x and y are carried into the new task, which is how any weights of the source task are
    // dropped.
    RegressionTask sub = RegressionTask::make(task.id, select_rows(task.x, rows), select_entries(task.y, rows));
    std::move(sub).with_feature_names(task.feature_names);
    sub.feature_types = task.feature_types;
    return sub;
}

// One row of the matrix as a one-row matrix.
Matrix single_row(const Matrix& x, std::uint64_t i) { return select_rows(x, std::span<const std::uint64_t>(&i, 1)); }

}  // namespace

std::vector<double> spatial_weights(const std::vector<Location>& coords, std::size_t i, std::uint64_t k) {
    const std::size_t n = coords.size();
    ORVEX_REQUIRE(i < n, "spatial_weights: the location lies outside the list");
    std::vector<double> w = allocate<double>(n, "kernel weights");
    for (std::size_t j = 0; j < n; ++j) w[j] = planar_distance(coords[i], coords[j]);
    // The radius is the distance at one position of the sorted distances,
    // which a partial selection finds without ordering the rest. Locations
    // are finite, so the distances are too.
    std::vector<double> order = w;
    // Location i sits at distance 0 and so is counted among the sorted positions. The radius is
    // therefore the distance at position k counting i itself. Clamping to n - 1 keeps the position
    // inside the list.
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at), order.end());
    const double h = std::max(order[at], kMinRadius);
    for (double& d : w) {
        // Only distances strictly inside h get weight, so a location exactly at the radius gets 0.
        // For example, d = h/2 gives u = 0.5, t = 0.75 and weight 0.5625.
        if (d < h) {
            const double u = d / h;
            const double t = 1 - u * u;
            d = t * t;
        } else {
            d = 0;
        }
    }
    // i is zeroed after the loop because its own distance 0 would otherwise give it the full
    // weight 1.
    w[i] = 0;
    return w;
}

// ------------------------------------------------------------------ model

Prediction TrainedGeoXGBoost::predict(const Matrix& x) const {
    // The column count is checked against the training feature names; the local models are not
    // used on this path.
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    return global_model->predict(x);
}

// Averages the importances of the local models that report any, taking the feature names from the
// first. With none, it falls back to the global model's importances.
std::optional<FeatureImportances> TrainedGeoXGBoost::feature_importance() const {
    const FeatureImportances* first = nullptr;
    std::vector<double> sum;
    std::size_t count = 0;
    for (const std::optional<FeatureImportances>& imp : local_importances) {
        if (!imp) continue;
        if (!first) {
            first = &*imp;
            sum.assign(imp->size(), 0.0);
        }
        ORVEX_REQUIRE(imp->size() == sum.size(), "geo_xgboost: local models report different feature counts");
        for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += (*imp)[j].second;
        ++count;
    }
    if (!first) return global_model->feature_importance();
    FeatureImportances out;
    out.reserve(sum.size());
    for (std::size_t j = 0; j < sum.size(); ++j)
        out.emplace_back((*first)[j].first, sum[j] / static_cast<double>(count));
    return out;
}

std::vector<double> TrainedGeoXGBoost::predict_spatial(const Matrix& x, const std::vector<Location>& at) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    ORVEX_REQUIRE(at.size() == x.rows(), "predict_spatial: one location per row is required");
    check_finite_locations(at);
    // The global predictions are the starting values; rows whose nearest location has no local
    // model keep them unchanged.
    std::vector<double> out = regression_values(global_model->predict(x));
    ORVEX_REQUIRE(out.size() == x.rows(), "geo_xgboost: the global model predicted another number of rows");
    ORVEX_REQUIRE(!coords.empty(), "geo_xgboost: a model without training locations");
    // Row e of the point matrix is training location e, so a tree hit's row indexes local_models
    // and blend_weights directly.
    const LocationIndex& index = locations_.get([&] {
        auto points = std::make_unique<Matrix>(coords.size(), 2);
        for (std::size_t e = 0; e < coords.size(); ++e) {
            (*points)(e, 0) = coords[e].first;
            (*points)(e, 1) = coords[e].second;
        }
        KdTree tree(*points);
        return LocationIndex{std::move(points), std::move(tree)};
    });
    KdTree::Scratch scratch;
    for (std::size_t r = 0; r < x.rows(); ++r) {
        cancel_point();
        // The distance a scan of the locations computes, sqrt(dx^2 + dy^2);
        // equal distances go to the lowest location.
        const double q[2] = {at[r].first, at[r].second};
        const std::size_t nearest = static_cast<std::size_t>(index.tree.nearest(q, 1, scratch)[0].row);
        const TrainedModel* local = local_models[nearest].get();
        if (!local) continue;
        const std::vector<double> l = regression_values(local->predict(single_row(x, r)));
        ORVEX_REQUIRE(!l.empty(), "geo_xgboost: a local model predicted no row");
        const double s = blend_weights[nearest];
        // For example, s = 0.25 with local value 10 and global value 6 gives 0.25 * 10 + 0.75 * 6
        // = 7.
        out[r] = s * l[0] + (1 - s) * out[r];
    }
    return out;
}

// ---------------------------------------------------------------- learner

XGBoost::Config GeoXGBoost::booster_config() const {
    // The global, fold and local models all train from this one config, so their settings match.
    // c.alpha is the booster's own setting and is unrelated to the optional alpha member that
    // fixes the blend weight.
    XGBoost::Config c;  // the registry's settings for everything not set here
    c.n_estimators = n_estimators;
    c.max_depth = max_depth;
    c.learning_rate = learning_rate;
    c.lambda = lambda;
    c.alpha = 0.0;
    c.gamma = 0.0;
    c.subsample = 1.0;
    c.colsample_bytree = 1.0;
    c.min_child_weight = 1.0;
    c.max_bins = 256;
    c.early_stopping_rounds = 0;
    c.seed = seed;
    c.objective = XGBObjective::squared_error();
    return c;
}

void GeoXGBoost::check_coords(const RegressionTask& task) const {
    if (coords.size() != task.n_rows()) raise(OrvexError::dimension_mismatch(task.n_rows(), coords.size()));
    check_finite_locations(coords);
}

std::optional<GeoXGBoost::LocalFit> GeoXGBoost::train_geo_inner(const RegressionTask& task, std::size_t i,
                                                                 std::uint64_t k) const {
    const std::vector<double> w = spatial_weights(coords, i, k);
    // Rows of weight 0 are left out rather than passed with weight 0, so a
    // local task holds at most the kernel's neighbours, whatever n is.
    std::vector<std::uint64_t> rows;
    std::vector<double> weights;
    for (std::size_t j = 0; j < w.size(); ++j)
        if (j != i && w[j] > 0) {
            rows.push_back(j);
            weights.push_back(w[j]);
        }
    // With fewer than kMinNeighbours weighted rows there is no local fit, and callers fall back to
    // the global value for this location.
    if (rows.size() < kMinNeighbours) return std::nullopt;
    const RegressionTask local = unweighted_rows(task, rows);
    XGBoost booster(booster_config());
    // The kernel weights reach the booster as sample weights in the order of rows, while the local
    // task itself carries none.
    booster.with_sample_weights(std::move(weights));
    LocalFit fit{booster.train_regress(local), 0.0};
    // Location i's own row is left out of its training rows, so this prediction is a leave-one-out
    // estimate for i.
    const std::vector<double> p = regression_values(fit.model->predict(single_row(task.x, i)));
    ORVEX_REQUIRE(!p.empty(), "geo_xgboost: a local model predicted no row");
    fit.prediction = p[0];
    return fit;
}

std::vector<double> GeoXGBoost::global_oob_errors(const RegressionTask& task, const std::vector<double>& ghat) const {
    const std::size_t n = task.n_rows();
    ORVEX_REQUIRE(ghat.size() == n, "global_oob_errors: one in-sample prediction per row is required");
    std::vector<double> out = allocate<double>(n, "out-of-fold errors");
    // With one row or none there are no folds to form, so the in-sample error against ghat stands
    // in.
    if (n <= 1) {
        for (std::size_t r = 0; r < n; ++r) out[r] = std::abs(task.y[r] - ghat[r]);
        return out;
    }
    // Up to 5 folds, fewer for small n; for example, n = 3 gives 3 folds.
    const std::vector<Fold> folds = CrossValidation(std::min<std::uint64_t>(n, 5), seed).splits(n);
    // Each fold writes only its own vector, so the parallel tasks share no output. The values are
    // scattered by test index afterwards.
    std::vector<std::vector<double>> errors(folds.size());
    parallel_for(folds.size(), [&](std::size_t f) {
        const Fold& fold = folds[f];
        const std::unique_ptr<TrainedModel> model = XGBoost(booster_config()).train_regress(unweighted_rows(task, fold.train));
        const std::vector<double> p = regression_values(model->predict(select_rows(task.x, fold.test)));
        ORVEX_REQUIRE(p.size() == fold.test.size(), "geo_xgboost: a fold model predicted another number of rows");
        std::vector<double>& e = errors[f];
        e.resize(p.size());
        for (std::size_t t = 0; t < p.size(); ++t) e[t] = std::abs(task.y[fold.test[t]] - p[t]);
    });
    for (std::size_t f = 0; f < folds.size(); ++f)
        for (std::size_t t = 0; t < folds[f].test.size(); ++t) out[folds[f].test[t]] = errors[f][t];
    return out;
}

std::unique_ptr<TrainedGeoXGBoost> GeoXGBoost::train_geo(const RegressionTask& task) const {
    check_domains(*this);
    check_coords(task);
    const std::uint64_t n = task.n_rows();
    // A bandwidth at or above kMinBandwidth is refused when n - 1 neighbours would fall short of
    // it. A smaller bandwidth passes, since it can only have been set explicitly.
    if (bandwidth >= kMinBandwidth && n <= kMinBandwidth)
        raise_invalid(format("bandwidth {} cannot be honoured with n={} samples: it would be clamped to n-1={} "
                             "neighbours, below the {}-neighbour minimum for reliable geographically weighted fits "
                             "(Kalvessin). Provide at least {} samples, or explicitly request a sub-minimum bandwidth "
                             "via with_bandwidth() for toy data",
                             bandwidth, n, n - 1, kMinBandwidth, kMinBandwidth + 1));
    const std::uint64_t k = std::min<std::uint64_t>(bandwidth, n - 1);

    auto out = std::make_unique<TrainedGeoXGBoost>();
    out->global_model = XGBoost(booster_config()).train_regress(task);
    const std::vector<double> ghat = regression_values(out->global_model->predict(task.x));
    ORVEX_REQUIRE(ghat.size() == n, "geo_xgboost: the global model predicted another number of rows");
    std::vector<double> oob;
    // Out-of-fold errors are needed only for data-driven blend weights, so a fixed alpha skips the
    // extra fold fits.
    if (!alpha) oob = global_oob_errors(task, ghat);

    std::vector<std::optional<LocalFit>> local(n);
    // Each parallel task writes only its own slot of local.
    parallel_for(n, [&](std::size_t i) { local[i] = train_geo_inner(task, i, k); });

    out->blend_weights = allocate<double>(n, "blend weights");
    out->local_models.resize(n);
    out->local_importances.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A location without a local fit uses the global in-sample prediction as its local value.
        const double ell = local[i] ? local[i]->prediction : ghat[i];
        if (alpha) {
            out->blend_weights[i] = *alpha;
        } else {
            const double l = std::abs(task.y[i] - ell), o = oob[i];
            // When the global out-of-fold error o is at least the local error l, the weight is 1.
            // Otherwise 1 - (l - o)/l works out to o/l. For example, l = 4 and o = 1 give 0.25.
            out->blend_weights[i] = o >= l ? 1.0 : std::max(0.0, 1 - (l - o) / std::max(l, kMinError));
        }
        if (local[i]) {
            // The importances are read before the model is moved out of local[i].
            out->local_importances[i] = local[i]->model->feature_importance();
            out->local_models[i] = std::move(local[i]->model);
        }
    }
    out->coords = coords;
    out->feature_names = task.feature_names;
    return out;
}

// Scores a bandwidth as the root-mean-square leave-one-out error over the locations that get a
// local fit. It returns infinity when none does.
double GeoXGBoost::loo_cv_criterion(const RegressionTask& task) const {
    const std::size_t n = task.n_rows();
    ORVEX_REQUIRE(coords.size() == n && n > 0, "loo_cv_criterion: one location per row is required");
    const std::uint64_t k = std::min<std::uint64_t>(bandwidth, n - 1);
    std::vector<std::optional<double>> squared(n);
    parallel_for(n, [&](std::size_t i) {
        // Only the prediction is wanted; the model is dropped at once.
        if (const std::optional<LocalFit> fit = train_geo_inner(task, i, k)) {
            const double e = task.y[i] - fit->prediction;
            squared[i] = e * e;
        }
    });
    double sum = 0;
    std::size_t count = 0;
    for (const std::optional<double>& s : squared)
        if (s) {
            sum += *s;
            ++count;
        }
    if (count == 0) return std::numeric_limits<double>::infinity();
    return std::sqrt(sum / static_cast<double>(count));
}

// Keeps candidates in the given order, including duplicates, and drops 0 and any value of n or
// more, which could not be honoured as a neighbour count.
std::vector<std::uint64_t> GeoXGBoost::sweep_candidates(const std::optional<std::vector<std::uint64_t>>& given,
                                                         std::uint64_t n) {
    const std::span<const std::uint64_t> from =
        given ? std::span<const std::uint64_t>(*given) : std::span<const std::uint64_t>(kDefaultCandidates);
    std::vector<std::uint64_t> out;
    for (std::uint64_t c : from)
        if (c != 0 && c < n) out.push_back(c);
    if (out.empty()) raise(OrvexError::other("no valid candidate bandwidths (all >= number of samples?)"));
    return out;
}

BandwidthSelection GeoXGBoost::select_bandwidth(const RegressionTask& task,
                                                const std::vector<std::uint64_t>& candidates) const {
    check_domains(*this);
    check_coords(task);
    // Every candidate is checked against the minimum before any fitting, so one small value
    // refuses the whole sweep.
    for (std::uint64_t c : candidates)
        if (c < kMinBandwidth)
            raise_invalid(format("candidate bandwidth {} is below the minimum of {} neighbours: geographically "
                                 "weighted models are unreliable with fewer than ~30 units per neighbourhood "
                                 "(Kalvessin). Use with_bandwidth() directly if you really need a smaller value on "
                                 "toy data",
                                 c, kMinBandwidth));
    const std::uint64_t n = task.n_rows();
    if (n - 1 < kMinBandwidth)
        raise_invalid(format("dataset with n={} samples cannot satisfy the {}-neighbour minimum: each location has at "
                             "most n-1={} neighbours, so every candidate bandwidth would silently clamp to the same "
                             "value and the selection sweep would be meaningless. Bandwidth selection needs at least "
                             "{} samples; use with_bandwidth() directly for toy data",
                             n, kMinBandwidth, n - 1, kMinBandwidth + 1));
    if (candidates.empty()) raise_invalid("bandwidth selection needs at least one candidate bandwidth");
    BandwidthSelection out;
    out.scores.reserve(candidates.size());
    for (std::uint64_t c : candidates) {
        // Each candidate is scored on a copy of the learner, so this object's bandwidth stays
        // unchanged.
        GeoXGBoost at = *this;
        at.bandwidth = c;
        out.scores.emplace_back(c, at.loo_cv_criterion(task));
    }
    // A candidate without a finite error (no location had enough weighted
    // neighbours, or the fits diverged) says nothing about the bandwidth, so
    // it can never be chosen; when none has one there is nothing to choose.
    const std::pair<std::uint64_t, double>* best = nullptr;
    for (const auto& s : out.scores)
        if (std::isfinite(s.second) && (!best || s.second < best->second)) best = &s;
    if (!best) {
        std::string tried;
        for (std::uint64_t c : candidates) tried += (tried.empty() ? "" : ", ") + std::to_string(c);
        raise_invalid(format("bandwidth selection found no candidate with a finite leave-one-out error (candidates: "
                             "{}): no location had 3 neighbours with positive kernel weight, or the local fits gave "
                             "non-finite errors; bandwidth is left unchanged",
                             tried));
    }
    out.best = best->first;
    return out;
}

}  // namespace orvex
