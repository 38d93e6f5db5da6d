#include "cluster/dbscan.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "neighbours/kd_tree.h"
#include "cancel.h"
#include "error.h"
#include "parallel.h"
#include "task/task.h"

namespace orvex {
namespace {
// How many neighbour entries in total are kept from the up-front search.
constexpr std::size_t kStoredNeighbours = std::size_t{1} << 25;
}  // namespace

std::vector<std::size_t> DBSCAN::range_query(const Matrix& x, std::size_t i) const {
    ORVEX_REQUIRE(i < x.rows(), "range_query: row out of range");
    std::vector<std::size_t> out;
    const double* q = x.row(i);
    for (std::size_t j = 0; j < x.rows(); ++j) {
        const double* r = x.row(j);
        double s = 0;
        for (std::size_t f = 0; f < x.cols(); ++f) {
            const double t = r[f] - q[f];
            s += t * t;
        }
        if (eps >= std::sqrt(s)) out.push_back(j);
    }
    return out;
}

std::vector<std::int32_t> DBSCAN::fit_predict(const Matrix& x) const { return fit_predict(x, kStoredNeighbours); }

std::vector<std::int32_t> DBSCAN::fit_predict(const Matrix& x, std::size_t budget) const {
    check_domains(*this);
    check_finite_features(x);
    const std::size_t n = x.rows();
    // Cluster numbers are 32-bit and every cluster holds a row.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) + 1)
        raise_invalid(format("DBSCAN labels at most 2147483648 rows, got {}", n));
    std::vector<std::int32_t> labels(n, -1);
    if (n == 0) return labels;

    const KdTree tree(x);
    // Every row's neighbourhood is searched once, in parallel, and kept while
    // their total length stays within the budget. Beyond it they are dropped
    // and only the sizes are kept: whether a row is a core row decides
    // everything, and only core rows' neighbourhoods are ever read again, so
    // those are searched anew when their row is expanded (same labels).
    std::vector<std::vector<std::size_t>> lists(n);
    std::atomic<std::size_t> stored{0};
    std::atomic<bool> over{false};
    parallel_chunks(n, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e && !over.load(std::memory_order_relaxed); ++i) {
            tree.radius(i, eps, lists[i]);
            if (stored.fetch_add(lists[i].size(), std::memory_order_relaxed) + lists[i].size() > budget)
                over.store(true, std::memory_order_relaxed);
        }
    });
    std::vector<std::size_t> size(n);
    if (over.load()) {
        std::vector<std::vector<std::size_t>>().swap(lists);
        parallel_chunks(n, 256, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) size[i] = tree.count(i, eps);
        });
    } else {
        for (std::size_t i = 0; i < n; ++i) size[i] = lists[i].size();
    }
    auto is_core = [&](std::size_t i) { return size[i] >= min_pts; };
    std::vector<std::size_t> scratch;
    auto neighbours = [&](std::size_t i) -> const std::vector<std::size_t>& {
        if (!lists.empty()) return lists[i];
        tree.radius(i, eps, scratch);
        return scratch;
    };

    // queued[j] == c + 1: row j is already in cluster c's seed list.
    std::vector<std::uint64_t> queued(n, 0);
    std::vector<std::size_t> seeds;
    std::int32_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != -1 || !is_core(i)) continue;
        cancel_point();
        const std::uint64_t mark = static_cast<std::uint64_t>(c) + 1;
        labels[i] = c;
        seeds.clear();
        for (std::size_t j : neighbours(i))
            if (j != i) {
                seeds.push_back(j);
                queued[j] = mark;
            }
        for (std::size_t pos = 0; pos < seeds.size(); ++pos) {
            const std::size_t q = seeds[pos];
            if (pos % 4096 == 4095) cancel_point();
            if (labels[q] != -1 && labels[q] != c) continue;
            labels[q] = c;
            if (!is_core(q)) continue;
            for (std::size_t j : neighbours(q))
                if (labels[j] == -1 && queued[j] != mark) {
                    seeds.push_back(j);
                    queued[j] = mark;
                }
        }
        ++c;
    }
    return labels;
}

}  // namespace orvex
