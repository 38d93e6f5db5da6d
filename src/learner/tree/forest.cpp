#include "learner/tree/forest.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <utility>

#include "error.h"
#include "kernels/rules.h"
#include "parallel.h"
#include "random.h"

namespace orvex {

namespace {

// Rows per prediction chunk: every tree is walked for a whole chunk before the
// next one, so a tree's nodes stay in cache while the chunk's rows pass.
constexpr std::size_t kPredictChunk = 64;

// The trees of a random or extra-trees forest into its record.
void grow_into(ForestRecord& rec, const ForestConfig& c, const Task& task, bool classification, bool bootstrap,
               bool random_splits, const BuildTree& build) {
    TreeSettings s(c.max_depth, c.min_samples_split, c.min_samples_leaf);
    s.max_features = c.max_features.resolve(task.n_cols(), classification);
    s.random_splits = random_splits;
    GrownForest grown = grow_forest_trees(task, s, c.n_estimators, c.seed, bootstrap, build);
    if (!classification) {
        // A prediction sums one leaf value per tree: a bound on that sum
        // keeps every prediction finite.
        double bound = 0;
        for (const Tree& t : grown.trees) {
            require_finite_leaves(t, task);
            double largest = 0;
            for (const Tree::Node& n : t.nodes)
                if (n.kind == Tree::Kind::ValueLeaf) largest = std::max(largest, std::fabs(n.value));
            bound += largest;
        }
        require_finite_fit({&bound, 1}, "leaf values summed over the trees", task);
    }
    rec.trees = std::move(grown.trees);
    rec.feature_importances = std::move(grown.feature_importances);
    rec.feature_names = task.feature_names;
    rec.is_classifier = classification;
}

}  // namespace

void check_tree_count(std::uint64_t n_estimators, std::string_view parameter) {
    if (n_estimators == 0)
        raise_invalid(format("{} must be at least 1; a forest without trees has nothing to predict from", parameter));
    // One slot per tree is allocated before the first tree grows.
    check_tree_storage<std::pair<Tree, std::vector<double>>>(parameter, n_estimators);
}

std::vector<std::size_t> bootstrap_rows(std::size_t n, Rng& rng) {
    std::vector<std::size_t> rows(n);
    for (std::size_t& r : rows) r = static_cast<std::size_t>(rng.below(n));
    return rows;
}

GrownForest grow_forest_trees(const Task& task, const TreeSettings& settings, std::size_t n_estimators,
                              std::uint64_t seed, bool bootstrap, const BuildTree& build) {
    check_tree_count(n_estimators);
    check_no_nan(task.x);
    const std::size_t n = task.n_rows(), p = task.n_cols();
    // The data prepared once for tree builds (value ranks and their gaps), read
    // by every tree on every thread.
    const TreeData data(task.x, /*parallel_columns=*/true, /*keep_distinct=*/settings.random_splits);
    const std::span<const double> weights =
        task.weights ? std::span<const double>(*task.weights) : std::span<const double>();

    // Without a bootstrap: one row list for the whole forest.
    std::vector<std::size_t> shared_rows;
    if (!bootstrap) {
        shared_rows.resize(n);
        std::iota(shared_rows.begin(), shared_rows.end(), std::size_t{0});
        if (task.weights) shared_rows = retain_positive_weight(std::move(shared_rows), weights, n);
    }

    return grow_seeded_trees<Tree>(n_estimators, seed, p, [&](std::size_t, Rng& rng) {
        TreeBuilder b(settings, p);
        std::vector<std::size_t> sample;
        std::span<const std::size_t> rows = shared_rows;
        if (bootstrap) {
            // The bootstrap comes first from the tree's generator; the build
            // continues where it left off.
            sample = bootstrap_rows(n, rng);
            if (task.weights) sample = retain_positive_weight(std::move(sample), weights, n);
            rows = sample;
        }
        Tree tree = build(b, data, rows, rng);
        return std::pair{std::move(tree), std::move(b.feature_importances)};
    });
}

void grow_forest(ForestRecord& rec, const ForestConfig& c, const ClassificationTask& task, bool bootstrap,
                 bool random_splits) {
    const std::size_t n_classes = task.n_classes();
    grow_into(rec, c, task, true, bootstrap, random_splits,
              [&](TreeBuilder& b, const TreeData& data, std::span<const std::size_t> rows, Rng& rng) {
                  if (task.weights)
                      return b.build_classifier_weighted(data, task.y, *task.weights, rows, n_classes, 0, rng);
                  return b.build_classifier(data, task.y, rows, n_classes, 0, rng);
              });
    rec.n_classes = n_classes;
}

void grow_forest(ForestRecord& rec, const ForestConfig& c, const RegressionTask& task, bool bootstrap,
                 bool random_splits) {
    grow_into(rec, c, task, false, bootstrap, random_splits,
              [&](TreeBuilder& b, const TreeData& data, std::span<const std::size_t> rows, Rng& rng) {
                  if (task.weights) return b.build_regressor_weighted(data, task.y, *task.weights, rows, 0, rng);
                  return b.build_regressor(data, task.y, rows, 0, rng);
              });
    rec.n_classes = std::nullopt;
}

LearnerProperties forest_properties() {
    // classification, regression, weights, probabilities and importances;
    // no NaN, no categorical columns; serialisable
    return {true, true, true, true, false, false, true, true};
}

std::optional<FeatureImportances> ForestRecord::feature_importance() const {
    return normalized_importances(feature_names, feature_importances);
}

Prediction ForestRecord::predict_forest(const Matrix& x, bool parallel_rows) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // Records read from files are checked at load; these checks keep any
    // other record from being walked outside its lists.
    if (trees.empty()) precondition_failed("invalid forest record: the forest has no trees");
    if (is_classifier && !n_classes) precondition_failed("invalid forest record: a classifier lacks its class count");
    const std::vector<CompactTree>& walk = walks_.get([&] {
        const Tree::Kind kind = is_classifier ? Tree::Kind::ClassLeaf : Tree::Kind::ValueLeaf;
        const std::optional<std::size_t> k_opt =
            is_classifier ? std::optional<std::size_t>(static_cast<std::size_t>(*n_classes)) : std::nullopt;
        // Compact walk-ready copies: 16 bytes a node, a split's left child next.
        std::vector<std::optional<CompactTree>> compact(trees.size());
        const auto make = [&](std::size_t t) {
            compact[t] = CompactTree::from(trees[t], feature_names.size(), kind, k_opt);
        };
        if (parallel_rows)
            parallel_for(trees.size(), make);
        else
            for (std::size_t t = 0; t < trees.size(); ++t) make(t);
        std::vector<CompactTree> out;
        out.reserve(trees.size());
        for (std::size_t t = 0; t < trees.size(); ++t) {
            if (!compact[t])
                precondition_failed(format("invalid forest record: tree {} splits on a column beyond the {} "
                                           "features, links a missing node, or holds a leaf that does not match the "
                                           "model kind and class count",
                                           t, feature_names.size()));
            out.push_back(std::move(*compact[t]));
        }
        return out;
    });

