#include "learner/kriging/kriging_hybrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "memory.h"

namespace orvex {

namespace {

constexpr const char* kName = "KrigingHybrid";
constexpr double kTwoThirds = 0.6666666666666666;
constexpr double kCoincident = 1e-8;        // neighbours closer than this are one location
constexpr double kSingularPivot = 1e-12;    // smallest scaled pivot of the kriging system
constexpr double kSmallest = std::numeric_limits<double>::min();
// The k-d tree finds a query's neighbours where they are few next to the
// training locations (at most one per this many); otherwise a selection over
// all of them is faster.
constexpr std::size_t kTreeRowsPerNeighbour = 4;
// About how many multiply-adds of elimination run between two cancellation
// points, and at most how many queries.
constexpr std::size_t kWorkPerPoint = std::size_t{1} << 16;
constexpr std::size_t kMaxQueriesPerPoint = 256;

const std::vector<double>& regression_values(const Prediction& p) {
    return base_values(p, kName, "expected regression prediction");
}

// row[c] -= f * pivot[c] for c < len. Several vectors a pass: the loop of one
// made the elimination's speed hang on where the loop happened to lie in the
// code (a quarter slower at worst).
void subtract_scaled(double* __restrict row, const double* __restrict pivot, std::size_t len, double f) {
#pragma GCC unroll 4
    for (std::size_t c = 0; c < len; ++c) row[c] -= f * pivot[c];
}

// Solves a x = b in place (b becomes x) by Gaussian elimination with scaled
// partial pivoting: each row's scale is its largest magnitude before
// elimination, and a column whose best scaled pivot is below 1e-12 (or NaN)
// makes the system singular. `a`: n x n, row-major.
void solve_kriging_system(std::vector<double>& a, std::vector<double>& b, std::vector<double>& scale,
                          std::size_t n) {
    for (std::size_t r = 0; r < n; ++r) {
        double s = 0;
        for (std::size_t c = 0; c < n; ++c) s = std::max(s, std::abs(a[r * n + c]));
        scale[r] = std::max(s, kSmallest);
    }
    // A column's step takes about (n - k)^2 multiply-adds.
    const std::size_t columns_per_point = std::max<std::size_t>(kWorkPerPoint / n / n, 1);
    for (std::size_t k = 0; k < n; ++k) {
        if ((k + 1) % columns_per_point == 0) cancel_point();
        std::size_t p = k;
        double best = std::abs(a[k * n + k]) / scale[k];
        for (std::size_t r = k + 1; r < n; ++r) {
            const double ratio = std::abs(a[r * n + k]) / scale[r];
            if (ratio > best) best = ratio, p = r;
        }
        if (!(best >= kSingularPivot))
            raise(OrvexError::numerical("singular kriging system (duplicate or degenerate coordinates?)"));
        if (p != k) {
            std::swap_ranges(a.begin() + k * n, a.begin() + (k + 1) * n, a.begin() + p * n);
            std::swap(b[k], b[p]);
            std::swap(scale[k], scale[p]);
        }
        const double* pivot = a.data() + k * n;
        for (std::size_t r = k + 1; r < n; ++r) {
            double* row = a.data() + r * n;
            const double f = row[k] / pivot[k];
            if (f == 0) continue;
            subtract_scaled(row + k, pivot + k, n - k, f);
            b[r] -= f * b[k];
        }
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = 0;
        for (std::size_t c = i + 1; c < n; ++c) s += a[i * n + c] * b[c];
        b[i] = (b[i] - s) / a[i * n + i];
    }
}

// Working memory of the predictions of one call, reused from query to query.
struct KrigingScratch {
    std::vector<Neighbour> order;    // every training location, where no tree serves
    std::vector<std::size_t> reps;   // training index representing each group
    std::vector<double> sums;        // residual sum of each group
    std::vector<double> sizes;       // member count of each group
    std::vector<double> a, b, scale; // the kriging system
};

}  // namespace

KrigingLookup TrainedKrigingHybrid::make_lookup() const {
    KrigingLookup out;
    // Where the fitted sill is negligible against the residuals' spread, the
    // field carries no usable spatial signal and the base stands alone.
    const std::size_t n = coords_.size();
    const double denom = static_cast<double>(std::max<std::size_t>(n, 1));
    double mean = 0;
    for (double r : residuals_) mean += r;
    mean /= denom;
    double var = 0;
    for (double r : residuals_) var += (r - mean) * (r - mean);
    var /= denom;
    out.spatial = !(std::max(1e-9 * var, kSmallest) > variogram_.sill);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, n_neighbors_));
    if (!out.spatial || k > n / kTreeRowsPerNeighbour) return out;
    // The tree measures a location's distance as planar_distance does: the
    // squared differences summed from x to y, then the square root.
    std::vector<double> xy(checked_product(n, 2));
    for (std::size_t i = 0; i < n; ++i) xy[2 * i] = coords_[i].first, xy[2 * i + 1] = coords_[i].second;
    out.locations = std::make_unique<const Matrix>(n, 2, std::move(xy));
    out.tree.emplace(*out.locations);
    return out;
}

