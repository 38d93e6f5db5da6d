/*
 * Trains the boosted tree model for regression and classification. Each train method checks the
 * configuration, picks the objective and the prediction transform, and hands over to boost. Every
 * round, boost derives gradients and hessians from the current scores, draws one row and feature
 * sample, and grows one tree per output score. It then adds each tree, scaled by the learning
 * rate, to the training scores and to any evaluation scores. BoostScores keeps those running
 * scores and decides early stopping, after which the tree list is cut back to the best round.
 */
#include "learner/xgboost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "cancel.h"
#include "kernels.h"
#include "learner/hist/bins.h"
#include "learner/objective.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/node.h"
#include "learner/xgboost_tree.h"
#include "parallel.h"

namespace orvex {

namespace {

// Rows per task when trees are walked for many rows at once.
constexpr std::size_t kWalkGrain = 512;
// Rows per task in the per-row passes of a round.
constexpr std::size_t kRowGrain = 1 << 15;
// An improvement of the monitored loss must exceed this.
constexpr double kMinImprovement = 1e-10;

// NaN fails both comparisons and is rejected; 0 is excluded and 1 is allowed, so 0.5 and 1.0 pass
// while 0.0 and 1.5 do not.
bool in_unit_interval(double v) { return v > 0 && v <= 1; }

// The checks both training operations share, in their fixed order; nothing
// is trained before they pass.
void check_config(const XGBoost::Config& c, const Task& task, bool classif, std::size_t n_classes) {
    const std::size_t n = task.n_rows(), p = task.n_cols();
    // Giving weights both ways is reported before any length check, so a wrong-length vector
    // alongside task weights gets the "use one" error.
    if (c.sample_weights) {
        if (task.weights)
            raise_invalid("XGBoost: weights provided both via with_sample_weights and Task::with_weights; use one");
        if (c.sample_weights->size() != n) raise(OrvexError::dimension_mismatch(n, c.sample_weights->size()));
    }
    check_eval_set(c.eval_set, task, classif, n_classes);
    if (c.monotone_constraints) {
        const auto& m = *c.monotone_constraints;
        if (m.size() != p) raise(OrvexError::dimension_mismatch(p, m.size()));
        for (std::int8_t v : m)
            if (v < -1 || v > 1) raise_invalid("monotone constraints must be -1, 0, or +1");
    }
    if (!in_unit_interval(c.subsample)) raise_invalid("subsample must be in (0, 1], got " + fmt_num(c.subsample));
    if (!in_unit_interval(c.colsample_bytree))
        raise_invalid("colsample_bytree must be in (0, 1], got " + fmt_num(c.colsample_bytree));
}

// check_config has already ruled out both sources being set. An empty span stands for no weights,
// and derivatives keeps it empty instead of slicing it.
std::span<const double> effective_weights(const XGBoost::Config& c, const Task& task) {
    if (c.sample_weights) return *c.sample_weights;
    if (task.weights) return *task.weights;
    return {};
}

// gh[2r] = grad[r], gh[2r + 1] = hess[r].
void interleave(std::span<const double> grad, std::span<const double> hess, std::vector<double>& gh) {
    // hess must hold at least grad.size() entries; each chunk writes only its own pairs, so the
    // chunks never overlap.
    gh.resize(2 * grad.size());
    parallel_chunks(grad.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            gh[2 * r] = grad[r];
            gh[2 * r + 1] = hess[r];
        }
    });
}

