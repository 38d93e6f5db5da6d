// The learner factory of a learner name, as the tuner classes take it.
#pragma once

#include <string>

#include "tuning/factory.h"

namespace orvex::py {

// The factory of `name` (tuning/factory.h); any other name raises ValueError
// "Unknown learner type: {name}".
tuning::ParamLearnerFactory make_learner_factory(const std::string& name);

}  // namespace orvex::py
