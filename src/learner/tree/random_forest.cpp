/*
 * Trains the bagged forest for both tasks through the shared forest trainer, with bootstrap
 * sampling on and random splits off.
 */
#include "learner/tree/random_forest.h"

namespace orvex {

std::unique_ptr<TrainedModel> RandomForest::train_classif(const ClassificationTask& task) {
    return train_forest<TrainedRandomForest>(config, task, /*bootstrap=*/true, /*random_splits=*/false);
}

std::unique_ptr<TrainedModel> RandomForest::train_regress(const RegressionTask& task) {
    return train_forest<TrainedRandomForest>(config, task, /*bootstrap=*/true, /*random_splits=*/false);
}

}  // namespace orvex
