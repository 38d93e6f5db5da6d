/*
 * Trains the depth-wise boosted tree learner on regression and classification tasks. Each train
 * entry point hands the learner's config, the task and, for the owned forms, the task's feature
 * matrix to a task-specific helper. That helper validates the config against the task, picks the
 * booster mode and objective, and calls the shared boosting loop. The loop builds histogram bins
 * once and seeds a TrainedXGBoost with initial scores. It then passes per-round sampling and
 * per-output tree growth to boost_rounds as callbacks, summing split gains into feature
 * importances. The static sample and build_one_tree expose one round's sampling and one tree's
 * growth on their own.
 */
#include "learner/xgboost/xgboost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "kernels/rules.h"
#include "learner/hist/bins.h"
#include "learner/objective.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/node.h"
#include "learner/xgboost/tree.h"

namespace orvex {

namespace {

// The interval is open at zero and closed at one: 0.5 and 1 pass, 0 and 1.5 fail, and NaN fails
// both comparisons.
bool in_unit_interval(double v) { return v > 0 && v <= 1; }

// The checks both training operations share, in their fixed order; nothing
// is trained before they pass.
void check_config(const XGBoost::Config& c, const Task& task, bool classif, std::size_t n_classes) {
    check_domains(c);
    const std::size_t n = task.n_rows(), p = task.n_cols();
    // Weights come from the config or from the task, never both, and a config weight vector needs
    // exactly one entry per training row.
    if (c.sample_weights) {
        if (task.weights)
            raise_invalid("XGBoost: weights provided both via with_sample_weights and Task::with_weights; use one");
        if (c.sample_weights->size() != n) raise(OrvexError::dimension_mismatch(n, c.sample_weights->size()));
    }
    check_eval_set(c.eval_set, task, classif, n_classes);
    if (c.monotone_constraints) {
        const auto& m = *c.monotone_constraints;
        // There must be one constraint per feature column, each in {-1, 0, +1}; with 3 columns,
        // {1, 0, 2} fails on the 2.
        if (m.size() != p) raise(OrvexError::dimension_mismatch(p, m.size()));
        for (std::int8_t v : m)
            if (v < -1 || v > 1) raise_invalid("monotone constraints must be -1, 0, or +1");
    }
    if (!in_unit_interval(c.subsample)) raise_invalid("subsample must be in (0, 1], got " + fmt_num(c.subsample));
    if (!in_unit_interval(c.colsample_bytree))
        raise_invalid("colsample_bytree must be in (0, 1], got " + fmt_num(c.colsample_bytree));
}

// Config weights win over task weights, since check_config has already rejected having both; with
// neither, the empty span means unweighted training.
std::span<const double> effective_weights(const XGBoost::Config& c, const Task& task) {
    if (c.sample_weights) return *c.sample_weights;
    if (task.weights) return *task.weights;
    return {};
}

// The boosting loop of both task kinds; `owned`, when given, is the task's
// feature matrix, which the fit may free.
std::unique_ptr<TrainedModel> boost(const XGBoost::Config& c, const Task& task, const Targets& y,
                                    const ObjectiveSpec& spec, XGBMode mode, PredTransform transform,
                                    Matrix* owned) {
    const std::unique_ptr<Objective> objective = make_objective(spec);
    const Matrix& x = task.x;
    // k is the number of scores the objective keeps per row, so each round grows k trees, and the
    // tree index j picks the score column a tree updates.
    const std::size_t n = task.n_rows(), p = task.n_cols(), k = objective->n_scores();
    // A round count whose trees could never be stored would run for ever.
    check_tree_storage<XGBTree>("n_estimators", c.n_estimators, k);
    const std::span<const double> w = effective_weights(c, task);
    // Bins are built from the full matrix before it can be released below, so histogram growth
    // never needs the raw values afterwards.
    const HistBins bins = HistBins::build_typed(x, c.max_bins, task.feature_types);
    const bool all_rows = c.subsample >= 1.0;
    // Every tree then grows on histograms of all rows and updates the
    // training scores from its leaves: nothing reads the values again.
    if (owned && all_rows && n > c.max_bins) release_binned(*owned);

    auto model = std::make_unique<TrainedXGBoost>();
    // The starting scores come from the objective over the targets and the effective weights, and
    // later rounds add each tree's scaled leaf values to them.
    model->initial = objective->initial_scores(y, w);
    model->learning_rate = c.learning_rate;
    model->mode = mode;
    model->feature_names = task.feature_names;
    model->feature_importances.assign(p, 0.0);
    model->transform = transform;

    const EvalSet* eval = c.eval_set ? &*c.eval_set : nullptr;
    // Holds the running training scores, plus the eval scores when an eval set is given, both
    // starting from the model's initial scores.
    BoostScores bs(model->initial, n, eval);

    std::vector<double> gains(p);
    std::vector<std::size_t> rows, sample_rows, cols;
    Rng rng(c.seed);
    XGBTreeBuilder builder(c, x, bins);
    std::vector<XGBTree>& trees = model->trees;
    // Reserves room for n_estimators times k trees, the most the loop can append when early
    // stopping never triggers.
    trees.reserve(reserve_hint(checked_product(reserve_hint(c.n_estimators), k)));
    const double lr = c.learning_rate;
    // Runs once per round before its k trees, so all outputs of a round share one row and feature
    // sample.
    const auto start = [&](std::size_t) {
        std::tie(sample_rows, cols) = XGBoost::sample(rng, n, p, c.subsample, c.colsample_bytree);
    };
    const auto grow = [&](std::size_t j, std::span<const double> g, std::span<const double> h) {
        std::fill(gains.begin(), gains.end(), 0.0);
        // Each tree gets a fresh copy because the builder reorders rows in place; without it, the
        // second tree of a round would start from the first tree's order.
        rows = sample_rows;
        // Exact growth reads values from the matrix, so the matrix may be released only under the
        // same condition used before the loop.
        ORVEX_REQUIRE(x.rows() == n || (all_rows && n > c.max_bins), "exact growth needs the feature values");
        XGBTree tree = builder.grow(g, h, rows, cols, gains);
        if (all_rows) {
            // Every row sits in the range of the leaf it reaches.
            add_leaf_ranges(builder.leaves(), rows, lr, bs.train, k, j);
        } else {
            // A subsample leaves some rows outside every leaf, so every training row is scored by
            // walking the tree over the matrix, which is why the matrix is kept when subsample <
            // 1.
            add_tree(tree, x, lr, bs.train, k, j);
        }
        // The eval scores follow the same update, so early stopping in boost_rounds compares
        // losses on matching rounds.
        if (eval) add_tree(tree, eval->x, lr, bs.eval, k, j);
        // Importances sum raw gains over all trees and classes; with 3 classes and 10 rounds, 30
        // trees contribute.
        for (std::size_t f = 0; f < p; ++f) model->feature_importances[f] += gains[f];
        return tree;
    };
    // Drives the rounds: it computes gradients and hessians from the current scores, calls start
    // and then grow once per output, and may stop early.
    boost_rounds(BoostPlan{*objective, y, w, c.n_estimators, c.early_stopping_rounds}, bs, trees, start, grow);
    // Training finishes only when the final training scores pass this check against the task.
    require_usable_booster_scores(bs.train, task);
    return model;
}

}  // namespace

XGBoost& XGBoost::with_sample_weights(std::vector<double> w) {
    config.sample_weights = std::move(w);
    return *this;
}

// The values are stored in the same EvalSet as class labels would be; check_config later checks
// the set through check_eval_set against the task kind.
XGBoost& XGBoost::with_eval_set_regress(Matrix x, std::vector<double> y) {
    config.eval_set = EvalSet{std::move(x), std::move(y)};
    return *this;
}

XGBoost& XGBoost::with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    config.eval_set = EvalSet{std::move(x), std::move(labels)};
    return *this;
}

