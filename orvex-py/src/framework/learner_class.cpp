// Generates a Python learner class from its declaration (learner_class.h):
// constructor, fit/predict/predict_proba/save/load, get_params/set_params and
// the capability getters, all shared by every learner family.
#include "framework/learner_class.h"

#include "framework/registration.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace orvex::py {

namespace {

// Python object layout of every generated learner class: the standard header, then a pointer to
// the state that the object owns. `learner_new` fills the pointer and `learner_dealloc` deletes
// it.
struct LearnerObject {
    PyObject_HEAD
    LearnerState* st;
};

// This cast is only valid for objects whose type came from `make_learner_type`, because only those
// have the `LearnerObject` layout.
LearnerObject* as_obj(PyObject* self) { return reinterpret_cast<LearnerObject*>(self); }

// Maps each generated type to its spec. `make_learner_type` fills the entry right after creating
// the type. `learner_new` reads it with `at`, which throws for a type that has no entry.
std::unordered_map<PyTypeObject*, const ClassSpec*>& spec_by_type() {
    static std::unordered_map<PyTypeObject*, const ClassSpec*> m;
    return m;
}

// Declared class specs, kept for the process. A deque: specs stay where they
// are while later declarations arrive (the generated types keep pointers to
// them).
std::deque<ClassSpec>& declared() {
    static std::deque<ClassSpec> d;
    return d;
}

// Binds the arguments to `spec.params` the way a Python signature would. Positionals fill slots in
// declaration order, then keywords fill slots by name. For example, with params (a, b) the call
// `Cls(1, a=2)` fills a from the positional argument, so the keyword a is reported as given twice.
PyObject* learner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const ClassSpec& spec = *spec_by_type().at(type);
        const std::size_t n = spec.params.size();
        // `args` may be null, which counts as no positionals.
        const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
        if (npos > static_cast<Py_ssize_t>(n))
            throw_type_error(format("{}() takes at most {} argument(s) ({} given)", spec.name, n, npos));
        std::vector<PyObject*> given(n, nullptr);
        for (Py_ssize_t i = 0; i < npos; ++i) given[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
        if (kwargs) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                std::string k = to_str(key, nullptr);
                // `param_index` returns `n` for a name that is not a declared parameter; the next
                // line relies on that.
                const std::size_t idx = param_index(spec.params, k);
                if (idx == n) throw_type_error(format("{}() got an unexpected keyword argument '{}'", spec.name, k));
                if (given[idx]) throw_type_error(format("{}() got multiple values for argument '{}'", spec.name, k));
                given[idx] = value;
            }
        }
        // Required parameters are checked only after both positionals and keywords are bound, so
        // either way of passing them counts.
        for (std::size_t j = 0; j < n; ++j)
            if (spec.params[j].required && !given[j])
                throw_type_error(format("{}() missing required argument '{}'", spec.name, spec.params[j].name));
        auto st = std::make_unique<LearnerState>();
        st->spec = &spec;
        // Settings start as a copy of the class defaults, and only the arguments actually given
        // overwrite fields. The shared defaults are never changed.
        st->settings = spec.defaults->clone();
        for (std::size_t j = 0; j < n; ++j)
            if (given[j]) spec.params[j].set(*st->settings, given[j], spec.params[j].name);
        // The checks run after every parameter is set, so a check that reads several fields sees
        // the final values. When a parameter has `construct_check`, that check replaces its plain
        // `check` at construction.
        for (const ParamEntry& p : spec.params) {
            if (p.construct_check)
                p.construct_check(*st->settings);
            else if (p.check)
                p.check(*st->settings);
        }
        // Allocation is looked up through the type slot and comes after all the checks. A failed
        // construction therefore allocates no object, and `st` frees the state when an exception
        // is thrown.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc(type, 0);
        if (!self) throw PyErrSet{};
        // Ownership moves to the object only once allocation has succeeded.
        as_obj(self)->st = st.release();
        return self;
    });
}

