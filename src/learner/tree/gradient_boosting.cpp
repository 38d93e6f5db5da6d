/*
 * Gradient boosting of CART regression trees: boost_trees keeps an n-by-k table of scores that
 * starts at the objective's initial scores. Each round takes the objective's gradients at the
 * current scores, then grows one tree per score on them. BoostRounds holds the state shared across
 * those calls: the prepared column data, one builder, one generator used both for row subsampling
 * and for tree builds, each row's leaf in the latest tree, and the summed importances. For each
 * score, grow, the optional Newton refit of the leaves and commit must run in that order.
 * TrainedGradientBoosting replays the trees round by round at prediction and reads and writes its
 * fields as a model file.
 */
#include "learner/tree/gradient_boosting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "cancel.h"
#include "json_record.h"
#include "kernels/rules.h"
#include "learner/objective.h"
#include "learner/tree/cart.h"
#include "learner/tree/records.h"
#include "learner/tree/tree_json.h"
#include "memory.h"

namespace orvex {

namespace {

// Round counts are not validated, so reservations are capped; the vector
// grows past the cap as trees actually arrive.
constexpr std::size_t kReserveCap = 4096;

// Adds sum(G) / sum(H) per reached leaf; `leaf[r]` is the node index row r
// reaches. Sums run in row-list order, as a recursive partition of the list
// would visit them.
template <class GradAt, class HessAt>
void newton_refit(Tree& tree, std::span<const std::size_t> leaf, std::span<const std::size_t> rows, GradAt grad,
                  HessAt hess, std::vector<double>& sg, std::vector<double>& sh, std::vector<std::size_t>& count) {
    const std::size_t m = tree.nodes.size();
    // Sums are kept for every node index so that leaf[r] indexes them directly; split nodes just
    // stay at zero.
    sg.assign(m, 0.0);
    sh.assign(m, 0.0);
    count.assign(m, 0);
    for (std::size_t r : rows) {
        const std::size_t l = leaf[r];
        sg[l] += grad(r);
        sh[l] += hess(r);
        ++count[l];
    }
    for (std::size_t i = 0; i < m; ++i) {
        Tree::Node& nd = tree.nodes[i];
        // A leaf that no listed row reached keeps the value the builder gave it.
        if (nd.kind != Tree::Kind::ValueLeaf || count[i] == 0) continue;
        // A leaf whose summed hessian is at or below kNewtonMinHessian also keeps the builder's
        // value, so a near-zero sum is never divided by. Example: g of 0.3 and 0.5 with h of 0.2
        // and 0.2 give 0.8 / 0.4 = 2.0.
        if (sh[i] > kNewtonMinHessian) nd.value = sg[i] / sh[i];
    }
}

std::unique_ptr<TrainedGradientBoosting> make_record(const Task& task, const GradientBoosting::Config& c,
                                                      BoostedTrees&& boosted, GBMode mode) {
    // The record stores the learning rate as it is, so prediction scales each leaf the same way
    // training did.
    auto rec = std::make_unique<TrainedGradientBoosting>();
    rec->initial = std::move(boosted.initial);
    rec->trees = std::move(boosted.trees);
    rec->learning_rate = c.learning_rate;
    rec->feature_names = task.feature_names;
    rec->feature_importances = std::move(boosted.importances);
    rec->mode = mode;
    return rec;
}

BoostSettings settings(const GradientBoosting::Config& c) {
    // Aggregate order must match BoostSettings: depth, split and leaf minimums, learning rate,
    // subsample fraction, seed.
    return {c.max_depth, c.min_samples_split, c.min_samples_leaf, c.learning_rate, c.subsample, c.seed};
}

}  // namespace

// One builder and one generator serve every round. w_ points into the task's weight vector, which
// must therefore outlive this object.
BoostRounds::BoostRounds(const Task& task, const BoostSettings& s)
    : x_(task.x), data_(task.x), b_(TreeSettings(s.max_depth, s.min_samples_split, s.min_samples_leaf), task.n_cols()),
      rng_(s.seed), s_(s), n_(task.n_rows()), w_(task.weights ? &*task.weights : nullptr) {
    importances_.assign(task.n_cols(), 0.0);
    // Holds, for every row whether sampled or not, the node index it reaches in the latest grown
    // tree.
    leaf_.resize(n_);
    // Without subsampling every round trains on the same rows: nothing is
    // drawn and the weights are filtered once.
    fixed_rows_ = s_.subsample >= 1.0;
    // For a fraction of at least 1, subsample_indices returns 0..n-1 in order without touching
    // rng_, so the generator's first draw goes to the first tree build.
    if (fixed_rows_) rows_ = select(GradientBoosting::subsample_indices(n_, rng_, s_.subsample));
}

std::vector<std::size_t> BoostRounds::select(std::vector<std::size_t> rows) const {
    // Drops rows of non-positive weight when the task has weights; otherwise the list passes
    // through unchanged.
    return w_ ? retain_positive_weight(std::move(rows), *w_, n_) : rows;
}

std::span<const std::size_t> BoostRounds::next_rows() {
    // This draws from the same generator the builds use, so calling it before each round's grow,
    // as boost_trees does, fixes the sequence of draws for a given seed.
    if (!fixed_rows_) rows_ = select(GradientBoosting::subsample_indices(n_, rng_, s_.subsample));
    return rows_;
}

Tree BoostRounds::grow(std::span<const double> targets, std::span<const std::size_t> rows) {
    // Zeroed for each tree so that commit adds only this tree's importances.
    b_.feature_importances.assign(b_.n_features, 0.0);
    Tree t = w_ ? b_.build_regressor_weighted(data_, targets, *w_, rows, 0, rng_)
                : b_.build_regressor(data_, targets, rows, 0, rng_);
    // Walks all n rows, not just the sampled ones, because commit updates every row's score and
    // refit looks up leaves by row index.
    for (std::size_t i = 0; i < n_; ++i) leaf_[i] = t.leaf_for(x_.row(i));
    return t;
}

void BoostRounds::refit(Tree& t, std::span<const std::size_t> rows, std::span<const double> g,
                        std::span<const double> h) {
    // With weights, the gradient and hessian are each weighted row by row, so a leaf's value
    // becomes sum(w g) / sum(w h).
    if (w_) {
        const double* w = w_->data();
        newton_refit(
            t, leaf_, rows, [&](std::size_t r) { return g[r] * w[r]; }, [&](std::size_t r) { return h[r] * w[r]; },
            sg_, sh_, count_);
    } else {
        newton_refit(
            t, leaf_, rows, [&](std::size_t r) { return g[r]; }, [&](std::size_t r) { return h[r]; }, sg_, sh_,
            count_);
    }
}

void BoostRounds::commit(Tree&& t, std::vector<double>& score, std::size_t stride, std::size_t offset,
                         std::vector<Tree>& trees) {
    const double lr = s_.learning_rate;
    // score is row-major with stride scores per row, and offset picks the score this tree feeds.
    // Rows outside the subsample get the update too.
    for (std::size_t i = 0; i < n_; ++i) score[i * stride + offset] += t.nodes[leaf_[i]].value * lr;
    // Importances accumulate only when a tree is committed, never at grow.
    for (std::size_t j = 0; j < importances_.size(); ++j) importances_[j] += b_.feature_importances[j];
    trees.push_back(std::move(t));
}

// Adds learning_rate times each tree's leaf value to v, tree by tree; v must hold at least
// x.rows() entries.
void add_tree_sums(const std::vector<Tree>& trees, const Matrix& x, double learning_rate, std::vector<double>& v) {
    const std::size_t n = x.rows();
    for (const Tree& t : trees)
        for (std::size_t i = 0; i < n; ++i) v[i] += t.leaf_node_for(x.row(i)).value * learning_rate;
}

std::optional<std::string> malformed_trees(const std::vector<Tree>& trees, std::size_t n_features) {
    // Stops at the first malformed tree and reports its index.
    for (std::size_t t = 0; t < trees.size(); ++t)
        if (!tree_is_well_formed(trees[t], n_features, Tree::Kind::ValueLeaf))
            return format("tree {} is malformed (a split on a column beyond the {} feature(s), a dangling child or a "
                          "leaf without a value)",
                          t, n_features);
    return std::nullopt;
}

// Example: 10000 requested trees reserve 4096 slots; 50 reserve 50.
std::size_t reserve_hint(std::size_t n_trees) { return std::min<std::size_t>(n_trees, kReserveCap); }

std::vector<std::size_t> GradientBoosting::subsample_indices(std::size_t n, Rng& rng, double fraction) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    // A fraction of 1 or more keeps every row in order and draws nothing from rng.
    if (fraction >= 1.0) return rows;
    // ceil(fraction * n) with saturation: NaN and negatives give 0.
    const double want = std::ceil(fraction * static_cast<double>(n));
    std::size_t k = 0;
    if (want >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        k = std::numeric_limits<std::size_t>::max();
    else if (want > 0)
        k = static_cast<std::size_t>(want);
    // The shuffle runs even when k is 0, so the generator still advances.
    rng.shuffle(rows);
    // The first k rows of the shuffled order form the sample; min keeps it within n rows.
    rows.resize(std::min(k, n));
    return rows;
}

void refit_leaf_newton(Tree& tree, const Matrix& x, std::span<const std::size_t> rows, std::span<const double> g,
                       std::span<const double> h) {
    // Rows not in the list keep leaf 0, but newton_refit reads leaf only at listed rows.
    std::vector<std::size_t> leaf(x.rows(), 0);
    for (std::size_t r : rows) {
        // Checked before the walk, so an out-of-range row raises instead of reading past x, g or
        // h.
        ORVEX_REQUIRE(r < x.rows() && r < g.size() && r < h.size(), "refit_leaf_newton: row index out of range");
        leaf[r] = tree.leaf_for(x.row(r));
    }
    std::vector<double> sg, sh;
    std::vector<std::size_t> count;
    newton_refit(
        tree, leaf, rows, [&](std::size_t r) { return g[r]; }, [&](std::size_t r) { return h[r]; }, sg, sh, count);
}

namespace {

ObjectiveSpec objective_for(const GBMode& mode) {
    ObjectiveSpec spec;
    // Every mode uses the ExactTree floor convention; only the softmax kind carries a class count.
    spec.floors = FloorConvention::ExactTree;
    switch (mode.kind) {
        case GBMode::Kind::Regression:
            spec.kind = ObjectiveKind::SquaredError;
            break;
        case GBMode::Kind::BinaryClassif:
            spec.kind = ObjectiveKind::BinaryLogistic;
            break;
        case GBMode::Kind::MultiClassif:
            spec.kind = ObjectiveKind::Softmax;
            spec.n_classes = mode.n_classes;
            break;
    }
    return spec;
}

}  // namespace

BoostedTrees boost_trees(const Task& task, const BoostSettings& s, std::size_t n_rounds, const Objective& objective,
                         const Targets& y) {
    const std::span<const double> w =
        task.weights ? std::span<const double>(*task.weights) : std::span<const double>();
    // Checks before any allocation that n_rounds times the score count trees can be stored.
    check_tree_storage("n_estimators", n_rounds, objective.n_scores());
    BoostedTrees out;
    // Initial scores take the weights into account when the task has them; the gradients below do
    // not.
    out.initial = objective.initial_scores(y, w);
    BoostRounds rounds(task, s);
    const std::size_t n = rounds.n(), k = objective.n_scores();
    std::vector<double> score = allocate<double>(checked_product(n, k), "training scores");
    // Each row's k scores start at the initial scores, making score an n-by-k row-major table.
    for (std::size_t i = 0; i < n; ++i) std::copy(out.initial.begin(), out.initial.end(), score.begin() + i * k);
    // When the hessian is unit, h stays empty and the leaves keep the builder's values.
    const bool refit = !objective.unit_hessian();
    std::vector<double> g = allocate<double>(score.size(), "gradients");
    std::vector<double> h = allocate<double>(refit ? score.size() : 0, "hessians");
    // Example: 100 rounds of 3 scores reserve min(100 * 3, 4096) = 300 slots; the vector grows
    // beyond that if needed.
    out.trees.reserve(reserve_hint(checked_product(reserve_hint(n_rounds), k)));
    for (std::size_t round = 0; round < n_rounds; ++round) {
        // The tree weights its rows itself and the refit weights the sums, so
        // the derivatives stay unweighted.
        objective.gradients(score, y, {}, Direction::Descent, g, h);
        // The rows are drawn once per round and shared by that round's k trees.
        const auto rows = rounds.next_rows();
        for (std::size_t j = 0; j < k; ++j) {
            // Cancellation is checked before each tree.
            cancel_point();
            const std::span<const double> gj(g.data() + j * n, n);
            // All k trees of a round use gradients computed before any of them was committed.
            Tree t = rounds.grow(gj, rows);
            if (refit) rounds.refit(t, rows, gj, {h.data() + j * n, n});
            // Trees are appended in round-major order, tree r * k + j for score j, which predict
            // relies on.
            rounds.commit(std::move(t), score, k, j, out.trees);
        }
    }
    // The final training scores are checked once, after all rounds.
    require_usable_booster_scores(score, task);
    out.importances = rounds.take_importances();
    return out;
}

std::unique_ptr<TrainedModel> GradientBoosting::fit(const Task& task, const Targets& y, GBMode mode) const {
    // Domains and NaNs are checked before any objective or allocation.
    check_domains(config);
    check_no_nan(task.x);
    const std::unique_ptr<Objective> objective = make_objective(objective_for(mode));
    return make_record(task, config, boost_trees(task, settings(config), config.n_estimators, *objective, y), mode);
}

std::unique_ptr<TrainedModel> GradientBoosting::train_regress(const RegressionTask& task) {
    return fit(task, Targets::of_values(task.y), GBMode::regression());
}

// Two classes boost one log-odds score; any other count one score per class.
std::unique_ptr<TrainedModel> GradientBoosting::train_classif(const ClassificationTask& task) {
    const std::size_t k = task.n_classes();
    // Example: 2 classes give one log-odds score and one tree per round; 3 classes give three
    // scores and three trees per round.
    return fit(task, Targets::of_labels(task.y), k == 2 ? GBMode::binary() : GBMode::multi(k));
}

LearnerProperties GradientBoosting::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, true, true, false, false, true, true};
}

