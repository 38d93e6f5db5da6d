// The learner families built into the core, each listed once.
//
// A family is its learner type (default-constructible: the default
// configuration is the registry's) and the trained records its models save
// as. From this one list the registry learns which identifiers it can build
// (`learner_from_id`) and the model file learns which records it reads and
// writes (`SerializableModel`). Adding a family is adding its line here.
#pragma once

#include <tuple>
#include <type_traits>
#include <variant>

#include "learner/ebm.h"
#include "learner/elm.h"
#include "learner/knn.h"
#include "learner/linear/linear_regression.h"
#include "learner/linear/logistic_regression.h"
#include "learner/linear/regularized.h"
#include "learner/linear/svm.h"
#include "learner/lightgbm.h"
#include "learner/naive_bayes.h"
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
#include "learner/xgboost.h"

namespace orvex {

template <class L, class... Records>
struct Family {
    static_assert(std::is_base_of_v<Learner, L> && std::is_default_constructible_v<L>,
                  "a family's learner is a default-constructible Learner");
    using LearnerType = L;
    using RecordTypes = std::tuple<Records...>;
    // The record a model of this family saves as by default (void for a
    // family whose records another family lists, or that has none).
    using Record = typename std::conditional_t<sizeof...(Records) == 0, std::type_identity<void>,
                                               std::tuple_element<0, std::tuple<Records..., void>>>::type;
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
    Family<HoeffdingTree, TrainedHoeffdingTree>,
    Family<AdaptiveRandomForest, TrainedAdaptiveRandomForest>>;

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

template <class L, class Fs>
struct FamilyOf;
template <class L, class... Fs>
struct FamilyOf<L, std::tuple<Fs...>> {
    static constexpr std::size_t index() {
        constexpr bool is[] = {std::is_same_v<L, typename Fs::LearnerType>...};
        std::size_t found = sizeof...(Fs), count = 0;
        for (std::size_t i = 0; i < sizeof...(Fs); ++i)
            if (is[i]) {
                found = i;
                ++count;
            }
        return count == 1 ? found : sizeof...(Fs);
    }
    static_assert(index() < sizeof...(Fs), "the learner is listed not once in Families");
    using type = std::tuple_element_t<index(), std::tuple<Fs...>>;
};

}  // namespace detail

// The family entry of learner type L.
template <class L>
using FamilyOf = typename detail::FamilyOf<L, Families>::type;

// Every persistable record, in family order.
using RecordVariant = typename detail::AsVariant<typename detail::AllRecords<Families>::type>::type;

}  // namespace orvex