// The state is deleted before the memory is freed. The type is read first because `free_fn` needs
// it, and the instance's reference to its heap type is dropped last.
void learner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_obj(self)->st;
    as_obj(self)->st = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* m_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return learner_fit(*as_obj(self)->st->spec, self, args, kwargs); });
}

// One body serves both `predict` (Proba = false) and `predict_proba` (Proba = true). The flag
// picks the name used in argument errors and the routine that computes the values.
template <bool Proba>
PyObject* m_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        parse_args(Proba ? "predict_proba" : "predict", {"x"}, 1, args, kwargs, a);
        Array2 x(a[0], "x");
        // `x` is converted before the borrow is taken. The shared borrow is held while the model
        // is read, and `fitted_model` raises RuntimeError when no model is set.
        SharedBorrow borrow(*as_obj(self)->st);
        const TrainedModel& model = fitted_model(self);
        return Proba ? predict_proba_values(model, x) : predict_values(model, x);
    });
}

PyObject* m_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        parse_args("save", {"path"}, 1, args, kwargs, a);
        std::string path = to_str(a[0], "path");
        SharedBorrow borrow(*as_obj(self)->st);
        // Passes the raw model pointer, which is null when the object was neither fitted nor
        // loaded.
        save_model(as_obj(self)->st->model.get(), path);
        Py_RETURN_NONE;
    });
}

// Ties the static `load` to its class. Instances sit in a deque inside `make_learner_type`, so the
// capsule's pointer to one stays valid.
struct LoadTarget {
    const ClassSpec* spec;
    PyObject* type;
};

// The first parameter is the capsule bound by `PyCFunction_NewEx`, not an instance, because `load`
// is installed as a static method.
PyObject* m_load(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto* target = static_cast<LoadTarget*>(PyCapsule_GetPointer(capsule, "orvex.load_target"));
        if (!target) throw PyErrSet{};
        // A class-supplied `load` takes over completely: no argument parsing, kind choice or model
        // setup happens here.
        if (target->spec->load) return target->spec->load(*target->spec, target->type, args, kwargs);
        PyObject* a[2];
        parse_args("load", {"path", "is_classif"}, 1, args, kwargs, a);
        std::string path = to_str(a[0], "path");
        // If `is_classif` is omitted it is false.
        bool is_classif = a[1] ? to_bool(a[1], "is_classif") : false;
        const ClassSpec& spec = *target->spec;
        if (spec.check_load) spec.check_load(is_classif);
        // Example: a class declared with `records_by_task<C, R>()` requires `C::model_type` when
        // `is_classif=True` and `R::model_type` otherwise. Without a classifier kind,
        // `record_kind` is always used.
        const std::string& kind =
            is_classif && !spec.classif_record_kind.empty() ? spec.classif_record_kind : spec.record_kind;
        std::unique_ptr<TrainedModel> model = load_model_checked(path, kind);
        // The new object is built by calling the class with no arguments, so it goes through
        // `learner_new` and its hyperparameters are the constructor defaults.
        Ref obj = Ref::check(PyObject_CallNoArgs(target->type));
        LearnerState& st = *as_obj(obj.get())->st;
        st.model = std::move(model);
        // `records_classify` marks the object as a classifier even when `is_classif` was false.
        st.is_classif = is_classif || spec.records_classify;
        return obj.release();
    });
}

PyObject* m_get_params(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* none[1];
        // With an empty name list and zero required arguments, any positional or keyword argument
        // given to `get_params` is rejected by `parse_args`.
        parse_args("get_params", {}, 0, args, kwargs, none);
        SharedBorrow borrow(*as_obj(self)->st);
        return params_dict(as_obj(self)->st->spec->params, *as_obj(self)->st->settings);
    });
}

PyObject* m_set_params(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The borrow is exclusive because the settings are replaced in place. The checks inside
        // `apply_params` also run under it.
        ExclusiveBorrow borrow(*as_obj(self)->st);
        apply_params(as_obj(self)->st->spec->params, as_obj(self)->st->settings, args, kwargs);
        Py_RETURN_NONE;
    });
}

