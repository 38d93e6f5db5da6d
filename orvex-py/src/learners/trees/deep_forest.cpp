// Python class of the deep cascade forest. Its counts are raised to what the
// cascade needs at every fit (one forest of each kind, two folds, one round of
// patience); the stored values stay as given. A cascade of no layers is
// refused by the core instead: raising it to one layer would silently train
// another model than the one asked for.
#include <algorithm>

#include "learner/deep_forest/deep_forest.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

using Config = DeepForest::Config;

std::unique_ptr<Learner> cascade_of(const Config& c) {
    Config raised = c;
    raised.n_forests_per_type = std::max<std::uint64_t>(c.n_forests_per_type, 1);
    raised.n_estimators_per_forest = std::max<std::uint64_t>(c.n_estimators_per_forest, 1);
    raised.cv_folds = std::max<std::uint64_t>(c.cv_folds, 2);
    raised.early_stopping_rounds = std::max<std::uint64_t>(c.early_stopping_rounds, 1);
    return std::make_unique<DeepForest>(raised);
}

const DeclaredClass kDeepForest{LearnerClass<DeepForest>("DeepForest")
                                    .param("n_forests_per_type", &Config::n_forests_per_type, 2)
                                    .param("n_estimators_per_forest", &Config::n_estimators_per_forest, 100)
                                    .param("max_depth", &Config::max_depth, 10)
                                    .param("cv_folds", &Config::cv_folds, 3)
                                    .param("max_layers", &Config::max_layers, 10)
                                    .param("early_stopping_rounds", &Config::early_stopping_rounds, 2)
                                    .param("seed", &Config::seed, 42)
                                    .make_learner(cascade_of)
                                    .elided_signature()
                                    .explained()};

}  // namespace
}  // namespace orvex::py
