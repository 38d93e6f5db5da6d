// The pieces every declared item of `_orvex` shares: the learner classes
// (learner_class.h), the tool classes (tool_class.h) and the module functions
// (module_function.h).
//
// - A Python object's C++ value (its settings, or a tool's whole state) is
//   held type-erased as `Settings`.
// - `ParamCodec<F>` is how a value of C++ type F travels between Python and
//   C++; a parameter or argument of a type without a codec does not compile.
// - `ParamEntry` binds a constructor parameter to a field of the held value.
// - `ArgSpec<T>` declares one argument of a method or function by name (and
//   default); `ArgList` parses, converts in declaration order and calls a
//   typed body, so a member's signature, parsing and conversions come from
//   one declaration.
// - `Member<H>` is one member of a generated class (a tool's or a learner's)
//   made from a typed body by `typed_member`; `run_member` parses its
//   arguments, takes the borrow the body's constness asks for, converts and
//   runs it.
// - `BorrowFlag` with `SharedBorrow`/`ExclusiveBorrow`: a member that reads
//   an object refuses while another call is writing it, and the reverse.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/frame.h"
#include "task/location.h"

namespace orvex::py {

// ------------------------------------------------------------ held values

// The C++ value behind one Python object; the concrete type holds it.
struct Settings {
    virtual ~Settings() = default;
    virtual std::unique_ptr<Settings> clone() const = 0;
};

template <class S>
struct SettingsOf final : Settings {
    explicit SettingsOf(S v) : value(std::move(v)) {}
    std::unique_ptr<Settings> clone() const override { return std::make_unique<SettingsOf>(value); }
    S value;
};

// The S held by `s` (a mismatch violates a precondition).
template <class S, class Base>
auto& settings_value(Base& s) {
    auto* typed = dynamic_cast<std::conditional_t<std::is_const_v<Base>, const SettingsOf<S>, SettingsOf<S>>*>(&s);
    if (!typed) precondition_failed("an object holds settings of another class");
    return typed->value;
}

// ------------------------------------------------------------ borrows

// > 0: shared borrows, -1: exclusive (guarded by the interpreter lock).
struct BorrowFlag {
    int borrow = 0;
};

// Borrow guards; throw RuntimeError "Already borrowed" /
// "Already mutably borrowed".
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& s);
    ~SharedBorrow() { --s_.borrow; }

private:
    BorrowFlag& s_;
};
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& s);
    ~ExclusiveBorrow() { s_.borrow = 0; }

private:
    BorrowFlag& s_;
};

// Docstrings, signatures and method tables must outlive the types that point
// at them: kept for the process.
const char* keep(std::string s);

// ------------------------------------------------------ value conversions

// How a value of type F travels between Python and C++. Only the types
// below have a conversion; any other type does not compile.
template <class F>
struct ParamCodec;

