// What the Python classes of the composite learners share: their bases are
// named by registry identifier (checked before they are stored), their
// models have no record (save refuses with the composite text, load with the
// record-kind text, since no file holds a kind named like the class), and
// they offer the two task-kind getters but not `properties` or
// `supports_sample_weight`.
#pragma once

#include <string>
#include <type_traits>

#include "learner_class.h"

namespace orvex::py {

// The check of a base identifier parameter: ValueError "unknown base learner
// id ..." for one the registry cannot build.
inline void check_base_id(const std::string& id) { validate_learner_id(id); }

// The declaration every composite class starts from; the core learner L
// declares `using Record = void` and its `kProperties`.
template <class L, class S>
LearnerClass<L, S> composite_class(const char* name) {
    static_assert(std::is_void_v<typename L::Record>, "a composite's model has no record");
    return std::move(LearnerClass<L, S>(name).without_properties().explained());
}

}  // namespace orvex::py