std::unique_ptr<TrainedKrigingHybrid> KrigingHybrid::train_regress_geo(const RegressionTask& task) const {
    check_domains(config);
    refuse_weights(task, kName);
    if (coords_.size() != task.n_rows()) raise(OrvexError::dimension_mismatch(task.n_rows(), coords_.size()));
    check_finite_locations(coords_);
    std::unique_ptr<Learner> learner = factory_();
    std::unique_ptr<TrainedModel> base = train_base(*learner, task);
    learner.reset();
    const Prediction fitted = base->predict(task.x);
    const std::vector<double>& p = regression_values(fitted);
    require_base_rows(p.size(), task.n_rows(), kName);
    std::vector<double> residuals(task.n_rows());
    for (std::size_t i = 0; i < residuals.size(); ++i) residuals[i] = task.y[i] - p[i];
    const double max_dist = max_pairwise_distance(coords_) * kTwoThirds;
    const EmpiricalVariogram ev = empirical_variogram(coords_, residuals, config.n_lags, max_dist);
    const VariogramFit fit = fit_variogram(ev, max_dist, config.variogram_model);
    return std::make_unique<TrainedKrigingHybrid>(coords_, std::move(residuals), fit, std::move(base),
                                                  config.n_neighbors);
}

std::vector<double> TrainedKrigingHybrid::predict_spatial(const Matrix& x, const std::vector<Location>& coords) const {
    if (coords.size() != x.rows()) raise(OrvexError::dimension_mismatch(x.rows(), coords.size()));
    check_finite_locations(coords);
    const Prediction base = base_->predict(x);
    std::vector<double> out = regression_values(base);
    require_base_rows(out.size(), x.rows(), kName);

    const KrigingLookup& lookup = lookup_.get([&] { return make_lookup(); });
    if (!lookup.spatial) return out;

    const std::size_t n = coords_.size();
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, n_neighbors_));
    KrigingScratch s;
    KdTree::Scratch search;
    // The largest system, k neighbours in k groups, is asked for once: a huge
    // n_neighbors over many training rows fails here as MemoryError.
    reserve_or_throw(s.a, checked_product(k + 1, k + 1), "kriging system entries");
    if (!lookup.tree) s.order.resize(n);
    // Small systems are solved many between two cancellation points, large
    // ones have points between their elimination steps too.
    const std::size_t queries_per_point = std::clamp<std::size_t>(kWorkPerPoint / k / k / k, 1, kMaxQueriesPerPoint);
    for (std::size_t q = 0; q < coords.size(); ++q) {
        if (q % queries_per_point == 0) cancel_point();
        const Location& at = coords[q];
        // The k nearest training locations, nearer first, equal distances by
        // training index: the first k of a stable sort by distance.
        std::span<const Neighbour> near;
        if (lookup.tree) {
            const double point[2] = {at.first, at.second};
            near = lookup.tree->nearest(point, k, search);
        } else {
            for (std::size_t i = 0; i < n; ++i) s.order[i] = {planar_distance(at, coords_[i]), i};
            if (k < n) std::nth_element(s.order.begin(), s.order.begin() + k, s.order.end(), nearer);
            std::sort(s.order.begin(), s.order.begin() + k, nearer);
            near = std::span<const Neighbour>(s.order.data(), k);
        }
        // Coincident neighbours form one group, represented by its nearest
        // member, with their mean residual: two equal rows would make the
        // system singular.
        s.reps.clear(), s.sums.clear(), s.sizes.clear();
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = near[j].row;
            std::size_t g = 0;
            while (g < s.reps.size() && !(planar_distance(coords_[s.reps[g]], coords_[i]) < kCoincident)) ++g;
            if (g == s.reps.size()) {
                s.reps.push_back(i), s.sums.push_back(0.0), s.sizes.push_back(0.0);
            }
            s.sums[g] += residuals_[i];
            s.sizes[g] += 1.0;
        }
        const std::size_t m = s.reps.size();
        if (m == 1) {
            out[q] += s.sums[0] / s.sizes[0];
            continue;
        }
        // Ordinary kriging: semivariances between the representatives, and
        // from each to the query, bordered by the unbiasedness constraint.
        const std::size_t dim = m + 1;
        s.a.assign(dim * dim, 0.0), s.b.assign(dim, 0.0), s.scale.assign(dim, 0.0);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < m; ++j)
                s.a[i * dim + j] = semivariance(variogram_, planar_distance(coords_[s.reps[i]], coords_[s.reps[j]]));
            s.a[i * dim + m] = 1.0;
            s.a[m * dim + i] = 1.0;
            s.b[i] = semivariance(variogram_, planar_distance(at, coords_[s.reps[i]]));
        }
        s.b[m] = 1.0;
        solve_kriging_system(s.a, s.b, s.scale, dim);
        double kriged = 0;
        for (std::size_t g = 0; g < m; ++g) kriged += s.b[g] * (s.sums[g] / s.sizes[g]);
        out[q] += kriged;
    }
    return out;
}

}  // namespace orvex
