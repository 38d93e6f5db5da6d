#include "cluster/kmeans.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "parallel.h"
#include "random.h"
#include "task/task.h"

namespace orvex {
namespace {

// Rows per parallel task of the per-row loops.
constexpr std::size_t kRowGrain = 2048;
// Columns per parallel task of the centroid sums.
constexpr std::size_t kColumnBlock = 4;

double distance(const double* a, const double* b, std::size_t d) {
    double s = 0;
    for (std::size_t f = 0; f < d; ++f) {
        const double t = a[f] - b[f];
        s += t * t;
    }
    return std::sqrt(s);
}

// A squared distance is the rounded distance squared, so that it agrees with
// the distances the assignment compares.
double squared_distance(const double* a, const double* b, std::size_t d) {
    const double r = distance(a, b, d);
    return r * r;
}

std::uint64_t count_distinct_clusters(const std::vector<std::int32_t>& labels) {
    std::vector<std::int32_t> v;
    for (std::int32_t l : labels)
        if (l >= 0) v.push_back(l);
    std::sort(v.begin(), v.end());
    return static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
}

struct Run {
    std::vector<std::int32_t> labels;
    Matrix centroids;
    double inertia = 0;
};

Run run_once(const Matrix& x, std::size_t k, std::uint64_t max_iter, std::uint64_t seed) {
    const std::size_t n = x.rows(), d = x.cols();
    Rng rng(seed);

    // k-means++ seeding.
    std::vector<std::size_t> chosen;
    chosen.reserve(k);
    std::vector<char> is_chosen(n, 0);
    std::size_t first_free = 0;  // no unchosen row lies below it
    auto choose = [&](std::size_t r) {
        chosen.push_back(r);
        is_chosen[r] = 1;
    };
    choose(static_cast<std::size_t>(rng.below(n)));
    std::vector<double> dd(n);
    parallel_chunks(n, kRowGrain, [&](std::size_t b, std::size_t e) {
        const double* c = x.row(chosen[0]);
        for (std::size_t i = b; i < e; ++i) dd[i] = squared_distance(x.row(i), c, d);
    });
    while (chosen.size() < k) {
        cancel_point();
        double total = 0;
        for (std::size_t i = 0; i < n; ++i) total += dd[i];
        std::size_t pick;
        if (!(total > 0)) {
            while (is_chosen[first_free]) ++first_free;
            pick = first_free;
        } else {
            const double target = total * rng.next_f64();
            pick = n - 1;
            double run = 0;
            for (std::size_t i = 0; i < n; ++i) {
                run += dd[i];
                if (run >= target) {
                    pick = i;
                    break;
                }
            }
        }
        choose(pick);
        parallel_chunks(n, kRowGrain, [&](std::size_t b, std::size_t e) {
            const double* c = x.row(pick);
            for (std::size_t i = b; i < e; ++i) {
                const double s = squared_distance(x.row(i), c, d);
                if (s < dd[i]) dd[i] = s;
            }
        });
    }
    Run run;
    run.centroids = Matrix(k, d);
    for (std::size_t c = 0; c < k; ++c) std::copy(x.row(chosen[c]), x.row(chosen[c]) + d, run.centroids.row(c));
    run.labels.assign(n, 0);

    // Lloyd iterations.
    std::vector<double> dist(n, 0.0);
    std::vector<double> sums(k * d);
    std::vector<std::uint64_t> counts(k);
    const std::size_t n_chunks = (n + kRowGrain - 1) / kRowGrain;
    std::vector<char> chunk_changed(n_chunks);
    for (std::uint64_t it = 0; it < max_iter; ++it) {
        cancel_point();
        const Matrix& cen = run.centroids;
        parallel_for(n_chunks, [&](std::size_t ch) {
            const std::size_t b = ch * kRowGrain, e = std::min(n, b + kRowGrain);
            std::vector<double> sq(k);
            char changed = 0;
            for (std::size_t i = b; i < e; ++i) {
                // The nearest centroid by distance, the lowest index among
                // equal distances. Distances are square roots of these sums,
                // and the root is monotone, so only sums within rounding of
                // the smallest can tie with it; only those are rooted.
                const double* xi = x.row(i);
                // Four centroids at a time: four independent sums, each still
                // over the columns in order.
                std::size_t c = 0;
                for (; c + 4 <= k; c += 4) {
                    const double *c0 = cen.row(c), *c1 = cen.row(c + 1), *c2 = cen.row(c + 2), *c3 = cen.row(c + 3);
                    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                    for (std::size_t f = 0; f < d; ++f) {
                        const double v = xi[f];
                        const double t0 = v - c0[f], t1 = v - c1[f], t2 = v - c2[f], t3 = v - c3[f];
                        s0 += t0 * t0;
                        s1 += t1 * t1;
                        s2 += t2 * t2;
                        s3 += t3 * t3;
                    }
                    sq[c] = s0;
                    sq[c + 1] = s1;
                    sq[c + 2] = s2;
                    sq[c + 3] = s3;
                }
                for (; c < k; ++c) {
                    const double* cc = cen.row(c);
                    double s = 0;
                    for (std::size_t f = 0; f < d; ++f) {
                        const double t = xi[f] - cc[f];
                        s += t * t;
                    }
                    sq[c] = s;
                }
                double smallest = std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < k; ++j)
                    if (sq[j] < smallest) smallest = sq[j];
                const double best = std::sqrt(smallest);
                const double near = smallest * (1 + 1e-12);
                std::int32_t label = 0;
                for (std::size_t c = 0; c < k; ++c)
                    if (sq[c] <= near && std::sqrt(sq[c]) == best) {
                        label = static_cast<std::int32_t>(c);
                        break;
                    }
                dist[i] = best;
                if (label != run.labels[i]) {
                    run.labels[i] = label;
                    changed = 1;
                }
            }
            chunk_changed[ch] = changed;
        });
        bool changed = std::any_of(chunk_changed.begin(), chunk_changed.end(), [](char c) { return c != 0; });

        // Each cluster's sums run over its rows in index order. One pass per
        // column block (columns are independent), each into its own buffer.
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(run.labels[i])];
        const std::size_t n_blocks = (d + kColumnBlock - 1) / kColumnBlock;
        parallel_for(n_blocks, [&](std::size_t blk) {
            const std::size_t f0 = blk * kColumnBlock, f1 = std::min(d, f0 + kColumnBlock), w = f1 - f0;
            std::vector<double> local(k * w, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double* xi = x.row(i) + f0;
                double* s = local.data() + static_cast<std::size_t>(run.labels[i]) * w;
                for (std::size_t f = 0; f < w; ++f) s[f] += xi[f];
            }
            for (std::size_t c = 0; c < k; ++c)
                std::copy(local.begin() + static_cast<std::ptrdiff_t>(c * w),
                          local.begin() + static_cast<std::ptrdiff_t>((c + 1) * w), sums.begin() + static_cast<std::ptrdiff_t>(c * d + f0));
        });

