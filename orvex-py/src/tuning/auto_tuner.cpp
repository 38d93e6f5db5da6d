// Python class of the auto-tuning learner: a composite whose "base" is a
// learner kind with a parameter space, turned into a core AutoTuner at every
// fit from the settings as they stand then.
#include "learner/auto_tuner.h"

#include "framework/learner_class.h"
#include "measures.h"
#include "resample/resample.h"
#include "tuning/learner_factory.h"
#include "tuning/param_space.h"

namespace orvex::py {
namespace {

// The four search strategies that build_core can place in the core AutoTuner's spec.
enum class Tuner { Grid, Random, Bayesian, Hyperband };

struct TunerNames {
    // Matching is exact and case-sensitive. "bo" and "hb" are aliases, so "bo" resolves to
    // Bayesian, while "Grid" raises ValueError listing the four canonical names.
    static Tuner resolve(const std::string& name) {
        if (name == "grid") return Tuner::Grid;
        if (name == "random") return Tuner::Random;
        if (name == "bayesian" || name == "bo") return Tuner::Bayesian;
        if (name == "hyperband" || name == "hb") return Tuner::Hyperband;
        throw_value_error(format("unknown tuner '{}'; valid tuners: grid, random, bayesian, hyperband", name));
    }
};

// The constructor settings are kept as given. build_core reads them at every fit, so a setting
// changed between fits takes effect at the next fit.
struct AutoTunerParams {
    std::string learner;
    // The caller's own object, read at every fit (changes made to it in
    // between take effect at the next fit).
    HeldObject param_space;
    // Stored as text and resolved through TunerNames::resolve when build_core reads it.
    NamedChoice<TunerNames> tuner = "random";
    std::uint64_t n_iter = 20;
    // Read only by the Bayesian variant. eta is read only by Hyperband, and n_iter only by Random
    // and Bayesian.
    std::uint64_t n_initial = 5;
    std::uint64_t eta = 3;
    // Sets the inner CrossValidation's fold count and is also the first field of the Hyperband
    // spec.
    std::uint64_t cv = 5;
    std::string metric = "rmse";
    std::uint64_t seed = 42;
};

// Used as the validator of `learner`: it builds a factory only so that an unknown name raises
// ValueError at construction rather than at the first fit.
void check_learner(const std::string& name) { make_learner_factory(name); }

// The learner name, the space (read, checked against the learner and, for
// the grid search, made a grid), the measure, then the core learner.
std::unique_ptr<Learner> build_core(const AutoTunerParams& p) {
    // The factory is built first, so an unknown learner is reported before the space is read. The
    // space is then validated against that learner before any spec is made from it.
    tuning::ParamLearnerFactory factory = make_learner_factory(p.learner);
    tuning::ParamSpace space = build_param_space(p.param_space.get());
    validate_param_space(p.learner, space);
    auto core = std::make_unique<AutoTuner>();
    switch (p.tuner.value()) {
        // The grid search needs every entry to be a choice list. space_to_grid raises ValueError
        // for any range, and it reads `space` without consuming it.
        case Tuner::Grid: core->spec.variant = TunerSpec::Grid{space_to_grid(space)}; break;
        case Tuner::Random: core->spec.variant = TunerSpec::Random{p.n_iter, std::move(space)}; break;
        case Tuner::Bayesian: core->spec.variant = TunerSpec::Bayesian{p.n_iter, p.n_initial, std::move(space)}; break;
        case Tuner::Hyperband: core->spec.variant = TunerSpec::Hyperband{p.cv, p.eta, std::move(space)}; break;
    }
    core->measure = resolve_measure(p.metric);
    // The factory is shared as const, and the core learner only holds it.
    core->factory = std::make_shared<const tuning::ParamLearnerFactory>(std::move(factory));
    // Every configuration is scored on one inner CrossValidation with `cv` folds, seeded with the
    // same `seed` the core is given.
    core->resample = std::make_unique<CrossValidation>(p.cv, p.seed);
    core->seed = p.seed;
    return core;
}

// Casts the fitted model to TrainedAutoTuner, on the assumption that an AutoTuner's fitted model
// is always that type. Both getters go through it.
const TrainedAutoTuner& tuned(PyObject* self) { return static_cast<const TrainedAutoTuner&>(fitted_model(self)); }

PyObject* best_params(PyObject* self) { return param_map_to_dict(tuned(self).best_params); }
PyObject* best_score(PyObject* self) { return PyFloat_FromDouble(tuned(self).best_score); }

const char* const kClassDoc =
    "Auto-tuning estimator: searches the hyperparameters of the base learner\n"
    "`learner` over `param_space` with the chosen `tuner` (grid, random,\n"
    "bayesian or hyperband), scoring every configuration by inner\n"
    "cross-validation with `metric`, then refits the winning configuration on\n"
    "the full data.";
const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Tune, then refit the winning configuration on all of (x, y).\n\n"
    "`sample_weight` is validated in the binding (one weight per sample,\n"
    "finite, >= 0, not all zero) and flows through to every inner fold and\n"
    "to the final refit; a weight-blind base such as \"knn\" rejects it with\n"
    "a clear error.";
const char* const kBestParamsDoc =
    "The configuration the inner tuner selected: the one the refit model was\n"
    "trained with (integer hyperparameters as the ints trained). Raises when\n"
    "not fitted.";
const char* const kBestScoreDoc =
    "The inner cross-validation score of `best_params_`, in the measure's own\n"
    "direction (for \"rmse\" the error itself, smaller being better).";
const char* const kSaveDoc =
    "Always raises NotImplementedError: the object holds a factory-built base\n"
    "model internally, for which the model-file format has no variant.\n"
    "Re-fit instead of persisting.";

using P = AutoTunerParams;

// `learner` is checked when the object is constructed. `param_space` is only held, so a malformed
// or untunable space is reported at fit time by build_core.
const DeclaredClass kAutoTuner{
    LearnerClass<AutoTuner, AutoTunerParams>("AutoTuner")
        .param("learner", &P::learner, required, check_learner)
        .param("param_space", &P::param_space, required)
        .param("tuner", &P::tuner, "random")
        .param("n_iter", &P::n_iter, 20)
        .param("n_initial", &P::n_initial, 5)
        .param("eta", &P::eta, 3)
        .param("cv", &P::cv, 5)
        .param("metric", &P::metric, "rmse")
        .param("seed", &P::seed, 42)
        .signature("(learner, param_space, tuner=\"random\", n_iter=20, n_initial=5, eta=3, cv=5, metric=\"rmse\", "
                   "seed=42)")
        .class_doc(kClassDoc)
        .without_capabilities_or_load()
        .docs(kFitDoc, nullptr)
        .params_docs("", "")
        .save_doc(kSaveDoc)
        .getter("best_params_", kBestParamsDoc, best_params)
        .getter("best_score_", kBestScoreDoc, best_score)
        .make_learner(build_core)};

}  // namespace
}  // namespace orvex::py
