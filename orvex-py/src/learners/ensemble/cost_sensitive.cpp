// Python class of minimum-expected-cost classification over one base learner
// named by identifier.
#include "learner/ensemble/cost_sensitive.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

struct CostSensitiveParams {
    std::string base;
    CostMatrix cost_matrix;  // as given: its shape is checked against the task at fit
};

// A fresh factory per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_cost_sensitive(const CostSensitiveParams& p) {
    return std::make_unique<CostSensitiveClassifier>(p.cost_matrix, LearnerFactory(p.base, "CostSensitiveClassifier"));
}

const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and integer class labels `y`.\n\n"
    "`sample_weight`: checked before training (one weight per sample, finite,\n"
    ">= 0, not all zero); learners without weight support reject them with\n"
    "a ValueError, as this composite does.";

using P = CostSensitiveParams;

const DeclaredClass kCostSensitive{composite_class<CostSensitiveClassifier, CostSensitiveParams>("CostSensitiveClassifier")
                                       .param("base", &P::base, required, check_base_id)
                                       .param("cost_matrix", &P::cost_matrix, required)
                                       .signature("(base, cost_matrix)")
                                       .docs(kFitDoc, nullptr)
                                       .make_learner(make_cost_sensitive)};

}  // namespace
}  // namespace orvex::py
