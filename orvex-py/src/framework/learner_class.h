// The declaration from which every Python learner class is generated.
//
// A family declares its class once, in its own file under learners/:
//
//   const DeclaredClass kDecisionTree{
//       LearnerClass<DecisionTree>("DecisionTree")
//           .param("max_depth", &DecisionTree::Config::max_depth, 10)
//           .check_fit(refuse_zero_depth)
//           .without_predict_proba()
//           .without_feature_importances()};
//
// Each parameter is bound to a field of the class's settings struct (by
// default the core learner's `Config`), so its Python type, its default, its
// None-ability and how get_params reports it all follow from the field's C++
// type; a parameter whose field has no Python conversion does not compile.
// From the declaration come the constructor, get_params, set_params, the text
// signature, fit (the core learner built from the settings), predict,
// predict_proba, save, load with the family's record kind, the capability
// getters and any members the family adds. The class is registered under its
// name in the module's fixed slot order (module.cpp). The record kind load
// requires is the one the learner names (`L::Record`); the registry's factory
// and the model file's union come from learner/families.h, which the classes
// do not include.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/declared.h"
#include "framework/frame.h"
#include "learner/learner.h"

namespace orvex::py {

struct ClassSpec;

// State of one Python learner object: what the members of its class work on.
struct LearnerState : BorrowFlag {
    const ClassSpec* spec = nullptr;  // the object's class
    std::unique_ptr<Settings> settings;
    std::unique_ptr<TrainedModel> model;
    bool is_classif = false;