namespace {

std::unique_ptr<TrainedModel> train_regress_on(const XGBoost::Config& c, const RegressionTask& task, Matrix* owned) {
    check_config(c, task, false, 0);
    const XGBMode mode = XGBMode::regression();
    // Poisson scores live on the log scale, so predictions exponentiate them; squared error and
    // Huber predict the score itself.
    return boost(c, task, Targets::of_values(task.y), objective_spec(mode, c.objective), mode,
                 c.objective.kind == XGBObjective::Kind::Poisson ? PredTransform::Exp : PredTransform::Identity, owned);
}

// Two classes boost one log-odds score; any other count (one included) one
// softmax score per class.
std::unique_ptr<TrainedModel> train_classif_on(const XGBoost::Config& c, const ClassificationTask& task,
                                                Matrix* owned) {
    const std::size_t k = task.n_classes();
    check_config(c, task, true, k);
    // For example, k = 3 gives multi(3), so each round grows three trees and stores them
    // round-major.
    const XGBMode mode = k == 2 ? XGBMode::binary() : XGBMode::multi(k);
    return boost(c, task, Targets::of_labels(task.y), objective_spec(mode, c.objective), mode,
                 PredTransform::Identity, owned);
}

}  // namespace

std::unique_ptr<TrainedModel> XGBoost::train_regress(const RegressionTask& task) {
    return train_regress_on(config, task, nullptr);
}
std::unique_ptr<TrainedModel> XGBoost::train_classif(const ClassificationTask& task) {
    return train_classif_on(config, task, nullptr);
}
// Passing the task's own matrix lets the loop free the feature values mid-training once they are
// no longer read.
std::unique_ptr<TrainedModel> XGBoost::train_regress_owned(RegressionTask&& task) {
    return train_regress_on(config, task, &task.x);
}
std::unique_ptr<TrainedModel> XGBoost::train_classif_owned(ClassificationTask&& task) {
    return train_classif_on(config, task, &task.x);
}

