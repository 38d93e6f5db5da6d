// Python class of bagging over one base learner named by identifier.
#include "learner/ensemble/bagging.h"

#include "learners/ensemble/composite.h"

namespace orvex::py {
namespace {

// The core configuration and the base learner's identifier.
struct BaggingSettings : Bagging::Config {
    std::string base;
};

// A fresh factory per fit: no base outlives the fit that built it.
std::unique_ptr<Learner> make_bagging(const BaggingSettings& s) {
    return std::make_unique<Bagging>(LearnerFactory(s.base, "Bagging"), s);
}

using P = BaggingSettings;

const DeclaredClass kBagging{composite_class<Bagging, BaggingSettings>("Bagging")
                                 .param("base", &P::base, required, check_base_id)
                                 .param("n_estimators", &P::n_estimators, 10)
                                 .param("seed", &P::seed, 42)
                                 .make_learner(make_bagging)};

}  // namespace
}  // namespace orvex::py