    // The trained model, or RuntimeError "Model not fitted. Call fit() first.".
    const TrainedModel& fitted() const;
    // The same as the record type M of the class's models.
    template <class M>
    const M& fitted_as() const {
        const auto* m = dynamic_cast<const M*>(&fitted());
        if (!m) precondition_failed("a learner object holds a model of another kind");
        return *m;
    }
};

// ------------------------------------------------- the generated class

// A member beyond the template's (or replacing one of the same name), run on
// the object's state.
using ExtraMethod = Member<LearnerState>;
// A member from its typed body `PyObject* body(const LearnerState&, A...)`
// (reads the object: shared borrow) or `PyObject* body(LearnerState&, A...)`
// (changes it: exclusive borrow), each argument declared by name, with a
// default when it is optional (as a tool class declares one, tool_class.h).
// Its docstring is "name($self, args)\n--\n\n" and `doc`.
template <class Self, class... A>
ExtraMethod learner_member(const char* name, const char* doc, PyObject* (*body)(Self&, A...),
                           std::type_identity_t<ArgSpec<A>>... args) {
    static_assert(std::is_same_v<std::remove_const_t<Self>, LearnerState>,
                  "a member's body takes the learner object's state");
    return typed_member<LearnerState>(
        name, doc, body, [](LearnerState& st) -> Self& { return st; }, std::move(args)...);
}
// The static `load`: body(spec, type, args, kwargs) -> new reference.
using LoadBody = std::function<PyObject*(const ClassSpec&, PyObject* type, PyObject* args, PyObject* kwargs)>;
// A read-only attribute of the class's own: body(self) -> new reference, run
// under a shared borrow of the object.
struct ExtraGetter {
    const char* name;
    const char* doc;
    std::function<PyObject*(PyObject* self)> body;
};

// Everything the shared class code needs, with the settings type erased.
// Built by `LearnerClass`; not written by hand.
struct ClassSpec {
    std::string name;
    std::vector<ParamEntry> params;
    std::shared_ptr<const Settings> defaults;
    bool elide_defaults = false;  // signature shows "name=..." instead of the values
    std::string signature;        // when set: the class's text signature as written
    std::string class_text;       // the class docstring after its signature (usually none)
    std::string record_kind;      // "model_type" that load requires
    std::string classif_record_kind;  // when set: the kind load requires with is_classif=True
    // Every record load accepts holds a classifier: loaded objects are
    // classifiers whatever `is_classif` says.
    bool records_classify = false;
    LearnerProperties properties;
    bool has_predict_proba = true;
    bool has_feature_importances = true;
    bool has_properties = true;  // the `properties` and `supports_sample_weight` getters
    bool has_task_kinds = true;  // the `supports_classification` and `supports_regression` getters
    bool has_load = true;        // the static `load`
    // The class's own checks at the start of fit (may raise).
    std::function<void(const Settings&)> check_fit;
    // The class's own check of the target, after those (may raise).
    std::function<void(PyObject* y)> check_target;
    // The core learner configured from the settings (not needed by a class
    // that trains through a `fit` of its own).
    std::function<std::unique_ptr<Learner>(const Settings&)> make_learner;
    // Runs before load reads the file (may raise).
    std::function<void(bool is_classif)> check_load;
    const char* properties_doc = nullptr;
    const char* fit_doc = nullptr;
    const char* predict_doc = nullptr;
    const char* load_doc = nullptr;  // after the signature; with its own signature when `load` is set
    const char* save_doc = nullptr;  // after the signature
    const char* get_params_doc = nullptr;
    const char* set_params_doc = nullptr;
    std::vector<ExtraMethod> extra_methods;
    std::vector<ExtraGetter> extra_getters;
    // When set: the static `load`, replacing the template's.
    LoadBody load;
};

// For members: the state behind a learner object.
LearnerState& state_of(PyObject* self);
// The trained model, or RuntimeError "Model not fitted. Call fit() first.".
const TrainedModel& fitted_model(PyObject* self);
// The same as the record type M of the class's models.
template <class M>
const M& fitted_as(PyObject* self) {
    return state_of(self).fitted_as<M>();
}

// The template's fit: converts x and sample_weight, runs the class checks,
// trains, and replaces the model only on success.
PyObject* learner_fit(const ClassSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs);

// Keeps `spec` for the process and registers the class under its name
// (registration.h); module initialisation creates the type in the class's
// registration slot.
class DeclaredClass {
public:
    explicit DeclaredClass(ClassSpec spec);
};

// `save($self, _path)` and the static `load(_path)` of a class whose models
// wrap another trained model and have no file form: both convert `_path` to a
// string and then refuse (refuse_wrapped_persistence), fitted or not.
ExtraMethod refusing_save();
PyObject* refusing_load(const ClassSpec& spec, PyObject* type, PyObject* args, PyObject* kwargs);

// The explanation methods (permutation_importance, shap_values,
// conformal_predict), one shared routine each; they are members like any
// other, declared with the items (explain.cpp). A regression-only class
// passes `regression_only` (its shap_values takes no target_class and its
// conformal_predict needs no regression check) and may give its own
// conformal_predict docstring body.
std::vector<ExtraMethod> explanation_methods(bool regression_only = false, const char* conformal_doc = nullptr);

// ------------------------------------------------------ the declaration

template <class L, class S = typename L::Config>
class LearnerClass {
public:
    // `base`: the settings before the class's own defaults are applied (the
    // core configuration's defaults unless given).
    explicit LearnerClass(const char* name, S base = S{}) : defaults_(std::move(base)) {
        spec_.name = name;
        // Load requires the record the learner names; one without a record
        // (a composite) requires a kind named like the class, which no file
        // holds.
        using R = typename L::Record;
        if constexpr (std::is_void_v<R>)
            spec_.record_kind = name;
        else
            spec_.record_kind = std::string(R::model_type);
        // A learner built from other parts (a composite), or one that is no
        // registry learner, states its capabilities without being built.
        if constexpr (requires { L::kProperties; })
            spec_.properties = L::kProperties;
        else
            spec_.properties = L().properties();
        // Settings of the class's own (not the learner's configuration) are
        // turned into the learner by `make_learner`.
        if constexpr (std::is_base_of_v<Learner, L> && std::is_constructible_v<L, const S&>)
            spec_.make_learner = [](const Settings& s) -> std::unique_ptr<Learner> {
                return std::make_unique<L>(value(s));
            };
    }

