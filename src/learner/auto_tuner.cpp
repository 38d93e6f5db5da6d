#include "learner/auto_tuner.h"

#include "error.h"
#include "tuning/bayesian.h"
#include "tuning/search.h"

namespace orvex {

namespace {

// What both callers of the Bayesian optimiser fix.
constexpr double kGoodFraction = 0.25;
// Number of candidates the Bayesian optimiser is given.
constexpr std::uint64_t kCandidates = 24;

template <class TaskT>
tuning::TuneResult search(const AutoTuner& a, const TaskT& task) {
    constexpr bool classif = std::is_same_v<TaskT, ClassificationTask>;
    // Passes any resampling scheme on before the measure, so Hyperband, which takes none, shares
    // one call.
    const auto run = [&](const auto& tuner, auto&&... scheme) {
        if constexpr (classif)
            return tuner.tune_classif(task, scheme..., *a.measure);
        else
            return tuner.tune_regress(task, scheme..., *a.measure);
    };
    return std::visit(
        [&](const auto& s) -> tuning::TuneResult {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TunerSpec::Grid>) {
                return run(tuning::GridSearch{a.tuner_factory(), s.grid}, *a.resample);
            } else if constexpr (std::is_same_v<S, TunerSpec::Random>) {
                return run(tuning::RandomSearch{a.tuner_factory(), s.space, s.n_iter, a.seed}, *a.resample);
            } else if constexpr (std::is_same_v<S, TunerSpec::Bayesian>) {
                // Every setting of the optimiser comes from the spec, this tuner or the constants
                // above.
                tuning::BayesianOptimizer bo;
                bo.space = s.space;
                bo.factory = a.tuner_factory();
                bo.n_iter = s.n_iter;
                bo.n_initial = s.n_initial;
                bo.gamma = kGoodFraction;
                bo.n_candidates = kCandidates;
                bo.seed = a.seed;
                return run(bo, *a.resample);
            } else {
                return run(tuning::Hyperband{a.tuner_factory(), s.space, s.max_resource, s.eta, a.seed});
            }
        },
        a.spec.variant);
}

template <class TaskT>
std::unique_ptr<TrainedModel> fit(const AutoTuner& a, const TaskT& task) {
    // search and the final fit dereference all three.
    ORVEX_REQUIRE(a.factory && a.measure && a.resample, "AutoTuner: factory, measure and resampling scheme are set");
    tuning::TuneResult result = search(a, task);
    // The best parameters build a fresh learner, which is then trained on the whole task and not
    // on a resampling split.
    std::unique_ptr<Learner> learner = (*a.factory)(result.best_params);
    ORVEX_REQUIRE(learner != nullptr, "a parameter-map factory gave no learner");
    auto out = std::make_unique<TrainedAutoTuner>();
    if constexpr (std::is_same_v<TaskT, ClassificationTask>)
        out->model = learner->train_classif(task);
    else
        out->model = learner->train_regress(task);
    // The search results move into the model; `result` is not used after this.
    out->all_results = std::move(result.all_results);
    out->best_params = std::move(result.best_params);
    out->best_score = result.best_score;
    return out;
}

}  // namespace

tuning::ParamLearnerFactory AutoTuner::tuner_factory() const {
    // Captures `factory` by value, so the returned function does not refer back to this AutoTuner.
    return [shared = factory](const tuning::ParamMap& p) { return (*shared)(p); };
}

std::unique_ptr<TrainedModel> AutoTuner::train_classif(const ClassificationTask& task) { return fit(*this, task); }
std::unique_ptr<TrainedModel> AutoTuner::train_regress(const RegressionTask& task) { return fit(*this, task); }

}  // namespace orvex
