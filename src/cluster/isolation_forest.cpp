#include "cluster/isolation_forest.h"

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

double average_path_length(double t) {
    if (t <= 1) return 0.0;
    if (t == 2) return 1.0;
    return 2.0 * (std::log(t - 1.0) + 0.5772156649) - 2.0 * (t - 1.0) / t;
}

double ITree::path_length(const double* row) const {
    std::size_t i = 0;
    while (nodes[i].feature >= 0) {
        const Node& nd = nodes[i];
        // A NaN goes right.
        i = row[nd.feature] < nd.value ? i + 1 : nd.right;
    }
    return nodes[i].value;
}

namespace {

// A subsample entry: a row and how many draws picked it. A subsample no
// larger than the data keeps every draw as its own entry; a larger one is
// held as counts per row, so its memory is bounded by the row count whatever
// max_samples is. Splits and leaf sizes come out the same either way.
struct Entry {
    std::size_t row;
    std::uint64_t weight;
};

ITree build_tree(const Matrix& x, std::vector<Entry>& entries, std::uint64_t limit, Rng& rng) {
    const std::size_t d = x.cols();
    ITree tree;
    struct Pending {
        std::size_t begin, end;
        std::uint64_t depth;
        std::size_t parent;  // the split whose right child this is, or SIZE_MAX
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<Pending> stack{{0, entries.size(), 0, kNone}};
    auto weight_of = [&](std::size_t b, std::size_t e) {
        std::uint64_t k = 0;
        for (std::size_t p = b; p < e; ++p) k += entries[p].weight;
        return k;
    };
    auto leaf = [&](std::uint64_t depth, std::uint64_t size) {
        tree.nodes.push_back({-1, static_cast<double>(depth) + average_path_length(static_cast<double>(size)), 0});
    };
    // Pre-order with the left subtree finished, draws included, before the
    // right one starts: the stack holds right children below left ones.
    while (!stack.empty()) {
        const Pending pd = stack.back();
        stack.pop_back();
        if (pd.parent != kNone) tree.nodes[pd.parent].right = tree.nodes.size();
        const std::uint64_t k = weight_of(pd.begin, pd.end);
        if (k < 2 || pd.depth >= limit) {
            leaf(pd.depth, k);
            continue;
        }
        const std::size_t f = static_cast<std::size_t>(rng.below(d));
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t p = pd.begin; p < pd.end; ++p) {
            const double v = x(entries[p].row, f);
            if (v < lo) lo = v;  // NaN ignored
            if (v > hi) hi = v;
        }
        if (!(std::fabs(hi - lo) >= kDoubleEpsilon)) {
            leaf(pd.depth, k);
            continue;
        }
        const double s = rng.next_f64_unit52() * (hi - lo) + lo;
        const auto mid = std::partition(entries.begin() + static_cast<std::ptrdiff_t>(pd.begin),
                                               entries.begin() + static_cast<std::ptrdiff_t>(pd.end),
                                               [&](const Entry& en) { return x(en.row, f) < s; });
        const std::size_t m = static_cast<std::size_t>(mid - entries.begin());
        if (m == pd.begin || m == pd.end) {
            leaf(pd.depth, k);
            continue;
        }
        const std::size_t id = tree.nodes.size();
        tree.nodes.push_back({static_cast<std::int64_t>(f), s, 0});
        stack.push_back({m, pd.end, pd.depth + 1, id});
        stack.push_back({pd.begin, m, pd.depth + 1, kNone});  // directly follows its parent
    }
    return tree;
}

}  // namespace

IsolationForest::Result IsolationForest::fit_predict(const Matrix& x) const {
    if (n_estimators == 0) raise_invalid("IsolationForest requires n_estimators >= 1, got 0");
    if (!(contamination >= 0 && contamination <= 1))
        raise_invalid(format("contamination must be in [0, 1], got {}", contamination));
    check_finite_features(x);
    const std::size_t n = x.rows(), d = x.cols();
    Result out;
    if (n == 0) return out;
    const std::uint64_t psi = max_samples ? *max_samples : std::min<std::uint64_t>(n, 256);
    if (psi < 2)
        raise_invalid(format("IsolationForest needs a subsample of at least 2 rows, got {} (max_samples={}, "
                             "n_samples={}); with fewer every score is undefined",
                             psi, max_samples ? format("{}", *max_samples) : std::string("None"), n));
    if (d == 0) raise_invalid("features must have at least 1 column");

    const std::uint64_t limit = saturating_u64(std::ceil(std::log2(static_cast<double>(psi)))) + 2;
    const double c_psi = average_path_length(static_cast<double>(psi));
    Rng rng(seed);
    // Trees are grown in batches (one generator, in order) and each batch
    // then scores every row at once, so memory does not grow with the number
    // of trees; every row's path lengths are still summed in tree order.
    constexpr std::uint64_t kBatch = 32;
    std::vector<double> path_sum(n, 0.0);
    std::vector<Entry> entries;
    std::vector<std::uint64_t> counts;
    std::vector<ITree> batch;
    for (std::uint64_t first = 0; first < n_estimators; first += kBatch) {
        const std::uint64_t size = std::min(kBatch, n_estimators - first);
        batch.clear();
        for (std::uint64_t t = 0; t < size; ++t) {
            cancel_point();
            entries.clear();
            if (psi <= n) {
                for (std::uint64_t s = 0; s < psi; ++s) entries.push_back({static_cast<std::size_t>(rng.below(n)), 1});
            } else {
                counts.assign(n, 0);
                // A huge max_samples takes long here: stoppable.
                for (std::uint64_t s = 0; s < psi; ++s) {
                    if (s % 65536 == 65535) cancel_point();
                    ++counts[static_cast<std::size_t>(rng.below(n))];
                }
                for (std::size_t r = 0; r < n; ++r)
                    if (counts[r]) entries.push_back({r, counts[r]});
            }
            batch.push_back(build_tree(x, entries, limit, rng));
        }
        parallel_chunks(n, 2048, [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) {
                double s = path_sum[r];
                for (const ITree& tree : batch) s += tree.path_length(x.row(r));
                path_sum[r] = s;
            }
        });
    }

    out.scores.resize(n);
    const double trees = static_cast<double>(n_estimators);
    for (std::size_t r = 0; r < n; ++r) out.scores[r] = std::pow(2.0, -(path_sum[r] / trees) / c_psi);

    const std::uint64_t m = saturating_u64(std::ceil(contamination * static_cast<double>(n)));
    double threshold = 0.5;
    if (m >= 1 && m <= n) {
        std::vector<double> sorted = out.scores;
        const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(m - 1);
        std::nth_element(sorted.begin(), nth, sorted.end(), [](double a, double b) {
            return !std::isnan(a) && (std::isnan(b) || a > b);  // descending, NaN last
        });
        threshold = *nth;
    }
    out.labels.resize(n);
    for (std::size_t r = 0; r < n; ++r) out.labels[r] = out.scores[r] >= threshold ? 1 : 0;
    return out;
}

}  // namespace orvex
