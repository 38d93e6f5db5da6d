#include "preprocess/smote.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "neighbours/kd_tree.h"
#include "parallel.h"
#include "random.h"
#include "memory.h"

namespace orvex {
namespace {

// Neighbour lists kept for reuse are capped at this many entries in total, so
// a large k_neighbors on a large class cannot exhaust memory; beyond it lists
// are rebuilt for every draw (the result is the same).
constexpr std::size_t kNeighbourCacheEntries = std::size_t{1} << 25;

// Sizes from the input saturate rather than wrap; a saturated size is then
// refused by the reservation as more than memory can hold.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

bool has_nan(const Matrix& x) {
    return std::any_of(x.data().begin(), x.data().end(), [](double v) { return std::isnan(v); });
}

struct Neighbours {
    std::size_t n_candidates = 0;
    std::vector<std::size_t> nearest;  // rows, nearest first
};

// The interpolating oversampler both classes share. With `coords` null there
// is no spatial side: every other member of the class is a candidate, so no
// attempt is ever dropped.
class Oversampler {
public:
    Oversampler(const ClassificationTask& task, std::uint64_t k_neighbors, std::uint64_t seed,
                const std::vector<Location>* coords, std::optional<double> radius)
        : task_(task), x_(task.x), d_(task.n_cols()), k_(k_neighbors), rng_(seed), coords_(coords), radius_(radius) {}

    SpatialSmote::Result run() {
        const std::size_t n = task_.n_rows();
        const std::size_t n_classes = task_.n_classes();
        // Members of every class in ascending row order (a counting sort).
        std::vector<std::size_t> start(n_classes + 1, 0);
        for (std::uint64_t y : task_.y) ++start[y + 1];
        std::size_t target = 0;
        for (std::size_t c = 0; c < n_classes; ++c) target = std::max(target, start[c + 1]);
        std::size_t synthetic = 0;
        for (std::size_t c = 0; c < n_classes; ++c)
            if (start[c + 1] > 0) synthetic = saturating_add(synthetic, target - start[c + 1]);
        for (std::size_t c = 0; c < n_classes; ++c) start[c + 1] += start[c];
        members_.resize(n);
        {
            std::vector<std::size_t> next(start.begin(), start.end() - 1);
            for (std::size_t i = 0; i < n; ++i) members_[next[task_.y[i]]++] = i;
        }

        const std::size_t max_rows = saturating_add(n, synthetic);
        std::vector<double> data;
        reserve_or_throw(data, saturating_mul(max_rows, d_), "feature values of the balanced rows");
        data.insert(data.end(), x_.data().begin(), x_.data().end());
        std::vector<std::uint64_t> labels;
        reserve_or_throw(labels, max_rows, "labels of the balanced rows");
        labels.insert(labels.end(), task_.y.begin(), task_.y.end());
        std::vector<Location> out_coords;
        if (coords_) {
            reserve_or_throw(out_coords, max_rows, "locations of the balanced rows");
            out_coords.insert(out_coords.end(), coords_->begin(), coords_->end());
        }

        std::vector<double> row(d_);
        for (std::size_t c = 0; c < n_classes; ++c) {
            const std::size_t m = start[c + 1] - start[c];
            if (m == 0 || m == target) continue;
            const std::size_t deficit = target - m;
            const std::size_t* mem = members_.data() + start[c];
            const std::size_t k_eff = std::max<std::uint64_t>(1, std::min<std::uint64_t>(k_, m - 1));
            prepare_class(mem, m, k_eff, deficit);
            // Without a radius every attempt succeeds, so the limit is never
            // reached before the deficit is filled.
            const std::size_t limit = deficit > SIZE_MAX / 10 ? SIZE_MAX : deficit * 10;
            std::size_t generated = 0, attempts = 0;
            while (generated < deficit && attempts < limit) {
                if (attempts % 1024 == 0) cancel_point();
                const std::size_t p = static_cast<std::size_t>(rng_.below(m));
                ++attempts;
                const std::size_t b = mem[p];
                const double* xb = x_.row(b);
                if (m == 1) {
                    for (std::size_t f = 0; f < d_; ++f) row[f] = xb[f] + (rng_.next_f64_unit52() * 0.02 + -0.01);
                    data.insert(data.end(), row.begin(), row.end());
                    labels.push_back(c);
                    if (coords_) out_coords.push_back((*coords_)[b]);
                    ++generated;
                    continue;
                }
                const Neighbours& nb = neighbours_of(mem, m, p, k_eff);
                if (nb.n_candidates == 0) continue;  // dropped: nothing within the radius
                const std::size_t q =
                    static_cast<std::size_t>(rng_.below(std::min<std::size_t>(k_eff, nb.n_candidates)));
                const std::size_t a = nb.nearest[q];
                const double u = rng_.next_f64_unit52();
                const double* xa = x_.row(a);
                for (std::size_t f = 0; f < d_; ++f) row[f] = xb[f] + u * (xa[f] - xb[f]);
                data.insert(data.end(), row.begin(), row.end());
                labels.push_back(c);
                if (coords_) {
                    const Location& lb = (*coords_)[b];
                    const Location& la = (*coords_)[a];
                    out_coords.emplace_back(lb.first + u * (la.first - lb.first), lb.second + u * (la.second - lb.second));
                }
                ++generated;
            }
        }

        const std::size_t rows = labels.size();
        ClassificationTask out = ClassificationTask::make(task_.id, Matrix(rows, d_, std::move(data)), std::move(labels))
                                     .with_feature_names(task_.feature_names)
                                     .with_feature_types(task_.feature_types)
                                     .with_class_names(task_.class_names);
        return {std::move(out), std::move(out_coords)};
    }

private:
    // The candidates of member p (every other member, within the radius when
    // there is one), their k_eff nearest in feature space kept in order of
    // distance, equal distances in ascending row order (NaN distances last).
    Neighbours search(const std::size_t* mem, std::size_t m, std::size_t p, std::size_t k_eff) const {
        const std::size_t b = mem[p];
        if (tree_) {
            Neighbours nb;
            nb.n_candidates = m - 1;
            tree_->nearest(b, k_eff, nb.nearest);
            return nb;
        }
        const double* xb = x_.row(b);
        std::vector<std::pair<double, std::size_t>> cand;
        cand.reserve(m - 1);
        for (std::size_t j = 0; j < m; ++j) {
            if (j == p) continue;
            if (coords_ && radius_ && !within_radius((*coords_)[b], (*coords_)[mem[j]])) continue;
            const double* xj = x_.row(mem[j]);
            double s = 0;
            for (std::size_t f = 0; f < d_; ++f) {
                const double t = xj[f] - xb[f];
                s += t * t;
            }
            cand.emplace_back(std::sqrt(s), j);
        }
        Neighbours nb;
        nb.n_candidates = cand.size();
        const std::size_t keep = std::min(k_eff, cand.size());
        // Member positions ascend with row numbers, so ordering by
        // (distance, position) is the stable order by distance.
        auto before = [](const std::pair<double, std::size_t>& l, const std::pair<double, std::size_t>& r) {
            if (less_nan_last(l.first, r.first)) return true;
            if (less_nan_last(r.first, l.first)) return false;
            return l.second < r.second;
        };
        std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(keep), cand.end(), before);
        nb.nearest.reserve(keep);
        for (std::size_t i = 0; i < keep; ++i) nb.nearest.push_back(mem[cand[i].second]);
        return nb;
    }