// The boosting loop of both task kinds.
std::unique_ptr<TrainedModel> boost(const XGBoost::Config& c, const Task& task, const Targets& y,
                                    const ObjectiveSpec& spec, XGBMode mode, PredTransform transform) {
    // k is 1 for regression and log-odds and the class count for softmax. Scores are row-major
    // (row i, output j at i * k + j), while g and h are read as one block of n per output, at j *
    // n + r.
    const std::unique_ptr<Objective> objective = make_objective(spec);
    const Matrix& x = task.x;
    const std::size_t n = task.n_rows(), p = task.n_cols(), k = objective->n_scores();
    // A round count whose trees could never be stored would run for ever.
    check_tree_storage<XGBTree>("n_estimators", c.n_estimators, k);
    const std::span<const double> w = effective_weights(c, task);
    // The bins are built once from the whole matrix and reused by every tree of every round.
    const HistBins bins = HistBins::build_typed(x, c.max_bins, task.feature_types);

    auto model = std::make_unique<TrainedXGBoost>();
    model->initial = objective->initial_scores(y, w);
    model->learning_rate = c.learning_rate;
    model->mode = mode;
    model->feature_names = task.feature_names;
    model->feature_importances.assign(p, 0.0);
    model->transform = transform;

    const EvalSet* eval = c.eval_set ? &*c.eval_set : nullptr;
    // Every training row, and every evaluation row if there is a set, starts at the objective's
    // initial scores.
    BoostScores bs(model->initial, n, eval);
    std::vector<double>& scores = bs.train;

    std::vector<double> g(scores.size()), h(scores.size()), gh(2 * n), gains(p);
    std::vector<std::size_t> rows;
    Rng rng(c.seed);
    XGBTreeBuilder builder(c, x, bins);
    std::vector<XGBTree>& trees = model->trees;
    trees.reserve(reserve_hint(checked_product(reserve_hint(c.n_estimators), k)));
    const double lr = c.learning_rate;
    for (std::size_t round = 0; round < c.n_estimators; ++round) {
        derivatives(*objective, scores, y, w, g, h);
        // A single sample serves all k trees of a round. The row draw comes before the column
        // draw, so a fixed seed repeats both.
        const auto [sample_rows, cols] = XGBoost::sample(rng, n, p, c.subsample, c.colsample_bytree);
        // When rows are subsampled, the leaf ranges cover only the sampled rows, so the else
        // branch walks the tree over every row of x.
        const bool all_rows = c.subsample >= 1.0;
        for (std::size_t j = 0; j < k; ++j) {
            cancel_point();
            std::fill(gains.begin(), gains.end(), 0.0);
            // grow reorders its row list in place, so each output starts again from a fresh copy
            // of the round's sample.
            rows = sample_rows;
            interleave({g.data() + j * n, n}, {h.data() + j * n, n}, gh);
            XGBTree tree = builder.grow(gh, rows, cols, gains);
            if (all_rows) {
                // Every row sits in the range of the leaf it reaches.
                add_leaf_ranges(builder.leaves(), rows, lr, scores, k, j);
            } else {
                add_tree(tree, x, lr, scores, k, j);
            }
            if (eval) add_tree(tree, eval->x, lr, bs.eval, k, j);
            // The importances keep the gains of trees that early stopping later removes, because
            // the resize below does not subtract them.
            for (std::size_t f = 0; f < p; ++f) model->feature_importances[f] += gains[f];
            trees.push_back(std::move(tree));
        }
        // The check runs once per round, after all k trees, so trees.size() and keep are whole
        // multiples of k. For example, with k = 3, early_stopping_rounds = 2 and the best loss
        // after the fifth round (15 trees), two rounds without improvement cut 21 trees back to
        // 15.
        if (std::size_t keep = 0; bs.stop(*objective, y, w, c.early_stopping_rounds, trees.size(), keep)) {
            trees.resize(keep);
            break;
        }
    }
    return model;
}

}  // namespace

BoostScores::BoostScores(std::span<const double> initial, std::size_t n_rows, const EvalSet* set)
    : eval_set(set), best_(std::numeric_limits<double>::infinity()) {
    const std::size_t k = initial.size();
    // checked_product guards n_rows * k against overflow before resizing.
    train.resize(checked_product(n_rows, k));
    for (std::size_t i = 0; i < n_rows; ++i) std::copy(initial.begin(), initial.end(), &train[i * k]);
    if (!set) return;
    eval.resize(checked_product(set->x.rows(), k));
    for (std::size_t i = 0; i < set->x.rows(); ++i) std::copy(initial.begin(), initial.end(), &eval[i * k]);
    // eval_targets views the set's own target vector, so the EvalSet must outlive this object.
    eval_targets = eval_set->is_classif() ? Targets::of_labels(std::get<std::vector<std::uint64_t>>(eval_set->y))
                                          : Targets::of_values(std::get<std::vector<double>>(eval_set->y));
}

bool BoostScores::stop(const Objective& objective, const Targets& y, std::span<const double> w, std::size_t rounds,
                       std::size_t n_trees, std::size_t& keep) {
    if (rounds == 0) return false;
    // Loss on the evaluation rows is unweighted; loss on the training rows uses the training
    // weights.
    const double loss =
        eval_set ? objective.mean_loss(eval, eval_targets, {}) : objective.mean_loss(train, y, w);
    // A NaN loss fails this comparison. A loss that beats the best by 1e-10 or less also counts as
    // no improvement and adds to the patience.
    if (loss < best_ - kMinImprovement) {
        best_ = loss;
        best_count_ = n_trees;
        patience_ = 0;
        return false;
    }
    // With rounds = 3, the third consecutive round without improvement stops training.
    if (++patience_ < rounds) return false;
    // If no round ever improved (every loss NaN), best_count_ is still 0 and every tree is
    // dropped.
    keep = best_count_;
    return true;
}

