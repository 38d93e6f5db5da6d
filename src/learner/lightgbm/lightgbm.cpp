/*
 * Trains the leaf-wise booster. Each fit checks the config's domains and any eval set, then picks
 * the loss: squared error, one log-odds score for two classes, or one softmax score per class
 * otherwise. It bins the features once and hands boost_rounds two callbacks. Per round, `start`
 * draws the row sample, and with several classes also the feature sample. `grow` then one-side
 * samples those rows by one output's gradients, grows a tree with a LeafWiseBuilder reused across
 * rounds, and adds the tree to the training and eval scores. The sampling helpers write into
 * caller-owned vectors and a GossScratch, so rounds reuse their storage.
 */
#include "learner/lightgbm/lightgbm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kernels/rules.h"
#include "learner/hist/bins.h"
#include "learner/lightgbm/tree.h"
#include "learner/objective.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/node.h"
#include "parallel.h"

namespace orvex {

namespace {

// Rows from which a round's per-row passes run in parallel.
constexpr std::size_t kRowGrain = 1 << 15;

}  // namespace

// ---------------------------------------------------------------------------
// Sampling

std::vector<std::size_t> LightGBM::sample_rows(double rate, Rng& rng, std::size_t n) {
    return sorted_sample(rng, n, rate);
}

// Rows and columns share one drawing rule, and every draw takes from the same rng, so the order of
// calls in `boost` fixes which samples a seed gives.
std::vector<std::size_t> LightGBM::sample_cols(double rate, Rng& rng, std::size_t p) {
    return sorted_sample(rng, p, rate);
}

void LightGBM::sample_rows(double rate, Rng& rng, std::size_t n, std::vector<std::size_t>& out) {
    sorted_sample(rng, n, rate, out);
}

void LightGBM::sample_cols(double rate, Rng& rng, std::size_t p, std::vector<std::size_t>& out) {
    sorted_sample(rng, p, rate, out);
}

LightGBM::GossSample LightGBM::goss_sample(double top_rate, double other_rate, std::span<const double> grad,
                                           std::span<const std::size_t> rows, Rng& rng) {
    GossSample out;
    GossScratch scratch;
    goss_sample(top_rate, other_rate, grad, rows, rng, out, scratch);
    return out;
}

void LightGBM::goss_sample(double top_rate, double other_rate, std::span<const double> grad,
                           std::span<const std::size_t> rows, Rng& rng, GossSample& out, GossScratch& scratch) {
    // Weights are indexed by row id, so `grad` must cover every id in `rows`; resetting them to 0
    // each call keeps rows dropped this round out of the tree.
    out.weights.assign(grad.size(), 0.0);
    out.rows.clear();
    // The identity case keeps the input order of `rows` and returns before any shuffle, so it
    // takes nothing from rng.
    if (top_rate >= 1 && other_rate <= 0) {
        out.rows.assign(rows.begin(), rows.end());
        for (std::size_t r : rows) out.weights[r] = 1.0;
        return;
    }
    const std::size_t m0 = rows.size();
    // Descending |gradient| (stable): ascending -|g|, a NaN one last.
    std::vector<std::size_t>& sorted = scratch.sorted;
    std::vector<ValueRow>& keyed = scratch.keyed;
    sorted.resize(m0);
    keyed.resize(m0);
    // ValueRow carries a 32-bit position, so the radix path is only taken while every position
    // fits.
    const bool radix = m0 < std::numeric_limits<std::uint32_t>::max();
    parallel_chunks(m0, kRowGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const double a = std::abs(grad[rows[i]]);
            // Example: gradients 0.5, -2, NaN give keys -0.5, -2, +inf, which sort to the rows of
            // -2, 0.5, NaN. An infinite gradient keys as -inf and comes first.
            keyed[i] = {std::isnan(a) ? std::numeric_limits<double>::infinity() : -a,
                        static_cast<std::uint32_t>(radix ? i : 0)};
        }
    });
    if (radix) {
        scratch.tmp.resize(m0);
        radix_sort_values(keyed.data(), m0, scratch.tmp.data());
        parallel_chunks(m0, kRowGrain, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) sorted[i] = rows[keyed[i].row];
        });
    } else {
        // Row positions past 32 bits: sorted by comparison instead.
        std::iota(sorted.begin(), sorted.end(), std::size_t{0});
        // NaN keys were already replaced by +inf, so this comparison is a strict weak order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](std::size_t a, std::size_t b) { return keyed[a].v < keyed[b].v; });
        for (std::size_t& r : sorted) r = rows[r];
    }
    const double md = static_cast<double>(m0);
    // The products saturate rather than overflow, and `top` is capped at the row count. For
    // example, 10 rows with top_rate 0.2 keep 2.
    const std::size_t top = std::min<std::uint64_t>(m0, saturating_u64(std::ceil(top_rate * md)));
    const std::uint64_t wanted = saturating_u64(std::ceil(other_rate * md));
    std::vector<std::size_t>& rest = scratch.rest;
    rest.assign(sorted.begin() + static_cast<std::ptrdiff_t>(top), sorted.end());
    // The shuffle is skipped for 0 or 1 rows.
    if (rest.size() > 1) rng.shuffle(rest);
    // At most the whole rest is drawn, even when other_rate asks for more.
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, rest.size()));
    out.rows.reserve(top + m);
    // Kept rows come out in descending |gradient| followed by the shuffled draw, not in ascending
    // row order.
    for (std::size_t i = 0; i < top; ++i) {
        out.rows.push_back(sorted[i]);
        out.weights[sorted[i]] = 1.0;
    }
    if (m > 0) {
        // With 10 rows, top_rate 0.2 and other_rate 0.1: top 2, rest 8 and m 1, so the one drawn
        // row weighs 8 and stands in for the whole rest.
        const double amplification = static_cast<double>(rest.size()) / static_cast<double>(m);
        for (std::size_t i = 0; i < m; ++i) {
            out.rows.push_back(rest[i]);
            out.weights[rest[i]] = amplification;
        }
    }
}

