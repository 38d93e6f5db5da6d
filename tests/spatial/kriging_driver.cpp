// Prints what the kriging hybrid's core gives for fixed inputs that Python
// cannot set up: the variogram curves and bins, the grid-search fit on a
// given empirical variogram, and kriging with a chosen variogram over chosen
// residuals (a base that predicts 0), one "key<TAB>value" line each.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "error.h"
#include "learner/kriging/kriging_hybrid.h"
#include "learner/kriging/variogram.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::test;

namespace {

// A trained base that predicts a fixed value (or a fixed label) for every row.
struct Fixed final : TrainedModel {
    bool classify = false;
    Prediction predict(const Matrix& x) const override {
        if (classify) return ClassificationPrediction{std::vector<std::uint64_t>(x.rows(), 1), std::nullopt, std::nullopt};
        return RegressionPrediction{std::vector<double>(x.rows(), 0.0), std::nullopt};
    }
};

void print_ev(const std::string& key, const EmpiricalVariogram& ev) {
    std::printf("%s lags\t%s\n", key.c_str(), join(ev.lags).c_str());
    std::printf("%s semivariances\t%s\n", key.c_str(), join(ev.semivariances).c_str());
    std::printf("%s counts\t%s\n", key.c_str(), join(ev.counts).c_str());
}

void print_fit(const std::string& key, const VariogramFit& f) {
    std::printf("%s\t%s %s %s %s\n", key.c_str(), fmt_num(f.nugget).c_str(), fmt_num(f.sill).c_str(),
                fmt_num(f.range).c_str(), lower_name(f.model).c_str());
}

// Kriged predictions (base 0) at `queries` from a hybrid over `coords` with
// `residuals`, variogram `fit` and `k` neighbours.
void krige(const std::string& key, std::vector<Location> coords, std::vector<double> residuals, VariogramFit fit,
           std::uint64_t k, const std::vector<Location>& queries, bool classify = false) {
    report(key, [&] {
        auto base = std::make_unique<Fixed>();
        base->classify = classify;
        const TrainedKrigingHybrid m(std::move(coords), std::move(residuals), fit, std::move(base), k);
        const Matrix x(queries.size(), 1, std::vector<double>(queries.size(), 0.0));
        std::printf("%s\t%s\n", key.c_str(), join(m.predict_spatial(x, queries)).c_str());
    });
}

}  // namespace

