// A sample's location in the plane, and the plain Euclidean distance between
// two of them, which every spatial tool measures with.
#pragma once

#include <cmath>
#include <utility>

namespace orvex {

using Location = std::pair<double, double>;  // (x, y)

inline double planar_distance(const Location& a, const Location& b) {
    const double dx = a.first - b.first, dy = a.second - b.second;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace orvex
