#include "resample/spatial/spatial.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"
#include "kernels/rules.h"
#include "parallel.h"

namespace orvex {

std::vector<Fold> SpatialBlockCV::splits(std::uint64_t n) const {
    if (n != coords.size()) raise(OrvexError::dimension_mismatch(n, coords.size()));
    const std::uint64_t k = n_folds;
    if (k == 0) raise_invalid("SpatialBlockCV requires at least 1 fold");
    // A NaN or infinite cell side has no grid either.
    if (block_size && !(*block_size > 0 && std::isfinite(*block_size)))
        raise_invalid(format("SpatialBlockCV block_size must be positive, got {}", *block_size));

    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (const Location& p : coords) {
        min_x = std::min(min_x, p.first);
        min_y = std::min(min_y, p.second);
        max_x = std::max(max_x, p.first);
        max_y = std::max(max_y, p.second);
    }
    // The absolute epsilon keeps the samples at the maximum inside the last
    // cell when the range is small; for a large range it is lost, and those
    // samples start the next row of cells.
    const double eps = kDoubleEpsilon;
    std::uint64_t n_cols;
    double width, height;
    if (block_size) {
        width = height = *block_size;
        n_cols = std::max<std::uint64_t>(1, saturating_u64(std::ceil((max_x - min_x + eps) / *block_size)));
    } else {
        const std::uint64_t c = saturating_u64(std::ceil(std::sqrt(static_cast<double>(k))));
        n_cols = c;
        width = (max_x - min_x + eps) / static_cast<double>(c);
        height = (max_y - min_y + eps) / static_cast<double>(c);
    }

    std::vector<std::uint64_t> fold_of(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i) {
        const std::uint64_t col = saturating_u64(std::floor((coords[i].first - min_x) / width));
        const std::uint64_t row = saturating_u64(std::floor((coords[i].second - min_y) / height));
        fold_of[i] = (row * n_cols + col) % k;  // wrapping on purpose
    }
    // Only folds that hold a sample can have a test side, so at most n folds
    // are built whatever n_folds is.
    std::vector<std::uint64_t> used = fold_of;
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::vector<std::uint64_t> dense(coords.size());
    for (std::size_t i = 0; i < coords.size(); ++i)
        dense[i] = static_cast<std::uint64_t>(std::lower_bound(used.begin(), used.end(), fold_of[i]) - used.begin());
    std::vector<Fold> all = folds_from_assignment(dense, used.size());
    std::vector<Fold> folds;
    for (Fold& f : all)
        if (!f.train.empty()) folds.push_back(std::move(f));
    if (folds.empty())
        raise_invalid(format("SpatialBlockCV produced no usable folds ({} requested): every fold had an empty train "
                             "or test side -- all samples fall in a single grid cell? Use more samples, a smaller "
                             "block_size, or fewer folds",
                             k));
    return folds;
}

std::vector<Fold> SpatialBufferCV::splits(std::uint64_t n) const {
    check_domains(*this);
    if (n != coords.size()) raise(OrvexError::dimension_mismatch(n, coords.size()));
    const std::uint64_t k = n_folds;
    if (!(k >= 1 && k <= n))
        raise_invalid(format("SpatialBufferCV requires n_folds in 1..=n_samples, got n_folds={}, n_samples={}", k, n));
    const std::vector<std::uint64_t> order = shuffled_rows(n, seed);
    // A distance is never below 0, so such a buffer removes nothing.
    const bool removes = buffer_distance > 0;
    // A candidate whose x lies at least `reach` from a test sample's x is at
    // least buffer_distance away from it (the margin covers the rounding of
    // the distance), so only test samples inside that x window are measured.
    const double reach = buffer_distance * (1 + 1e-9);

    std::vector<Fold> folds(k);
    parallel_for(k, [&](std::size_t f) {
        const auto [begin, end] = kfold_block(n, k, f);
        Fold& fold = folds[f];
        fold.test.assign(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<std::pair<double, std::uint64_t>> by_x;
        if (removes) {
            by_x.reserve(fold.test.size());
            for (std::uint64_t t : fold.test) by_x.emplace_back(coords[t].first, t);
            std::sort(by_x.begin(), by_x.end(), [](const auto& a, const auto& b) {
                return less_nan_last(a.first, b.first) || (!less_nan_last(b.first, a.first) && a.second < b.second);
            });
        }
        auto keep = [&](std::uint64_t c) {
            if (!removes) return true;
            const Location& pc = coords[c];
            auto it = std::partition_point(by_x.begin(), by_x.end(),
                                           [&](const std::pair<double, std::uint64_t>& t) { return t.first - pc.first <= -reach; });
            for (; it != by_x.end() && it->first - pc.first < reach; ++it)
                if (planar_distance(pc, coords[it->second]) < buffer_distance) return false;
            return true;
        };
        fold.train.reserve(n - (end - begin));
        for (std::uint64_t p = 0; p < n; ++p) {
            if (p == begin) p = end;
            if (p >= n) break;
            if (keep(order[p])) fold.train.push_back(order[p]);
        }
    }, 2);
    return folds;
}

}  // namespace orvex