// The capability getters read only the class's constants, but like every
// member they refuse an object that a running fit holds.
template <class F>
PyObject* capability(PyObject* self, F&& answer) {
    // The shared borrow is what makes the getter refuse an object held by a running fit, even
    // though `answer` only reads spec constants.
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(*as_obj(self)->st);
        return answer(as_obj(self)->st->spec->properties);
    });
}
PyObject* g_properties(PyObject* self, void*) {
    return capability(self, [](const LearnerProperties& p) { return properties_to_dict(p); });
}
PyObject* g_supports_classification(PyObject* self, void*) {
    return capability(self, [](const LearnerProperties& p) { return py_bool(p.supports_classification); });
}
PyObject* g_supports_regression(PyObject* self, void*) {
    return capability(self, [](const LearnerProperties& p) { return py_bool(p.supports_regression); });
}
PyObject* g_supports_sample_weight(PyObject* self, void*) {
    return capability(self, [](const LearnerProperties& p) { return py_bool(p.supports_weights); });
}
// Returns None when the fitted model reports no importances, and raises the not-fitted
// RuntimeError when there is no model.
PyObject* g_feature_importances(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(*as_obj(self)->st);
        std::optional<FeatureImportances> imp = fitted_model(self).feature_importance();
        if (!imp) Py_RETURN_NONE;
        return importances_to_list(*imp);
    });
}

// Extra getters find their body through the closure, which points into the
// class's kept spec.
PyObject* g_extra(PyObject* self, void* closure) {
    // `closure` is the `ExtraGetter` stored in the kept spec's `extra_getters`, set as the getset
    // closure in `make_learner_type`.
    return guarded([&]() -> PyObject* {
        SharedBorrow borrow(*as_obj(self)->st);
        return static_cast<const ExtraGetter*>(closure)->body(self);
    });
}

// Extra methods dispatch by their position in the class's ExtraMethod list.
template <std::size_t K>
PyObject* m_extra(PyObject* self, PyObject* args, PyObject* kwargs) {
    // `K` is fixed at compile time, so each table entry reaches its own `extra_methods[K]`. `at`
    // throws if the list is shorter than `K`.
    return guarded([&] {
        LearnerState& st = *as_obj(self)->st;
        return run_member(st, st, as_obj(self)->st->spec->extra_methods.at(K), args, kwargs);
    });
}
// The upper bound on extra methods per class. `make_learner_type` rejects any spec with more,
// because `kExtraFns` has exactly this many entries.
constexpr std::size_t kMaxExtra = 32;
template <std::size_t... K>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(K)> extra_table(std::index_sequence<K...>) {
    return {&m_extra<K>...};
}
// Holds the 32 instantiations `m_extra<0>` through `m_extra<31>`. Entry k is installed as the C
// function for `extra_methods[k]`.
constexpr auto kExtraFns = extra_table(std::make_index_sequence<kMaxExtra>{});

const char* const kRefusedSaveDoc =
    "Persistence is unsupported: always raises NotImplementedError explaining why.";

// Unlike the other default texts, this one carries its own "fit($self, ...)\n--\n\n" signature
// header, because `make_learner_type` uses it as given rather than prepending a signature.
const char* const kFitDoc =
    "fit($self, x, y, sample_weight=None)\n--\n\n"
    "Fit the model on `x` (2-D float64 array) and `y`.\n\n"
    "`sample_weight`: optional per-sample weights. They are checked before\n"
    "training: one weight per sample, finite, >= 0, and not all zero.\n"
    "Learners without weight support reject them with a ValueError.";
const char* const kLoadDoc =
    "Load a previously saved model from a JSON file. `is_classif` must\n"
    "match how the model was originally trained -- the saved file\n"
    "carries no such flag of its own. Hyperparameters reset to the\n"
    "CONSTRUCTOR defaults (the file doesn't store them): a refit\n"
    "behaves like a fresh default-constructed learner, not like the\n"
    "(unknown) original configuration -- call `set_params` first to\n"
    "restore yours.";
const char* const kSetParamsDoc =
    "Update hyperparameters in place. Unknown keys raise ValueError.\n"
    "Does not affect an already-fitted model: the new values apply at the\n"
    "next fit().";
