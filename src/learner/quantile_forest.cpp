#include "learner/quantile_forest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "error.h"
#include "learner/tree/forest.h"
#include "parallel.h"
#include "random.h"

namespace orvex {

namespace {

// One row of a node for the feature being examined: the rank of its value
// (high 32 bits) and its position in the node's row list (low 32 bits).
// Sorting these keys orders the rows by value and keeps rows with equal values
// in their row-list order, which fixes the order of the targets in the leaves.
inline std::uint64_t entry_key(std::uint32_t rank, std::size_t pos) {
    return (static_cast<std::uint64_t>(rank) << 32) | static_cast<std::uint64_t>(pos);
}
inline std::size_t entry_pos(std::uint64_t key) { return static_cast<std::size_t>(key & 0xffffffffu); }
inline std::uint32_t entry_rank(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// Sorts keys built in ascending position order by their rank, whose values
// lie in [lo, hi]: small lists by the whole key, large ones by an LSD radix
// sort over the rank bits alone (stable, so positions stay ascending within a
// rank) in as few digits of at most 11 bits as the range needs.
void sort_keys(std::uint64_t* a, std::size_t n, std::uint32_t lo, std::uint32_t hi, std::uint64_t* tmp,
               std::vector<std::uint32_t>& count) {
    const unsigned bits = static_cast<unsigned>(std::bit_width(hi - lo));
    if (n < 256) {
        std::sort(a, a + n);
        return;
    }
    const unsigned passes = (bits + 10) / 11;
    const unsigned digit = passes ? (bits + passes - 1) / passes : 0;
    const std::uint32_t mask = (std::uint32_t{1} << digit) - 1;
    count.resize(std::size_t{1} << digit);
    std::uint64_t* src = a;
    std::uint64_t* dst = tmp;
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned shift = p * digit;
        std::fill(count.begin(), count.end(), 0u);
        for (std::size_t i = 0; i < n; ++i) ++count[((entry_rank(src[i]) - lo) >> shift) & mask];
        std::uint32_t off = 0;
        for (std::uint32_t& c : count) off += std::exchange(c, off);
        for (std::size_t i = 0; i < n; ++i) dst[count[((entry_rank(src[i]) - lo) >> shift) & mask]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a) std::copy(src, src + n, a);
}

struct Work {
    std::size_t begin, end, depth, parent;
    bool right;
};
constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

// Per-tree scratch, sized once for the bootstrap sample: no allocation per node.
struct Scratch {
    std::vector<std::uint64_t> cur, best, tmp;
    std::vector<std::uint32_t> count;
    std::vector<double> node_y;
    std::vector<std::size_t> reordered, features;
    std::vector<Work> stack;
};

// Grows one tree over `rows` (reordered in place), nodes in pre-order with an
// explicit stack, candidate draws from `rng` in that same order.
QRFTree grow_tree(const QuantileForest::Config& c, std::optional<std::size_t> k, const TreeData& x, const double* y,
                  std::vector<std::size_t>& rows, Rng& rng, std::vector<double>& importances) {
    const std::size_t p = x.n_features(), msl = c.min_samples_leaf;
    std::size_t n_cand = k ? *k : p;
    if (n_cand == 0) n_cand = 1;
    n_cand = std::min(n_cand, p);

    Scratch s;
    s.cur.resize(rows.size());
    s.best.resize(rows.size());
    s.tmp.resize(rows.size());
    s.node_y.resize(rows.size());
    s.reordered.resize(rows.size());
    s.features.resize(p);

    QRFTree tree;
    s.stack.push_back({0, rows.size(), 0, kNoParent, false});
    while (!s.stack.empty()) {
        const Work w = s.stack.back();
        s.stack.pop_back();
        const std::size_t m = w.end - w.begin;
        std::size_t* node_rows = rows.data() + w.begin;

        // m <= 2 * msl, without overflow for huge msl.
        const bool leaf = (c.max_depth && w.depth >= *c.max_depth) || m - m / 2 <= msl;
        bool split = false;
        std::size_t best_feature = 0, best_left = 0;
        double best_gain = 0, best_threshold = 0;
        if (!leaf) {
            std::iota(s.features.begin(), s.features.end(), std::size_t{0});
            rng.shuffle_front(s.features, n_cand);  // n_cand draws, even when n_cand == p

            const double dm = static_cast<double>(m);
            double sum = 0;
            for (std::size_t i = 0; i < m; ++i) {
                s.node_y[i] = y[node_rows[i]];
                sum += s.node_y[i];
            }
            const double mu = sum / dm;
            double s1 = 0, s2 = 0;
            for (std::size_t i = 0; i < m; ++i) {
                const double e = s.node_y[i] - mu;
                s1 += e;
                s2 += e * e;
            }
            const double node_var = s2 / dm;

            for (std::size_t j = 0; j < n_cand; ++j) {
                const std::size_t f = s.features[j];
                const std::uint32_t* rank = x.ranks(f);
                const double* value = x.distinct(f);
                std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
                // Rows arrive in order for the feature the parent split on.
                bool sorted = true;
                for (std::size_t i = 0; i < m; ++i) {
                    const std::uint32_t r = rank[node_rows[i]];
                    s.cur[i] = entry_key(r, i);
                    sorted &= r >= hi;
                    lo = std::min(lo, r);
                    hi = std::max(hi, r);
                }
                // No two values of this column are far enough apart to split.
                if (!(value[hi] - value[lo] >= kSplitEpsilon)) continue;
                if (!sorted) sort_keys(s.cur.data(), m, lo, hi, s.tmp.data(), s.count);

                bool improved = false;
                double l1 = 0, l2 = 0, r1 = s1, r2 = s2;
                for (std::size_t pos = 1; pos < m; ++pos) {
                    const double e = s.node_y[entry_pos(s.cur[pos - 1])] - mu;
                    l1 += e;
                    l2 += e * e;
                    r1 -= e;
                    r2 -= e * e;
                    if (pos < msl) continue;
                    if (pos >= m - msl) break;  // the right side keeps at least msl + 1 rows
                    const double a = value[entry_rank(s.cur[pos - 1])], b = value[entry_rank(s.cur[pos])];
                    if (!(b - a >= kSplitEpsilon)) continue;
                    const double cl = static_cast<double>(pos), cr = static_cast<double>(m - pos);
                    const double ml = l1 / cl, mr = r1 / cr;
                    const double var_l = std::max(l2 / cl - ml * ml, 0.0);
                    const double var_r = std::max(r2 / cr - mr * mr, 0.0);
                    const double g = node_var - (cl / dm) * var_l - (cr / dm) * var_r;
                    if (g > best_gain) {
                        best_gain = g;
                        best_feature = f;
                        best_left = pos;
                        best_threshold = split_threshold(a, b);
                        improved = true;
                    }
                }
                if (improved) {
                    split = true;
                    s.cur.swap(s.best);
                }
            }
        }

        std::size_t idx = tree.nodes.size();
        QRFNode node;
        if (split) {
            importances[best_feature] += best_gain * static_cast<double>(m);
            node.is_leaf = false;
            node.feature = best_feature;
            node.threshold = best_threshold;
            tree.nodes.push_back(node);
            // The children's row lists are the node's rows in the split
            // feature's sorted order, left part then right part.
            for (std::size_t i = 0; i < m; ++i) s.reordered[i] = node_rows[entry_pos(s.best[i])];
            std::copy(s.reordered.begin(), s.reordered.begin() + static_cast<std::ptrdiff_t>(m), node_rows);
            s.stack.push_back({w.begin + best_left, w.end, w.depth + 1, idx, true});
            s.stack.push_back({w.begin, w.begin + best_left, w.depth + 1, idx, false});
        } else {
            node.values_offset = tree.values.size();
            node.values_len = m;
            for (std::size_t i = 0; i < m; ++i) tree.values.push_back(y[node_rows[i]]);
            tree.nodes.push_back(node);
        }
        if (w.parent != kNoParent) {
            if (w.right)
                tree.nodes[w.parent].right = idx;
            else
                tree.nodes[w.parent].left = idx;
        }
    }
    return tree;
}

// 0-based position of quantile q in a sorted pool of d values.
std::size_t quantile_index(double q, std::size_t d) {
    const double pos = std::min(std::ceil(q * static_cast<double>(d)), static_cast<double>(d));
    const std::size_t i = static_cast<std::size_t>(pos);
    return i == 0 ? 0 : i - 1;
}

// Reads values at sorted positions of a pool without sorting it: one pass
// gives every value an equal-width bucket between the pool's minimum and
// maximum and counts the values per bucket, and a position is then found
// among the few values of its bucket. Bucketing is monotone in the value, so
// each answer is exactly the value a full sort would put at that position.
class PoolSelector {
public:
    // `lo` and `hi` are the pool's smallest and largest values.
    void index(std::span<const double> pool, double lo, double hi) {
        lo_ = lo;
        const double span = hi - lo;
        scale_ = static_cast<double>(kBuckets) / span;
        // Tiny pools, one repeated value, or a span too wide for a double:
        // select among all values.
        // (Counts are 32-bit.)
        whole_ = pool.size() < kBuckets / 4 || pool.size() > std::numeric_limits<std::uint32_t>::max() ||
                 !(span > 0) || !std::isfinite(scale_) || !(scale_ > 0);
        if (whole_) return;
        const std::size_t n = pool.size();
        // Padded to whole blocks for `at`'s block scan; the padding matches
        // no bucket.
        id_.resize((n + kBlock - 1) / kBlock * kBlock);
        std::fill(id_.begin() + static_cast<std::ptrdiff_t>(n), id_.end(), kNoBucket);
        for (std::size_t i = 0; i < n; ++i) id_[i] = bucket(pool[i]);
        // Four interleaved tallies: neighbouring values often share a bucket,
        // and one tally would make each increment wait for the last.
        std::fill(tally_.begin(), tally_.end(), 0u);
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t h = 0; h < 4; ++h) ++tally_[h * kBuckets + id_[i + h]];
        for (; i < n; ++i) ++tally_[id_[i]];
        start_[0] = 0;
        for (std::size_t b = 0; b < kBuckets; ++b)
            start_[b + 1] = start_[b] + tally_[b] + tally_[kBuckets + b] + tally_[2 * kBuckets + b] +
                            tally_[3 * kBuckets + b];
    }
    // The value at 0-based sorted position k of the pool given to `index`.
    double at(std::span<const double> pool, std::size_t k) {
        sel_.clear();
        std::size_t first = 0;
        if (whole_) {
            sel_.assign(pool.begin(), pool.end());
        } else {
            const std::uint16_t b = static_cast<std::uint16_t>(
                std::upper_bound(start_.begin(), start_.end(), k) - start_.begin() - 1);
            first = start_[b];
            sel_.resize(start_[b + 1] - first);
            // Few values share the bucket: whole blocks without one are
            // passed over with a comparison the compiler can vectorise.
            std::size_t j = 0;
            for (std::size_t i0 = 0; i0 < id_.size(); i0 += kBlock) {
                std::uint16_t hits = 0;
                for (std::size_t i = i0; i < i0 + kBlock; ++i) hits = static_cast<std::uint16_t>(hits + (id_[i] == b));
                if (hits == 0) continue;
                for (std::size_t i = i0; i < i0 + kBlock; ++i)
                    if (id_[i] == b) sel_[j++] = pool[i];
            }
        }
        const auto nth = sel_.begin() + static_cast<std::ptrdiff_t>(k - first);
        std::nth_element(sel_.begin(), nth, sel_.end());
        return *nth;
    }

private:
    static constexpr std::size_t kBuckets = 1024, kBlock = 32;
    static constexpr std::uint16_t kNoBucket = 0xFFFF;
    // (v - lo) * scale lies in [0, kBuckets] (up to rounding): a plain int
    // conversion, which is much cheaper than one to a 64-bit unsigned.
    std::uint16_t bucket(double v) const {
        const int b = static_cast<int>((v - lo_) * scale_);
        return static_cast<std::uint16_t>(std::min(b, static_cast<int>(kBuckets) - 1));
    }
    double lo_ = 0, scale_ = 0;
    bool whole_ = true;
    std::vector<std::uint32_t> start_ = std::vector<std::uint32_t>(kBuckets + 1);
    std::vector<std::uint32_t> tally_ = std::vector<std::uint32_t>(4 * kBuckets);
    std::vector<std::uint16_t> id_;  // bucket of every pool value
    std::vector<double> sel_;
};

// A leaf's targets and, once first needed, their smallest and largest value.
struct LeafPool {
    std::span<const double> values;
    double lo = 0, hi = 0;
    bool measured = false;

