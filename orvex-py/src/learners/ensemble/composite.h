// What the Python classes of the composite learners share: their bases are
// named by registry identifier (checked before they are stored), their
// models have no record (save refuses with the composite text, load with the
// record-kind text, since no file holds a kind named like the class), and
// they offer the two task-kind getters but not `properties` or
// `supports_sample_weight`.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/learner_class.h"

namespace orvex::py {

// The check of a base identifier parameter: ValueError "unknown base learner
// id ..." for one the registry cannot build.
inline void check_base_id(const std::string& id) { validate_learner_id(id); }

// The check of a list of base identifiers of the composite `name`: an empty
// list is refused with "{name} requires at least 1 base learner", a
// RuntimeError from the constructor and a ValueError from set_params; then
// every identifier in list order as `check_base_id` checks one.
inline std::function<void(const std::vector<std::string>&, bool)> base_list_check(const char* name) {
    return [name](const std::vector<std::string>& ids, bool constructing) {
        if (ids.empty()) {
            const std::string text = format("{} requires at least 1 base learner", name);
            if (constructing) throw_runtime_error(text);
            throw_value_error(text);
        }
        for (const std::string& id : ids) check_base_id(id);
    };
}

// The fit docstring of a classification composite that trains its bases
// without weights.
inline const char* const kClassifierFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and integer class labels `y`.\n\n"
    "`sample_weight`: checked before training (one weight per sample, finite,\n"
    ">= 0, not all zero); learners without weight support reject them with\n"
    "a ValueError, as this composite does.";

// The declaration every composite class starts from; the core learner L
// declares `using Record = void` and its `kProperties`. `explained`: with the
// explanation methods.
template <class L, class S>
LearnerClass<L, S> composite_class(const char* name, bool explained = true) {
    static_assert(std::is_void_v<typename L::Record>, "a composite's model has no record");
    LearnerClass<L, S> c(name);
    c.without_properties();
    if (explained) c.explained();
    return c;
}

}  // namespace orvex::py
