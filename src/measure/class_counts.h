// Routines shared by the measure implementations (not part of the public
// measure interface).
#pragma once

#include <cstdint>
#include <vector>

#include "measure/measure.h"

namespace orvex::detail {

struct ClassCount {
    std::uint64_t tp = 0, fp = 0, fn = 0;
};

// Per-class (tp, fp, fn) over the pairs present in both lists, in ascending
// label order: a hit counts as tp of its class, a miss as fp of the predicted
// and fn of the true class. Classes occurring in neither list may appear with
// zero counts or be left out; no measure's result depends on them. The table
// never grows beyond the labels present, so a single huge label costs no more
// than a small one.
std::vector<ClassCount> class_counts(measure::Labels pred, measure::Labels truth);

// The checks shared by the three probability measures, in their order: the
// wrong form and a missing truth give "{who} requires classification
// prediction with truth and probabilities", missing probabilities
// "{who} requires probabilities".
const ClassificationPrediction& probabilities_with_truth(const Prediction& p, const char* who);

}  // namespace orvex::detail