template <>
struct ParamCodec<std::uint64_t> {
    static std::uint64_t from(PyObject* o, const char* arg) { return to_u64(o, arg); }
    static PyObject* to(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};
template <>
struct ParamCodec<std::int64_t> {
    static std::int64_t from(PyObject* o, const char* arg) { return to_i64(o, arg); }
    static PyObject* to(std::int64_t v) { return PyLong_FromLongLong(v); }
};
template <>
struct ParamCodec<double> {
    static double from(PyObject* o, const char* arg) { return to_f64(o, arg); }
    static PyObject* to(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct ParamCodec<bool> {
    static bool from(PyObject* o, const char* arg) { return to_bool(o, arg); }
    static PyObject* to(bool v) { return py_bool(v); }
};
template <>
struct ParamCodec<std::string> {
    static std::string from(PyObject* o, const char* arg) { return to_str(o, arg); }
    static PyObject* to(const std::string& v) { return py_str(v); }
};
// A sequence of numbers (a list or a one-dimensional array).
template <>
struct ParamCodec<std::vector<double>> {
    static std::vector<double> from(PyObject* o, const char* arg) { return to_f64_list(o, arg); }
    static PyObject* to(const std::vector<double>& v);
};
// Rows of numbers (a list of lists or a two-dimensional array), of any shape.
template <>
struct ParamCodec<std::vector<std::vector<double>>> {
    static std::vector<std::vector<double>> from(PyObject* o, const char* arg) { return to_f64_rows(o, arg); }
    static PyObject* to(const std::vector<std::vector<double>>& v);
};
// A sequence of non-negative integers (OverflowError naming the argument
// beyond the unsigned 64-bit range).
template <>
struct ParamCodec<std::vector<std::uint64_t>> {
    static std::vector<std::uint64_t> from(PyObject* o, const char* arg) { return to_u64_list(o, arg); }
    static PyObject* to(const std::vector<std::uint64_t>& v) { return py_int_list(v); }
};
// A sequence of signed 64-bit integers (OverflowError beyond that range), as
// a method argument.
template <>
struct ParamCodec<std::vector<std::int64_t>> {
    static std::vector<std::int64_t> from(PyObject* o, const char* arg) { return to_i64_list(o, arg); }
};
// A sequence of integers that each fit a signed 32-bit value (OverflowError
// naming the argument otherwise).
template <>
struct ParamCodec<std::vector<std::int32_t>> {
    static std::vector<std::int32_t> from(PyObject* o, const char* arg);
    static PyObject* to(const std::vector<std::int32_t>& v) { return py_int_list(v); }
};
// Sample locations: an (N, 2) float64 array or a sequence of (x, y) pairs,
// read by parse_coords with its own texts (which name "coords").
template <>
struct ParamCodec<std::vector<Location>> {
    static std::vector<Location> from(PyObject* o, const char*) { return parse_coords(o); }
    static PyObject* to(const std::vector<Location>& v);
};
// A two-dimensional float64 array, type-checked and not yet copied
// (`Array2::to_matrix` makes the one copy).
template <>
struct ParamCodec<Array2> {
    static Array2 from(PyObject* o, const char* arg) { return Array2(o, arg); }
};
// Any object, borrowed as it is, for arguments whose conversion depends on
// others (a target whose kind decides the task, say).
template <>
struct ParamCodec<PyObject*> {
    static PyObject* from(PyObject* o, const char*) { return o; }
    static PyObject* to(PyObject* v) { return Py_NewRef(v); }
};
// Any object, kept by reference for as long as the setting holds it (a
// description the caller may still change, read afresh at every fit).
// Copied and dropped only with the interpreter lock held.
class HeldObject {
public:
    HeldObject() = default;
    explicit HeldObject(PyObject* o) : o_(Py_XNewRef(o)) {}
    HeldObject(const HeldObject& h) : o_(Py_XNewRef(h.o_)) {}
    HeldObject& operator=(const HeldObject& h) {
        PyObject* old = o_;
        o_ = Py_XNewRef(h.o_);
        Py_XDECREF(old);
        return *this;
    }
    ~HeldObject() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }

private:
    PyObject* o_ = nullptr;
};
template <>
struct ParamCodec<HeldObject> {
    static HeldObject from(PyObject* o, const char*) { return HeldObject(o); }
    static PyObject* to(const HeldObject& v) { return Py_NewRef(v.get() ? v.get() : Py_None); }
};
// A list of small signed integers: each must fit -128..127 (OverflowError
// otherwise).
template <>
struct ParamCodec<std::vector<std::int8_t>> {
    static std::vector<std::int8_t> from(PyObject* o, const char* arg);
    static PyObject* to(const std::vector<std::int8_t>& v);
};
// A list of texts: any sequence of str except a single str.
template <>
struct ParamCodec<std::vector<std::string>> {
    static std::vector<std::string> from(PyObject* o, const char* arg) {
        return to_str_list(o, arg, "a sequence of strings");
    }
    static PyObject* to(const std::vector<std::string>& v) { return py_list_of_str(v); }
};
// An optional value takes None for "absent" and reports absent as None.
template <class T>
struct ParamCodec<std::optional<T>> {
    static std::optional<T> from(PyObject* o, const char* arg) {
        if (o == Py_None) return std::nullopt;
        return ParamCodec<T>::from(o, arg);
    }
    static PyObject* to(const std::optional<T>& v) { return v ? ParamCodec<T>::to(*v) : Py_NewRef(Py_None); }
};
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "counts are 64-bit");

// A string parameter naming one of a fixed set of choices. It is kept as
// the caller wrote it (get_params gives back an alias as given) and turned
// into the core's value by `Names::resolve(text, extra...)`, which refuses
// an unknown name with the parameter's own error text. The constructor and
// set_params run that resolution as the parameter's check; the learner is
// built from `value()`.
template <class Names>
class NamedChoice {
public:
    NamedChoice() = default;
    NamedChoice(const char* text) : text_(text) {}
    NamedChoice(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    template <class... Extra>
    auto value(const Extra&... extra) const {
        return Names::resolve(text_, extra...);
    }

private:
    std::string text_;
};
template <class Names>
struct ParamCodec<NamedChoice<Names>> {
    static NamedChoice<Names> from(PyObject* o, const char* arg) { return NamedChoice<Names>(to_str(o, arg)); }
    static PyObject* to(const NamedChoice<Names>& v) { return py_str(v.text()); }
    // Run as the parameter's check (bind_param).
    static void check(const NamedChoice<Names>& v) { v.value(); }
};

// Marks an optional field whose Python parameter does not take None (the
// field is always present; None is refused by the value's conversion).
struct NotNone {};
inline constexpr NotNone not_none{};

// Marks a parameter without a default: the constructor refuses to go without
// it, and the signature shows it bare.
struct Required {};
inline constexpr Required required{};

// ------------------------------------------------------ constructor parameters

// One constructor parameter: how a Python value is stored into the held
// value (with `arg` naming the argument in conversion errors, or null) and
// read back, and an optional check of the stored value (may raise): the
// constructor runs it once every argument is converted, set_params before it
// keeps a new value.
struct ParamEntry {
    const char* name;
    std::function<void(Settings&, PyObject* value, const char* arg)> set;
    std::function<PyObject*(const Settings&)> get;
    std::function<void(const Settings&)> check = nullptr;
    // When set, the constructor runs this instead of `check`: a refusal that
    // the constructor raises as another exception than set_params does.
    std::function<void(const Settings&)> construct_check = nullptr;
    bool required = false;  // no default: the constructor needs a value
};

// The entry of a parameter stored in `field` of the held S (or of a base of
// S) through `Codec`; a codec with a `check` of its own (a named choice)
// checks the stored value.
template <class S, class Codec, class F, class B>
ParamEntry bind_param(const char* name, F B::*field) {
    ParamEntry entry{
        name, [field](Settings& s, PyObject* o, const char* arg) { settings_value<S>(s).*field = Codec::from(o, arg); },
        [field](const Settings& s) { return Codec::to(settings_value<S>(s).*field); }};
    if constexpr (requires(const F& v) { Codec::check(v); })
        entry.check = [field](const Settings& s) { Codec::check(settings_value<S>(s).*field); };
    return entry;
}

// Index of the parameter named `key`, or params.size().
std::size_t param_index(const std::vector<ParamEntry>& params, const std::string& key);

// What `get_params` returns: a new dict from each parameter's name, in
// declaration order, to its current value.
PyObject* params_dict(const std::vector<ParamEntry>& params, const Settings& held);
// What `set_params(**kwargs)` does: the keywords are applied in the order
// given, a checked value kept only once it passes; the first bad one raises
// (ValueError "invalid parameter '{}' for this estimator" for a name that is
// no parameter) and the keywords before it stay applied. Positional
// arguments are refused with TypeError.
void apply_params(const std::vector<ParamEntry>& params, std::unique_ptr<Settings>& held, PyObject* args,
                  PyObject* kwargs);

// ------------------------------------------------------ method and function arguments

// One declared argument: its name and, unless it is required, its default.
// Required arguments come first.
template <class T>
struct ArgSpec {
    ArgSpec(const char* n) : name(n) {}  // required
    ArgSpec(const char* n, T d) : name(n), def(std::move(d)) {
        shown = [v = *def]() { return ParamCodec<T>::to(v); };
    }
    const char* name;
    std::optional<T> def;
    std::function<PyObject*()> shown;  // the default as Python shows it
};

// The arguments of a member or function with their types erased: names,
// how many are required, and their text for the signature.
struct ArgList {
    std::vector<const char*> names;
    std::size_t n_required = 0;
    std::vector<std::function<PyObject*()>> shown;  // null for required ones

