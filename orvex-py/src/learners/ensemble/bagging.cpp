// Python class of bagging over one base learner named by identifier.
#include "learner/ensemble/bagging.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

struct BaggingParams {
    std::string base;
    std::uint64_t n_estimators = 10;
    std::uint64_t seed = 42;
};

// A fresh factory per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_bagging(const BaggingParams& p) {
    return std::make_unique<Bagging>(LearnerFactory(p.base, "Bagging"), Bagging::Config{p.n_estimators, p.seed});
}

using P = BaggingParams;

const DeclaredClass kBagging{composite_class<Bagging, BaggingParams>("Bagging")
                                 .param("base", &P::base, required, check_base_id)
                                 .param("n_estimators", &P::n_estimators, 10)
                                 .param("seed", &P::seed, 42)
                                 .make_learner(make_bagging)};

}  // namespace
}  // namespace orvex::py