        // Empty clusters take the row farthest from its centroid.
        for (std::size_t pass = 0; pass < k; ++pass) {
            std::size_t c = 0;
            while (c < k && counts[c] != 0) ++c;
            if (c == k) break;
            std::size_t p = 0;
            for (std::size_t i = 1; i < n; ++i)
                if (dist[i] >= dist[p]) p = i;
            const std::size_t o = static_cast<std::size_t>(run.labels[p]);
            run.labels[p] = static_cast<std::int32_t>(c);
            --counts[o];
            counts[c] = 1;
            const double* xp = x.row(p);
            for (std::size_t f = 0; f < d; ++f) {
                sums[c * d + f] = xp[f];
                sums[o * d + f] -= xp[f];
            }
            dist[p] = 0;
            changed = true;
        }

        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;
            for (std::size_t f = 0; f < d; ++f)
                run.centroids(c, f) = sums[c * d + f] / static_cast<double>(counts[c]);
        }
        if (!changed) break;
    }

    for (std::size_t i = 0; i < n; ++i)
        run.inertia += squared_distance(x.row(i), run.centroids.row(static_cast<std::size_t>(run.labels[i])), d);
    return run;
}

}  // namespace

ClusterResult ClusterResult::from_labels(std::vector<std::int32_t> labels) {
    ClusterResult r;
    r.n_clusters = count_distinct_clusters(labels);
    r.labels = std::move(labels);
    return r;
}

