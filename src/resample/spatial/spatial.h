// Spatial cross-validation: folds that keep test samples apart from the
// samples a model trains on, by grid cells of the locations (block CV) or by
// removing training samples near the test samples (buffer CV).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "param_domain.h"
#include "resample/resample.h"
#include "task/location.h"

namespace orvex {

// Samples are dealt to folds by the square grid cell their location falls
// in: cells numbered row by row, cell number mod n_folds. No randomness.
class SpatialBlockCV final : public Resample {
public:
    SpatialBlockCV() = default;
    SpatialBlockCV(std::uint64_t n_folds, std::vector<Location> coords, std::optional<double> block_size)
        : n_folds(n_folds), coords(std::move(coords)), block_size(block_size) {}
    // Folds with an empty test or training side are left out; throws
    // InvalidParameter when none remains, for no folds or a block size that
    // is not a positive number, DimensionMismatch when n_samples is not the
    // location count.
    std::vector<Fold> splits(std::uint64_t n_samples) const override;

    std::uint64_t n_folds = 5;
    std::vector<Location> coords;
    std::optional<double> block_size;  // absent: a ceil(sqrt(n_folds))-square grid over the bounding box
};

// Shuffled k-fold (the shuffle of CrossValidation) whose training sides drop
// every sample closer than buffer_distance to a test sample of the fold.
struct SpatialBufferCV {
    std::uint64_t n_folds = 5;
    std::vector<Location> coords;
    double buffer_distance = 0;  // 0 or below: no buffer
    std::uint64_t seed = 42;

    static constexpr ParamDomain<SpatialBufferCV> kDomains[] = {
        {"buffer_distance", &SpatialBufferCV::buffer_distance, Domain::Number},
    };

    // Exactly n_folds folds, training sides possibly empty. Throws
    // DimensionMismatch, or InvalidParameter unless 1 <= n_folds <= n_samples.
    std::vector<Fold> splits(std::uint64_t n_samples) const;
};

}  // namespace orvex
