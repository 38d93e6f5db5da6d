// Forward declarations of the model-file JSON types (json_record.h), for
// headers that declare a record's to_json / from_json or a value's
// write_value / read_value without needing the whole toolkit.
#pragma once

namespace orvex::json {
class Writer;
class Value;
struct RecordBody;
}  // namespace orvex::json
