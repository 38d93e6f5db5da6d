// The learner families built into the core, each listed once.
//
// A family is its learner type (default-constructible: the default
// configuration is the registry's) and the trained records its models save
// as. From this one list the registry learns which identifiers it can build
// (`learner_from_id`) and the model file learns which records it reads and
// writes (`SerializableModel`). Adding a family is adding its line here.
//
// Each learner also names its own record (`using Record = ...`), so code that
// needs one learner's record (its Python class) includes that learner's header
// only; the checks below keep the two in agreement.
#pragma once

#include <tuple>
#include <type_traits>
#include <variant>

#include "learner/adaboost.h"
#include "learner/catboost/catboost.h"
#include "learner/deep_forest/deep_forest.h"
#include "learner/ebm.h"
#include "learner/elm.h"
#include "learner/knn.h"
#include "learner/linear/linear_regression.h"
#include "learner/linear/logistic_regression.h"
#include "learner/linear/regularized.h"
#include "learner/linear/svm.h"
#include "learner/lightgbm/lightgbm.h"
#include "learner/mondrian/mondrian.h"
#include "learner/naive_bayes.h"
#include "learner/oblique/oblique.h"
#include "learner/quantile_forest.h"
#include "learner/quantile_gb.h"
#include "learner/streaming/adaptive_rf.h"
#include "learner/streaming/hoeffding.h"
#include "learner/tree/decision_tree.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/forest_records.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/random_forest.h"
#include "learner/tree/records.h"
#include "learner/xgboost/xgboost.h"

namespace orvex {

template <class L, class... Records>
struct Family {
    static_assert(std::is_base_of_v<Learner, L> && std::is_default_constructible_v<L>,
                  "a family's learner is a default-constructible Learner");
    using LearnerType = L;
    using RecordTypes = std::tuple<Records...>;
    // A family that lists records saves as its first one.
    static_assert(sizeof...(Records) == 0 ||
                      std::is_same_v<typename L::Record, std::tuple_element_t<0, std::tuple<Records..., void>>>,
                  "a learner's Record is the first record its family lists");
};

using Families = std::tuple<
    Family<LinearRegression, TrainedLinearRegression>,
    Family<Ridge, TrainedRegularizedRegression>, Family<Lasso>, Family<ElasticNet>,
    Family<LogisticRegression, TrainedLogisticRegression>,
    Family<LinearSVM, TrainedLinearSVM>,
    Family<DecisionTree, TrainedDecisionTree>,
    Family<RandomForest, TrainedRandomForest>,
    Family<ExtraTrees, TrainedExtraTrees>,
    Family<GradientBoosting, TrainedGradientBoosting>,
    Family<QuantileGB, TrainedQuantileGB>,
    Family<EBM, TrainedEBM>,
    Family<QuantileForest, TrainedQuantileForest>,
    Family<GaussianNB, TrainedGaussianNB>,
    Family<KNearestNeighbors, TrainedKnnClassifier, TrainedKnnRegressor>,
    Family<ExtremeLearningMachine, TrainedELM>,
    Family<XGBoost, TrainedXGBoost>,
    Family<LightGBM, TrainedLightGBM>,
    Family<CatBoost, TrainedCatBoost>,
    Family<ObliqueTree, TrainedObliqueTree>,
    Family<ObliqueForest, TrainedObliqueForest>,
    Family<MondrianTree, TrainedMondrianTree>,
    Family<MondrianForest, TrainedMondrianForest>,
    Family<HoeffdingTree, TrainedHoeffdingTree>,
    Family<AdaptiveRandomForest, TrainedAdaptiveRandomForest>,
    Family<DeepForest>,
    Family<AdaBoost, TrainedAdaBoost>>;

namespace detail {

template <class... Tuples>
using tuple_cat_t = decltype(std::tuple_cat(std::declval<Tuples>()...));

template <class Fs>
struct AllRecords;
template <class... Fs>
struct AllRecords<std::tuple<Fs...>> {
    using type = tuple_cat_t<typename Fs::RecordTypes...>;
};

template <class Tuple>
struct AsVariant;
template <class... Ts>
struct AsVariant<std::tuple<Ts...>> {
    using type = std::variant<Ts...>;
};

template <class R, class Tuple>
struct Listed;
template <class R, class... Ts>
struct Listed<R, std::tuple<Ts...>> : std::bool_constant<(std::is_same_v<R, Ts> || ...)> {};

// A family without records of its own saves as a record another family lists,
// or (Record = void) its models hold other trained models and save nothing.
template <class All, class Fs>
struct RecordsListed;
template <class All, class... Fs>
struct RecordsListed<All, std::tuple<Fs...>>
    : std::bool_constant<((std::is_void_v<typename Fs::LearnerType::Record> ||
                           Listed<typename Fs::LearnerType::Record, All>::value) &&
                          ...)> {};

}  // namespace detail

// Every persistable record, in family order.
using RecordVariant = typename detail::AsVariant<typename detail::AllRecords<Families>::type>::type;

static_assert(detail::RecordsListed<typename detail::AllRecords<Families>::type, Families>::value,
              "every family's learner names a record that the family list holds");

}  // namespace orvex
