// Oversampling by interpolation: every class below the size of the largest
// class receives synthetic rows, each on the segment between a row of the
// class and one of its nearest same-class neighbours (a class of one row
// receives jittered copies). `SpatialSmote` does the same for rows that carry
// a location, optionally limiting neighbours to a spatial radius, and
// interpolates the locations too.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "param_domain.h"
#include "task/location.h"
#include "task/task.h"

namespace orvex {

struct Smote {
    std::uint64_t k_neighbors = 5;  // 0 behaves as 1
    std::uint64_t seed = 42;

    // The input rows first, unchanged and in order, then the synthetic rows
    // class by class in ascending label order. Throws InvalidParameter for a
    // weighted task or a NaN feature.
    ClassificationTask balance(const ClassificationTask& task) const;
};

struct SpatialSmote {
    std::optional<double> max_spatial_distance;  // inclusive
    std::uint64_t k_neighbors = 5;
    std::uint64_t seed = 42;

    // A NaN or negative radius admits no neighbour: no class would get a
    // synthetic row.
    static constexpr ParamDomain<SpatialSmote> kDomains[] = {
        {"max_spatial_distance", &SpatialSmote::max_spatial_distance, Domain::AtLeastZero},
    };

    struct Result {
        ClassificationTask task;
        std::vector<Location> coords;  // one per row of `task`
    };
    // As Smote::balance, with one location per row. A class whose bases find
    // no neighbour within the radius may end below the target after 10 x its
    // deficit attempts. Throws InvalidParameter (weighted task, NaN feature,
    // non-finite location) or DimensionMismatch (location count).
    Result balance(const ClassificationTask& task, const std::vector<Location>& coords) const;
};

}  // namespace orvex
