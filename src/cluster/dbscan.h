// Density-based clustering: rows with at least min_pts rows (themselves
// included) within eps are core rows; clusters grow from core rows through
// their neighbourhoods, and rows reached by no cluster are noise (-1).
#pragma once

#include <cstdint>
#include <vector>

#include "param_domain.h"
#include "task/matrix.h"

namespace orvex {

struct DBSCAN {
    double eps = 0.5;             // inclusive radius
    std::uint64_t min_pts = 5;    // neighbourhood size of a core row

    // A NaN or negative radius would leave every neighbourhood empty, every
    // row noise.
    static constexpr ParamDomain<DBSCAN> kDomains[] = {
        {"eps", &DBSCAN::eps, Domain::AtLeastZero},
    };

    // Rows within eps of row i, ascending, by a scan of every row.
    std::vector<std::size_t> range_query(const Matrix& x, std::size_t i) const;
    // One label per row: clusters numbered from 0 in the order their opening
    // core rows come, -1 for noise. Throws InvalidParameter for a NaN or
    // infinite value.
    std::vector<std::int32_t> fit_predict(const Matrix& x) const;
    // fit_predict keeping at most `budget` neighbour entries from its
    // up-front search (the labels do not depend on it).
    std::vector<std::int32_t> fit_predict(const Matrix& x, std::size_t budget) const;
};

}  // namespace orvex