    void measure() {
        // Four running extremes keep the comparisons independent.
        double l[4], h[4];
        std::fill(l, l + 4, values.front());
        std::fill(h, h + 4, values.front());
        std::size_t i = 0;
        for (; i + 4 <= values.size(); i += 4)
            for (std::size_t k = 0; k < 4; ++k) {
                const double v = values[i + k];
                l[k] = v < l[k] ? v : l[k];
                h[k] = v > h[k] ? v : h[k];
            }
        for (; i < values.size(); ++i) {
            l[0] = values[i] < l[0] ? values[i] : l[0];
            h[0] = values[i] > h[0] ? values[i] : h[0];
        }
        lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
        hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
        measured = true;
    }
};

// A walk-ready copy of one tree for a prediction call: 24 bytes a split
// instead of a full node, so more of each tree stays in cache while a chunk
// of rows passes, and a table of its leaves.
class WalkTree {
public:
    explicit WalkTree(const QRFTree& t) : slots_(t.nodes.size()) {
        if (t.nodes.size() >= kLeaf) precondition_failed("invalid quantile forest record: a tree is too large");
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const QRFNode& nd = t.nodes[i];
            if (nd.is_leaf) {
                slots_[i] = {0.0, kLeaf, static_cast<std::uint32_t>(leaves_.size()), 0};
                leaves_.push_back({t.leaf_values(nd)});
            } else {
                slots_[i] = {nd.threshold, static_cast<std::uint32_t>(nd.feature), static_cast<std::uint32_t>(nd.left),
                             static_cast<std::uint32_t>(nd.right)};
            }
        }
    }
    // The leaf the row reaches (value <= threshold goes left, anything else,
    // NaN included, right).
    LeafPool& leaf_for(const double* row) {
        std::uint32_t i = 0;
        for (;;) {
            const Slot& s = slots_[i];
            if (s.feature == kLeaf) return leaves_[s.left];
            i = row[s.feature] <= s.threshold ? s.left : s.right;
        }
    }

private:
    static constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;
    struct Slot {
        double threshold;
        std::uint32_t feature;  // kLeaf for a leaf
        std::uint32_t left;     // a leaf: its entry in `leaves_`
        std::uint32_t right;
    };
    std::vector<Slot> slots_;
    std::vector<LeafPool> leaves_;
};

}  // namespace

