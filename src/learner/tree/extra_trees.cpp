/*
 * Trains extra trees through train_forest without a bootstrap, so every tree sees all rows of
 * positive weight, with one random threshold per candidate feature.
 */
#include "learner/tree/extra_trees.h"

namespace orvex {

std::unique_ptr<TrainedModel> ExtraTrees::train_classif(const ClassificationTask& task) {
    return train_forest<TrainedExtraTrees>(config, task, /*bootstrap=*/false, /*random_splits=*/true);
}

std::unique_ptr<TrainedModel> ExtraTrees::train_regress(const RegressionTask& task) {
    return train_forest<TrainedExtraTrees>(config, task, /*bootstrap=*/false, /*random_splits=*/true);
}

}  // namespace orvex