const char* const kPropertiesDoc =
    "Declarative capability metadata as a dict (same values as\n"
    "`orvex.learner_properties(id)`), read from the core learner's\n"
    "`Learner::properties`.";

}  // namespace

LearnerState& state_of(PyObject* self) { return *as_obj(self)->st; }

// The path is converted (and so checked) before the refusal.
static PyObject* refused_save(const LearnerState& st, std::string) { refuse_wrapped_persistence(st.spec->name); }

// Installed as an extra method named "save", so `make_learner_type` leaves out the template
// `save`.
ExtraMethod refusing_save() {
    return learner_member("save", kRefusedSaveDoc, refused_save, {"_path"});
}

PyObject* refusing_load(const ClassSpec& spec, PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    parse_args("load", {"_path"}, 1, args, kwargs, a);
    // The converted path is discarded; the conversion only makes a non-string argument fail before
    // the persistence refusal is raised.
    to_str(a[0], "_path");
    refuse_wrapped_persistence(spec.name);
}

const TrainedModel& LearnerState::fitted() const {
    if (!model) throw_runtime_error("Model not fitted. Call fit() first.");
    return *model;
}

const TrainedModel& fitted_model(PyObject* self) { return as_obj(self)->st->fitted(); }

// Arguments are converted before the exclusive borrow is taken, so conversion errors leave the
// object untouched. The class checks run next, then the learner is built from the current settings
// and trained.
PyObject* learner_fit(const ClassSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    parse_args("fit", {"x", "y", "sample_weight"}, 2, args, kwargs, a);
    Array2 x(a[0], "x");
    std::optional<std::vector<double>> weights;
    // An omitted `sample_weight` and an explicit None both mean that no weights are passed.
    if (a[2] && a[2] != Py_None) weights = to_f64_list(a[2], "sample_weight");
    LearnerState& st = state_of(self);
    ExclusiveBorrow borrow(st);
    if (spec.check_fit) spec.check_fit(*st.settings);
    if (spec.check_target) spec.check_target(a[1]);
    std::unique_ptr<Learner> learner = spec.make_learner(*st.settings);
    // Learners that only read the features train on the caller's array
    // itself, which `x` holds until the fit returns.
    FitResult r = fit_learner_cat(*learner, learner->reads_features_in_place() ? x.lend() : x.to_matrix(), a[1],
                                  std::nullopt, std::move(weights));
    // Only a successful fit replaces the model; the old one is dropped after.
    std::swap(st.model, r.model);
    // `is_classif` is updated only on this success path, together with the model.
    st.is_classif = r.is_classif;
    Py_RETURN_NONE;
}

// "Name(p=default, ...)\n--\n\n": the signature (defaults shown as Python
// writes them, or "..." for classes that elide them), then the class's own
// text if it has one.
const char* class_doc(const ClassSpec& spec) {
    // An explicitly written signature is used verbatim and the parameter list is not generated.
    if (!spec.signature.empty()) return keep(spec.name + spec.signature + "\n--\n\n" + spec.class_text);
    // Example: params `alpha` (required) then `max_depth` (default 10) give "Name(alpha,
    // max_depth=10)\n--\n\n" followed by `class_text`. With `elide_defaults` set, the same params
    // give "Name(alpha, max_depth=...)".
    std::string doc = spec.name + "(";
    for (std::size_t j = 0; j < spec.params.size(); ++j) {
        if (j) doc += ", ";
        doc += spec.params[j].name;
        if (spec.params[j].required) continue;
        doc += '=';
        if (spec.elide_defaults) {
            doc += "...";
            continue;
        }
        // Each default is read back through the parameter's getter from the class defaults and
        // shown with Python's `repr`.
        Ref v = Ref::check(spec.params[j].get(*spec.defaults));
        Ref repr = Ref::check(PyObject_Repr(v.get()));
        doc += to_str(repr.get(), nullptr);
    }
    return keep(doc + ")\n--\n\n" + spec.class_text);
}