// ---------------------------------------------------------------------------
// Training

namespace {

// `owned`, when given, is the task's feature matrix, which the fit may free.
std::unique_ptr<TrainedModel> boost(const LightGBM::Config& c, const Task& task, const Targets& y, LGBMode mode,
                                    Matrix* owned) {
    const std::unique_ptr<Objective> objective = make_objective(objective_spec(mode));
    const Matrix& x = task.x;
    const std::size_t n = task.n_rows(), p = task.n_cols(), k = objective->n_scores();
    // A round count whose trees could never be stored would run for ever.
    check_tree_storage<XGBTree>("n_estimators", c.n_estimators, k);
    const std::span<const double> w = task.weights ? std::span<const double>(*task.weights) : std::span<const double>();
    // The bins are built once from the full matrix and shared by every tree of the fit.
    const HistBins bins = HistBins::build_typed(x, c.max_bins, task.feature_types);
    // Without row sampling or one-side sampling every tree holds every row
    // and updates the training scores from its leaves: nothing reads the
    // values again.
    const bool every_row = !(c.row_sample_rate < 1) && c.top_rate >= 1 && c.other_rate <= 0;
    // With any sampling on, rows left out of a tree are scored by walking `x`, so the matrix must
    // stay.
    if (owned && every_row) release_binned(*owned);

    auto model = std::make_unique<TrainedLightGBM>();
    model->initial = objective->initial_scores(y, w);
    model->learning_rate = c.learning_rate;
    model->mode = mode;
    model->feature_names = task.feature_names;
    model->feature_importances.assign(p, 0.0);

    const EvalSet* eval = c.eval_set ? &*c.eval_set : nullptr;
    // Training scores, and eval scores when an eval set is given, start from the initial scores.
    BoostScores bs(model->initial, n, eval);
    std::vector<double>& scores = bs.train;

    std::vector<std::size_t> rows, features;
    LightGBM::GossSample goss;
    LightGBM::GossScratch goss_scratch;
    Rng rng(c.seed);
    LeafWiseBuilder builder(bins, {c.lambda, c.min_child_weight, c.num_leaves, c.max_depth});
    std::vector<XGBTree>& trees = model->trees;
    // The reserve is only a hint; the product of rounds and scores per round is checked.
    trees.reserve(reserve_hint(checked_product(reserve_hint(c.n_estimators), k)));
    const double lr = c.learning_rate;
    const bool multi = k > 1;
    // Regression and two classes draw rows, one-side sample, features;
    // several classes draw features and rows once, then one-side sample per
    // class.
    const auto start = [&](std::size_t) {
        if (multi) LightGBM::sample_cols(c.col_sample_rate, rng, p, features);
        LightGBM::sample_rows(c.row_sample_rate, rng, n, rows);
    };
    const auto grow = [&](std::size_t j, std::span<const double> gj, std::span<const double> hj) {
        // The gradients are those of output `j`, so with several classes each class keeps its own
        // rows out of the same row sample.
        LightGBM::goss_sample(c.top_rate, c.other_rate, gj, rows, rng, goss, goss_scratch);
        if (!multi) LightGBM::sample_cols(c.col_sample_rate, rng, p, features);
        XGBTree tree = builder.grow(gj, hj, goss.weights, goss.rows, features, model->feature_importances);
        // A row of the tree sits in the range of the leaf it reaches (its
        // bins route as its values); the others walk the tree.
        add_leaf_ranges(builder.leaves(), goss.rows, lr, scores, k, j);
        // This holds because `x` is released only when every row is kept, and then `goss.rows`
        // holds all `n` rows.
        ORVEX_REQUIRE(goss.rows.size() == n || x.rows() == n, "rows left out of a tree need the feature values");
        if (goss.rows.size() < n) add_tree(tree, x, lr, scores, k, j, goss.weights);
        // Eval scores gain each tree as it is grown, so they stay in step with the training
        // scores.
        if (eval) add_tree(tree, eval->x, lr, bs.eval, k, j);
        return tree;
    };
    boost_rounds(BoostPlan{*objective, y, w, c.n_estimators, c.early_stopping_rounds}, bs, trees, start, grow);
    // Only the final training scores are checked, once all rounds are done.
    require_usable_booster_scores(bs.train, task);
    return model;
}

}  // namespace

