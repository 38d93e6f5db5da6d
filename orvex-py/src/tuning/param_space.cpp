/*
 * Converts a Python param_space dict into a core ParamSpace, checks it against a learner, and
 * converts core parameter maps back into dicts. build_param_space walks a snapshot of the dict's
 * items and parses each through parse_entry: a dict spec, a two-number tuple as a uniform range,
 * or a sequence of choices, with every choice going through py_to_param_value.
 * validate_param_space must run before any trial: it checks names, objective choices, huber_delta
 * and value types. space_to_grid turns an all-choice space into a grid. set_param and
 * param_map_to_dict build the reverse dict, reporting count parameters as they were trained.
 */
#include "tuning/param_space.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/frame.h"
#include "learners/boosting/resolve_objective.h"
#include "tuning/factory.h"

namespace orvex::py {

using tuning::Choice;
using tuning::ParamGrid;
using tuning::ParamMap;
using tuning::ParamSpace;
using tuning::ParamValue;
using tuning::LogUniform;
using tuning::ParamDistribution;
using tuning::Uniform;

namespace {

// The float conversion of the interpreter; false (error cleared) when the
// object has none.
bool as_float(PyObject* o, double& out) {
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid value, so the pending
    // error is what tells the two apart.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

double float_of(PyObject* o) {
    // Unlike as_float, this leaves the Python error set and throws, so the user sees why `low` or
    // `high` could not be read.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

std::vector<ParamValue> choices_of(PyObject* seq) {
    // A negative size means the length query failed and a Python error is pending. Each element
    // must convert to bool, int, float or str, or ValueError is raised.
    const Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw PyErrSet{};
    std::vector<ParamValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(seq, i));
        values.push_back(py_to_param_value(item.get()));
    }
    return values;
}

// Python strings are sequences, so without this test "abc" would be split into three one-character
// choices.
bool is_sequence(PyObject* o) { return !PyUnicode_Check(o) && PySequence_Check(o); }

// A key of an entry's dictionary, held while later keys are converted.
Ref entry_key(PyObject* dict, const char* key) {
    // The borrowed value could be freed by user code that runs while later keys are converted, so
    // a reference is taken and held.
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
    if (!v) return Ref();
    Py_INCREF(v);
    return Ref(v);
}

// Parses a dict spec. "type" is required. "choice" needs a sequence under "values". "uniform" and
// "loguniform"/"log_uniform" need "low" and "high", which are read as floats without checking
// their order.
ParamDistribution parse_dict_entry(const std::string& name, PyObject* spec) {
    Ref type = entry_key(spec, "type");
    if (!type) throw_value_error(format("Missing 'type' for param '{}'", name));
    const std::string kind = to_str(type.get(), nullptr);
    const auto required = [&](const char* key) {
        Ref v = entry_key(spec, key);
        if (!v) throw_value_error(format("param '{}' of type '{}' requires '{}'", name, kind, key));
        return v;
    };
    if (kind == "choice") {
        Ref values = required("values");
        // For example, {"type": "choice", "values": 5} or a string under "values" raises TypeError
        // rather than making a one-value choice.
        if (!is_sequence(values.get()))
            throw_type_error(format("param '{}': 'values' must be a sequence of choices, not a single value", name));
        return Choice{choices_of(values.get())};
    }
    const bool log = kind == "loguniform" || kind == "log_uniform";
    if (kind != "uniform" && !log) throw_value_error("Unknown param type: " + kind);
    const double low = float_of(required("low").get());
    const double high = float_of(required("high").get());
    if (log) return LogUniform{low, high};
    return Uniform{low, high};
}

ParamDistribution parse_entry(const std::string& name, PyObject* spec) {
    if (PyDict_Check(spec)) return parse_dict_entry(name, spec);
    // Only a tuple of exactly two float-convertible items is a range. (0.01, 0.3) and (1, 10) both
    // become Uniform floats, while ("a", "b") fails the conversion and falls through to a Choice
    // of two strings.
    if (PyTuple_Check(spec) && PyTuple_Size(spec) == 2) {
        double low = 0, high = 0;
        if (as_float(PyTuple_GetItem(spec, 0), low) && as_float(PyTuple_GetItem(spec, 1), high))
            return Uniform{low, high};
    }
    // Lists, and tuples that are not ranges, become choice lists. Anything else, such as a bare
    // number or a string, reaches the error below.
    if (is_sequence(spec)) return Choice{choices_of(spec)};
    throw_value_error(
        format("Invalid param spec for '{}'. Use dict, tuple (low, high), or list [choices]", name));
}

const char* const kObjectiveNotChoice =
    "'objective' must be a choice list of strings, e.g. [\"squared_error\", \"huber\"]";
const char* const kHuberDeltaUnused =
    "'huber_delta' only takes effect when 'objective' is tuned to include \"huber\"; add e.g. \"objective\": "
    "[\"huber\"] (or [\"squared_error\", \"huber\"]) to the param space, or remove 'huber_delta' -- otherwise every "
    "trial trains the identical model and its value is ignored";

}  // namespace

ParamValue py_to_param_value(PyObject* o) {
    // bool is checked first because Python's bool is an int subclass, so True would otherwise
    // become Int 1.
    if (is_bool_scalar(o)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) throw PyErrSet{};
        return ParamValue::Bool(truth == 1);
    }
    if (PyIndex_Check(o)) {
        // Not checked: a failed conversion or an overflow clears the error below and retries the
        // value as a float.
        Ref index(PyNumber_Index(o));
        if (index) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (!overflow && !(v == -1 && PyErr_Occurred())) return ParamValue::Int(static_cast<std::int64_t>(v));
        }
        PyErr_Clear();  // beyond 64 bits: a float below
    }
    double f = 0;
    // str is tried after float because PyFloat_AsDouble fails on a str, and as_float clears that
    // error.
    if (as_float(o, f)) return ParamValue::Float(f);
    if (PyUnicode_Check(o)) return ParamValue::Str(to_str(o, nullptr));
    throw_value_error("choice values must be bool, int, float, or str");
}