    // "a, b=0.1" (defaults as Python's repr shows them).
    std::string signature() const;
    // Refuses (precondition) a required argument after an optional one:
    // parsing takes the first n_required as the required ones.
    void check_order(const char* owner) const;
};

// Declarations run before Python can take an exception: a required
// argument after an optional one is reported when the item is made
// (`check_order`).
template <class... A>
ArgList arg_list(const ArgSpec<A>&... specs) {
    ArgList out;
    (out.names.push_back(specs.name), ...);
    (out.shown.push_back(specs.shown), ...);
    for (const auto& s : out.shown)
        if (!s) ++out.n_required;
    return out;
}

// One parsed argument (null: left out) converted, or its default.
template <class T>
T convert_arg(PyObject* o, const ArgSpec<T>& spec) {
    if (o) return ParamCodec<T>::from(o, spec.name);
    if constexpr (std::is_copy_constructible_v<T>) {
        if (spec.def) return *spec.def;
    }
    precondition_failed(format("argument {} was left out but has no default", spec.name));
}

// Converts the parsed arguments `a` in declaration order.
template <class... A, std::size_t... I>
std::tuple<A...> convert_args(PyObject* const* a, const std::tuple<ArgSpec<A>...>& specs,
                              std::index_sequence<I...>) {
    // Braced initialisation evaluates left to right: the first bad argument
    // in declaration order is the one reported.
    return std::tuple<A...>{convert_arg<A>(a[I], std::get<I>(specs))...};
}

// The declared arguments of one typed body, kept for the process: their
// erased list, and the call that converts parsed arguments and hands them to
// the body.
template <class... A>
class TypedArgs {
public:
    explicit TypedArgs(ArgSpec<A>... args)
        : specs_(std::make_shared<const std::tuple<ArgSpec<A>...>>(std::move(args)...)) {}