LightGBM& LightGBM::with_eval_set_regress(Matrix x, std::vector<double> y) {
    // This replaces any earlier eval set; it is checked against the task only when training
    // starts.
    config.eval_set = EvalSet{std::move(x), std::move(y)};
    return *this;
}

LightGBM& LightGBM::with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    config.eval_set = EvalSet{std::move(x), std::move(labels)};
    return *this;
}

namespace {

std::unique_ptr<TrainedModel> train_regress_on(const LightGBM::Config& c, const RegressionTask& task,
                                               Matrix* owned) {
    // Ranges from kDomains are checked before anything is binned or allocated.
    check_domains(c);
    check_eval_set(c.eval_set, task, false, 0);
    return boost(c, task, Targets::of_values(task.y), LGBMode::regression(), owned);
}

// Two classes boost one log-odds score; any other count (one included) one
// softmax score per class.
std::unique_ptr<TrainedModel> train_classif_on(const LightGBM::Config& c, const ClassificationTask& task,
                                                Matrix* owned) {
    const std::size_t k = task.n_classes();
    check_domains(c);
    check_eval_set(c.eval_set, task, true, k);
    // Example: 3 classes give multi(3) and three trees per round; 2 classes give binary() and one
    // tree.
    return boost(c, task, Targets::of_labels(task.y), k == 2 ? LGBMode::binary() : LGBMode::multi(k), owned);
}

}  // namespace

std::unique_ptr<TrainedModel> LightGBM::train_regress(const RegressionTask& task) {
    return train_regress_on(config, task, nullptr);
}
std::unique_ptr<TrainedModel> LightGBM::train_classif(const ClassificationTask& task) {
    return train_classif_on(config, task, nullptr);
}
std::unique_ptr<TrainedModel> LightGBM::train_regress_owned(RegressionTask&& task) {
    // Passing the task's own matrix lets `boost` release it when no sampling is on.
    return train_regress_on(config, task, &task.x);
}
std::unique_ptr<TrainedModel> LightGBM::train_classif_owned(ClassificationTask&& task) {
    return train_classif_on(config, task, &task.x);
}

LearnerProperties LightGBM::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, true, true, true, true, true, true};
}

}  // namespace orvex
