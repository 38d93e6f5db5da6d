/*
 * Wraps the core factory lookup, so that an unknown learner name raises ValueError instead of
 * yielding an empty optional.
 */
#include "tuning/learner_factory.h"

#include "framework/frame.h"

namespace orvex::py {

tuning::ParamLearnerFactory make_learner_factory(const std::string& name) {
    std::optional<tuning::ParamLearnerFactory> factory = tuning::learner_factory(name);
    if (!factory) throw_value_error(format("Unknown learner type: {}", name));
    return std::move(*factory);
}

}  // namespace orvex::py