// Leaves cover disjoint ranges of distinct rows, so tasks running different leaves never write the
// same score.
void add_leaf_ranges(std::span<const XGBTreeBuilder::LeafRange> leaves, std::span<const std::size_t> rows,
                     double learning_rate, std::vector<double>& s, std::size_t k, std::size_t j) {
    parallel_for(
        leaves.size(),
        [&](std::size_t l) {
            const double step = learning_rate * leaves[l].weight;
            for (std::size_t i = leaves[l].start; i < leaves[l].end; ++i) s[rows[i] * k + j] += step;
        },
        rows.size() >= kRowGrain ? 2 : leaves.size() + 1);
}

void check_eval_set(const std::optional<EvalSet>& eval_set, const Task& task, bool classif, std::size_t n_classes) {
    if (!eval_set) return;
    const EvalSet& e = *eval_set;
    const std::size_t p = task.n_cols();
    // The kind is checked before the sizes, so a regression set given to a classifier reports the
    // kind even when its shape is also wrong.
    if (e.is_classif() && !classif)
        raise_invalid("eval_set was set via with_eval_set_classif but the model is training a regression task");
    if (!e.is_classif() && classif)
        raise_invalid("eval_set was set via with_eval_set_regress but the model is training a classification task");
    if (e.x.cols() != p) raise(OrvexError::dimension_mismatch(p, e.x.cols()));
    // std::visit counts the targets whichever alternative the variant holds.
    const std::size_t targets = std::visit([](const auto& y) { return y.size(); }, e.y);
    if (e.x.rows() != targets) raise(OrvexError::dimension_mismatch(e.x.rows(), targets));
    // An empty set has no loss to watch: early stopping would drop every tree.
    if (e.x.rows() == 0) raise_invalid("eval_set has no rows; give at least one evaluation row or leave it out");
    if (classif) {
        // The kind checks above guarantee that the variant holds labels here.
        const auto& labels = std::get<std::vector<std::uint64_t>>(e.y);
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (labels[i] >= n_classes)
                raise_invalid(format("eval_set label {} at row {} is not one of the {} training classes",
                                     labels[i], i, n_classes));
    }
}

void add_tree(const XGBTree& t, const Matrix& x, double learning_rate, std::vector<double>& s, std::size_t k,
              std::size_t j) {
    // Each chunk of kWalkGrain rows updates only its own rows' entry j.
    parallel_chunks(x.rows(), kWalkGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) s[i * k + j] += learning_rate * t.value(x.row(i));
    });
}

// With one score per row every row is independent, so blocks of rows are
// derived in parallel (the values are the same as in one call); the class
// scores of a softmax row are derived together in one call.
void derivatives(const Objective& objective, std::span<const double> scores, const Targets& y,
                 std::span<const double> w, std::span<double> g, std::span<double> h) {
    // Softmax derives the class scores of a row together, so one call covers every row.
    if (objective.n_scores() != 1) {
        objective.gradients(scores, y, w, Direction::Gradient, g, h);
        return;
    }
    parallel_chunks(scores.size(), kRowGrain, [&](std::size_t b, std::size_t e) {
        const std::size_t len = e - b;
        // Each block gets a Targets view of its own rows, labels or values according to which one
        // is non-empty. For example, the block [32768, 65536) sees 32768 targets. Empty weights
        // stay empty rather than being sliced.
        const Targets part = y.values.empty() ? Targets::of_labels(y.labels.subspan(b, len))
                                              : Targets::of_values(y.values.subspan(b, len));
        objective.gradients(scores.subspan(b, len), part, w.empty() ? w : w.subspan(b, len), Direction::Gradient,
                            g.subspan(b, len), h.subspan(b, len));
    });
}

XGBoost& XGBoost::with_sample_weights(std::vector<double> w) {
    config.sample_weights = std::move(w);
    return *this;
}

XGBoost& XGBoost::with_eval_set_regress(Matrix x, std::vector<double> y) {
    // The variant alternative records the kind: targets as doubles mean regression, and labels
    // mean classification.
    config.eval_set = EvalSet{std::move(x), std::move(y)};
    return *this;
}