// The static deques keep every method table, getset table and load target alive for the whole
// process, because the created type keeps pointers into them. A deque does not move existing
// elements when new ones are added.
PyObject* make_learner_type(const ClassSpec& spec) {
    static std::deque<std::vector<PyMethodDef>> method_tables;
    static std::deque<std::vector<PyGetSetDef>> getset_tables;
    static std::deque<LoadTarget> load_targets;
    // Template for the static `load`; each class gets its own copy, and that copy's `ml_doc` is
    // filled in per class.
    static PyMethodDef load_def{"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_load)),
                                METH_VARARGS | METH_KEYWORDS, nullptr};
    if (spec.extra_methods.size() > kMaxExtra) precondition_failed("too many extra methods on a learner class");
    for (const ExtraMethod& m : spec.extra_methods) m.args.check_order(m.name);

    // An extra method with a template member's name replaces that member. Here this applies to
    // fit, predict, predict_proba and save.
    auto has_extra = [&](const char* name) {
        for (const auto& e : spec.extra_methods)
            if (std::strcmp(e.name, name) == 0) return true;
        return false;
    };
    // The cast goes through a generic function pointer because the table's field type is
    // `PyCFunction`, while these functions also take keyword arguments.
    auto cfn = [](PyCFunctionWithKeywords f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    std::vector<PyMethodDef>& methods = method_tables.emplace_back();
    const int kw = METH_VARARGS | METH_KEYWORDS;
    if (!has_extra("fit")) methods.push_back({"fit", cfn(&m_fit), kw, spec.fit_doc ? spec.fit_doc : kFitDoc});
    if (!has_extra("predict"))
        methods.push_back({"predict", cfn(&m_predict<false>), kw,
                           keep(std::string("predict($self, x)\n--\n\n") + (spec.predict_doc ? spec.predict_doc : ""))});
    if (spec.has_predict_proba && !has_extra("predict_proba"))
        methods.push_back({"predict_proba", cfn(&m_predict<true>), kw, "predict_proba($self, x)\n--\n\n"});
    // `get_params` and `set_params` are added whatever the extra methods are named.
    methods.push_back({"get_params", cfn(&m_get_params), kw,
                       keep(std::string("get_params($self)\n--\n\n") +
                            (spec.get_params_doc ? spec.get_params_doc
                                                 : "Return the constructor hyperparameters as a dict."))});
    methods.push_back({"set_params", cfn(&m_set_params), kw,
                       keep(std::string("set_params($self, **kwargs)\n--\n\n") +
                            (spec.set_params_doc ? spec.set_params_doc : kSetParamsDoc))});
    if (!has_extra("save"))
        methods.push_back({"save", cfn(&m_save), kw,
                           keep(std::string("save($self, path)\n--\n\n") +
                                (spec.save_doc ? spec.save_doc : "Save the fitted model to a JSON file."))});
    // Index k in `extra_methods` must match `kExtraFns[k]`, which dispatches back to entry k.
    for (std::size_t k = 0; k < spec.extra_methods.size(); ++k)
        methods.push_back({spec.extra_methods[k].name, cfn(kExtraFns[k]), kw, keep(member_docstring(spec.extra_methods[k]))});
    // An all-null entry ends the table, as `Py_tp_methods` requires; the getset table below is
    // ended the same way.
    methods.push_back({nullptr, nullptr, 0, nullptr});

    std::vector<PyGetSetDef>& getsets = getset_tables.emplace_back();
    if (spec.has_properties)
        getsets.push_back({"properties", &g_properties, nullptr,
                           spec.properties_doc ? spec.properties_doc : kPropertiesDoc, nullptr});
    if (spec.has_task_kinds) {
        getsets.push_back({"supports_classification", &g_supports_classification, nullptr,
                           "Whether this learner can train on classification targets (integer y).", nullptr});
        getsets.push_back({"supports_regression", &g_supports_regression, nullptr,
                           "Whether this learner can train on regression targets (continuous y).", nullptr});
    }
    if (spec.has_properties)
        getsets.push_back({"supports_sample_weight", &g_supports_sample_weight, nullptr,
                           "Whether `fit(..., sample_weight=...)` actually consumes weights in this learner\n"
                           "(the core learner's `Learner::supports_weights`). Passing weights to a\n"
                           "learner without support raises ValueError.",
                           nullptr});
    if (spec.has_feature_importances)
        getsets.push_back({"feature_importances_", &g_feature_importances, nullptr, nullptr, nullptr});
    // The closure points into the kept spec's getter vector, which stays put because the spec
    // lives in the `declared()` deque.
    for (const ExtraGetter& g : spec.extra_getters)
        getsets.push_back({g.name, &g_extra, nullptr, g.doc, const_cast<ExtraGetter*>(&g)});
    getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&learner_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&learner_dealloc)},
        {Py_tp_doc, const_cast<char*>(class_doc(spec))},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, getsets.data()},
        {0, nullptr},
    };
    // Each type is named "_orvex." plus the class name, and its instance size is that of
    // `LearnerObject`.
    PyType_Spec tspec{keep("_orvex." + spec.name), static_cast<int>(sizeof(LearnerObject)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&tspec);
    if (!type) throw PyErrSet{};
    Ref owned(type);
    // The mapping is stored before anything else can call the type. Both `learner_new` and the
    // template `load`, which calls the type, depend on it.
    spec_by_type()[reinterpret_cast<PyTypeObject*>(type)] = &spec;

    if (!spec.has_load) return owned.release();
    // `load` is a static method; it needs to know its class, which rides in
    // the function's bound capsule.
    LoadTarget& target = load_targets.emplace_back(LoadTarget{&spec, type});
    Py_INCREF(type);  // classes live for the whole process
    // No capsule destructor is given because `target` lives in the static deque for the whole
    // process.
    Ref capsule = Ref::check(PyCapsule_New(&target, "orvex.load_target", nullptr));
    // `def` lives in its own one-element vector inside `method_tables`, so its address stays fixed
    // for the function object that refers to it.
    PyMethodDef* def = &method_tables.emplace_back(std::vector<PyMethodDef>{load_def}).front();
    // A class-supplied `load` uses its `load_doc` unchanged, so that text includes its own
    // signature. The template `load` gets "load(path, is_classif=False)" prepended.
    def->ml_doc = spec.load ? spec.load_doc
                            : keep(std::string("load(path, is_classif=False)\n--\n\n") +
                                   (spec.load_doc ? spec.load_doc : kLoadDoc));
    Ref fn = Ref::check(PyCFunction_NewEx(def, capsule.get(), nullptr));
    // staticmethod(fn), through the builtin: the stable ABI has no C call
    // that makes one.
    Ref builtins = Ref::check(PyImport_ImportModule("builtins"));
    Ref staticmethod = Ref::check(PyObject_GetAttrString(builtins.get(), "staticmethod"));
    Ref sm = Ref::check(PyObject_CallFunctionObjArgs(staticmethod.get(), fn.get(), nullptr));
    // Setting the attribute on the finished type adds `load` after creation, because it is not
    // part of the method table.
    if (PyObject_SetAttrString(type, "load", sm.get()) != 0) throw PyErrSet{};
    return owned.release();
}

// Declarations run while the module is loaded, before Python can take an
// exception, so they only collect; mistakes are reported when the module is
// initialised.
DeclaredClass::DeclaredClass(ClassSpec spec) {
    // `kept` refers to the spec's place in the deque, which never moves. The deferred lambda can
    // therefore capture it by reference.
    const ClassSpec& kept = declared().emplace_back(std::move(spec));
    ModuleItem(kept.name.c_str(), [&kept](PyObject*) {
        // A class that supplies its own `fit` as an extra method never calls `make_learner`, so
        // only the other classes must declare one.
        const bool own_fit = std::any_of(kept.extra_methods.begin(), kept.extra_methods.end(),
                                         [](const ExtraMethod& m) { return std::strcmp(m.name, "fit") == 0; });
        if (!kept.make_learner && !own_fit)
            precondition_failed(format("learner class {} declares no make_learner", kept.name));
        return make_learner_type(kept);
    });
}

}  // namespace orvex::py