    ArgList list() const {
        return std::apply([](const auto&... s) { return arg_list(s...); }, *specs_);
    }
    // f(A&&...) with the converted values.
    template <class F>
    PyObject* call(PyObject* const* parsed, F&& f) const {
        std::tuple<A...> values = convert_args(parsed, *specs_, std::index_sequence_for<A...>{});
        return std::apply([&](A&... v) { return f(std::move(v)...); }, values);
    }

private:
    // Shared: the erased callers are copied, and some argument types cannot be.
    std::shared_ptr<const std::tuple<ArgSpec<A>...>> specs_;
};

// ------------------------------------------------------ members

// What the generated method table needs of one member: its name, the text
// after its signature, its arguments, and whether it changes the object
// (exclusive borrow) or only reads it (shared borrow).
struct MemberHead {
    const char* name;
    const char* doc;
    ArgList args;
    bool exclusive = false;
    // When set: the arguments as the signature shows them, written out where
    // the generated text would show a default otherwise.
    const char* shown_args = nullptr;
};

// "name($self, args)\n--\n\n" followed by the member's text.
std::string member_docstring(const MemberHead& m);

// One member of a generated class with its argument types erased: `call`
// converts the parsed arguments and runs the body on the object's held
// value H.
template <class H>
struct Member : MemberHead {
    std::function<PyObject*(H&, PyObject* const* parsed)> call;
};

// The member of a typed body `PyObject* body(Self&, A...)`, where
// `view(H&) -> Self&` finds the body's object in the held value: a body
// taking `const Self&` only reads the object, one taking `Self&` changes it.
template <class H, class Self, class View, class... A>
Member<H> typed_member(const char* name, const char* doc, PyObject* (*body)(Self&, A...), View view,
                       ArgSpec<A>... args) {
    TypedArgs<A...> typed(std::move(args)...);
    Member<H> m;
    m.name = name;
    m.doc = doc;
    m.args = typed.list();
    m.exclusive = !std::is_const_v<Self>;
    m.call = [body, view, typed](H& held, PyObject* const* parsed) -> PyObject* {
        Self& self = view(held);
        return typed.call(parsed, [&](A&&... v) { return body(self, std::move(v)...); });
    };
    return m;
}

// Runs member `m` on an object whose state is `flag` and held value `held`
// with already parsed arguments (null for a member without any): takes the
// borrow the member needs, then converts and runs the body.
template <class H>
PyObject* run_parsed_member(BorrowFlag& flag, H& held, const Member<H>& m, PyObject* const* parsed) {
    if (m.exclusive) {
        ExclusiveBorrow borrow(flag);
        return m.call(held, parsed);
    }
    SharedBorrow borrow(flag);
    return m.call(held, parsed);
}

// The same from the call's positional and keyword arguments, parsed with the
// frame's TypeErrors under the member's name.
template <class H>
PyObject* run_member(BorrowFlag& flag, H& held, const Member<H>& m, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> parsed(m.args.names.size());
    parse_args(m.name, m.args.names, m.args.n_required, args, kwargs, parsed.data());
    return run_parsed_member(flag, held, m, parsed.data());
}

}  // namespace orvex::py
