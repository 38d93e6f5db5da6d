// Python class of k-nearest neighbours: one class over two record kinds, the
// classifier's and the regressor's, chosen at load by `is_classif`.
#include "learner/knn.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

const char* const kLoadDoc =
    "Load a previously saved model from a JSON file. The class maps to\n"
    "one of two record kinds, chosen by `is_classif`: True expects a\n"
    "\"KnnClassifier\" file and False a \"KnnRegressor\" one, because\n"
    "classification and regression neighbours are separate trained types.\n"
    "Hyperparameters reset to the CONSTRUCTOR defaults (the file doesn't\n"
    "store them); predictions use the `k` stored with the model.";

const DeclaredClass kKNearestNeighbors{LearnerClass<KNearestNeighbors>("KNearestNeighbors")
                                           .param("k", &KNearestNeighbors::Config::k, 5)
                                           .records_by_task<TrainedKnnClassifier, TrainedKnnRegressor>()
                                           .without_feature_importances()
                                           .load_doc(kLoadDoc)
                                           .explained()};

}  // namespace
}  // namespace orvex::py
