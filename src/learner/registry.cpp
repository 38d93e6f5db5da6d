#include "learner/registry.h"

#include "learner/tree/decision_tree.h"
#include "learner/ebm.h"
#include "learner/quantile_gb.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/quantile_forest.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/random_forest.h"


namespace orvex {

const std::array<const char*, kLearnerCount> kLearnerIds = {
    "adaboost", "adaptive_random_forest", "catboost", "decision_tree", "deep_forest", "ebm", "elastic_net",
    "elm", "extra_trees", "gaussian_nb", "gradient_boosting", "hoeffding_tree", "knn", "lasso", "lightgbm",
    "linear_regression", "linear_svm", "logistic_regression", "mondrian_forest", "mondrian_tree",
    "oblique_forest", "oblique_tree", "quantile_forest", "quantile_gb", "random_forest", "ridge", "xgboost"};

namespace {

using Factory = std::unique_ptr<Learner> (*)();

struct Entry {
    LearnerProperties props;  // C R W P N K I S
    Factory make;             // null until the family is part of the build
};

std::unique_ptr<Learner> make_decision_tree() {
    return std::make_unique<DecisionTree>(DecisionTree::Config{std::nullopt, 2, 1});
}

// The forests' registry configurations: no depth limit, `Auto` candidate
// features, 100 trees, seed 42 (the quantile forest: leaves of at least 5).
std::unique_ptr<Learner> make_random_forest() { return std::make_unique<RandomForest>(ForestConfig{}); }
std::unique_ptr<Learner> make_extra_trees() { return std::make_unique<ExtraTrees>(ForestConfig{}); }
std::unique_ptr<Learner> make_quantile_forest() {
    return std::make_unique<QuantileForest>(QuantileForest::Config{});
}

// The boosters' registry configurations are their configurations' defaults
// (depth 3, 100 rounds, seed 42; see each Config).
std::unique_ptr<Learner> make_gradient_boosting() { return std::make_unique<GradientBoosting>(); }
std::unique_ptr<Learner> make_quantile_gb() { return std::make_unique<QuantileGB>(); }
std::unique_ptr<Learner> make_ebm() { return std::make_unique<EBM>(); }

constexpr LearnerProperties flags(int c, int r, int w, int p, int n, int k, int i, int s) {
    return {c != 0, r != 0, w != 0, p != 0, n != 0, k != 0, i != 0, s != 0};
}


// Same order as kLearnerIds.
const std::array<Entry, kLearnerCount> kEntries = {{
    {flags(1, 0, 0, 1, 0, 0, 0, 1), nullptr},  // adaboost
    {flags(1, 0, 0, 1, 0, 0, 0, 1), nullptr},  // adaptive_random_forest
    {flags(1, 1, 1, 1, 1, 1, 1, 1), nullptr},  // catboost
    {flags(1, 1, 1, 1, 0, 0, 1, 1), make_decision_tree},
    {flags(1, 0, 0, 1, 0, 0, 0, 0), nullptr},  // deep_forest
    {flags(1, 1, 0, 1, 0, 0, 1, 1), make_ebm},  // ebm
    {flags(0, 1, 1, 0, 0, 0, 1, 1), nullptr},  // elastic_net
    {flags(1, 1, 1, 1, 0, 0, 0, 1), nullptr},  // elm
    {flags(1, 1, 1, 1, 0, 0, 1, 1), make_extra_trees},  // extra_trees
    {flags(1, 0, 0, 1, 0, 0, 0, 1), nullptr},  // gaussian_nb
    {flags(1, 1, 1, 1, 0, 0, 1, 1), make_gradient_boosting},  // gradient_boosting
    {flags(1, 0, 0, 1, 0, 0, 0, 1), nullptr},  // hoeffding_tree
    {flags(1, 1, 0, 1, 0, 0, 0, 1), nullptr},  // knn
    {flags(0, 1, 1, 0, 0, 0, 1, 1), nullptr},  // lasso
    {flags(1, 1, 1, 1, 1, 1, 1, 1), nullptr},  // lightgbm
    {flags(0, 1, 1, 0, 0, 0, 1, 1), nullptr},  // linear_regression
    {flags(1, 0, 0, 1, 0, 0, 1, 1), nullptr},  // linear_svm
    {flags(1, 0, 1, 1, 0, 0, 1, 1), nullptr},  // logistic_regression
    {flags(1, 1, 0, 1, 0, 0, 0, 1), nullptr},  // mondrian_forest
    {flags(1, 1, 0, 1, 0, 0, 0, 1), nullptr},  // mondrian_tree
    {flags(1, 1, 0, 1, 0, 0, 1, 1), nullptr},  // oblique_forest
    {flags(1, 1, 0, 1, 0, 0, 1, 1), nullptr},  // oblique_tree
    {flags(0, 1, 0, 0, 0, 0, 1, 1), make_quantile_forest},  // quantile_forest
    {flags(0, 1, 0, 0, 0, 0, 0, 1), make_quantile_gb},  // quantile_gb
    {flags(1, 1, 1, 1, 0, 0, 1, 1), make_random_forest},  // random_forest
    {flags(0, 1, 1, 0, 0, 0, 1, 1), nullptr},  // ridge
    {flags(1, 1, 1, 1, 1, 1, 1, 1), nullptr},  // xgboost
}};

}  // namespace

int learner_index(std::string_view id) {
    for (std::size_t i = 0; i < kLearnerCount; ++i)
        if (id == kLearnerIds[i]) return static_cast<int>(i);
    return -1;
}

const LearnerProperties& declared_properties(std::size_t index) { return kEntries.at(index).props; }

std::unique_ptr<Learner> learner_from_id(std::string_view id) {
    const int i = learner_index(id);
    if (i < 0)
        raise_invalid("unknown learner id \"" + std::string(id) +
                      "\" (or not registry-constructible: ensembles like bagging/stacking/dynamic_ensemble/"
                      "kriging_hybrid need a base-learner factory, and geo_xgboost needs training coordinates)");
    const Entry& e = kEntries[static_cast<std::size_t>(i)];
    if (!e.make) raise_invalid("learner \"" + std::string(id) + "\" is not available in this build of orvex");
    return e.make();
}

std::string learner_ids_joined() {
    std::string out;
    for (std::size_t i = 0; i < kLearnerCount; ++i) {
        if (i) out += ", ";
        out += kLearnerIds[i];
    }
    return out;
}

}  // namespace orvex