int main() {
    const VariogramModel models[] = {VariogramModel::Spherical, VariogramModel::Exponential, VariogramModel::Gaussian,
                                     VariogramModel::Matern32, VariogramModel::Matern52};
    // --- the five curves: nugget 0.5, sill 2, range 3
    for (VariogramModel m : models) {
        std::vector<double> v;
        for (double h : {-1.0, 0.0, 1.0, 3.0, 6.0}) v.push_back(semivariance({0.5, 2.0, 3.0, m}, h));
        std::printf("curve %s\t%s\n", lower_name(m).c_str(), join(v).c_str());
    }
    // A sill below the nugget has no partial sill: the nugget alone.
    std::printf("curve sill below nugget\t%s\n", fmt_num(semivariance({2.0, 1.0, 3.0, VariogramModel::Gaussian}, 1.0)).c_str());

    // --- empirical variograms: three points on a line, values 0, 1, 3
    const std::vector<Location> line{{0, 0}, {1, 0}, {3, 0}};
    const std::vector<double> values{0, 1, 3};
    std::printf("max distance\t%s %s %s\n", fmt_num(max_pairwise_distance(line)).c_str(),
                fmt_num(max_pairwise_distance({{4, 4}})).c_str(), fmt_num(max_pairwise_distance({})).c_str());
    print_ev("ev line", empirical_variogram(line, values, 3, 3.0));
    print_ev("ev skip", empirical_variogram(line, values, 3, 2.5));
    print_ev("ev one bin", empirical_variogram(line, values, 1, 3.0));
    print_ev("ev identical", empirical_variogram({{2, 2}, {2, 2}, {2, 2}}, values, 4, 0.0));
    print_ev("ev single", empirical_variogram({{2, 2}}, {5}, 15, 0.0));
    // More bins than pairs: only the filled bins exist, whatever their number.
    print_ev("ev sparse", empirical_variogram(line, values, 1000, 3.0));
    print_ev("ev huge", empirical_variogram(line, values, std::numeric_limits<std::uint64_t>::max(), 3.0));

    // --- the grid-search fit
    for (VariogramModel m : models) print_fit("fit line " + lower_name(m), fit_variogram(empirical_variogram(line, values, 3, 3.0), 3.0, m));
    print_fit("fit empty", fit_variogram({}, 7.5, VariogramModel::Matern52));
    print_fit("fit empty at zero", fit_variogram({}, 0.0, VariogramModel::Spherical));
    print_fit("fit flat", fit_variogram({{0.5, 1.5}, {0.0, 0.0}, {2, 3}}, 2.0, VariogramModel::Exponential));
    print_fit("fit nan", fit_variogram({{0.5, 1.5}, {std::nan(""), 1.0}, {2, 3}}, 2.0, VariogramModel::Spherical));

    // --- kriging the residuals
    const VariogramFit no_bins{0.0, 1e-10, 1e-10, VariogramModel::Spherical};
    krige("one row", {{0, 0}}, {2.5}, no_bins, 20, {{5, 5}, {0, 0}});
    // Residual variance 1 against a sill of 1e-10: no spatial signal.
    krige("gate closed", {{0, 0}, {1, 0}}, {1, -1}, {0.0, 1e-10, 0.666, VariogramModel::Spherical}, 20, {{0.25, 0}});
    const VariogramFit sph{0.0, 2.0, 1.0, VariogramModel::Spherical};
    krige("two rows", {{0, 0}, {1, 0}}, {1, -1}, sph, 20, {{0.25, 0}, {0, 0}, {1, 0}, {0.5, 3}});
    krige("nearest tie", {{-1, 0}, {1, 0}}, {3, 7}, sph, 1, {{0, 0}, {0.9, 0}});
    krige("coincident", {{0, 0}, {0, 5e-9}, {10, 0}}, {1, 2, 100}, sph, 2, {{0, 1}});
    krige("singular", {{0, 0}, {2e-8, 0}}, {1, -1}, {0.0, 1.0, 1e6, VariogramModel::Spherical}, 2, {{1, 1}});
    // A grid ties many distances: each query krigs from the first k of a
    // stable sort by distance, as a hybrid over exactly those rows, in that
    // order, does.
    std::vector<Location> grid;
    std::vector<double> wave;
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) grid.push_back({i, j}), wave.push_back(std::sin(7.0 * i + j));
    const VariogramFit wide{0.1, 2.0, 10.0, VariogramModel::Exponential};
    const std::vector<Location> at{{3, 3}, {2.5, 2.5}, {0, 0}, {3.5, 1}, {-2, 6}};
    for (std::uint64_t k : {5, 6, 13}) {
        const std::string key = "grid ties " + std::to_string(k);
        krige(key, grid, wave, wide, k, at);
        std::vector<double> by_hand;
        for (const Location& q : at) {
            std::vector<std::size_t> order(grid.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return planar_distance(q, grid[a]) < planar_distance(q, grid[b]);
            });
            std::vector<Location> near;
            std::vector<double> residuals;
            for (std::size_t j = 0; j < k; ++j) near.push_back(grid[order[j]]), residuals.push_back(wave[order[j]]);
            const TrainedKrigingHybrid m(std::move(near), std::move(residuals), wide, std::make_unique<Fixed>(), k);
            by_hand.push_back(m.predict_spatial(Matrix(1, 1, {0.0}), {q})[0]);
        }
        std::printf("%s by hand\t%s\n", key.c_str(), join(by_hand).c_str());
    }
    krige("query count", {{0, 0}}, {1}, sph, 1, {});
    report("query mismatch", [&] {
        const TrainedKrigingHybrid m({{0, 0}}, {1}, sph, std::make_unique<Fixed>(), 1);
        m.predict_spatial(Matrix(2, 1, {0, 0}), {{0, 0}});
    });
    krige("query not finite", {{0, 0}}, {1}, sph, 1, {{0, 0}, {std::nan(""), 1}});
    krige("classifying base", {{0, 0}}, {1}, sph, 1, {{0, 0}}, true);
    std::printf("done\t1\n");
}
