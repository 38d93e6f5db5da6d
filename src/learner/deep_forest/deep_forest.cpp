/*
 * Trains and runs a cascade of forests for classification. Each layer holds 2 × n_forests_per_type
 * forests. Each forest first gives out-of-fold probabilities by cross-validation on the layer's
 * input and is then trained on all rows. The layer's score, the accuracy of those out-of-fold
 * probabilities averaged, goes to CascadeGrowth, which decides whether to grow another layer. The
 * next layer's input is the task's own columns followed by every forest's out-of-fold
 * probabilities. Prediction rebuilds the same chain from the kept forests through the same
 * helpers, so both paths lay out features the same way.
 */
#include "learner/deep_forest/deep_forest.h"

#include <algorithm>
#include <variant>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/forest.h"
#include "learner/tree/node.h"
#include "learner/tree/random_forest.h"
#include "memory.h"
#include "resample/resample.h"

namespace orvex {

Matrix probabilities_array(const TrainedModel& model, const Matrix& x, std::size_t k) {
    const Prediction p = model.predict(x);
    Matrix out(x.rows(), k);
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    // A model without probabilities leaves all-zero rows; argmax then picks the highest index, the
    // last class.
    if (!c || !c->probabilities) return out;
    const ProbabilityMatrix& probs = *c->probabilities;
    // A base knowing fewer classes fills only its leading columns; e.g. k = 3 with 2 probability
    // columns leaves column 2 at zero.
    const std::size_t cols = std::min(k, probs.cols);
    for (std::size_t r = 0; r < x.rows() && r < probs.rows; ++r)
        std::copy_n(probs.row(r).data(), cols, out.row(r));
    return out;
}

Matrix concat_features(const Matrix& x, std::span<const Matrix> parts) {
    std::size_t cols = x.cols();
    for (const Matrix& m : parts) {
        ORVEX_REQUIRE(m.rows() == x.rows(), "concat_features: every matrix needs the rows of x");
        cols += m.cols();
    }
    Matrix out(x.rows(), cols);
    for (std::size_t r = 0; r < x.rows(); ++r) {
        // copy_n returns the end of what it wrote, so `dst` moves along; e.g. x with 4 columns and
        // two parts of 3 give 10 columns: x in 0–3, then 4–6, then 7–9.
        double* dst = std::copy_n(x.row(r), x.cols(), out.row(r));
        for (const Matrix& m : parts) dst = std::copy_n(m.row(r), m.cols(), dst);
    }
    return out;
}

Matrix average_arrays(std::span<const Matrix> parts) {
    ORVEX_REQUIRE(!parts.empty(), "average_arrays: nothing to average");
    Matrix out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        ORVEX_REQUIRE(parts[i].rows() == out.rows() && parts[i].cols() == out.cols(),
                      "average_arrays: matrices of one shape");
        const std::span<const double> d = parts[i].data();
        for (std::size_t k = 0; k < d.size(); ++k) out.data()[k] += d[k];
    }
    const double n = static_cast<double>(parts.size());
    for (double& v : out.data()) v /= n;
    return out;
}

double accuracy_from_probs(const Matrix& probs, std::span<const std::uint64_t> labels) {
    if (labels.empty()) return 0.0;
    ORVEX_REQUIRE(probs.rows() >= labels.size(), "accuracy_from_probs: a row per label");
    std::size_t hits = 0;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (probs.cols() > 0 && argmax_not_below(probs.row(i), probs.cols()) == labels[i]) ++hits;
    return static_cast<double>(hits) / static_cast<double>(labels.size());
}

bool CascadeGrowth::add(double accuracy) {
    ++layers_;
    // A gain of 1e-6 or less counts as no improvement. The first layer always improves unless its
    // accuracy is NaN, because best_ starts at minus infinity.
    if (accuracy > best_ + 1e-6) {
        best_ = accuracy;
        best_count_ = layers_;
        stale_ = 0;
        return true;
    }
    ++stale_;
    // Trace with rounds_ = 2 and accuracies 0.80, 0.85, 0.85, 0.84: layers 1 and 2 improve
    // (best_count_ = 2), layer 3 gives stale 1 and true, layer 4 gives stale 2 and false, and
    // kept() is 2.
    return stale_ < rounds_;
}

namespace {

// classification with probabilities only; not serialisable
constexpr LearnerProperties kDeepForestProperties{true, false, false, true, false, false, false, false};

// The rows of x listed in `rows`, in that order.
Matrix take_rows(const Matrix& x, std::span<const std::uint64_t> rows) {
    Matrix out(rows.size(), x.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) std::copy_n(x.row(rows[i]), x.cols(), out.row(i));
    return out;
}

std::unique_ptr<TrainedModel> train_one(std::size_t i, const ForestConfig& c, const ClassificationTask& task) {
    cancel_point();
    // Even indices train a random forest and odd indices extra trees, the layout
    // TrainedDeepForest::Layer describes.
    if (i % 2 == 0) return RandomForest(c).train_classif(task);
    return ExtraTrees(c).train_classif(task);
}

}  // namespace

LearnerProperties DeepForest::properties() const { return kDeepForestProperties; }

