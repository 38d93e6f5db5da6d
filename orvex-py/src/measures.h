// Metric names as the Python-facing code takes them (`metric` arguments).
#pragma once

#include <memory>
#include <string>

#include "measure/measure.h"

namespace orvex::py {

// The measure behind a metric name ("accuracy", "rmse", "auc", ...; exact,
// case-sensitive); raises ValueError "Unknown metric: {}" otherwise.
std::unique_ptr<Measure> resolve_measure(const std::string& name);

}  // namespace orvex::py
