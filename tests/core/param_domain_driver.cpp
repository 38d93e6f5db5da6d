// Prints what training says for hyperparameter values that no Python class
// can set (the classes fix these fields): one "key<TAB>value" line each, the
// refusal text in place of the value, for tests/core/test_param_domains.py.
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "learner/catboost/catboost.h"
#include "learner/kriging/kriging_hybrid.h"
#include "learner/lightgbm/lightgbm.h"
#include "learner/linear/logistic_regression.h"
#include "learner/mondrian/mondrian.h"
#include "learner/streaming/adaptive_rf.h"
#include "learner/tree/decision_tree.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/random_forest.h"
#include "learner/xgboost/xgboost.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::test;

namespace {

// Builds a fresh task on each call: six rows with one feature holding 0 to 5, the first three rows
// labelled 0 and the last three labelled 1, so both classes are present.
ClassificationTask task() {
    return ClassificationTask::make("t", Matrix(6, 1, {0, 1, 2, 3, 4, 5}), {0, 0, 0, 1, 1, 1});
}

// Trains `learner` and prints "ok" or the refusal.
template <class L>
void trains(const std::string& key, L learner) {
    // report catches OrvexException and PreconditionError, so the "ok" line prints only when
    // train_classif returns. The lambda trains the learner's own by-value copy.
    report(key, [&] {
        learner.train_classif(task());
        std::printf("%s\tok\n", key.c_str());
    });
}

}  // namespace

int main() {
    // A quiet NaN is used for the fields whose NaN case is checked, next to the negative and zero
    // cases.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        LogisticRegression::Config c;
        // Each block reuses one Config. Before setting the next odd field, it puts the previous
        // field back to a usual value (0.1 here, 1 for the rates), so each line of output has one
        // field out of range.
        c.learning_rate = 0;
        trains("logistic learning_rate 0", LogisticRegression(c));
        c.learning_rate = 0.1;
        c.tol = nan;
        trains("logistic tol NaN", LogisticRegression(c));
        c.tol = -1;  // never stops early
        trains("logistic tol -1", LogisticRegression(c));
    }
    {
        CatBoost::Config c;
        // The ensemble configs are given n_estimators = 2, which keeps each run to two members.
        c.n_estimators = 2;
        c.prior_weight = -1;
        trains("catboost prior_weight -1", CatBoost(c));
        c.prior_weight = 0;
        // Zero comes right after -1, so the output shows the boundary value next to a plainly
        // negative one.
        trains("catboost prior_weight 0", CatBoost(c));
    }
    {
        GradientBoosting::Config c;
        c.n_estimators = 2;
        c.subsample = 0;
        trains("gradient_boosting subsample 0", GradientBoosting(c));
        c.subsample = 1;
        c.min_samples_split = 0;
        trains("gradient_boosting min_samples_split 0", GradientBoosting(c));
    }
    {
        DecisionTree::Config c;
        c.min_samples_split = 0;
        trains("decision_tree min_samples_split 0", DecisionTree(c));
        c.min_samples_split = 1;
        // One is the smallest positive value, so it follows the zero case.
        trains("decision_tree min_samples_split 1", DecisionTree(c));
    }
    {
        ForestConfig c;
        c.n_estimators = 2;
        c.min_samples_split = 0;
        trains("random_forest min_samples_split 0", RandomForest(c));
    }
    {
        LightGBM::Config c;
        c.n_estimators = 2;
        c.row_sample_rate = nan;
        trains("lightgbm row_sample_rate NaN", LightGBM(c));
        c.row_sample_rate = 1;
        // The row rate is reset to 1 first, so that 1.5, a rate above 1, is the only odd value.
        c.col_sample_rate = 1.5;
        trains("lightgbm col_sample_rate 1.5", LightGBM(c));
        c.col_sample_rate = 1;
        c.min_child_weight = -1;
        trains("lightgbm min_child_weight -1", LightGBM(c));
    }
    {
        XGBoost::Config c;
        c.n_estimators = 2;
        c.min_child_weight = nan;
        trains("xgboost min_child_weight NaN", XGBoost(c));
    }
    // The Python classes raise these counts to 1 before the core sees them.
    {
        MondrianForestConfig c;
        c.n_trees = 0;
        trains("mondrian_forest n_trees 0", MondrianForest(c));
        AdaptiveRandomForest::Config a;
        a.n_trees = 0;
        trains("adaptive_rf n_trees 0", AdaptiveRandomForest(a));
        // Six points along the first axis, one per row of `located`, in row order.
        const std::vector<Location> coords{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
        // The regression targets alternate 0 and 1 over the same single feature, 0 to 5.
        const RegressionTask located = RegressionTask::make("t", Matrix(6, 1, {0, 1, 2, 3, 4, 5}), {0, 1, 0, 1, 0, 1});
        // In each tuple one count is 0 and the other is usable: 20 neighbours with no lags, then
        // 15 lags with no neighbours.
        for (const auto& [key, lags, neighbours] :
             {std::tuple{"kriging n_lags 0", 0, 20}, std::tuple{"kriging n_neighbors 0", 15, 0}}) {
            KrigingHybrid::Config k;
            k.n_lags = lags;
            k.n_neighbors = neighbours;
            report(key, [&] {
                // The model is built inside the lambda, so a refusal raised while constructing it
                // is caught and printed, just like one raised by train_regress. The base learner
                // comes from a ridge factory.
                KrigingHybrid(LearnerFactory("ridge", "KrigingHybrid"), coords, k).train_regress(located);
                // key is a C string from the tuple, so it goes to printf directly.
                std::printf("%s\tok\n", key);
            });
        }
    }
    // Printed only after every case has run, so the output shows the run reached its end.
    std::printf("done\t1\n");
}
