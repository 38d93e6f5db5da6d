#include "learner/catboost/catboost.h"

#include <algorithm>
#include <numeric>

#include "kernels/rules.h"
#include "learner/catboost/oblivious.h"
#include "learner/hist/bins.h"
#include "learner/objective.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/node.h"
#include "parallel.h"

namespace orvex {

namespace {

// Rows per task when a tree is walked for the evaluation rows.
constexpr std::size_t kWalkGrain = 512;

// The checks both training operations share, in their fixed order; nothing
// is trained before they pass.
void check_config(const CatBoost::Config& c, const Task& task, bool classif, std::size_t n_classes) {
    check_domains(c);
    if (c.max_bins < 2)
        raise_invalid(format("catboost max_bins must be at least 2 (got {}): histogram split finding needs at "
                             "least two bins to place a split boundary; fewer silently yields a constant model",
                             c.max_bins));
    if (c.depth > CatBoost::kMaxDepth)
        raise_invalid(format("catboost depth must be at most {} (got {}): every level doubles the leaves of an "
                             "oblivious tree",
                             CatBoost::kMaxDepth, c.depth));
    check_eval_set(c.eval_set, task, classif, n_classes);
    for (std::uint64_t j : c.cat_features)
        if (j >= task.n_cols())
            raise_invalid(format("categorical feature index {} out of range ({} features)", j, task.n_cols()));
}

// The (weighted) mean of `y`: divided by the plain weight total, or by
// max(total, `min_total`) when that is above 0.
double weighted_mean(std::span<const double> y, std::span<const double> w, double min_total = 0) {
    double sum = 0;
    if (w.empty()) {
        for (double v : y) sum += v;
        return sum / static_cast<double>(y.size());
    }
    double total = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        sum += y[i] * w[i];
        total += w[i];
    }
    return sum / (min_total > 0 ? std::max(total, min_total) : total);
}

// s[i * k + j] += learning_rate * leaf weight of row i of `x`.
void add_tree(const ObliviousTree& t, const Matrix& x, double learning_rate, std::vector<double>& s, std::size_t k,
              std::size_t j) {
    parallel_chunks(x.rows(), kWalkGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) s[i * k + j] += learning_rate * t.leaf_weights[t.leaf_index(x.row(i))];
    });
}

// What one output (the one score of regression and two classes, or one
// class) trains on: the binned ordered-statistics copy, the encodings the
// model keeps, and the evaluation rows encoded with them.
struct OutputData {
    HistBins bins;
    CatEncodingMap encodings;
    double prior = 0;
    std::optional<Matrix> eval_x;  // none: the evaluation rows as given (no categorical columns)
};

