// Python class of dynamic ensemble selection over base learners named by
// identifier.
#include "learner/ensemble/des.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

// The core configuration (any dsel_fraction: training brings the DSEL to
// 1 .. n - 1 rows) and the members' identifiers.
struct DynamicEnsembleSettings : DynamicEnsemble::Config {
    std::vector<std::string> base_learners;
};

// Fresh factories per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_dynamic_ensemble(const DynamicEnsembleSettings& p) {
    std::vector<LearnerFactory> bases;
    bases.reserve(p.base_learners.size());
    for (const std::string& id : p.base_learners) bases.emplace_back(id, "DynamicEnsemble");
    return std::make_unique<DynamicEnsemble>(std::move(bases),
                                             p);
}

using P = DynamicEnsembleSettings;

const DeclaredClass kDynamicEnsemble{
    composite_class<DynamicEnsemble, DynamicEnsembleSettings>("DynamicEnsemble")
        .param("base_learners", &P::base_learners, required, base_list_check("DynamicEnsemble"))
        .param("k_neighbors", &P::k_neighbors, 7)
        .param("dsel_fraction", &P::dsel_fraction, 0.3)
        .param("seed", &P::seed, 42)
        .signature("(base_learners, k_neighbors=7, dsel_fraction=0.3, seed=42)")
        .docs(kClassifierFitDoc, nullptr)
        .without_feature_importances()
        .make_learner(make_dynamic_ensemble)};

}  // namespace
}  // namespace orvex::py
