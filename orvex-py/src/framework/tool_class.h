// The declaration from which a Python tool class is generated: a class that
// is not a learner (no model record, no fit/predict template), such as a
// conformal calibrator, a scaler, a splitter or a clustering tool.
//
// A tool declares its class once, in its own file:
//
//   const DeclaredTool kSplitConformal{
//       ToolClass<SplitConformal>("SplitConformal")
//           .param("alpha", &SplitConformal::alpha, 0.1, refuse_alpha)
//           .doc(kDoc)
//           .method("predict_interval", kIntervalDoc, predict_interval, {"test_pred"})
//           .getter("alpha", kAlphaDoc, alpha)};
//
// The object holds one value of the declared type T (the tool's parameters
// and whatever state it keeps, e.g. a scaler's fitted means); the type must
// be default-constructible and copyable. Parameters are bound to fields of
// T: the field's type decides the Python conversion (declared.h), a
// parameter with a default is optional and shows "name=default" in the
// text signature, one declared `required` in place of a default
// (`.param("k", &KMeans::k, required)`, before the optional ones) shows its
// name alone. From the declaration come the constructor (positional or
// keyword arguments, unknown and duplicate names and missing required ones
// refused with the frame's TypeErrors), the class's text signature and
// docstring, and its members:
//
// - `method(name, doc, body, args...)`: body is a plain function
//   `PyObject* body(const T&, A...)` (reads the object: shared borrow) or
//   `PyObject* body(T&, A...)` (changes it: exclusive borrow), and each
//   argument is declared by name, with a default when it is optional:
//   `{"x"}`, `{"alpha", 0.1}`. The argument types A follow from the body's
//   parameters and are converted in declaration order with the codecs of
//   declared.h (`Array2` for a two-dimensional float64 array, PyObject* for
//   an argument converted by hand); the member's text signature is
//   "name($self, args)" and `doc` is the body of its docstring. A call
//   parses its arguments, takes the borrow, converts, then runs the body. A
//   member declared without arguments refuses any with Python's own text.
//   The body holds the interpreter lock; it releases it around its core
//   work with `without_gil` where the tool allows that.
// - `getter(name, doc, body)`: a read-only property, body
//   `PyObject* body(const T&)`.
// - `conversion_order({names...})`: the constructor converts its arguments
//   in this order (every parameter once) instead of the declaration order,
//   for a class whose first refusal must be another argument's than the
//   positional order would give (a number's TypeError before the locations'
//   ValueError).
// - `with_params()`: the members `get_params()` (a new dict of the
//   parameters in declaration order) and `set_params(**kwargs)` (changes
//   them in place, with the constructor's conversions and checks), for a
//   tool whose parameters may change after construction.
//
// The class takes its slot in the fixed registration order (module.cpp) by
// its name.
//
// A result class (`DeclaredResult<T>`) is declared the same way, with
// getters and a `repr`, for objects only the library makes (what a function
// returns): it is no module attribute, Python cannot construct it, and
// `make(value)` wraps a value in a new object.
#pragma once

#include <Python.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/declared.h"
#include "framework/frame.h"

namespace orvex::py {

// One member with its argument types erased, run on the held value.
using ToolMember = Member<Settings>;

struct ToolGetter {
    const char* name;
    const char* doc;
    std::function<PyObject*(const Settings&)> get;
};

// Everything the shared tool code needs, with the held type erased. Built by
// `ToolClass`; not written by hand.
struct ToolSpec {
    std::string name;
    const char* doc = "";
    std::string signature;  // when set: the class's text signature as written
    std::vector<ParamEntry> params;
    // When set: the parameters' indices in the order the constructor
    // converts them (else declaration order).
    std::vector<std::size_t> conversion_order;
    std::shared_ptr<const Settings> defaults;
    std::vector<ToolMember> methods;
    std::vector<ToolGetter> getters;
    bool params_methods = false;
    std::function<PyObject*(const Settings&)> repr;  // when set: the objects' repr
};

template <class T>
class ToolClass {
public:
    explicit ToolClass(const char* name, T base = T{}) : defaults_(std::move(base)) { spec_.name = name; }