// The ordered boosting of every task kind. `targets[j]` is the target list
// of output j (the values, the 0/1 labels, or the indicator of class j).
std::unique_ptr<TrainedModel> boost(const CatBoost::Config& c, const Task& task, const Targets& y,
                                    const std::vector<std::vector<double>>& targets, const std::vector<double>& priors,
                                    const ObjectiveSpec& spec, CBMode mode) {
    const std::unique_ptr<Objective> objective = make_objective(spec);
    const std::size_t n = task.n_rows(), p = task.n_cols(), k = objective->n_scores();
    check_tree_storage<ObliviousTree>("n_estimators", c.n_estimators, k);
    const std::span<const double> w = task.weights ? std::span<const double>(*task.weights) : std::span<const double>();

    std::vector<std::size_t> cat;
    if (!c.cat_features.empty())
        cat.assign(c.cat_features.begin(), c.cat_features.end());
    else
        cat = task.categorical_features();

    // Early stopping is the only reader of the evaluation scores.
    const EvalSet* eval = c.eval_set && c.early_stopping_rounds > 0 ? &*c.eval_set : nullptr;
    std::vector<OutputData> out(k);
    Rng rng(c.seed);
    for (std::size_t j = 0; j < k; ++j) {
        // Without categorical columns the training copy is the matrix itself.
        if (cat.empty()) {
            out[j].bins = HistBins::build_typed(task.x, c.max_bins, {});
        } else {
            const Matrix copy = ordered_target_encode(task.x, targets[j], cat, priors[j], c.prior_weight, w, rng);
            out[j].bins = HistBins::build_typed(copy, c.max_bins, {});
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        out[j].prior = priors[j];
        out[j].encodings = build_final_encodings(task.x, targets[j], cat, priors[j], c.prior_weight, w);
    }
    if (c.eval_set && !cat.empty())
        for (std::size_t j = 0; j < k; ++j)
            out[j].eval_x = CatBoost::encode_eval(c.eval_set->x, out[j].encodings, priors[j]);

    auto model = std::make_unique<TrainedCatBoost>();
    model->initial = objective->initial_scores(y, w);
    model->learning_rate = c.learning_rate;
    model->mode = mode;
    model->feature_names = task.feature_names;
    model->cat_features.assign(cat.begin(), cat.end());
    model->prior = priors;
    for (OutputData& o : out) model->cat_encodings.push_back(o.encodings);

    BoostScores bs(model->initial, n, eval);
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    ObliviousBuilder builder;
    std::vector<ObliviousTree>& trees = model->trees;
    trees.reserve(reserve_hint(checked_product(reserve_hint(c.n_estimators), k)));
    const double lr = c.learning_rate;
    const auto grow = [&](std::size_t j, std::span<const double> g, std::span<const double> h) {
        ObliviousTree tree = builder.grow(out[j].bins, p, g, h, c.lambda, rows, c.depth);
        add_leaf_ranges(builder.leaves(), builder.rows(), lr, bs.train, k, j);
        if (eval) add_tree(tree, out[j].eval_x ? *out[j].eval_x : eval->x, lr, bs.eval, k, j);
        return tree;
    };
    boost_rounds(BoostPlan{*objective, y, w, c.n_estimators, c.early_stopping_rounds}, bs, trees,
                 [](std::size_t) {}, grow);
    // A learning rate so large that the scores overflow would leave a model
    // that predicts NaN. Early stopping keeps a prefix whose evaluation loss
    // was finite, and the training scores then also hold the dropped trees.
    if (trees.size() == checked_product(c.n_estimators, k)) require_usable_booster_scores(bs.train, task);
    return model;
}

}  // namespace

CatBoost& CatBoost::with_eval_set_regress(Matrix x, std::vector<double> y) {
    config.eval_set = EvalSet{std::move(x), std::move(y)};
    return *this;
}

CatBoost& CatBoost::with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    config.eval_set = EvalSet{std::move(x), std::move(labels)};
    return *this;
}

std::unique_ptr<TrainedModel> CatBoost::train_regress(const RegressionTask& task) {
    check_config(config, task, false, 0);
    const std::span<const double> w = task.weights ? std::span<const double>(*task.weights) : std::span<const double>();
    const std::vector<std::vector<double>> targets{task.y};
    const std::vector<double> priors{weighted_mean(task.y, w)};
    const CBMode mode = CBMode::regression();
    return boost(config, task, Targets::of_values(task.y), targets, priors, objective_spec(mode), mode);
}

// Two class names boost one log-odds score; any other count (one included)
// one softmax score per class.
std::unique_ptr<TrainedModel> CatBoost::train_classif(const ClassificationTask& task) {
    const std::size_t k = task.n_classes();
    check_config(config, task, true, k);
    const std::span<const double> w = task.weights ? std::span<const double>(*task.weights) : std::span<const double>();
    const std::size_t outputs = k == 2 ? 1 : k;
    std::vector<std::vector<double>> targets(outputs);
    std::vector<double> priors(outputs);
    for (std::size_t j = 0; j < outputs; ++j) {
        const std::uint64_t cls = k == 2 ? 1 : j;
        targets[j] = allocate<double>(task.n_rows(), "class indicators");
        for (std::size_t i = 0; i < task.n_rows(); ++i) targets[j][i] = task.y[i] == cls ? 1.0 : 0.0;
        priors[j] = weighted_mean(targets[j], w, k == 2 ? 0.0 : kLogFloor);
    }
    const CBMode mode = k == 2 ? CBMode::binary() : CBMode::multi(k);
    return boost(config, task, Targets::of_labels(task.y), targets, priors, objective_spec(mode), mode);
}

LearnerProperties CatBoost::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, true, true, true, true, true, true};
}

}  // namespace orvex