XGBoost& XGBoost::with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    config.eval_set = EvalSet{std::move(x), std::move(labels)};
    return *this;
}

std::unique_ptr<TrainedModel> XGBoost::train_regress(const RegressionTask& task) {
    // A class count of 0 is passed because a regression eval set has no labels to check.
    check_config(config, task, false, 0);
    const XGBMode mode = XGBMode::regression();
    // Only Poisson predicts through exp; squared error and Huber scores are used as they are.
    return boost(config, task, Targets::of_values(task.y), objective_spec(mode, config.objective), mode,
                 config.objective.kind == XGBObjective::Kind::Poisson ? PredTransform::Exp : PredTransform::Identity);
}

// Two classes boost one log-odds score; any other count (one included) one
// softmax score per class.
std::unique_ptr<TrainedModel> XGBoost::train_classif(const ClassificationTask& task) {
    const std::size_t k = task.n_classes();
    check_config(config, task, true, k);
    // A single class is boosted as a one-class softmax, not as a log-odds score.
    const XGBMode mode = k == 2 ? XGBMode::binary() : XGBMode::multi(k);
    return boost(config, task, Targets::of_labels(task.y), objective_spec(mode, config.objective), mode,
                 PredTransform::Identity);
}

ObjectiveSpec objective_spec(const XGBMode& mode, const XGBObjective& regression) {
    ObjectiveSpec spec;
    spec.floors = FloorConvention::Histogram;
    // The mode alone chooses the objective; the regression argument is read only in the Regression
    // case.
    switch (mode.kind) {
        case XGBMode::Kind::Regression:
            spec.kind = regression.kind == XGBObjective::Kind::Poisson ? ObjectiveKind::Poisson
                        : regression.kind == XGBObjective::Kind::Huber ? ObjectiveKind::Huber
                                                                       : ObjectiveKind::SquaredError;
            spec.huber_delta = regression.delta;
            break;
        case XGBMode::Kind::BinaryClassif:
            spec.kind = ObjectiveKind::BinaryLogistic;
            break;
        case XGBMode::Kind::MultiClassif:
            spec.kind = ObjectiveKind::Softmax;
            spec.n_classes = mode.n_classes;
            break;
    }
    return spec;
}

LearnerProperties XGBoost::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, true, true, true, true, true, true};
}

std::vector<std::size_t> sorted_sample(Rng& rng, std::size_t n, double rate) {
    std::vector<std::size_t> out;
    sorted_sample(rng, n, rate, out);
    return out;
}

// Example: rate 0.25 with n = 10 gives ceil(2.5) = 3 indices. Rate 0.01 gives ceil(0.1) = 1, and a
// negative rate also gives 1.
void sorted_sample(Rng& rng, std::size_t n, double rate, std::vector<std::size_t>& out) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::size_t{0});
    if (rate < 1.0) {
        // max(ceil(rate * n), 1), saturating; NaN and negatives give 1.
        const double want = std::ceil(rate * static_cast<double>(n));
        std::size_t k = 1;
        if (want >= static_cast<double>(n))
            k = n;
        else if (want > 1)
            k = static_cast<std::size_t>(want);
        // The generator is drawn from only when rate < 1, so a full sample leaves later draws
        // unchanged.
        rng.shuffle(out);
        out.resize(std::min(k, n));
        std::sort(out.begin(), out.end());
    }
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> XGBoost::sample(Rng& rng, std::size_t n,
                                                                              std::size_t p, double subsample,
                                                                              double colsample_bytree) {
    // The row sample keeps its shuffled order; only the feature sample is sorted.
    std::vector<std::size_t> rows = GradientBoosting::subsample_indices(n, rng, subsample);
    std::vector<std::size_t> cols = sorted_sample(rng, p, colsample_bytree);
    return {std::move(rows), std::move(cols)};
}

std::pair<XGBTree, std::vector<double>> XGBoost::build_one_tree(const Config& c, const Matrix& x,
                                                                const HistBins& bins, std::span<const double> grad,
                                                                std::span<const double> hess,
                                                                std::vector<std::size_t> rows,
                                                                std::span<const std::size_t> cols) {
    // gains is sized to every column of x, not to cols. The rows are taken by value, so the
    // reordering done by grow stays inside this call.
    std::vector<double> gains(x.cols(), 0.0), gh;
    interleave(grad, hess, gh);
    XGBTreeBuilder builder(c, x, bins);
    XGBTree tree = builder.grow(gh, rows, cols, gains);
    return {std::move(tree), std::move(gains)};
}

}  // namespace orvex