    // An optional parameter stored in `field`, defaulting to `def`; with
    // `check`, the stored value must pass it (it raises when not), run once
    // every argument is converted.
    template <class F>
    ToolClass& param(const char* name, F T::*field, std::type_identity_t<F> def,
                     void (*check)(const F&) = nullptr) {
        defaults_.*field = std::move(def);
        add(bind_param<T, ParamCodec<F>>(name, field), field, check);
        return *this;
    }
    // A parameter without a default (`required`); such parameters come
    // first.
    template <class F>
    ToolClass& param(const char* name, F T::*field, Required, void (*check)(const F&) = nullptr) {
        add(bind_param<T, ParamCodec<F>>(name, field), field, check);
        spec_.params.back().required = true;
        return *this;
    }

    // The docstring after the text signature.
    ToolClass& doc(const char* body) {
        spec_.doc = body;
        return *this;
    }
    // The class's text signature written out, e.g. "(a, b=1e-3)", where the
    // generated one would show a default otherwise.
    ToolClass& signature(const char* text) {
        spec_.signature = text;
        return *this;
    }

    template <class Self, class... A>
    ToolClass& method(const char* name, const char* doc, PyObject* (*body)(Self&, A...),
                      std::type_identity_t<ArgSpec<A>>... args) {
        static_assert(std::is_same_v<std::remove_const_t<Self>, T>, "a member's body takes the tool's own type");
        spec_.methods.push_back(typed_member<Settings>(
            name, doc, body, [](Settings& held) -> Self& { return settings_value<T>(held); }, std::move(args)...));
        return *this;
    }

    // Declared after the parameters; an unknown or repeated name, or one
    // left out, is reported when the class is made.
    ToolClass& conversion_order(std::initializer_list<const char*> names) {
        for (const char* n : names) spec_.conversion_order.push_back(param_index(spec_.params, n));
        return *this;
    }

    ToolClass& with_params() {
        spec_.params_methods = true;
        return *this;
    }

    ToolClass& getter(const char* name, const char* doc, PyObject* (*body)(const T&)) {
        spec_.getters.push_back({name, doc, [body](const Settings& held) { return body(settings_value<T>(held)); }});
        return *this;
    }

    ToolClass& repr(PyObject* (*body)(const T&)) {
        spec_.repr = [body](const Settings& held) { return body(settings_value<T>(held)); };
        return *this;
    }

    operator ToolSpec() const {
        ToolSpec out = spec_;
        out.defaults = std::make_shared<const SettingsOf<T>>(defaults_);
        return out;
    }

private:
    template <class F>
    void add(ParamEntry entry, F T::*field, void (*check)(const F&)) {
        if (check)
            entry.check = [field, check](const Settings& s) { check(settings_value<T>(s).*field); };
        spec_.params.push_back(std::move(entry));
    }

    T defaults_;
    ToolSpec spec_;
};

// Keeps `spec` for the process and registers the class under its name
// (registration.h).
class DeclaredTool {
public:
    explicit DeclaredTool(ToolSpec spec);
};

// Keeps `spec` for the process; its type is made on first use.
class DeclaredResultType {
public:
    explicit DeclaredResultType(ToolSpec spec);

protected:
    // A new object of the type holding `value`.
    PyObject* wrap(std::unique_ptr<Settings> value) const;

private:
    const ToolSpec* spec_;
    mutable PyObject* type_ = nullptr;  // the type, once made
};

template <class T>
class DeclaredResult : public DeclaredResultType {
public:
    using DeclaredResultType::DeclaredResultType;
    PyObject* make(T value) const { return wrap(std::make_unique<SettingsOf<T>>(std::move(value))); }
};

}  // namespace orvex::py
