// Grid, random and Hyperband search, and the trial evaluation every search
// (the Bayesian optimiser's too) scores a configuration with.
//
// Threads: the configurations of a batch are drawn before it runs, each is
// one task of `parallel_for`, and the scores are gathered in configuration
// order, so a search's result does not depend on the thread count. The
// learners of the trials run their own parallel loops inline on the trial's
// thread (parallel.h), so trials in parallel never oversubscribe the machine;
// a batch of one configuration runs on the calling thread, whose learner then
// has the whole pool.
//
// Errors: after a trial fails no trial of a higher configuration index starts;
// those of lower index still run, and the batch fails with the error of the
// lowest failing index, which is therefore the same on any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "measure/measure.h"
#include "resample/resample.h"
#include "task/task.h"
#include "tuning/factory.h"
#include "tuning/params.h"

namespace orvex::tuning {

// The mean over the scheme's folds of the measure's score of a fresh learner
// from `factory(params)`; the first error of the folds is the trial's.
double evaluate_trial(const ParamLearnerFactory& factory, const ParamMap& params, const ClassificationTask& task,
                      const Resample& resample, const Measure& measure);
double evaluate_trial(const ParamLearnerFactory& factory, const ParamMap& params, const RegressionTask& task,
                      const Resample& resample, const Measure& measure);

// Every combination of the grid (cartesian_product), scored with the
// caller's scheme. The grid is not validated: its builder refuses empty lists.
struct GridSearch {
    ParamLearnerFactory factory;
    ParamGrid grid;

    TuneResult tune_classif(const ClassificationTask& task, const Resample& resample, const Measure& measure) const;
    TuneResult tune_regress(const RegressionTask& task, const Resample& resample, const Measure& measure) const;
};

// `n_iter` configurations drawn one after another from one generator seeded
// with `seed`, before any trial, scored with the caller's scheme.
struct RandomSearch {
    ParamLearnerFactory factory;
    ParamSpace space;
    std::uint64_t n_iter = 0;
    std::uint64_t seed = 0;

    TuneResult tune_classif(const ClassificationTask& task, const Resample& resample, const Measure& measure) const;
    TuneResult tune_regress(const RegressionTask& task, const Resample& resample, const Measure& measure) const;
};

// Successive halving over the number of cross-validation folds: brackets
// s = s_max .. 0 with s_max = floor(ln R / ln eta); bracket s draws
// ceil(eta^s (s_max + 1) / (s + 1)) configurations and scores them with
// max(2, min(R, r)) folds, r starting at max(R / eta^s, 2); each rung keeps
// the best max(1, n / eta) for the next, with r = folds * eta. Every rung's
// CrossValidation is seeded with `seed`, as is the one generator of the run.
// The best is chosen over every trial of every rung.
struct Hyperband {
    ParamLearnerFactory factory;
    ParamSpace space;
    std::uint64_t max_resource = 0;  // R, the largest fold count
    std::uint64_t eta = 3;           // the reduction factor, at least 2
    std::uint64_t seed = 0;

    TuneResult tune_classif(const ClassificationTask& task, const Measure& measure) const;
    TuneResult tune_regress(const RegressionTask& task, const Measure& measure) const;

    // The (configurations, folds) of every rung in run order, for a given
    // R and eta (eta >= 2): the plan a run follows when no trial fails.
    struct Rung {
        std::uint64_t bracket, configs, folds;
    };
    static std::vector<Rung> plan(std::uint64_t max_resource, std::uint64_t eta);
};

}  // namespace orvex::tuning
