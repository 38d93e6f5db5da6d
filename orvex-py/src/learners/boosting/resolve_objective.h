// The regression loss of depth-wise boosting named as Python code names it
// (the XGBoost class, and whoever builds boosters from parameter maps).
#pragma once

#include <string>

#include "learner/xgboost/xgboost.h"

namespace orvex::py {

// "squared_error", "huber" (with `huber_delta` as its delta, unchecked) or
// "poisson", case-sensitive; anything else raises ValueError "unknown
// objective '{name}'; expected one of: squared_error, huber, poisson".
XGBObjective resolve_objective(const std::string& name, double huber_delta);

}  // namespace orvex::py
