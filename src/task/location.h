// A sample's location in the plane, and the plain Euclidean distance between
// two of them, which every spatial tool measures with.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "error.h"

namespace orvex {

using Location = std::pair<double, double>;  // (x, y)

inline double planar_distance(const Location& a, const Location& b) {
    const double dx = a.first - b.first, dy = a.second - b.second;
    return std::sqrt(dx * dx + dy * dy);
}

// Distances to a NaN or infinite location order nothing, so the spatial
// tools refuse one: InvalidParameter "non-finite coordinate at index {}: ({},
// {}) — every sample needs a finite georeference" at the first such location.
inline void check_finite_locations(const std::vector<Location>& coords) {
    for (std::size_t i = 0; i < coords.size(); ++i)
        if (!std::isfinite(coords[i].first) || !std::isfinite(coords[i].second))
            raise_invalid(format("non-finite coordinate at index {}: ({}, {}) \u2014 every sample needs a finite "
                                 "georeference",
                                 i, coords[i].first, coords[i].second));
}

}  // namespace orvex