// Classification modes choose their own loss inside boosted_objective_spec; the regression kind
// and delta are passed in every case, and only Huber reads delta.
ObjectiveSpec objective_spec(const XGBMode& mode, const XGBObjective& regression) {
    return boosted_objective_spec(mode,
                                  regression.kind == XGBObjective::Kind::Poisson ? ObjectiveKind::Poisson
                                  : regression.kind == XGBObjective::Kind::Huber ? ObjectiveKind::Huber
                                                                                 : ObjectiveKind::SquaredError,
                                  regression.delta);
}

LearnerProperties XGBoost::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, true, true, true, true, true, true};
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> XGBoost::sample(Rng& rng, std::size_t n,
                                                                              std::size_t p, double subsample,
                                                                              double colsample_bytree) {
    // Rows are drawn before columns, fixing the order of random draws, so the same seed reproduces
    // the same samples.
    std::vector<std::size_t> rows = GradientBoosting::subsample_indices(n, rng, subsample);
    std::vector<std::size_t> cols = sorted_sample(rng, p, colsample_bytree);
    return {std::move(rows), std::move(cols)};
}

std::pair<XGBTree, std::vector<double>> XGBoost::build_one_tree(const Config& c, const Matrix& x,
                                                                const HistBins& bins, std::span<const double> grad,
                                                                std::span<const double> hess,
                                                                std::vector<std::size_t> rows,
                                                                std::span<const std::size_t> cols) {
    // Gains are sized to every matrix column, not just the candidates, so feature indices from the
    // tree index the vector directly.
    std::vector<double> gains(x.cols(), 0.0);
    XGBTreeBuilder builder(c, x, bins);
    XGBTree tree = builder.grow(grad, hess, rows, cols, gains);
    return {std::move(tree), std::move(gains)};
}

}  // namespace orvex
