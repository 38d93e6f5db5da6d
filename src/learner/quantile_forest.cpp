#include "learner/quantile_forest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "error.h"
#include "learner/tree/forest.h"
#include "random.h"

namespace orvex {

namespace {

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

// The smallest and largest of a leaf's targets (it has at least one).
std::pair<double, double> extremes(std::span<const double> values) {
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
    return {std::min(std::min(l[0], l[1]), std::min(l[2], l[3])), std::max(std::max(h[0], h[1]), std::max(h[2], h[3]))};
}

}  // namespace

TrainedQuantileForest QuantileForest::fit(const RegressionTask& task) const {
    refuse_weights(task, "QuantileForest");
    const std::size_t p = task.n_cols(), msl = config.min_samples_leaf;
    // A node of at most 2 * min_samples_leaf rows is a leaf (no overflow for
    // a huge min_samples_leaf: then every node is).
    const std::size_t min_split = msl > (std::numeric_limits<std::size_t>::max() - 1) / 2
                                      ? std::numeric_limits<std::size_t>::max()
                                      : 2 * msl + 1;
    TreeSettings s(config.max_depth, min_split, msl);
    // Every node that may split shuffles its candidates: the resolved count,
    // at least one, at most every feature.
    s.max_features = std::min<std::size_t>(
        std::max<std::size_t>(config.max_features.resolve(p, /*classification=*/false).value_or(p), 1), p);
    s.quantile_rules = true;
    GrownForest grown =
        grow_forest_trees(task, s, config.n_estimators, config.seed, /*bootstrap=*/true,
                          [&](TreeBuilder& b, const TreeData& data, std::span<const std::size_t> rows, Rng& rng) {
                              return b.build_target_list_regressor(data, task.y, rows, 0, rng);
                          });

    TrainedQuantileForest rec;
    rec.trees.reserve(grown.trees.size());
    for (Tree& t : grown.trees) rec.trees.push_back({std::move(t)});
    rec.n_features = p;
    rec.feature_names = task.feature_names;
    rec.feature_importances = std::move(grown.feature_importances);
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

std::optional<std::string> TrainedQuantileForest::inconsistency() const {
    if (trees.empty()) return "the forest has no trees";
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const Tree& tree = trees[t].tree;
        const std::size_t count = tree.nodes.size();
        if (count == 0) return format("tree {} has no nodes", t);
        for (std::size_t i = 0; i < count; ++i) {
            const Tree::Node& nd = tree.nodes[i];
            if (nd.is_leaf()) {
                if (nd.kind != Tree::Kind::TargetListLeaf) return format("tree {} has a leaf without targets", t);
                if (nd.prob_len == 0) return format("tree {} has a leaf without values", t);
                if (nd.prob_offset > tree.probs.size() || nd.prob_len > tree.probs.size() - nd.prob_offset)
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
    return std::nullopt;
}

std::vector<std::vector<double>> TrainedQuantileForest::predict_quantiles(const Matrix& x,
                                                                          std::span<const double> qs) const {
    for (double q : qs)
        if (!(q >= 0 && q <= 1)) raise_invalid(format("quantile must be in [0, 1], got {}", q));
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    const Walk& walk = walk_.get([&] {
        if (const auto why = inconsistency()) precondition_failed("invalid quantile forest record: " + *why);
        Walk w;
        w.trees.reserve(trees.size());
        w.pools.resize(trees.size());
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const Tree& tree = trees[t].tree;
            std::optional<CompactTree> c = CompactTree::from(tree, n_features, Tree::Kind::TargetListLeaf);
            if (!c)
                precondition_failed(
                    format("invalid quantile forest record: tree {} is too large or not in pre-order", t));
            w.trees.push_back(std::move(*c));
            w.pools[t].resize(tree.nodes.size());
            for (std::size_t i = 0; i < tree.nodes.size(); ++i)
                if (tree.nodes[i].is_leaf()) {
                    LeafPool& pool = w.pools[t][i];
                    pool.values = tree.leaf_targets(tree.nodes[i]);
                    std::tie(pool.lo, pool.hi) = extremes(pool.values);
                }
        }
        return w;
    });

    const std::size_t n = x.rows();
    std::vector<std::vector<double>> out(qs.size(), std::vector<double>(n));
    const std::size_t n_trees = trees.size();
    // Rows go in chunks: every tree is walked for the whole chunk before the
    // next tree, so a tree's nodes stay in cache; then each row of the chunk
    // pools the leaves it reached, in tree order.
    const std::size_t chunk = std::clamp<std::size_t>(65536 / n_trees, 1, 256);
    std::vector<const LeafPool*> reached(chunk * n_trees);
    std::vector<std::uint32_t> leaf_index(chunk);
    std::vector<double> pool;
    PoolSelector selector;
    for (std::size_t b = 0; b < n; b += chunk) {
        const std::size_t e = std::min(b + chunk, n);
        for (std::size_t t = 0; t < n_trees; ++t) {
            walk.trees[t].leaves_for(x.row(b), x.cols(), e - b, leaf_index.data());
            for (std::size_t r = b; r < e; ++r) reached[(r - b) * n_trees + t] = &walk.pools[t][leaf_index[r - b]];
        }
        for (std::size_t r = b; r < e; ++r) {
            const LeafPool* const* leaves = reached.data() + (r - b) * n_trees;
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
                const LeafPool& leaf = *leaves[t];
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

TrainedQuantileForest::Interval TrainedQuantileForest::predict_interval(const Matrix& x, double alpha) const {
    if (!(alpha > 0 && alpha < 1)) raise_invalid(format("alpha must be in (0, 1), got {}", alpha));
    const double h = 0.5 * alpha;
    const std::array<double, 3> qs{h, 1 - h, 0.5};
    std::vector<std::vector<double>> q = predict_quantiles(x, qs);
    return {std::move(q[2]), std::move(q[0]), std::move(q[1])};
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
