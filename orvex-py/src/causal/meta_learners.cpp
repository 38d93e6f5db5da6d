// Python classes of the causal meta-learners. Each object holds its
// parameters only; every estimate builds the core learner from them, with
// fresh base-learner factories, and keeps nothing.
#include "causal/meta_learners/dr_learner.h"
#include "causal/meta_learners/r_learner.h"
#include "causal/meta_learners/s_learner.h"
#include "causal/meta_learners/t_learner.h"
#include "causal/meta_learners/x_learner.h"
#include "framework/tool_class.h"

namespace orvex::py {
namespace {

using causal::MetaLearnerResult;

// Builds the result dict, with `cate` as a one-dimensional float64 array made from the moved
// vector and `ate` as a Python float. PyDict_SetItemString takes its own reference to each value,
// so the Refs still drop theirs when the function leaves. A failed insert throws PyErrSet, and the
// Refs then free the half-built dict.
PyObject* meta_learner_result_to_dict(MetaLearnerResult&& r) {
    Ref d = Ref::check(PyDict_New());
    Ref cate = Ref::check(new_f64_array1(std::move(r.cate)));
    Ref ate = Ref::check(PyFloat_FromDouble(r.ate));
    if (PyDict_SetItemString(d.get(), "cate", cate.get()) != 0) throw PyErrSet{};
    if (PyDict_SetItemString(d.get(), "ate", ate.get()) != 0) throw PyErrSet{};
    // The caller receives the dict's only owned reference.
    return d.release();
}

// The frame every class shares: the outcome checked, x copied, the
// treatment read, the core built, then the estimate without the lock.
template <class P>
PyObject* estimate(const P& params, Array2 x, std::vector<std::int64_t> treatment, std::vector<double> outcome) {
    // The outcome is checked first, so a non-finite target is refused before x is copied or any
    // treatment label is read.
    check_finite_target(outcome);
    Matrix m = x.to_matrix();
    // The signed treatment values become unsigned labels before the core sees them.
    const std::vector<std::uint64_t> t = extract_treatment_labels(treatment);
    // The core is a local built from the parameters on each call, so nothing from one estimate
    // reaches the next.
    const auto core = params.core();
    // The lambda captures m, t, outcome and core by reference, and all of them outlive it. Only
    // the estimate runs without the lock. The dict is built after without_gil returns, because the
    // Python C API needs the lock held.
    return meta_learner_result_to_dict(without_gil([&] { return core.estimate(m, t, outcome); }));
}

// Adapts the core's propensity-clip check to the `const double&` validator form that `.param`
// takes. It is used by XLearner and DrLearner.
void check_clip(const double& c) { causal::check_propensity_clip(c); }

// The numbers' defaults are the class declarations' below; the core learners
// take them as constructor arguments and hold no settings struct of their own.

struct SLearnerParams {
    // The learner id of the single base learner, checked by validate_learner_id when it is set.
    std::string base;
    // Each factory receives its class name as the second argument.
    causal::SLearner core() const { return causal::SLearner(LearnerFactory(base, "SLearner")); }
};
struct TLearnerParams {
    // One learner id per treatment arm, each turned into its own factory.
    std::string control, treated;
    causal::TLearner core() const {
        return causal::TLearner(LearnerFactory(control, "TLearner"), LearnerFactory(treated, "TLearner"));
    }
};
struct XLearnerParams {
    // Five learner ids, one factory each, passed to the core in this declaration order.
    std::string control, treated, tau_control, tau_treated, propensity;
    // Zero until `.param` sets it; the declared default is 1e-3.
    double propensity_clip{};
    causal::XLearner core() const {
        // The lambda tags every factory with "XLearner", so the five calls differ only in the id.
        auto f = [](const std::string& id) { return LearnerFactory(id, "XLearner"); };
        return causal::XLearner(f(control), f(treated), f(tau_control), f(tau_treated), f(propensity),
                                propensity_clip);
    }
};
struct RLearnerParams {
    std::string outcome, propensity, effect;
    // Zero-initialized here; the declared defaults are 5 folds and seed 42.
    std::uint64_t cv_folds{}, cv_seed{};
    // Declared default 0.05; no validator is attached to it.
    double residual_clip{};
    causal::RLearner core() const {
        // The same tagging lambda as in XLearner, with "RLearner" as the tag.
        auto f = [](const std::string& id) { return LearnerFactory(id, "RLearner"); };
        return causal::RLearner(f(outcome), f(propensity), f(effect), cv_folds, cv_seed, residual_clip);
    }
};
struct DrLearnerParams {
    std::string control, treated, propensity, effect;
    // Declared defaults are 5 folds and seed 42, as in RLearner.
    std::uint64_t cv_folds{}, cv_seed{};
    // Declared default 1e-3, checked by check_clip.
    double propensity_clip{};
    causal::DrLearner core() const {
        auto f = [](const std::string& id) { return LearnerFactory(id, "DrLearner"); };
        return causal::DrLearner(f(control), f(treated), f(propensity), f(effect), cv_folds, cv_seed,
                                 propensity_clip);
    }
};

// The shared members of every class, after its parameters.
template <class P>
ToolClass<P> meta_learner(ToolClass<P> cls, const char* estimate_doc = "") {
    // Appends with_params and an `estimate` method taking x, treatment and outcome in that order,
    // so all five classes share one estimate frame through estimate<P>.
    return std::move(
        cls.with_params().method("estimate", estimate_doc, estimate<P>, {"x"}, {"treatment"}, {"outcome"}));
}

// Only TLearner passes an estimate docstring; the other four use the empty default.
const DeclaredTool kTLearner{meta_learner(
    ToolClass<TLearnerParams>("TLearner")
        .param("control", &TLearnerParams::control, required, validate_learner_id)
        .param("treated", &TLearnerParams::treated, required, validate_learner_id),
    "Estimate the per-unit conditional average treatment effect (CATE). Returns a dict\n"
    "with `cate` (a one-dimensional array, one entry per row of x) and `ate` (a float,\n"
    "their mean). `treatment` must be binary (0/1) with at least one unit in each arm.")};

// The lone base id is required and has no default.
const DeclaredTool kSLearner{
    meta_learner(ToolClass<SLearnerParams>("SLearner").param("base", &SLearnerParams::base, required,
                                                             validate_learner_id))};

using XP = XLearnerParams;
// `.signature` replaces the generated argument list, so the defaults it spells out must match the
// `.param` defaults by hand. For example, propensity_clip=1e-3 appears in both places.
const DeclaredTool kXLearner{meta_learner(ToolClass<XP>("XLearner")
                                              .param("control", &XP::control, required, validate_learner_id)
                                              .param("treated", &XP::treated, required, validate_learner_id)
                                              .param("tau_control", &XP::tau_control, required, validate_learner_id)
                                              .param("tau_treated", &XP::tau_treated, required, validate_learner_id)
                                              .param("propensity", &XP::propensity, required, validate_learner_id)
                                              .param("propensity_clip", &XP::propensity_clip, 1e-3, check_clip)
                                              .signature("(control, treated, tau_control, tau_treated, propensity, "
                                                         "propensity_clip=1e-3)"))};

using RP = RLearnerParams;
// Has no `.signature` call, so the shown arguments come from the parameters themselves.
const DeclaredTool kRLearner{meta_learner(ToolClass<RP>("RLearner")
                                              .param("outcome", &RP::outcome, required, validate_learner_id)
                                              .param("propensity", &RP::propensity, required, validate_learner_id)
                                              .param("effect", &RP::effect, required, validate_learner_id)
                                              .param("cv_folds", &RP::cv_folds, 5)
                                              .param("cv_seed", &RP::cv_seed, 42)
                                              .param("residual_clip", &RP::residual_clip, 0.05))};

using DP = DrLearnerParams;
// Like XLearner, spells out its own signature, which must repeat cv_folds=5, cv_seed=42 and
// propensity_clip=1e-3.
const DeclaredTool kDrLearner{meta_learner(ToolClass<DP>("DrLearner")
                                               .param("control", &DP::control, required, validate_learner_id)
                                               .param("treated", &DP::treated, required, validate_learner_id)
                                               .param("propensity", &DP::propensity, required, validate_learner_id)
                                               .param("effect", &DP::effect, required, validate_learner_id)
                                               .param("cv_folds", &DP::cv_folds, 5)
                                               .param("cv_seed", &DP::cv_seed, 42)
                                               .param("propensity_clip", &DP::propensity_clip, 1e-3, check_clip)
                                               .signature("(control, treated, propensity, effect, cv_folds=5, "
                                                          "cv_seed=42, propensity_clip=1e-3)"))};

}  // namespace
}  // namespace orvex::py