std::optional<std::string> TrainedGradientBoosting::inconsistency() const {
    std::size_t want_initial = 1;
    if (mode.kind == GBMode::Kind::MultiClassif) {
        // Checked first, because a zero count with an empty initial list would pass both size
        // comparisons below.
        if (mode.n_classes == 0) return "a multiclass model needs at least one class";
        if (mode.n_classes != initial.size())
            return format("{} initial scores for {} classes", initial.size(), mode.n_classes);
        // Taking the class count as the expected size lets the shared size check below pass.
        want_initial = initial.size();
    }
    if (initial.size() != want_initial) return format("{} initial scores where 1 is expected", initial.size());
    return malformed_trees(trees, feature_names.size());
}

Prediction TrainedGradientBoosting::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // Built on the first prediction, after the consistency check, and reused by later calls.
    const Objective& objective = *objective_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent GradientBoosting model: " + *why);
        return make_objective(objective_for(mode));
    });
    const std::size_t n = x.rows(), k = objective.n_scores();
    // Round r adds tree r * k + j to score j; trees beyond the last whole
    // round are not used.
    const std::size_t rounds = trees.size() / k;
    std::vector<double> s(checked_product(n, k));
    for (std::size_t i = 0; i < n; ++i) std::copy(initial.begin(), initial.end(), s.begin() + i * k);
    for (std::size_t r = 0; r < rounds; ++r)
        for (std::size_t j = 0; j < k; ++j) {
            const Tree& t = trees[r * k + j];
            for (std::size_t i = 0; i < n; ++i) s[i * k + j] += t.leaf_node_for(x.row(i)).value * learning_rate;
        }
    // The objective turns the raw n-by-k scores into the prediction.
    return objective.to_prediction(std::move(s));
}

std::optional<FeatureImportances> TrainedGradientBoosting::feature_importance() const {
    // Normalised on request; the record keeps the raw sums.
    return normalized_importances(feature_names, feature_importances);
}

// ---------------------------------------------------------------------------
// Model-file form

const json::Fields<TrainedGradientBoosting>& TrainedGradientBoosting::fields() {
    // Built once on first use and shared by every read and write.
    static const auto f = json::record<TrainedGradientBoosting>(
        "struct TrainedGradientBoosting",
        json::field("initial", &TrainedGradientBoosting::initial),
        json::field("trees", &TrainedGradientBoosting::trees),
        json::field("learning_rate", &TrainedGradientBoosting::learning_rate),
        json::field("feature_names", &TrainedGradientBoosting::feature_names),
        json::field("feature_importances", &TrainedGradientBoosting::feature_importances),
        json::field("mode", &TrainedGradientBoosting::mode));
    return f;
}

}  // namespace orvex
