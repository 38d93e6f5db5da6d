// Python class of stacking: base learners and a meta learner named by
// identifier.
#include "learner/ensemble/stacking.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

// The core configuration and the identifiers of the bases and the meta
// learner.
struct StackingSettings : Stacking::Config {
    std::vector<std::string> base_learners;
    std::string meta = "logistic_regression";
};

// Fresh factories per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_stacking(const StackingSettings& p) {
    std::vector<LearnerFactory> bases;
    bases.reserve(p.base_learners.size());
    for (const std::string& id : p.base_learners) bases.emplace_back(id, "Stacking");
    return std::make_unique<Stacking>(std::move(bases), LearnerFactory(p.meta, "Stacking"),
                                      p);
}

using P = StackingSettings;

const DeclaredClass kStacking{composite_class<Stacking, StackingSettings>("Stacking")
                                  .param("base_learners", &P::base_learners, required, base_list_check("Stacking"))
                                  .param("meta", &P::meta, "logistic_regression", check_base_id)
                                  .param("cv_folds", &P::cv_folds, 5)
                                  .param("cv_seed", &P::cv_seed, 42)
                                  .signature("(base_learners, meta=..., cv_folds=5, cv_seed=42)")
                                  .without_feature_importances()
                                  .make_learner(make_stacking)};

}  // namespace
}  // namespace orvex::py
