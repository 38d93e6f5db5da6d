// Forward declarations of the model-file JSON types (json_record.h), for
// headers that declare a record's `fields()` or a value's write_value /
// read_value without needing the whole toolkit.
#pragma once

namespace orvex::json {
class Writer;
class Value;
struct RecordBody;
template <class R>
class Fields;
}  // namespace orvex::json
