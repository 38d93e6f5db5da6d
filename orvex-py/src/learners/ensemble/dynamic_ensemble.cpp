// Python class of dynamic ensemble selection over base learners named by
// identifier.
#include "learner/ensemble/des.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

struct DynamicEnsembleParams {
    std::vector<std::string> base_learners;
    std::uint64_t k_neighbors = 7;
    double dsel_fraction = 0.3;  // any value: training brings the DSEL to 1 .. n - 1 rows
    std::uint64_t seed = 42;
};

// Fresh factories per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_dynamic_ensemble(const DynamicEnsembleParams& p) {
    std::vector<LearnerFactory> bases;
    bases.reserve(p.base_learners.size());
    for (const std::string& id : p.base_learners) bases.emplace_back(id, "DynamicEnsemble");
    return std::make_unique<DynamicEnsemble>(std::move(bases),
                                             DynamicEnsemble::Config{p.k_neighbors, p.dsel_fraction, p.seed});
}

const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and integer class labels `y`.\n\n"
    "`sample_weight`: checked before training (one weight per sample, finite,\n"
    ">= 0, not all zero); learners without weight support reject them with\n"
    "a ValueError, as this composite does.";

using P = DynamicEnsembleParams;

const DeclaredClass kDynamicEnsemble{
    composite_class<DynamicEnsemble, DynamicEnsembleParams>("DynamicEnsemble")
        .param("base_learners", &P::base_learners, required, base_list_check("DynamicEnsemble"))
        .param("k_neighbors", &P::k_neighbors, 7)
        .param("dsel_fraction", &P::dsel_fraction, 0.3)
        .param("seed", &P::seed, 42)
        .signature("(base_learners, k_neighbors=7, dsel_fraction=0.3, seed=42)")
        .docs(kFitDoc, nullptr)
        .without_feature_importances()
        .make_learner(make_dynamic_ensemble)};

}  // namespace
}  // namespace orvex::py