    bool within_radius(const Location& a, const Location& b) const {
        return planar_distance(a, b) <= *radius_;  // NaN: not within
    }

    // A class's neighbour lists are reused across its draws while they fit
    // the cache budget; when most members will be drawn anyway they are all
    // found up front, in parallel (each list depends only on the data).
    void prepare_class(const std::size_t* mem, std::size_t m, std::size_t k_eff, std::size_t deficit) {
        cache_.clear();
        cached_.clear();
        // Without a radius every other member is a candidate, and a k-d tree
        // finds the same nearest ones as a scan when the values are finite.
        tree_.reset();
        if (m >= 2 && !radius_ && class_is_finite(mem, m))
            tree_.emplace(x_, std::vector<std::size_t>(mem, mem + m));
        cache_on_ = m >= 2 && m <= kNeighbourCacheEntries / k_eff;
        if (!cache_on_) return;
        cache_.resize(m);
        cached_.assign(m, 0);
        if (deficit >= m / 2) {
            parallel_for(m, [&](std::size_t p) { cache_[p] = search(mem, m, p, k_eff); }, 64);
            std::fill(cached_.begin(), cached_.end(), 1);
        }
    }

    bool class_is_finite(const std::size_t* mem, std::size_t m) const {
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t f = 0; f < d_; ++f)
                if (!std::isfinite(x_(mem[j], f))) return false;
        return true;
    }

    const Neighbours& neighbours_of(const std::size_t* mem, std::size_t m, std::size_t p, std::size_t k_eff) {
        if (!cache_on_) {
            scratch_ = search(mem, m, p, k_eff);
            return scratch_;
        }
        if (!cached_[p]) {
            cache_[p] = search(mem, m, p, k_eff);
            cached_[p] = 1;
        }
        return cache_[p];
    }

    const ClassificationTask& task_;
    const Matrix& x_;
    std::size_t d_;
    std::uint64_t k_;
    Rng rng_;
    const std::vector<Location>* coords_;
    std::optional<double> radius_;
    std::vector<std::size_t> members_;
    std::optional<KdTree> tree_;
    bool cache_on_ = false;
    std::vector<Neighbours> cache_;
    std::vector<char> cached_;
    Neighbours scratch_;
};

}  // namespace

ClassificationTask Smote::balance(const ClassificationTask& task) const {
    if (task.weights)
        raise_invalid("resampling a weighted task is not supported; the synthetic samples' weights are undefined "
                      "\u2014 remove with_weights() before SMOTE");
    if (has_nan(task.x))
        raise_invalid("resampling requires NaN-free features: SMOTE/ADASYN interpolate between k-nearest "
                      "neighbours, and NaN corrupts both the distances and the synthetic samples -- impute missing "
                      "values BEFORE resampling (note: a Pipeline's resampler stage runs before its transformers, "
                      "so put the Imputer in its own earlier step)");
    return Oversampler(task, k_neighbors, seed, nullptr, std::nullopt).run().task;
}

SpatialSmote::Result SpatialSmote::balance(const ClassificationTask& task, const std::vector<Location>& coords) const {
    check_domains(*this);
    if (task.weights)
        raise_invalid("resampling a weighted task is not supported; the synthetic samples' weights are undefined "
                      "\u2014 remove with_weights() before SpatialSmote");
    if (coords.size() != task.n_rows()) raise(OrvexError::dimension_mismatch(task.n_rows(), coords.size()));
    if (has_nan(task.x))
        raise_invalid("resampling requires NaN-free features -- impute missing values before SpatialSmote (its "
                      "neighbour search and interpolation cannot handle NaN)");
    check_finite_locations(coords);
    return Oversampler(task, k_neighbors, seed, &coords, max_spatial_distance).run();
}

}  // namespace orvex
