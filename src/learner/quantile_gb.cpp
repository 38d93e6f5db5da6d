#include "learner/quantile_gb.h"

#include <algorithm>
#include <cmath>

#include "json_record.h"
#include "learner/record_io.h"
#include "learner/tree/cart.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/tree_json.h"

namespace orvex {

double empirical_quantile(std::vector<double> values, double q) {
    const std::size_t n = values.size();
    if (n == 0) raise(OrvexError::empty_dataset());
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(values[i])) raise_invalid(format("regression target contains NaN at index {}", i));
    std::sort(values.begin(), values.end());
    // ceil(q * n) clamped to 1..n (a q outside (0, 1) never reaches here).
    const double want = std::ceil(q * static_cast<double>(n));
    std::size_t k = 1;
    if (want >= static_cast<double>(n))
        k = n;
    else if (want > 1)
        k = static_cast<std::size_t>(want);
    return values[k - 1];
}

std::unique_ptr<TrainedModel> QuantileGB::train_regress(const RegressionTask& task) {
    refuse_weights(task, "QuantileGB");
    const double q = config.quantile;
    if (!(q > 0 && q < 1)) raise_invalid("quantile must be in (0, 1), got " + fmt_num(q));
    check_no_nan(task.x);

    const double start = empirical_quantile(task.y, q);
    BoostRounds rounds(task, {config.max_depth, config.min_samples_split, config.min_samples_leaf,
                              config.learning_rate, 1.0, config.seed});
    const std::size_t n = rounds.n();
    const std::vector<double>& y = task.y;
    std::vector<double> score(n, start), grad(n);
    std::vector<Tree> trees;
    trees.reserve(reserve_hint(config.n_estimators));
    for (std::size_t round = 0; round < config.n_estimators; ++round) {
        // Pinball-loss pseudo-residual; a target on its score is pushed down.
        for (std::size_t i = 0; i < n; ++i) grad[i] = y[i] > score[i] ? q : -(1.0 - q);
        const auto rows = rounds.next_rows();
        Tree t = rounds.grow(grad, rows);
        rounds.commit(std::move(t), score, 1, 0, trees);
    }

    auto rec = std::make_unique<TrainedQuantileGB>();
    rec->trees = std::move(trees);
    rec->initial = start;
    rec->learning_rate = config.learning_rate;
    rec->n_features = task.n_cols();
    return rec;
}

LearnerProperties QuantileGB::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {false, true, false, false, false, false, false, true};
}

std::optional<std::string> TrainedQuantileGB::inconsistency() const {
    return malformed_trees(trees, n_features);
}

Prediction TrainedQuantileGB::predict(const Matrix& x) const {
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent QuantileGB model: " + *why);
    RegressionPrediction out;
    out.values.assign(x.rows(), initial);
    add_tree_sums(trees, x, learning_rate, out.values);
    return out;
}

// ---------------------------------------------------------------------------
// Model-file form

namespace {

const auto kQuantileGBFields = json::record<TrainedQuantileGB>(
    "struct TrainedQuantileGB",
    json::field("trees", &TrainedQuantileGB::trees),
    json::field("initial", &TrainedQuantileGB::initial),
    json::field("learning_rate", &TrainedQuantileGB::learning_rate),
    json::field("n_features", &TrainedQuantileGB::n_features));

}  // namespace

std::unique_ptr<SerializableModel> TrainedQuantileGB::to_serializable() const {
    return serializable_copy(*this);
}

void TrainedQuantileGB::to_json(json::Writer& w) const { kQuantileGBFields.write_fields(w, *this); }

TrainedQuantileGB TrainedQuantileGB::from_json(const json::RecordBody& body) {
    return read_consistent_record<TrainedQuantileGB>(body, kQuantileGBFields);
}

}  // namespace orvex