std::unique_ptr<TrainedModel> DeepForest::train_classif(const ClassificationTask& task) {
    check_domains(config);
    refuse_weights(task, "DeepForest");
    check_no_nan(task.x);
    const Config& c = config;
    if (c.n_forests_per_type == 0)
        raise_invalid("n_forests_per_type must be at least 1; a layer without forests has no probabilities to "
                      "average");
    if (c.max_layers == 0) raise_invalid("max_layers must be at least 1; a cascade without layers cannot predict");
    // Two forests per type and a probability matrix per forest are held.
    check_tree_storage<Matrix>("n_forests_per_type", c.n_forests_per_type, 2);
    // Checked here, where the caller's own name for the count is known; the
    // forests would name it n_estimators.
    check_tree_count(c.n_estimators_per_forest, "n_estimators_per_forest");
    // Every layer trains n_forests forests, each once per fold plus once on all rows.
    const std::size_t n = task.n_rows(), k = task.n_classes(), n_forests = 2 * c.n_forests_per_type;

    const Matrix& x0 = task.x;
    // `x` is the current layer's input. It is rebuilt from x0 after each layer, so its width stays
    // x0.cols() + n_forests × k.
    Matrix x = x0;
    auto model = std::make_unique<TrainedDeepForest>();
    CascadeGrowth growth(c.early_stopping_rounds);
    for (std::uint64_t layer = 0; layer < c.max_layers; ++layer) {
        // The layer number shifts the seed, so each layer draws its own folds.
        const std::vector<Fold> folds = CrossValidation(c.cv_folds, c.seed + layer).splits(n);
        TrainedDeepForest::Layer trained;
        std::vector<Matrix> oof;
        reserve_or_throw(oof, n_forests, "out-of-fold probability matrices");
        for (std::size_t i = 0; i < n_forests; ++i) {
            ForestConfig fc;
            fc.max_depth = c.max_depth;
            fc.max_features = MaxFeatures::automatic();
            fc.n_estimators = c.n_estimators_per_forest;
            fc.min_samples_split = 2;
            fc.min_samples_leaf = 1;
            // Each forest gets its own seed: with seed 42, forest 3 of layer 0 gets 1045 and
            // forest 0 of layer 1 gets 2042.
            fc.seed = c.seed + 1000 * (layer + 1) + i;  // wraps around
            Matrix p(n, k);
            for (const Fold& fold : folds) {
                std::vector<std::uint64_t> labels(fold.train.size());
                for (std::size_t r = 0; r < fold.train.size(); ++r) labels[r] = task.y[fold.train[r]];
                // The fold keeps every class of the task, also those its rows miss.
                const ClassificationTask fold_task =
                    ClassificationTask::make("deep_forest_fold", take_rows(x, fold.train), std::move(labels))
                        .with_class_names(task.class_names);
                const std::unique_ptr<TrainedModel> fold_model = train_one(i, fc, fold_task);
                const Matrix q = probabilities_array(*fold_model, take_rows(x, fold.test), k);
                // Row r of q belongs to task row fold.test[r], so each row's out-of-fold
                // probabilities land at its own index in p.
                for (std::size_t r = 0; r < fold.test.size(); ++r) std::copy_n(q.row(r), k, p.row(fold.test[r]));
            }
            const ClassificationTask layer_task =
                ClassificationTask::make("deep_forest_layer", x, task.y).with_class_names(task.class_names);
            // The next layer is fed from `p`, the out-of-fold matrix, not from this full forest's
            // predictions.
            trained.forests.push_back(train_one(i, fc, layer_task));
            oof.push_back(std::move(p));
        }
        const double acc = accuracy_from_probs(average_arrays(oof), task.y);
        // The layer is stored before the stop test so a stopping layer is still held. The resize
        // below then trims back to the best one.
        model->layers.push_back(std::move(trained));
        if (!growth.add(acc)) break;
        x = concat_features(x0, oof);
    }
    // In the trace above, four layers are trained and the cascade is cut to the first two.
    model->layers.resize(std::min(growth.kept(), model->layers.size()));
    model->n_classes = k;
    model->n_features = x0.cols();
    return model;
}

Prediction TrainedDeepForest::predict(const Matrix& x) const {
    // The input must have the training task's column count; the later layers' extra columns are
    // built here.
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    ORVEX_REQUIRE(!layers.empty(), "a deep forest without layers");
    const std::size_t k = static_cast<std::size_t>(n_classes);
    Matrix input = x;
    std::vector<Matrix> probs;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        probs.clear();
        for (const auto& forest : layers[l].forests) probs.push_back(probabilities_array(*forest, input, k));
        // Only layers before the last build a next input: the raw columns followed by this layer's
        // probabilities, mirroring concat_features(x0, oof) in training.
        if (l + 1 < layers.size()) input = concat_features(x, probs);
    }
    const Matrix a = average_arrays(probs);
    ClassificationPrediction out;
    out.labels.resize(x.rows());
    ProbabilityMatrix p(x.rows(), k);
    for (std::size_t r = 0; r < x.rows(); ++r) {
        std::copy_n(a.row(r), k, p.row(r).data());
        // With no classes every label is 0. Otherwise ties go to the highest class index.
        out.labels[r] = k == 0 ? 0 : argmax_not_below(a.row(r), k);
    }
    out.probabilities = std::move(p);
    return out;
}

}  // namespace orvex
