// Python classes of the oblique tree and the oblique forest: a depth limit is
// always passed (the core's default leaves it unlimited), projections combine
// the automatic ceil(sqrt(p)) columns, nodes of 2 rows split and leaves keep
// at least 1.
#include "learner/oblique/oblique.h"
#include "framework/learner_class.h"

namespace orvex::py {
namespace {

template <class L>
LearnerClass<L> oblique_class(LearnerClass<L> c) {
    using Config = typename L::Config;
    return std::move(c.param("max_depth", &Config::max_depth, 10, not_none)
                         .param("n_projections", &Config::n_projections, 10)
                         .param("seed", &Config::seed, 42)
                         .elided_signature()
                         .explained());
}

const DeclaredClass kObliqueTree{oblique_class(LearnerClass<ObliqueTree>("ObliqueTree"))};
const DeclaredClass kObliqueForest{oblique_class(
    LearnerClass<ObliqueForest>("ObliqueForest").param("n_estimators", &ObliqueForest::Config::n_estimators, 100))};

}  // namespace
}  // namespace orvex::py
