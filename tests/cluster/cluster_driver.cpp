// Checks the neighbour searches behind DBSCAN against plain scans of every
// row, and prints the refusals of the core operations that Python cannot
// reach, one "key<TAB>value" line each.
//
//   cluster_driver agree    the k-d tree and the clustering against scans
//   cluster_driver refusals the refusal texts
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cluster/dbscan.h"
#include "cluster/isolation_forest.h"
#include "neighbours/kd_tree.h"
#include "cluster/kmeans.h"
#include "error.h"
#include "preprocess/smote.h"
#include "random.h"
#include "resample/spatial/spatial.h"

using namespace orvex;

namespace {

// DBSCAN as a scan of every row per neighbourhood, each row's neighbourhood
// computed where the loop needs it, the seed list checked by a linear search.
std::vector<std::int32_t> reference_dbscan(const DBSCAN& db, const Matrix& x) {
    // Label -1 means unvisited or noise. Clusters are numbered from 0 in the order their first
    // core row is met, an order that fit_predict must match exactly.
    const std::size_t n = x.rows();
    std::vector<std::int32_t> labels(n, -1);
    std::int32_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != -1) continue;
        // nb may contain i itself: it counts toward min_pts but is left out of the seeds.
        std::vector<std::size_t> nb = db.range_query(x, i);
        if (nb.size() < db.min_pts) continue;
        labels[i] = c;
        std::vector<std::size_t> seeds;
        for (std::size_t j : nb)
            if (j != i) seeds.push_back(j);
        for (std::size_t pos = 0; pos < seeds.size(); ++pos) {
            const std::size_t q = seeds[pos];
            // A row already in another cluster is skipped; a row earlier marked noise joins c as a
            // border row.
            if (labels[q] != -1 && labels[q] != c) continue;
            labels[q] = c;
            std::vector<std::size_t> nq = db.range_query(x, q);
            // Border rows join the cluster but do not expand it.
            if (nq.size() < db.min_pts) continue;
            for (std::size_t j : nq) {
                // Only unlabelled rows are added, each at most once, so the seed list stays in
                // first-discovery order.
                if (labels[j] != -1) continue;
                bool present = false;
                for (std::size_t s : seeds) present = present || s == j;
                if (!present) seeds.push_back(j);
            }
        }
        ++c;
    }
    return labels;
}

// Points on a coarse grid (many exact ties and distances exactly at eps),
// with repeated rows, in d dimensions.
Matrix grid_points(std::size_t n, std::size_t d, std::uint64_t seed, double step) {
    // Coordinates are 0..6 times step. In 3 dimensions, 300 rows over 343 cells give many
    // duplicates, and with step 0.1 the eps values 0.1, 0.2 and sqrt(0.02) (one cell's diagonal)
    // fall on grid distances.
    Rng rng(seed);
    Matrix x(n, d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t f = 0; f < d; ++f) x(i, f) = static_cast<double>(rng.below(7)) * step;
    // Rows 3, 14, 25, ... copy the row three before them, forcing exact duplicates.
    for (std::size_t i = 3; i < n; i += 11)
        for (std::size_t f = 0; f < d; ++f) x(i, f) = x(i - 3, f);
    return x;
}