TrainedQuantileForest QuantileForest::fit(const RegressionTask& task) const {
    refuse_weights(task, "QuantileForest");
    refuse_empty_forest(config.n_estimators);
    check_no_nan(task.x);
    const std::size_t n = task.n_rows(), p = task.n_cols();
    const std::optional<std::size_t> k = config.max_features.resolve(p, /*classification=*/false);
    const TreeData data(task.x);  // prepared once, read by every tree on every thread

    struct Grown {
        QRFTree tree;
        std::vector<double> importances;
    };
    std::vector<Grown> grown(config.n_estimators);
    parallel_for(config.n_estimators, [&](std::size_t i) {
        Rng rng(config.seed + static_cast<std::uint64_t>(i));  // wraps around
        std::vector<std::size_t> rows(n);
        for (std::size_t& r : rows) r = static_cast<std::size_t>(rng.below(n));
        grown[i].importances.assign(p, 0.0);
        grown[i].tree = grow_tree(config, k, data, task.y.data(), rows, rng, grown[i].importances);
    });

    TrainedQuantileForest rec;
    rec.trees.reserve(grown.size());
    rec.feature_importances.assign(p, 0.0);
    for (Grown& g : grown) {
        for (std::size_t j = 0; j < p; ++j) rec.feature_importances[j] += g.importances[j];
        rec.trees.push_back(std::move(g.tree));
    }
    rec.n_features = p;
    rec.feature_names = task.feature_names;
    return rec;
}