    // A parameter stored in `field` (of the settings or of a base they
    // extend, such as the core configuration), defaulting to `def`. An
    // optional field takes None.
    template <class F, class B>
        requires std::is_base_of_v<B, S>
    LearnerClass& param(const char* name, F B::*field, std::type_identity_t<F> def) {
        return bind<ParamCodec<F>>(name, field, std::move(def));
    }
    // A parameter whose stored value must pass `check` (which raises when it
    // does not).
    template <class F, class B>
        requires std::is_base_of_v<B, S>
    LearnerClass& param(const char* name, F B::*field, std::type_identity_t<F> def, void (*check)(const F&)) {
        param(name, field, std::move(def));
        spec_.params.back().check = [field, check](const Settings& s) { check(value(s).*field); };
        return *this;
    }
    // A parameter without a default, whose stored value must pass `check`
    // (when given).
    template <class F, class B>
        requires std::is_base_of_v<B, S>
    LearnerClass& param(const char* name, F B::*field, Required, void (*check)(const F&) = nullptr) {
        bind<ParamCodec<F>>(name, field, defaults_.*field);
        spec_.params.back().required = true;
        if (check) spec_.params.back().check = [field, check](const Settings& s) { check(value(s).*field); };
        return *this;
    }
    // A parameter without a default whose check tells whether the
    // constructor (true) or set_params (false) runs it.
    template <class F, class B>
        requires std::is_base_of_v<B, S>
    LearnerClass& param(const char* name, F B::*field, Required, std::function<void(const F&, bool constructing)> check) {
        bind<ParamCodec<F>>(name, field, defaults_.*field);
        spec_.params.back().required = true;
        spec_.params.back().check = [field, check](const Settings& s) { check(value(s).*field, false); };
        spec_.params.back().construct_check = [field, check](const Settings& s) { check(value(s).*field, true); };
        return *this;
    }
    // A parameter stored in an optional field that is never absent: None is
    // refused like any other value of the wrong type.
    template <class T, class B>
        requires std::is_base_of_v<B, S>
    LearnerClass& param(const char* name, std::optional<T> B::*field, std::type_identity_t<T> def, NotNone) {
        return bind<PresentCodec<T>>(name, field, std::optional<T>(std::move(def)));
    }

