/*
 * Runs grid, random and Hyperband hyperparameter searches, scoring each candidate parameter map by
 * resampling a fresh learner. Every search first enumerates or draws its configurations and hands
 * them to batch. batch scores them in parallel and returns the scores in configuration order. The
 * search then pairs each configuration with its score and lets TuneResult::select_best pick the
 * winner in the measure's direction. Hyperband follows the rung list from Hyperband::plan: each
 * bracket draws configurations from one generator, each rung scores them with its own fold count,
 * and the best of a rung go on to the next.
 */
#include "tuning/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>

#include "benchmark/benchmark.h"
#include "error.h"
#include "kernels/rules.h"
#include "memory.h"
#include "parallel.h"

namespace orvex::tuning {

namespace {

// Checks the factory's result so that a null learner fails here with a message, before evaluate
// dereferences it.
std::unique_ptr<Learner> build(const ParamLearnerFactory& factory, const ParamMap& params) {
    std::unique_ptr<Learner> learner = factory(params);
    ORVEX_REQUIRE(learner != nullptr, "a parameter-map factory gave no learner");
    return learner;
}

// Each trial builds its own learner, so no fitted state passes between trials. The resampling
// routine is picked at compile time from the task type. The measure list holds only this one
// measure, so its mean score is entry 0.
template <class TaskT>
double evaluate(const ParamLearnerFactory& factory, const ParamMap& params, const TaskT& task,
                const Resample& resample, const Measure& measure) {
    std::unique_ptr<Learner> learner = build(factory, params);
    const MeasureList measures{std::cref(measure)};
    BenchmarkResult result;
    if constexpr (std::is_same_v<TaskT, ClassificationTask>)
        result = resample_classif(*learner, task, resample, measures);
    else
        result = resample_regress(*learner, task, resample, measures);
    return result.mean_scores().at(0);
}

// One trial per configuration in parallel; the scores in configuration order.
template <class TaskT>
std::vector<double> batch(const ParamLearnerFactory& factory, std::span<const ParamMap> configs, const TaskT& task,
                          const Resample& resample, const Measure& measure) {
    // Sized up front so each parallel task writes only its own slot and the vector needs no lock.
    // Slots of skipped trials keep 0.0, but by then the batch is failing and they are never
    // returned.
    std::vector<double> scores(configs.size());
    // The lowest configuration index that has failed: no trial above it
    // starts any more, while those below it still run, so parallel_for
    // (which keeps the error of the lowest failing index, under a lock that
    // always waits) reports the same error whatever the thread count.
    std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
    parallel_for(configs.size(), [&](std::size_t i) {
        // The relaxed load can miss a failure that just happened, so a higher trial may still
        // start; this does not change which error is reported. Example: with indices 0..4 and
        // index 2 failing, 3 and 4 return once they see 2, while 0 and 1 still run.
        if (i > first_failed.load(std::memory_order_relaxed)) return;
        try {
            scores[i] = evaluate(factory, configs[i], task, resample, measure);
        } catch (...) {
            std::size_t seen = first_failed.load(std::memory_order_relaxed);
            // Lowers first_failed to i only when i is smaller. On a lost race
            // compare_exchange_weak reloads seen, so the loop stops once a smaller index is
            // stored; a spurious failure just retries.
            while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            throw;
        }
    });
    return scores;
}

// Moves each configuration into its result.
std::vector<TrialResult> pair_up(std::vector<ParamMap>&& configs, const std::vector<double>& scores) {
    // configs is moved from and must not be used afterwards; scores needs at least as many
    // entries, which batch gives by sizing them to the same span.
    std::vector<TrialResult> out;
    out.reserve(configs.size());
    for (std::size_t i = 0; i < configs.size(); ++i) out.emplace_back(std::move(configs[i]), scores[i]);
    return out;
}

TuneResult select(std::vector<TrialResult>&& results, const Measure& measure) {
    return TuneResult::select_best(std::move(results), std::string(measure.id()), measure.maximize());
}

template <class TaskT>
TuneResult grid_search(const GridSearch& g, const TaskT& task, const Resample& resample, const Measure& measure) {
    // One configuration per combination, so the trial count is the product of the list lengths:
    // lists of 3 and 4 values give 12 trials.
    std::vector<ParamMap> configs = cartesian_product(g.grid);
    const std::vector<double> scores = batch(g.factory, configs, task, resample, measure);
    return select(pair_up(std::move(configs), scores), measure);
}

template <class TaskT>
TuneResult random_search(const RandomSearch& r, const TaskT& task, const Resample& resample,
                         const Measure& measure) {
    // Validated before the generator is seeded, so a bad space fails before any draw.
    validate_param_space(r.space);
    Rng rng(r.seed);
    std::vector<ParamMap> configs;
    reserve_or_throw(configs, r.n_iter, "configurations");
    for (std::uint64_t i = 0; i < r.n_iter; ++i) configs.push_back(sample_param_space(r.space, rng));
    const std::vector<double> scores = batch(r.factory, configs, task, resample, measure);
    return select(pair_up(std::move(configs), scores), measure);
}

void check_eta(std::uint64_t eta) {
    if (eta < 2) raise_invalid(format("Hyperband eta must be >= 2, got {}", eta));
}

// base^exp, or none when it does not fit 64 bits.
std::optional<std::uint64_t> checked_power(std::uint64_t base, std::uint64_t exp) {
    std::uint64_t p = 1;
    // Multiplies once per unit of exp and stops at the first overflow. exp 0 gives 1, and 3^4
    // passes through 3, 9, 27, 81.
    for (std::uint64_t i = 0; i < exp; ++i)
        if (__builtin_mul_overflow(p, base, &p)) return std::nullopt;
    return p;
}

template <class TaskT>
TuneResult hyperband(const Hyperband& h, const TaskT& task, const Measure& measure) {
    check_eta(h.eta);
    validate_param_space(h.space);
    const bool maximize = measure.maximize();
    Rng rng(h.seed);
    // The rungs of one bracket are consecutive entries sharing a bracket value, so the loop finds
    // bracket boundaries by comparing neighbours.
    const std::vector<Hyperband::Rung> plan = Hyperband::plan(h.max_resource, h.eta);
    std::vector<TrialResult> all;
    std::vector<ParamMap> configs;
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const Hyperband::Rung& rung = plan[k];
        // Only the first rung of a bracket draws fresh configurations, from the run's one
        // generator; later rungs rescore the survivors left in configs.
        const bool bracket_start = k == 0 || plan[k - 1].bracket != rung.bracket;
        if (bracket_start) {
            configs.clear();
            reserve_or_throw(configs, rung.configs, "configurations");
            for (std::uint64_t i = 0; i < rung.configs; ++i) configs.push_back(sample_param_space(h.space, rng));
        }
        const CrossValidation cv(rung.folds, h.seed);
        const std::vector<double> scores = batch(h.factory, configs, task, cv, measure);
        // Copied, not moved, because the next rung's survivors are still taken from configs below.
        for (std::size_t i = 0; i < configs.size(); ++i) all.emplace_back(configs[i], scores[i]);
        const bool bracket_end = k + 1 == plan.size() || plan[k + 1].bracket != rung.bracket;
        if (bracket_end) continue;
        // Best first, stable, a NaN score after every number.
        order.resize(configs.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // stable_sort keeps draw order among equal scores, so ties rank the same on every run.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return maximize ? greater_nan_last(scores[a], scores[b]) : less_nan_last(scores[a], scores[b]);
        });
        ORVEX_REQUIRE(plan[k + 1].configs <= configs.size(), "a Hyperband rung keeps more configurations than it ran");
        std::vector<ParamMap> survivors;
        survivors.reserve(plan[k + 1].configs);
        // Takes the plan's count of best configurations in rank order; the moved-from entries are
        // dropped when survivors replaces configs.
        for (std::size_t i = 0; i < plan[k + 1].configs; ++i) survivors.push_back(std::move(configs[order[i]]));
        configs = std::move(survivors);
    }
    return TuneResult::select_best(std::move(all), std::string(measure.id()), maximize);
}

}  // namespace

