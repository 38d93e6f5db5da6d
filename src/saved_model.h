// Model files reached through the trained-model interface alone.
//
// Callers that only save and load models (the Python classes) use these
// instead of model_file.h, so that they do not depend on the list of every
// family's records and are not rebuilt when one family's record changes.
#pragma once

#include <memory>
#include <string>

#include "learner/learner.h"

namespace orvex {

struct LoadedModel {
    std::string kind;  // the stored "model_type"
    std::unique_ptr<TrainedModel> model;
};

// Reads and validates a model file; throws OrvexException (Io, Json).
LoadedModel load_model_file(const std::string& path);
// Writes the model file of `model`. False, with nothing written, when the
// model has no persistable record (a composite); throws OrvexException (Io).
bool save_model_file(const TrainedModel& model, const std::string& path);

}  // namespace orvex