std::unique_ptr<TrainedModel> QuantileForest::train_regress(const RegressionTask& task) {
    return std::make_unique<TrainedQuantileForest>(fit(task));
}

LearnerProperties QuantileForest::properties() const {
    LearnerProperties p;
    p.supports_regression = true;
    p.provides_feature_importance = true;
    p.serializable = true;
    return p;
}

std::string TrainedQuantileForest::defect() const {
    if (trees.empty()) return "the forest has no trees";
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const QRFTree& tree = trees[t];
        const std::size_t count = tree.nodes.size();
        if (count == 0) return format("tree {} has no nodes", t);
        for (std::size_t i = 0; i < count; ++i) {
            const QRFNode& nd = tree.nodes[i];
            if (nd.is_leaf) {
                if (nd.values_len == 0) return format("tree {} has a leaf without values", t);
                if (nd.values_offset > tree.values.size() || nd.values_len > tree.values.size() - nd.values_offset)
                    return format("tree {} has a leaf outside its value list", t);
            } else {
                if (nd.feature >= n_features)
                    return format("tree {} splits on column {} of {} features", t, nd.feature, n_features);
                // Children after their parent: every walk moves forward and ends.
                if (nd.left <= i || nd.left >= count || nd.right <= i || nd.right >= count)
                    return format("tree {} links a missing node", t);
            }
        }
    }
    return {};
}

