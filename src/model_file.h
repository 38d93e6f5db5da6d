// Model files: the JSON envelope around one persistable trained record.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "learner/tree/records.h"

namespace orvex {

// The union of persistable records, tagged in files by "model_type".
struct SerializableModel {
    std::variant<TrainedDecisionTree> record;
};

// The record kind as written in "model_type" (e.g. "DecisionTree").
std::string variant_name(const SerializableModel& m);
// Writes the model file; throws OrvexException (Io, Json).
void save_json(const SerializableModel& m, const std::string& path);
// Reads and validates a model file; throws OrvexException (Io, Json).
SerializableModel load_json(const std::string& path);
// The record as a trained model (records predict by themselves).
std::unique_ptr<TrainedModel> into_trained_model(SerializableModel&& m);

}  // namespace orvex
