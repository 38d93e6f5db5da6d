/*
 * Trains and runs the pinball-loss booster. train_regress checks the configuration, builds the
 * pinball objective for the configured quantile and hands the task to the shared boosting loop,
 * then copies the trees and starting value into the record. Prediction checks the column count,
 * verifies the whole record once through inconsistency(), then starts every row at the stored
 * initial value and lets add_tree_sums add the trees' outputs with the stored learning rate.
 */
#include "learner/quantile_gb.h"

#include "json_record.h"
#include "learner/tree/cart.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/tree_json.h"

namespace orvex {

std::unique_ptr<TrainedModel> QuantileGB::train_regress(const RegressionTask& task) {
    check_domains(config);
    refuse_weights(task, "QuantileGB");
    ObjectiveSpec spec;
    spec.kind = ObjectiveKind::Pinball;
    spec.quantile = config.quantile;
    // The quantile's range is enforced here by the objective rather than by kDomains, so a bad
    // quantile fails with the objective's own message.
    const std::unique_ptr<Objective> objective = make_objective(spec);
    check_no_nan(task.x);

    BoostedTrees boosted = boost_trees(task,
                                       {config.max_depth, config.min_samples_split, config.min_samples_leaf,
                                        config.learning_rate, 1.0, config.seed},
                                       config.n_estimators, *objective, Targets::of_values(task.y));
    auto rec = std::make_unique<TrainedQuantileGB>();
    rec->trees = std::move(boosted.trees);
    // The record holds one starting value, so only the first entry of the booster's initial values
    // is kept.
    rec->initial = boosted.initial[0];
    rec->learning_rate = config.learning_rate;
    // predict later refuses any matrix whose column count differs from this.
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
    // The column check comes before the soundness check, so a mismatched matrix fails with a
    // dimension error even on an unsound record.
    if (x.cols() != n_features) raise(OrvexError::dimension_mismatch(n_features, x.cols()));
    // The node-by-node check runs until one call finds the record sound; later predictions skip
    // it.
    sound_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent QuantileGB model: " + *why);
        return true;
    });
    RegressionPrediction out;
    out.values.assign(x.rows(), initial);
    add_tree_sums(trees, x, learning_rate, out.values);
    return out;
}

// ---------------------------------------------------------------------------
// Model-file form

const json::Fields<TrainedQuantileGB>& TrainedQuantileGB::fields() {
    static const auto f = json::record<TrainedQuantileGB>(
        "struct TrainedQuantileGB",
        json::field("trees", &TrainedQuantileGB::trees),
        json::field("initial", &TrainedQuantileGB::initial),
        json::field("learning_rate", &TrainedQuantileGB::learning_rate),
        json::field("n_features", &TrainedQuantileGB::n_features));
    return f;
}

}  // namespace orvex
