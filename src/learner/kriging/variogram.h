// The variogram of a spatial field: how the expected half squared difference
// of two values grows with the distance between their locations. Estimated
// from point pairs binned by distance (the empirical variogram) and fitted
// with one of five model families by a fixed weighted grid search, so a fit
// is reproducible to the last bit and needs no optimiser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/location.h"

namespace orvex {

enum class VariogramModel : std::uint8_t { Spherical, Exponential, Gaussian, Matern32, Matern52 };

// "Spherical", ..., "Matern52".
std::string_view display_name(VariogramModel m);
// The display name in lower case: "spherical", ..., "matern52".
std::string lower_name(VariogramModel m);
// The family whose lower-case name is exactly `name`; none for any other
// text (no case folding, no trimming).
std::optional<VariogramModel> variogram_model_named(std::string_view name);

struct VariogramFit {
    double nugget = 0;  // >= 0: the jump just above distance 0
    double sill = 0;    // nugget + partial sill
    double range = 0;   // > 0: the distance scale
    VariogramModel model = VariogramModel::Spherical;

    // The plateau above the nugget, never negative.
    double partial_sill() const { return sill > nugget ? sill - nugget : 0.0; }
};

// The model's semivariance at distance h: 0 at h <= 0 (not the nugget), the
// family's curve from the nugget towards the sill beyond. Only the spherical
// model reaches its sill, at and beyond the range.
double semivariance(const VariogramFit& fit, double h);

// One entry per non-empty distance bin, bins in increasing order: the bin's
// centre distance, its mean semivariance and its number of point pairs (the
// bin's weight in the fit).
struct EmpiricalVariogram {
    std::vector<double> lags;
    std::vector<double> semivariances;
    std::vector<double> counts;
};

// The largest distance between two of the locations; 0 for fewer than two.
double max_pairwise_distance(const std::vector<Location>& coords);

// Half squared differences of `values` over every pair of locations at most
// max_dist apart, averaged in n_lags (>= 1) equal-width bins. The memory used
// is bounded by the number of pairs whatever n_lags is: bins that no pair can
// fill are never allocated.
EmpiricalVariogram empirical_variogram(const std::vector<Location>& coords, const std::vector<double>& values,
                                       std::uint64_t n_lags, double max_dist);

// The model of family `model` that minimises the pair-weighted squared
// relative error against the empirical variogram: a 10 x 15 x 20 grid over
// nugget, partial sill and range scaled by the largest semivariance and by
// max_dist, then a 9 x 9 x 9 grid around its best point; the first of equal
// losses wins.
VariogramFit fit_variogram(const EmpiricalVariogram& ev, double max_dist, VariogramModel model);

}  // namespace orvex