    const std::size_t n = x.rows(), cols = x.cols();
    const double n_trees = static_cast<double>(trees.size());
    // Rows go in chunks (in parallel or one after another): every tree is
    // walked for a whole chunk before the next one, so a tree's nodes and the
    // chunk's rows stay in cache, and every row still adds its trees in order.
    const auto for_chunks = [&](auto&& body) {
        if (parallel_rows) {
            parallel_chunks(n, kPredictChunk, body);
        } else {
            for (std::size_t b = 0; b < n; b += kPredictChunk) body(b, std::min(b + kPredictChunk, n));
        }
    };

    if (is_classifier) {
        const std::size_t k = static_cast<std::size_t>(*n_classes);
        ClassificationPrediction out;
        out.labels.resize(n);
        // The chunk's rows of the matrix accumulate the sums in place.
        ProbabilityMatrix probs(n, k);
        for_chunks([&](std::size_t b, std::size_t e) {
            std::uint32_t leaf[kPredictChunk];
            double* acc = probs.row(b).data();
            for (std::size_t t = 0; t < trees.size(); ++t) {
                walk[t].leaves_for(x.row(b), cols, e - b, leaf);
                const double* shares = trees[t].probs.data();
                for (std::size_t r = 0; r < e - b; ++r) {
                    const double* p = shares + walk[t].leaf_probs_offset(leaf[r]);
                    double* a = acc + r * k;
                    for (std::size_t c = 0; c < k; ++c) a[c] += p[c];
                }
            }
            for (std::size_t r = 0; r < e - b; ++r) {
                double* a = acc + r * k;
                for (std::size_t c = 0; c < k; ++c) a[c] /= n_trees;
                out.labels[b + r] = argmax_ties_last(a, k);
            }
        });
        out.probabilities = std::move(probs);
        return out;
    }

    RegressionPrediction out;
    out.values.assign(n, 0.0);
    for_chunks([&](std::size_t b, std::size_t e) {
        std::uint32_t leaf[kPredictChunk];
        double* v = out.values.data() + b;
        for (std::size_t t = 0; t < trees.size(); ++t) {
            walk[t].leaves_for(x.row(b), cols, e - b, leaf);
            for (std::size_t r = 0; r < e - b; ++r) v[r] += walk[t].leaf_value(leaf[r]);
        }
        for (std::size_t r = 0; r < e - b; ++r) v[r] /= n_trees;
    });
    return out;
}

}  // namespace orvex