ParamSpace build_param_space(PyObject* param_space) {
    // Any mapping that is not a dict, or a dict subclass that fails PyDict_Check, is refused here.
    if (!PyDict_Check(param_space)) throw_value_error("param_space must be a dict");
    // A snapshot of the entries: converting a value runs user code, which
    // must not change what is being iterated.
    Ref items = Ref::check(PyDict_Items(param_space));
    const Py_ssize_t n = PyList_Size(items.get());
    ParamSpace space;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);  // borrowed; the list holds it
        std::string name = to_str(PyTuple_GetItem(item, 0), nullptr);
        // Each value is parsed under its stringified key. Python dict keys are unique, so
        // insert_or_assign never has to merge two entries here.
        ParamDistribution dist = parse_entry(name, PyTuple_GetItem(item, 1));
        space.insert_or_assign(std::move(name), std::move(dist));
    }
    return space;
}

void validate_param_space(const std::string& learner, const ParamSpace& space) {
    // An empty space passes without consulting the learner's tunable list.
    if (space.empty()) return;
    const auto tunable = tuning::tunable_params(learner);
    // Names are checked in sorted order, so when several are untunable, the one reported is always
    // the same.
    const std::vector<std::string_view> names = tuning::sorted_names(space);
    for (const std::string_view name : names) {
        if (std::any_of(tunable.begin(), tunable.end(), [&](const auto& t) { return t.name == name; })) continue;
        std::string list;
        // Joins the tunable names with ", ", putting no separator before the first.
        for (const auto& t : tunable) (list += list.empty() ? "" : ", ") += t.name;
        throw_value_error(format("parameter '{}' is not tunable for learner '{}'; tunable parameters are: {}", name,
                                 learner, list));
    }
    const auto objective = space.find("objective");
    if (objective != space.end()) {
        const auto* choice = std::get_if<Choice>(&objective->second);
        // Every "objective" entry must be a choice list of strings. A non-string value's
        // conversion error is re-raised as ValueError. resolve_objective is called with 1.0 only
        // to validate the name.
        if (!choice) throw_value_error(kObjectiveNotChoice);
        for (const ParamValue& v : choice->values) {
            std::string text;
            try {
                text = v.as_str();
            } catch (const OrvexException& e) {
                throw_value_error(e.error().display());
            }
            resolve_objective(text, 1.0);
        }
    }
    // For example, objective ["squared_error"] together with huber_delta raises ValueError, as
    // does huber_delta with no objective entry at all.
    if (space.contains("huber_delta")) {
        bool huber = false;
        if (objective != space.end())
            if (const auto* choice = std::get_if<Choice>(&objective->second))
                for (const ParamValue& v : choice->values) huber = huber || (v.is_str() && v.as_str() == "huber");
        if (!huber) throw_value_error(kHuberDeltaUnused);
    }
    // A text under a numeric parameter would stop the search in the middle
    // (on a pool thread, for the parallel searches): refused before any
    // trial runs.
    tuning::check_tunable_values(learner, space);
}

// Each name keeps its full list of choices. A single continuous range anywhere rejects the whole
// space.
ParamGrid space_to_grid(const ParamSpace& space) {
    ParamGrid grid;
    for (const auto& [name, dist] : space) {
        const auto* choice = std::get_if<Choice>(&dist);
        if (!choice)
            throw_value_error(format("tuner='grid' requires every parameter to be a discrete list of values; "
                                     "parameter '{}' is a continuous range \u2014 pass it as a list (e.g. [2, 4, 8]) "
                                     "or switch to tuner='random'/'bayesian'",
                                     name));
        grid.emplace(name, choice->values);
    }
    return grid;
}

void set_param(PyObject* dict, const std::string& name, const ParamValue& value) {
    Ref key(py_str(name));
    Ref object;
    using Kind = ParamValue::Kind;
    // The order of the tests matters. Bool and Str are reported as they are. Any value that
    // trained_count maps to a count is reported as that unsigned count. Only then do plain ints
    // and floats follow.
    if (value.kind() == Kind::Bool) {
        object = Ref(py_bool(value.bool_value()));
    } else if (value.kind() == Kind::Str) {
        object = Ref(py_str(value.as_str()));
    } else if (const auto count = tuning::trained_count(name, value)) {
        // What the factories trained with, so that a reported configuration
        // is the one that was trained.
        object = Ref::check(PyLong_FromUnsignedLongLong(*count));
    } else if (value.kind() == Kind::Int) {
        object = Ref::check(PyLong_FromLongLong(value.int_value()));
    } else {
        object = Ref::check(PyFloat_FromDouble(value.as_f64()));
    }
    // py_str and py_bool are wrapped unchecked, so a null from either is caught here together with
    // a failed insertion.
    if (!key || !object || PyDict_SetItem(dict, key.get(), object.get()) < 0) throw PyErrSet{};
}

PyObject* param_map_to_dict(const ParamMap& params) {
    // If any set_param throws, the Ref drops the partly filled dict, so nothing leaks.
    Ref dict = Ref::check(PyDict_New());
    for (const auto& [name, value] : params) set_param(dict.get(), name, value);
    return dict.release();
}

}  // namespace orvex::py
