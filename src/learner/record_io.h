// What the persistable records' model-file methods share (see json_record.h
// for how a record describes its fields).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json_record.h"
#include "model_file.h"

namespace orvex {

// The record as an entry of the model-file union: the body of every
// record's to_serializable.
template <PersistableRecord R>
std::unique_ptr<SerializableModel> serializable_copy(const R& r) {
    return std::make_unique<SerializableModel>(SerializableModel{r});
}

// Reads a record through its field description, then refuses one that
// cannot be used for prediction: the reason its `inconsistency()` gives
// becomes the Json error "<model_type>: <reason>".
template <class R, class Fields>
R read_consistent_record(const json::RecordBody& body, const Fields& fields) {
    R r;
    fields.read(body, r);
    if (std::optional<std::string> why = r.inconsistency()) json::invalid_model(std::string(R::model_type) + ": " + *why);
    return r;
}

}  // namespace orvex