std::vector<std::vector<double>> TrainedQuantileForest::predict_quantiles(const Matrix& x,
                                                                          std::span<const double> qs) const {
    for (double q : qs)
        if (!(q >= 0 && q <= 1)) raise_invalid(format("quantile must be in [0, 1], got {}", q));
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    if (const std::string d = defect(); !d.empty()) precondition_failed("invalid quantile forest record: " + d);

    const std::size_t n = x.rows();
    std::vector<std::vector<double>> out(qs.size(), std::vector<double>(n));
    const std::size_t n_trees = trees.size();
    std::vector<WalkTree> walk;
    walk.reserve(n_trees);
    for (const QRFTree& t : trees) walk.emplace_back(t);
    // Rows go in chunks: every tree is walked for the whole chunk before the
    // next tree, so a tree's nodes stay in cache; then each row of the chunk
    // pools the leaves it reached, in tree order.
    const std::size_t chunk = std::clamp<std::size_t>(65536 / n_trees, 1, 256);
    std::vector<LeafPool*> reached(chunk * n_trees);
    std::vector<double> pool;
    PoolSelector selector;
    for (std::size_t b = 0; b < n; b += chunk) {
        const std::size_t e = std::min(b + chunk, n);
        for (std::size_t t = 0; t < n_trees; ++t)
            for (std::size_t r = b; r < e; ++r) reached[(r - b) * n_trees + t] = &walk[t].leaf_for(x.row(r));
        for (std::size_t r = b; r < e; ++r) {
            LeafPool* const* leaves = reached.data() + (r - b) * n_trees;
            std::size_t size = 0;
            for (std::size_t t = 0; t < n_trees; ++t) size += leaves[t]->values.size();
            if (pool.size() < size) pool.resize(size);
            // The leaves lie far apart in memory: each one is requested a few
            // leaves ahead of its copy.
            constexpr std::size_t kAhead = 4;
            const auto prefetch = [](std::span<const double> v) {
                for (std::size_t i = 0; i < v.size(); i += 8) __builtin_prefetch(v.data() + i);
            };
            for (std::size_t t = 0; t < std::min(kAhead, n_trees); ++t) prefetch(leaves[t]->values);
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            double* end = pool.data();
            for (std::size_t t = 0; t < n_trees; ++t) {
                if (t + kAhead < n_trees) prefetch(leaves[t + kAhead]->values);
                LeafPool& leaf = *leaves[t];
                if (!leaf.measured) leaf.measure();
                lo = std::min(lo, leaf.lo);
                hi = std::max(hi, leaf.hi);
                end = std::copy(leaf.values.begin(), leaf.values.end(), end);
            }
            const std::span<const double> row_pool(pool.data(), size);
            selector.index(row_pool, lo, hi);
            for (std::size_t j = 0; j < qs.size(); ++j) out[j][r] = selector.at(row_pool, quantile_index(qs[j], size));
        }
    }
    return out;
}

std::vector<double> TrainedQuantileForest::predict_quantile(const Matrix& x, double q) const {
    return std::move(predict_quantiles(x, std::span<const double>(&q, 1)).front());
}

Prediction TrainedQuantileForest::predict(const Matrix& x) const {
    RegressionPrediction out;
    out.values = predict_quantile(x, 0.5);
    return out;
}

std::optional<FeatureImportances> TrainedQuantileForest::feature_importance() const {
    return normalized_importances(feature_names, feature_importances);
}

}  // namespace orvex