ClusterResult KMeans::fit(const Matrix& x) const {
    if (k == 0) raise_invalid("k must be at least 1");
    const std::size_t n = x.rows();
    if (n < k) raise_invalid(format("k={} > n_samples={}", k, n));
    // Labels are 32-bit.
    if (k > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
        raise_invalid(format("k={} exceeds the largest number of clusters, 2147483648", k));
    check_finite_features(x);

    const std::uint64_t runs = n_init == 0 ? 1 : n_init;
    // Restarts run side by side in batches (each on one thread), then the
    // batch is compared in restart order, so the kept run is the same as
    // one after another; a single run spreads its rows over the threads.
    constexpr std::uint64_t kBatch = 8;
    Run best;
    for (std::uint64_t first = 0; first < runs; first += kBatch) {
        const std::size_t size = static_cast<std::size_t>(std::min(kBatch, runs - first));
        std::vector<Run> batch(size);
        parallel_for(size, [&](std::size_t r) {
            batch[r] = run_once(x, static_cast<std::size_t>(k), max_iter, seed + first + r);
        });
        for (std::size_t r = 0; r < size; ++r)
            if ((first == 0 && r == 0) || batch[r].inertia < best.inertia) best = std::move(batch[r]);
    }
    ClusterResult out = ClusterResult::from_labels(std::move(best.labels));
    out.centroids = std::move(best.centroids);
    return out;
}

double ClusterResult::silhouette_score(const Matrix& x) const {
    ORVEX_REQUIRE(x.rows() == labels.size(), "silhouette_score: one label per row");
    if (n_clusters < 2) return 0.0;
    const std::size_t n = x.rows(), d = x.cols();
    // Dense indices of the distinct non-negative labels, in ascending order.
    std::vector<std::int32_t> distinct;
    for (std::int32_t l : labels)
        if (l >= 0) distinct.push_back(l);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::size_t n_labels = distinct.size();
    std::vector<std::ptrdiff_t> group(n, -1);
    std::vector<std::uint64_t> size(n_labels, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] < 0) continue;
        group[i] = std::lower_bound(distinct.begin(), distinct.end(), labels[i]) - distinct.begin();
        ++size[static_cast<std::size_t>(group[i])];
    }

    // Each row's score in its own slot; the mean sums them in row order.
    // The rows are also held column-major in blocks, so that a block of
    // distances is computed lane by lane (each still summed in column order)
    // before they are added to the per-label sums in row order.
    constexpr std::size_t kBlock = 256;
    std::vector<double> cols((n + kBlock - 1) / kBlock * kBlock * d);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t f = 0; f < d; ++f) cols[(j / kBlock) * kBlock * d + f * kBlock + j % kBlock] = x(j, f);
    std::vector<double> score(n, 0.0);
    constexpr std::size_t grain = 64;
    // Rows are scored a tile at a time, so each block of the data is read
    // once per tile rather than once per row.
    constexpr std::size_t kTile = 8;
    parallel_chunks(n, grain, [&](std::size_t b, std::size_t e) {
        std::vector<double> sums(kTile * n_labels);
        alignas(64) double acc[kBlock];
        std::size_t tile[kTile];
        for (std::size_t i0 = b; i0 < e;) {
            std::size_t t_n = 0;
            for (; i0 < e && t_n < kTile; ++i0) {
                // Rows without a cluster, and rows alone in theirs, score 0.
                if (group[i0] >= 0 && size[static_cast<std::size_t>(group[i0])] >= 2) tile[t_n++] = i0;
            }
            if (t_n == 0) continue;
            std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(t_n * n_labels), 0.0);
            for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
                const std::size_t len = std::min(kBlock, n - j0);
                const double* block = cols.data() + (j0 / kBlock) * kBlock * d;
                for (std::size_t r = 0; r < t_n; ++r) {
                    const double* xi = x.row(tile[r]);
                    double* sum = sums.data() + r * n_labels;
                    std::fill(acc, acc + len, 0.0);
                    for (std::size_t f = 0; f < d; ++f) {
                        const double q = xi[f];
                        const double* c = block + f * kBlock;
                        for (std::size_t t = 0; t < len; ++t) {
                            const double diff = q - c[t];
                            acc[t] += diff * diff;
                        }
                    }
                    sqrt_in_place(acc, len);
                    // Row i's own distance is 0 and leaves its cluster's sum
                    // as it is.
                    for (std::size_t t = 0; t < len; ++t)
                        if (group[j0 + t] >= 0) sum[static_cast<std::size_t>(group[j0 + t])] += acc[t];
                }
            }
            for (std::size_t r = 0; r < t_n; ++r) {
                const std::size_t i = tile[r];
                const std::size_t v = static_cast<std::size_t>(group[i]);
                const double* sum = sums.data() + r * n_labels;
                const double a = sum[v] / static_cast<double>(size[v] - 1);
                double bmin = std::numeric_limits<double>::infinity();
                for (std::size_t w = 0; w < n_labels; ++w) {
                    if (w == v) continue;
                    const double mean = sum[w] / static_cast<double>(size[w]);
                    if (mean < bmin) bmin = mean;
                }
                const double m = std::fmax(a, bmin);
                score[i] = m > 0 ? (bmin - a) / m : 0.0;
            }
        }
    });
    double total = 0;
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (group[i] < 0) continue;
        total += score[i];
        ++counted;
    }
    return counted == 0 ? 0.0 : total / static_cast<double>(counted);
}

}  // namespace orvex