double evaluate_trial(const ParamLearnerFactory& factory, const ParamMap& params, const ClassificationTask& task,
                      const Resample& resample, const Measure& measure) {
    return evaluate(factory, params, task, resample, measure);
}
double evaluate_trial(const ParamLearnerFactory& factory, const ParamMap& params, const RegressionTask& task,
                      const Resample& resample, const Measure& measure) {
    return evaluate(factory, params, task, resample, measure);
}

TuneResult GridSearch::tune_classif(const ClassificationTask& task, const Resample& resample,
                                    const Measure& measure) const {
    return grid_search(*this, task, resample, measure);
}
TuneResult GridSearch::tune_regress(const RegressionTask& task, const Resample& resample,
                                    const Measure& measure) const {
    return grid_search(*this, task, resample, measure);
}

TuneResult RandomSearch::tune_classif(const ClassificationTask& task, const Resample& resample,
                                      const Measure& measure) const {
    return random_search(*this, task, resample, measure);
}
TuneResult RandomSearch::tune_regress(const RegressionTask& task, const Resample& resample,
                                      const Measure& measure) const {
    return random_search(*this, task, resample, measure);
}

TuneResult Hyperband::tune_classif(const ClassificationTask& task, const Measure& measure) const {
    return hyperband(*this, task, measure);
}
TuneResult Hyperband::tune_regress(const RegressionTask& task, const Measure& measure) const {
    return hyperband(*this, task, measure);
}

