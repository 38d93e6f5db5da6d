// The pieces shared by every declared item (declared.h).
#include "framework/declared.h"

#include <deque>
#include <limits>

namespace orvex::py {

// Keeps every string in a static deque. Because emplace_back on a deque leaves existing elements
// in place, each returned pointer stays valid for the rest of the run.
const char* keep(std::string s) {
    static std::deque<std::string> kept;
    return kept.emplace_back(std::move(s)).c_str();
}

// The borrow count is negative while an exclusive borrow is held. Each shared borrow adds one, so
// two readers leave it at 2.
SharedBorrow::SharedBorrow(BorrowFlag& s) : s_(s) {
    if (s.borrow < 0) throw_runtime_error("Already mutably borrowed");
    ++s.borrow;
}
// An exclusive borrow needs a count of exactly 0, so any reader or writer refuses it, and it marks
// the flag with -1.
ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& s) : s_(s) {
    if (s.borrow != 0) throw_runtime_error("Already borrowed");
    s.borrow = -1;
}

PyObject* ParamCodec<std::vector<double>>::to(const std::vector<double>& v) { return py_float_list(v); }

PyObject* ParamCodec<std::vector<std::vector<double>>>::to(const std::vector<std::vector<double>>& v) {
    // PyList_SetItem steals the element reference, so each inner list is released into its slot.
    Ref out = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        if (PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), Ref::check(py_float_list(v[i])).release()) != 0)
            throw PyErrSet{};
    return out.release();
}

// Reads the values as 64-bit integers, then range-checks each one. For example, 2147483648 at
// index 3 raises OverflowError naming that index.
std::vector<std::int32_t> ParamCodec<std::vector<std::int32_t>>::from(PyObject* o, const char* arg) {
    const std::vector<std::int64_t> wide = to_i64_list(o, arg);
    std::vector<std::int32_t> out(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (wide[i] < std::numeric_limits<std::int32_t>::min() || wide[i] > std::numeric_limits<std::int32_t>::max())
            throw_conversion_error(PyExc_OverflowError, arg,
                                   format("{} at index {} does not fit a signed 32-bit integer", wide[i], i));
        out[i] = static_cast<std::int32_t>(wide[i]);
    }
    return out;
}

PyObject* ParamCodec<std::vector<Location>>::to(const std::vector<Location>& v) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Each location becomes a 2-tuple of floats (first, second).
        Ref pair = Ref::check(Py_BuildValue("(dd)", v[i].first, v[i].second));
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) != 0) throw PyErrSet{};
    }
    return list.release();
}

std::vector<std::int8_t> ParamCodec<std::vector<std::int8_t>>::from(PyObject* o, const char* arg) {
    const std::vector<std::int64_t> wide = to_i64_list(o, arg);
    std::vector<std::int8_t> out(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Accepts only -128..127; for example, 200 raises OverflowError.
        if (wide[i] < -128 || wide[i] > 127)
            throw_conversion_error(PyExc_OverflowError, arg,
                                   format("{} does not fit a signed 8-bit integer (-128..127)", wide[i]));
        out[i] = static_cast<std::int8_t>(wide[i]);
    }
    return out;
}

PyObject* ParamCodec<std::vector<std::int8_t>>::to(const std::vector<std::int8_t>& v) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Ref::check(PyLong_FromLong(v[i])).release()) != 0)
            throw PyErrSet{};
    return list.release();
}

// Linear search by name where the first match wins. A miss returns params.size(), which callers
// compare against.
std::size_t param_index(const std::vector<ParamEntry>& params, const std::string& key) {
    for (std::size_t j = 0; j < params.size(); ++j)
        if (key == params[j].name) return j;
    return params.size();
}

// Builds a name-to-value dict through each entry's getter, in declaration order.
PyObject* params_dict(const std::vector<ParamEntry>& params, const Settings& held) {
    Ref d = Ref::check(PyDict_New());
    for (const ParamEntry& p : params) {
        Ref v = Ref::check(p.get(held));
        if (PyDict_SetItemString(d.get(), p.name, v.get()) != 0) throw PyErrSet{};
    }
    return d.release();
}

void apply_params(const std::vector<ParamEntry>& params, std::unique_ptr<Settings>& held, PyObject* args,
                  PyObject* kwargs) {
    // Positional arguments are refused, and a call with no keywords changes nothing.
    if (args && PyTuple_Size(args) > 0) throw_type_error("set_params() takes keyword arguments only");
    if (!kwargs) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        std::string k = to_str(key, nullptr);
        const std::size_t idx = param_index(params, k);
        // An unknown key raises ValueError, and keys applied before it stay applied.
        if (idx == params.size()) throw_value_error(format("invalid parameter '{}' for this estimator", k));
        const ParamEntry& p = params[idx];
        // A parameter without a check is written straight into the held settings.
        if (!p.check) {
            p.set(*held, value, nullptr);
            continue;
        }
        // A checked parameter is set and checked on a clone, which replaces held only if both
        // succeed. A refused value therefore leaves held unchanged.
        std::unique_ptr<Settings> trial = held->clone();
        p.set(*trial, value, nullptr);
        p.check(*trial);
        held = std::move(trial);
    }
}

// Joins the names with ", " and writes each optional one as name=repr(default); for example, k and
// seed with default 42 give "k, seed=42".
std::string ArgList::signature() const {
    std::string out;
    for (std::size_t j = 0; j < names.size(); ++j) {
        if (j) out += ", ";
        out += names[j];
        // An empty shown entry marks a required argument, which is written without a default.
        if (!shown[j]) continue;
        Ref v = Ref::check(shown[j]());
        Ref repr = Ref::check(PyObject_Repr(v.get()));
        out += '=';
        out += to_str(repr.get(), nullptr);
    }
    return out;
}

// Requires every index below n_required to have no default and every later index to have one. For
// example, with n_required 2, a default on the second name fails, and so does a missing default on
// the third.
void ArgList::check_order(const char* owner) const {
    for (std::size_t j = 0; j < shown.size(); ++j)
        if ((j < n_required) != !shown[j])
            precondition_failed(format("{}: required argument {} follows an optional one", owner, names[j]));
}

std::string member_docstring(const MemberHead& m) {
    // An explicit shown_args overrides the generated list.
    const std::string shown = m.shown_args ? std::string(m.shown_args) : m.args.signature();
    // Yields "name($self, args)\n--\n\n" followed by the doc, the header CPython reads as a text
    // signature. Empty args give "name($self)".
    return std::string(m.name) + "($self" + (shown.empty() ? "" : ", ") + shown + ")\n--\n\n" + m.doc;
}

}  // namespace orvex::py
