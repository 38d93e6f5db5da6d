// Model files: the JSON envelope around one persistable trained record.
//
//   {
//     "format_version": 1,
//     "orvex_version": "3.2.0",
//     "model": {"model_type": "DecisionTree", ...the record's fields...}
//   }
//
// Files are indented as above, or written without white space where the
// indented text would pass json::kMaxFileBytes (json::Writer).
//
// A record type joins the union through its family's entry in
// learner/families.h; what it must provide is described in json_record.h.
#pragma once

#include <array>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "json_record.h"
#include "learner/families.h"

namespace orvex {

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::string_view kOrvexVersion = "3.2.0";

// Every "model_type" a model file may carry, in their fixed order.
inline constexpr std::array<std::string_view, 25> kModelTypes = {
    "DecisionTree", "RandomForest", "GradientBoosting", "KnnClassifier", "KnnRegressor",
    "LinearRegression", "LogisticRegression", "XGBoost", "LightGBM", "CatBoost",
    "ExtraTrees", "AdaBoost", "LinearSVM", "GaussianNB", "RegularizedRegression",
    "MondrianTree", "MondrianForest", "ExtremeLearningMachine", "AdaptiveRandomForest", "HoeffdingTree",
    "ObliqueTree", "ObliqueForest", "EBM", "QuantileGB", "QuantileForest"};

// What a record needs to live in a model file.
template <class R>
concept PersistableRecord = std::derived_from<R, TrainedModel> && std::default_initializable<R> &&
                            requires(R& r, json::Writer& w, const json::RecordBody& b) {
    { R::model_type } -> std::convertible_to<std::string_view>;
    R::fields().write_fields(w, r);
    R::fields().read(b, r);
};

// The union of persistable records (every family's), tagged in files by
// "model_type".
struct SerializableModel {
    RecordVariant record;
};

namespace detail {
template <class V>
struct DistinctModelTypes;
template <class... R>
struct DistinctModelTypes<std::variant<R...>> {
    static constexpr bool value() {
        constexpr std::string_view names[] = {R::model_type...};
        for (std::size_t i = 0; i < sizeof...(R); ++i)
            for (std::size_t j = i + 1; j < sizeof...(R); ++j)
                if (names[i] == names[j]) return false;
        return true;
    }
};
}  // namespace detail
static_assert(detail::DistinctModelTypes<RecordVariant>::value(), "two records share one model_type");

// The record kind as written in "model_type" (e.g. "DecisionTree").
std::string variant_name(const SerializableModel& m);
// Writes the model file; throws OrvexException (Io, Json).
void save_json(const SerializableModel& m, const std::string& path);
// True when the model is itself one of the persistable records.
bool is_record(const TrainedModel& m);
// Writes the model file of a model that is itself a persistable record
// (is_record), straight from it: no copy of the record is made first.
void save_json(const TrainedModel& m, const std::string& path);
// Reads and validates a model file; throws OrvexException (Io, Json).
SerializableModel load_json(const std::string& path);
// The record as a trained model (records predict by themselves).
std::unique_ptr<TrainedModel> into_trained_model(SerializableModel&& m);

}  // namespace orvex