int agree() {
    std::size_t checked = 0, failed = 0;
    // d = 0 gives zero-width rows, where every distance is 0.
    for (std::size_t d : {0, 1, 2, 3, 5}) {
        for (std::uint64_t seed : {1, 2, 3}) {
            const Matrix x = grid_points(300, d, seed, 0.1);
            const KdTree tree(x);
            // Negative and NaN radii are included: the tree must answer them exactly as the scan
            // does.
            for (double eps : {-1.0, 0.0, 0.1, 0.2, std::sqrt(0.02), 0.35, 1.0, std::nan("")}) {
                DBSCAN db{eps, 4};
                std::vector<std::size_t> got;
                for (std::size_t i = 0; i < x.rows(); ++i) {
                    // got is reused across rows and compared as a whole vector, so the tree must
                    // return rows in the scan's order, and count must agree with it.
                    tree.radius(i, eps, got);
                    const std::vector<std::size_t> want = db.range_query(x, i);
                    ++checked;
                    if (got != want || tree.count(i, eps) != want.size()) {
                        ++failed;
                        std::printf("radius d=%zu seed=%llu eps=%s row=%zu: %zu rows, scan %zu\n", d,
                                    static_cast<unsigned long long>(seed), fmt_num(eps).c_str(), i, got.size(),
                                    want.size());
                    }
                }
                // Clustering refuses a NaN or negative radius; the searches
                // above still answer it.
                if (!(eps >= 0)) continue;
                for (std::uint64_t min_pts : {0, 1, 3, 6, 40}) {
                    db.min_pts = min_pts;
                    ++checked;
                    const std::vector<std::int32_t> want = reference_dbscan(db, x);
                    // Both call forms of fit_predict must reproduce the reference labels.
                    if (db.fit_predict(x) != want || db.fit_predict(x, 0) != want) {
                        ++failed;
                        std::printf("labels d=%zu seed=%llu eps=%s min_pts=%llu differ\n", d,
                                    static_cast<unsigned long long>(seed), fmt_num(eps).c_str(),
                                    static_cast<unsigned long long>(min_pts));
                    }
                }
            }
        }
    }
    // Nearest neighbours among a subset of the rows, ties by row number.
    for (std::size_t d : {1, 2, 4}) {
        const Matrix x = grid_points(200, d, d + 10, 1.0);
        std::vector<std::size_t> subset;
        // Steps of 1, 2, 1, 2, ... give rows 0, 1, 3, 4, 6, 7, ..., so the tree covers only part
        // of the matrix.
        for (std::size_t i = 0; i < x.rows(); i += 1 + i % 3) subset.push_back(i);
        const KdTree tree(x, subset);
        std::vector<std::size_t> got;
        for (std::size_t k : {1, 3, 8, 500}) {
            for (std::size_t i : subset) {
                std::vector<std::pair<double, std::size_t>> all;
                for (std::size_t j : subset)
                    if (j != i) all.emplace_back(0.0, j);
                for (auto& [dist, j] : all) {
                    double s = 0;
                    for (std::size_t f = 0; f < d; ++f) s += (x(j, f) - x(i, f)) * (x(j, f) - x(i, f));
                    dist = std::sqrt(s);
                }
                // Sorting the pairs orders by distance, then by row number, the tie rule nearest
                // must follow; k = 500 exceeds the subset, so want holds every other row.
                std::sort(all.begin(), all.end());
                std::vector<std::size_t> want;
                for (std::size_t p = 0; p < std::min(k, all.size()); ++p) want.push_back(all[p].second);
                tree.nearest(i, k, got);
                ++checked;
                if (got != want) {
                    ++failed;
                    std::printf("nearest d=%zu k=%zu row=%zu differ\n", d, k, i);
                }
            }
        }
    }
    // The other core paths on the same data, for the sanitizer builds: each
    // must run through and keep its own invariants.
    {
        // Of the 257 rows, most are class 0, rows that are multiples of 3 but not 7 are class 1,
        // multiples of 7 are class 2, and row 5 alone is class 3.
        const Matrix x = grid_points(257, 3, 5, 0.5);
        std::vector<std::uint64_t> y(x.rows());
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = i % 7 == 0 ? 2 : (i % 3 == 0 ? 1 : 0);
        y[5] = 3;
        std::vector<Location> where;
        for (std::size_t i = 0; i < x.rows(); ++i) where.emplace_back(x(i, 0), x(i, 1));
        const ClassificationTask task = ClassificationTask::make("py", x, y);
        auto expect = [&](bool ok, const char* what) {
            ++checked;
            if (!ok) {
                ++failed;
                std::printf("%s\n", what);
            }
        };
        const ClassificationTask balanced = Smote{3, 1}.balance(task);
        // The check expects every one of the four classes raised to the class 0 count.
        expect(balanced.n_rows() == 4 * static_cast<std::size_t>(std::count(y.begin(), y.end(), 0)), "smote rows");
        for (double radius : {0.0, 0.5, 1e9}) {
            // Radii of 0, 0.5 and 1e9; only checks that every output row keeps a location.
            const SpatialSmote::Result r = SpatialSmote{radius, 2, 3}.balance(task, where);
            expect(r.coords.size() == r.task.n_rows(), "spatial smote locations");
        }
        const ClusterResult km = KMeans{5, 50, 3, 2}.fit(x);
        // KMeans may return fewer than 5 clusters.
        expect(km.labels.size() == x.rows() && km.n_clusters <= 5, "kmeans labels");
        const double s = km.silhouette_score(x);
        expect(s >= -1 && s <= 1, "silhouette range");
        // psi unset, 2, and 5000 (more than the rows).
        for (std::optional<std::uint64_t> psi : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2},
                                                 std::optional<std::uint64_t>{5000}}) {
            const IsolationForest::Result r = IsolationForest{40, psi, 0.05, 9}.fit_predict(x);
            expect(r.scores.size() == x.rows(), "isolation forest scores");
        }
        for (std::optional<double> block : {std::optional<double>{}, std::optional<double>{0.7}})
            expect(!SpatialBlockCV(6, where, block).splits(where.size()).empty(), "block folds");
        expect(SpatialBufferCV{7, where, 0.6, 4}.splits(where.size()).size() == 7, "buffer folds");
    }
    std::printf("%zu checks, %zu failed\n", checked, failed);
    // Exit code 1 when any check failed.
    return failed == 0 ? 0 : 1;
}

template <class F>
void report(const char* key, F&& f) {
    try {
        f();
        std::printf("%s\tok\n", key);
    } catch (const OrvexException& e) {
        std::printf("%s\t%s\n", key, e.error().display().c_str());
    }
}

int refusals() {
    // Three rows, one feature, classes 0, 0, 1.
    Matrix x(3, 1, {0.0, 1.0, 2.0});
    ClassificationTask task = ClassificationTask::make("py", x, {0, 0, 1});
    ClassificationTask weighted = ClassificationTask::make("py", x, {0, 0, 1}).with_weights({1, 1, 1});
    const std::vector<Location> where{{0, 0}, {1, 0}, {2, 0}};
    report("smote weighted", [&] { Smote{}.balance(weighted); });
    report("spatial smote weighted", [&] { SpatialSmote{}.balance(weighted, where); });
    // A single location for three rows.
    report("spatial smote pairs", [&] { SpatialSmote{}.balance(task, {{0, 0}}); });
    report("spatial smote coordinate", [&] {
        SpatialSmote{}.balance(task, {{0, 0}, {1, std::numeric_limits<double>::infinity()}, {2, 0}});
    });
    // Both CV calls ask for a split count that differs from the three locations.
    report("block cv count", [&] { SpatialBlockCV(2, where, std::nullopt).splits(4); });
    report("buffer cv count", [&] { SpatialBufferCV{2, where, 1.0, 42}.splits(2); });
    report("kmeans k 0", [&] { KMeans{0, 300, 10, 42}.fit(x); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to "agree"; an unknown mode exits with code 2.
    const std::string mode = argc > 1 ? argv[1] : "agree";
    if (mode == "agree") return agree();
    if (mode == "refusals") return refusals();
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
