#include "learner/oblique/oblique.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "error.h"
#include "kernels.h"
#include "learner/tree/forest.h"

namespace orvex {

namespace {

// classification, regression, probabilities and importances; no weights,
// NaN or categorical columns; serialisable
constexpr LearnerProperties kObliqueProperties{true, true, false, true, false, false, true, true};

// The checks every training starts with, and the projection size: the set
// one, or ceil(sqrt(p)) (1 for p = 1, 2 for p = 2..4).
std::size_t prepare(const Task& task, const std::string& name, std::optional<std::size_t> features_per_projection) {
    refuse_weights(task, name);
    check_no_nan(task.x);
    if (features_per_projection) return *features_per_projection;
    return static_cast<std::size_t>(saturating_u64(std::ceil(std::sqrt(static_cast<double>(task.n_cols())))));
}

template <class Config>
ObliqueTreeBuilder builder_for(const Config& c, std::size_t projection_size, std::size_t p) {
    ObliqueTreeBuilder b;
    b.max_depth = c.max_depth;
    b.feature_importances.assign(p, 0.0);
    b.min_samples_split = c.min_samples_split;
    b.min_samples_leaf = c.min_samples_leaf;
    b.n_projections = c.n_projections;
    b.features_per_projection = projection_size;
    b.n_features = p;
    return b;
}

std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

// Grows one tree over `rows` for either task kind.
ObliqueNodes grow(ObliqueTreeBuilder& b, const ClassificationTask& task, std::vector<std::size_t> rows, Rng& rng) {
    return b.build_classifier(task.x, task.y, std::move(rows), task.n_classes(), 0, rng);
}
ObliqueNodes grow(ObliqueTreeBuilder& b, const RegressionTask& task, std::vector<std::size_t> rows, Rng& rng) {
    return b.build_regressor(task.x, task.y, std::move(rows), 0, rng);
}

template <class Record>
void fill_common(Record& rec, const ClassificationTask& task) {
    rec.feature_names = task.feature_names;
    rec.n_classes = task.n_classes();
    rec.is_classifier = true;
}
template <class Record>
void fill_common(Record& rec, const RegressionTask& task) {
    rec.feature_names = task.feature_names;
    rec.n_classes = std::nullopt;
    rec.is_classifier = false;
}

template <class TaskT>
std::unique_ptr<TrainedModel> train_tree(const ObliqueTreeConfig& c, const TaskT& task) {
    check_domains(c);
    const std::size_t k = prepare(task, "ObliqueTree", c.features_per_projection);
    Rng rng(c.seed);
    ObliqueTreeBuilder b = builder_for(c, k, task.n_cols());
    auto rec = std::make_unique<TrainedObliqueTree>();
    rec->root = grow(b, task, all_rows(task.n_rows()), rng);
    rec->feature_importances = std::move(b.feature_importances);
    fill_common(*rec, task);
    return rec;
}

template <class TaskT>
std::unique_ptr<TrainedModel> train_forest(const ObliqueForestConfig& c, const TaskT& task) {
    check_domains(c);
    const std::size_t k = prepare(task, "ObliqueForest", c.features_per_projection);
    check_tree_count(c.n_estimators);
    const std::size_t n = task.n_rows(), p = task.n_cols();
    GrownTrees<ObliqueNodes> grown =
        grow_seeded_trees<ObliqueNodes>(c.n_estimators, c.seed, p, [&](std::size_t, Rng& rng) {
            std::vector<std::size_t> rows = bootstrap_rows(n, rng);
            ObliqueTreeBuilder b = builder_for(c, k, p);
            ObliqueNodes tree = grow(b, task, std::move(rows), rng);
            return std::pair{std::move(tree), std::move(b.feature_importances)};
        });
    auto rec = std::make_unique<TrainedObliqueForest>();
    rec->trees = std::move(grown.trees);
    rec->feature_importances = std::move(grown.feature_importances);
    fill_common(*rec, task);
    return rec;
}

}  // namespace

Prediction predict_from_oblique_roots(std::span<const ObliqueNodes* const> roots, const Matrix& x,
                                      bool is_classifier, std::size_t n_classes) {
    // Rows go in chunks: every tree is walked for the whole chunk before the
    // next tree, so its nodes stay in cache, and each row still adds its
    // trees in order.
    constexpr std::size_t kChunk = 64;
    const std::size_t n = x.rows();
    const double n_roots = static_cast<double>(roots.size());
    if (is_classifier) {
        ClassificationPrediction out;
        out.labels.resize(n);
        ProbabilityMatrix probs(n, n_classes);
        for (std::size_t b = 0; b < n; b += kChunk) {
            const std::size_t e = std::min(n, b + kChunk);
            for (const ObliqueNodes* tree : roots)
                for (std::size_t r = b; r < e; ++r) {
                    const ObliqueNodes::Node& leaf = tree->leaf_for(x.row(r));
                    if (leaf.kind != ObliqueNodes::Kind::ClassLeaf) continue;
                    std::span<double> acc = probs.row(r);
                    std::span<const double> f = tree->frequencies(leaf);
                    for (std::size_t c = 0; c < f.size() && c < n_classes; ++c) acc[c] += f[c];
                }
            for (std::size_t r = b; r < e; ++r) {
                std::span<double> acc = probs.row(r);
                for (double& v : acc) v /= n_roots;
                out.labels[r] = n_classes == 0 ? 0 : argmax_not_below(acc.data(), n_classes);
            }
        }
        out.probabilities = std::move(probs);
        return out;
    }
    RegressionPrediction out;
    out.values.assign(n, 0.0);
    for (std::size_t b = 0; b < n; b += kChunk) {
        const std::size_t e = std::min(n, b + kChunk);
        for (const ObliqueNodes* tree : roots)
            for (std::size_t r = b; r < e; ++r) {
                const ObliqueNodes::Node& leaf = tree->leaf_for(x.row(r));
                if (leaf.kind == ObliqueNodes::Kind::ValueLeaf) out.values[r] += leaf.value;
            }
        for (std::size_t r = b; r < e; ++r) out.values[r] /= n_roots;
    }
    return out;
}

std::optional<FeatureImportances> ObliqueRecordBase::feature_importance() const {
    return normalized_importances(feature_names, feature_importances);
}

Prediction TrainedObliqueTree::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    const ObliqueNodes* roots[] = {&root};
    return predict_from_oblique_roots(roots, x, is_classifier, n_classes.value_or(0));
}

Prediction TrainedObliqueForest::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // Records read from files always hold trees (check_loaded); a record
    // built another way must not average over none.
    if (trees.empty()) precondition_failed("invalid oblique forest record: the forest has no trees");
    std::vector<const ObliqueNodes*> roots;
    roots.reserve(trees.size());
    for (const ObliqueNodes& t : trees) roots.push_back(&t);
    return predict_from_oblique_roots(roots, x, is_classifier, n_classes.value_or(0));
}

LearnerProperties ObliqueTree::properties() const { return kObliqueProperties; }
LearnerProperties ObliqueForest::properties() const { return kObliqueProperties; }

std::unique_ptr<TrainedModel> ObliqueTree::train_classif(const ClassificationTask& task) {
    return train_tree(config, task);
}
std::unique_ptr<TrainedModel> ObliqueTree::train_regress(const RegressionTask& task) {
    return train_tree(config, task);
}
std::unique_ptr<TrainedModel> ObliqueForest::train_classif(const ClassificationTask& task) {
    return train_forest(config, task);
}
std::unique_ptr<TrainedModel> ObliqueForest::train_regress(const RegressionTask& task) {
    return train_forest(config, task);
}

}  // namespace orvex
