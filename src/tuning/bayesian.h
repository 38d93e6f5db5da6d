// Bayesian optimisation with a tree-structured Parzen estimator (TPE).
//
// A search first scores max(n_initial, 4) configurations drawn at random
// from the space, then proposes every further one from the history: the
// trials are ranked in the measure's direction, the best ceil(n * gamma)
// (at least one) form the good set and the rest the bad set, `n_candidates`
// candidates are drawn around good trials, and the candidate whose log
// density under the good set most exceeds its log density under the bad set
// is scored next.
//
// Trials run one after another on the calling thread: each proposal needs
// the scores of all earlier trials. A learner's own training may still use
// the pool. The generator is seeded once per search and drawn from only to
// make configurations, never by the evaluation of a trial, in this order:
//   random-phase trial  one draw per parameter (names in byte order)
//   proposal            the fallback configuration (one draw per parameter),
//                       then per candidate one index draw for its reference
//                       trial and one draw per parameter (also for a Choice)
// so one seed, space, task, scheme and measure give one result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "measure/measure.h"
#include "random.h"
#include "resample/resample.h"
#include "task/task.h"
#include "tuning/params.h"
#include "tuning/factory.h"

namespace orvex::tuning {

class BayesianOptimizer {
public:
    ParamSpace space;
    ParamLearnerFactory factory;
    std::uint64_t n_iter = 30;
    // The random phase lasts max(n_initial, 4) trials.
    std::uint64_t n_initial = 5;
    // The share of trials counted as good.
    double gamma = 0.25;
    // Candidates drawn per proposal.
    std::uint64_t n_candidates = 24;
    std::uint64_t seed = Rng::kDefaultSeed;

    // The whole search; every trial is scored by cross-validating a fresh
    // learner on the scheme's folds with the measure. The space is checked
    // first; the first failing trial ends the search with its error.
    TuneResult tune_classif(const ClassificationTask& task, const Resample& resample, const Measure& measure) const;
    TuneResult tune_regress(const RegressionTask& task, const Resample& resample, const Measure& measure) const;

    // One proposal from the trials so far (at least one).
    ParamMap sample_tpe(std::span<const TrialResult> history, bool maximize, Rng& rng) const;

    // The log Parzen density of `candidate` under the trials at `set`
    // (positions into `history`), summed over `names` (the space's names in
    // byte order): minus infinity for an empty set, 0 for an empty space.
    double log_density(std::span<const TrialResult> history, std::span<const std::size_t> set,
                       const ParamMap& candidate, const std::vector<std::string>& names) const;
};

// The numeric view of one parameter's value in each trial at `set`, in set
// order.
std::vector<double> numeric_values(std::span<const TrialResult> history, std::span<const std::size_t> set,
                                   const std::string& name);

// The Parzen bandwidth of a list of values: 1 for fewer than two, otherwise
// m^(-1/5) times their population standard deviation (at least 1e-10).
double tpe_bandwidth(std::span<const double> values);

}  // namespace orvex::tuning