std::vector<Hyperband::Rung> Hyperband::plan(std::uint64_t max_resource, std::uint64_t eta) {
    check_eta(eta);
    const double big_r = static_cast<double>(max_resource);
    // For R = 10 and eta = 3, ln 10 / ln 3 is about 2.1, so s_max = 2 and brackets 2, 1, 0 follow.
    // R = 1 gives s_max = 0: one bracket of one configuration.
    const std::uint64_t s_max = saturating_u64(std::floor(std::log(big_r) / std::log(static_cast<double>(eta))));
    std::vector<Rung> out;
    // Counts s from s_max down to 0 inclusive; testing s-- > 0 before use lets the unsigned
    // counter reach 0 without wrapping into another pass.
    for (std::uint64_t s = s_max + 1; s-- > 0;) {
        // eta^s is at most R, but the rounded quotient may round s_max up
        // near 2^64, where the power no longer fits (and would wrap to an
        // empty bracket). The first bracket has the largest power.
        const std::optional<std::uint64_t> power = checked_power(eta, s);
        if (!power)
            raise_invalid(format("Hyperband with R = {} folds and eta = {} would draw {}^{} configurations in its "
                                 "first bracket, more than 2^64 - 1",
                                 max_resource, eta, eta, s));
        const double eta_s = static_cast<double>(*power);
        // Computed in double, then saturated to 64 bits. For R = 10, eta = 3, bracket 2: n =
        // ceil(9 * 3 / 3) = 9 and r = max(10 / 9, 2) = 2.
        std::uint64_t n = saturating_u64(std::ceil(eta_s * static_cast<double>(s_max + 1) / static_cast<double>(s + 1)));
        std::uint64_t r = saturating_u64(std::max(big_r / eta_s, 2.0));
        for (std::uint64_t i = 0; i <= s; ++i) {
            // Folds are clamped to [2, R], and 2 wins when R < 2. Bracket 2 of the example gives
            // the rungs (9 configs, 2 folds), (3, 6) and (1, 10), because r goes 2, 6, 18 and 18
            // is clamped to 10.
            const std::uint64_t folds = std::max<std::uint64_t>(2, std::min(max_resource, r));
            out.push_back({s, n, folds});
            n = std::max<std::uint64_t>(1, n / eta);
            r = saturating_u64(static_cast<double>(folds) * static_cast<double>(eta));
        }
    }
    return out;
}

}  // namespace orvex::tuning