    // A check of the class's own at the start of fit.
    LearnerClass& check_fit(void (*f)(const S&)) {
        spec_.check_fit = [f](const Settings& s) { f(value(s)); };
        return *this;
    }
    // A check of the class's own on the target object `y` of fit, before
    // the task is built.
    LearnerClass& check_target(void (*f)(PyObject* y)) {
        spec_.check_target = f;
        return *this;
    }
    // Builds the core learner another way than L(settings).
    LearnerClass& make_learner(std::unique_ptr<Learner> (*f)(const S&)) {
        spec_.make_learner = [f](const Settings& s) { return f(value(s)); };
        return *this;
    }
    // Record kinds load requires by task: with is_classif=True and without.
    template <class ClassifRecord, class RegressRecord>
    LearnerClass& records_by_task() {
        spec_.classif_record_kind = std::string(ClassifRecord::model_type);
        spec_.record_kind = std::string(RegressRecord::model_type);
        return *this;
    }
    // The class's records only ever hold classifiers, so a loaded object is
    // one whatever `is_classif` says: the explanation methods must not take
    // its class labels for regression values.
    LearnerClass& classifier_records() {
        spec_.records_classify = true;
        return *this;
    }
    // A check of load's arguments before the file is read.
    LearnerClass& check_load(void (*f)(bool is_classif)) {
        spec_.check_load = f;
        return *this;
    }
    LearnerClass& without_predict_proba() {
        spec_.has_predict_proba = false;
        return *this;
    }
    LearnerClass& without_feature_importances() {
        spec_.has_feature_importances = false;
        return *this;
    }
    // No `properties` and no `supports_sample_weight` getter (the two
    // task-kind getters stay).
    LearnerClass& without_properties() {
        spec_.has_properties = false;
        return *this;
    }
    // No capability getters at all, and no `load`: a class whose models are
    // never stored and whose capabilities follow from another learner's.
    LearnerClass& without_capabilities_or_load() {
        spec_.has_properties = false;
        spec_.has_task_kinds = false;
        spec_.has_load = false;
        return *this;
    }
    LearnerClass& save_doc(const char* doc) {
        spec_.save_doc = doc;
        return *this;
    }
    // A static `load` of the class's own (e.g. one that always refuses),
    // with its docstring: "load(args)\n--\n\n" and the text.
    LearnerClass& load(LoadBody body, const char* doc) {
        spec_.load = std::move(body);
        spec_.load_doc = doc;
        return *this;
    }
    // save and load that always refuse (see refusing_save).
    LearnerClass& refusing_files() {
        spec_.extra_methods.push_back(refusing_save());
        return load(refusing_load,
                    "load(_path)\n--\n\n"
                    "Persistence is unsupported: always raises NotImplementedError explaining why.");
    }
    // The class signature shows "name=..." for every parameter.
    LearnerClass& elided_signature() {
        spec_.elide_defaults = true;
        return *this;
    }
    // The class docstring's text after the signature.
    LearnerClass& class_doc(const char* text) {
        spec_.class_text = text;
        return *this;
    }
    // The class's text signature written out, e.g. "(a=1, b=...)".
    LearnerClass& signature(const char* text) {
        spec_.signature = text;
        return *this;
    }
    // Docstrings of get_params and set_params after their signatures ("" for
    // none).
    LearnerClass& params_docs(const char* get, const char* set) {
        spec_.get_params_doc = get;
        spec_.set_params_doc = set;
        return *this;
    }
    LearnerClass& docs(const char* fit, const char* properties) {
        spec_.fit_doc = fit;
        spec_.properties_doc = properties;
        return *this;
    }
    LearnerClass& predict_doc(const char* doc) {
        spec_.predict_doc = doc;
        return *this;
    }
    LearnerClass& load_doc(const char* doc) {
        spec_.load_doc = doc;
        return *this;
    }
    // The explanation methods.
    LearnerClass& explained(bool regression_only = false, const char* conformal_doc = nullptr) {
        for (ExtraMethod& m : explanation_methods(regression_only, conformal_doc))
            spec_.extra_methods.push_back(std::move(m));
        return *this;
    }
    // A member of the family's own (or one replacing the template's); see
    // learner_member.
    template <class Self, class... A>
    LearnerClass& method(const char* name, const char* doc, PyObject* (*body)(Self&, A...),
                         std::type_identity_t<ArgSpec<A>>... args) {
        spec_.extra_methods.push_back(learner_member(name, doc, body, std::move(args)...));
        return *this;
    }
    // A member made elsewhere (one several families share).
    LearnerClass& method(ExtraMethod m) {
        spec_.extra_methods.push_back(std::move(m));
        return *this;
    }

    // A read-only attribute of the family's own.
    LearnerClass& getter(const char* name, const char* doc, PyObject* (*body)(PyObject* self)) {
        spec_.extra_getters.push_back({name, doc, body});
        return *this;
    }

    operator ClassSpec() const {
        ClassSpec out = spec_;
        out.defaults = std::make_shared<const SettingsOf<S>>(defaults_);
        return out;
    }

    // The settings of a learner object of this class.
    static S& settings(LearnerState& st) { return value(*st.settings); }

private:
    template <class T>
    struct PresentCodec {
        static std::optional<T> from(PyObject* o, const char* arg) { return ParamCodec<T>::from(o, arg); }
        static PyObject* to(const std::optional<T>& v) { return ParamCodec<std::optional<T>>::to(v); }
    };

    template <class Codec, class F, class B>
    LearnerClass& bind(const char* name, F B::*field, F def) {
        defaults_.*field = std::move(def);
        spec_.params.push_back(bind_param<S, Codec>(name, field));
        return *this;
    }

    template <class Base>
    static auto& value(Base& s) {
        return settings_value<S>(s);
    }

    S defaults_;
    ClassSpec spec_;
};

}  // namespace orvex::py
