// The shared frame from which every Python class and function of `_orvex` is
// built: error mapping, argument parsing and conversion, the interpreter lock,
// and the steps shared by the learner classes (learner_class.h).
//
// Classes and methods are plain CPython types and method tables (not
// generated wrappers) so that every message, docstring and text signature is
// exactly ours. Anything that can fail raises a C++ exception; `guarded` turns
// it into the Python exception at the boundary:
//   - orvex::OrvexException  -> ValueError / RuntimeError (orvex_err)
//   - PyErrSet               -> the Python error already set
//   - orvex::Cancelled       -> the interrupt that stopped the call
//   - orvex::AllocationError -> MemoryError saying what could not be had
//   - std::bad_alloc         -> MemoryError "out of memory"
//   - orvex::PreconditionError and anything else -> the internal-error
//     exception (derives from BaseException, not a module attribute)
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cancel.h"
#include "error.h"
#include "memory.h"
#include "learner/learner.h"
#include "task/matrix.h"

namespace orvex::py {

// ---------------------------------------------------------------- errors

// Thrown after a Python exception has been set.
struct PyErrSet {};

// Sets the Python exception `exc_type` with the whole of `msg` as its text.
void set_error(PyObject* exc_type, std::string_view msg);
[[noreturn]] void throw_py(PyObject* exc_type, const std::string& msg);
[[noreturn]] inline void throw_type_error(const std::string& m) { throw_py(PyExc_TypeError, m); }
[[noreturn]] inline void throw_value_error(const std::string& m) { throw_py(PyExc_ValueError, m); }
[[noreturn]] inline void throw_runtime_error(const std::string& m) { throw_py(PyExc_RuntimeError, m); }
[[noreturn]] inline void throw_if_error_set() { throw PyErrSet{}; }

// Sets the Python exception for a core error (ValueError for
// DimensionMismatch and InvalidParameter, RuntimeError otherwise).
void orvex_err(const OrvexError& e);
// The internal-error exception type (created once).
PyObject* internal_error_type();
// Translates the exception in flight into a Python error; call in a catch(...).
void set_python_error_from_current();

template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

// The poll of the cancellation scope of `without_gil`: takes the lock back
// for a moment (context: the saved thread state) and runs the pending signal
// handlers; true when one raised (Ctrl-C's KeyboardInterrupt), which then
// stays set for the caller.
bool interrupt_pending(void* thread_state);

// Runs `f` with the interpreter lock released; exceptions pass through after
// the lock is retaken. The core's cancellation points inside `f` stop it when
// an interrupt arrives (cancel.h); `guarded` then raises the interrupt.
template <class F>
decltype(auto) without_gil(F&& f) {
    struct Restore {
        PyThreadState* s;
        ~Restore() { PyEval_RestoreThread(s); }
    } restore{PyEval_SaveThread()};
    const CancelScope scope(&interrupt_pending, &restore.s);
    return f();
}

// Owned reference holder.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}  // steals
    Ref(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(r.release()) {}
    Ref& operator=(Ref&& r) noexcept {
        if (this != &r) {
            Py_XDECREF(o_);
            o_ = r.release();
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const { return o_ != nullptr; }
    // Throws PyErrSet when null (a failed C-API call).
    static Ref check(PyObject* o) {
        if (!o) throw PyErrSet{};
        return Ref(o);
    }

private:
    PyObject* o_ = nullptr;
};

// --------------------------------------------------------- argument parsing

// Positional-or-keyword arguments by name. `out[i]` is a borrowed reference,
// or null where the caller left the argument out (then its default applies).
// Missing required arguments, unknown keywords and duplicates raise TypeError.
void parse_args(const char* fname, std::initializer_list<const char*> names, std::size_t n_required,
                PyObject* args, PyObject* kwargs, PyObject** out);
// The same for names known only at run time (declared members).
void parse_args(const char* fname, std::span<const char* const> names, std::size_t n_required, PyObject* args,
                PyObject* kwargs, PyObject** out);

// Converters. With `arg` set, a TypeError or OverflowError (a negative or too
// large integer) is raised as "argument '{arg}': {reason}"; with `arg` null
// the reason stands alone.
// Raises `exc_type` with `reason`, prefixed as above when `arg` is set.
[[noreturn]] void throw_conversion_error(PyObject* exc_type, const char* arg, const std::string& reason);
std::uint64_t to_u64(PyObject* o, const char* arg);
std::int64_t to_i64(PyObject* o, const char* arg);
double to_f64(PyObject* o, const char* arg);
// A Python or NumPy boolean (integers are refused).
bool is_bool_scalar(PyObject* o);
bool to_bool(PyObject* o, const char* arg);
std::string to_str(PyObject* o, const char* arg);
std::vector<double> to_f64_list(PyObject* o, const char* arg);
// A sequence of sequences of numbers (a list of lists, a two-dimensional
// array), row by row; rows may differ in length.
std::vector<std::vector<double>> to_f64_rows(PyObject* o, const char* arg);
std::vector<std::int64_t> to_i64_list(PyObject* o, const char* arg);
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* arg);
// A sequence (not a single string) of strings; otherwise TypeError
// "argument '{arg}': expected {what}".
std::vector<std::string> to_str_list(PyObject* o, const char* arg, const char* what);

// A checked, not yet copied, 2-D float64 array argument.
class Array2 {
public:
    Array2() = default;
    Array2(PyObject* o, const char* arg);  // type checks only
    Array2(Array2&&) noexcept;
    Array2& operator=(Array2&&) noexcept;
    ~Array2();
    std::size_t rows() const;
    std::size_t cols() const;
    // The one copy into the core's own matrix (lock held).
    Matrix to_matrix() const;
    // The array's own values lent to the core (Matrix::borrow) where they lie
    // in one block; otherwise the copy of to_matrix. The
    // loan lasts as long as this object, which keeps the buffer (and so the
    // array's size and place) held.
    Matrix lend() const;

private:
    // The values lie row after row in one block, aligned for float64 reads
    // (a misaligned array is read value by value).
    bool one_block() const;

    Py_buffer view_{};
    bool held_ = false;
};

Matrix to_array2(PyObject* o, const char* arg);

// ------------------------------------------------------------ result objects

PyObject* new_f64_array1(std::vector<double>&& v);
PyObject* new_f64_array2(std::vector<double>&& v, std::size_t rows, std::size_t cols);
PyObject* new_i64_array1(std::vector<std::int64_t>&& v);
PyObject* py_str(const std::string& s);
PyObject* py_bool(bool b);
PyObject* py_list_of_str(const std::vector<std::string>& v);
// New Python lists of ints or floats.
PyObject* py_int_list(const std::vector<std::int32_t>& v);
PyObject* py_int_list(const std::vector<std::uint64_t>& v);
PyObject* py_float_list(const std::vector<double>& v);
PyObject* properties_to_dict(const LearnerProperties& p);
PyObject* importances_to_list(const FeatureImportances& imp);
// A new list of 2-tuples (name, value(second)); `value` returns a new
// reference or null with a Python error set.
template <class T, class MakeValue>
PyObject* named_pairs_to_list(const std::vector<std::pair<std::string, T>>& pairs, MakeValue value) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Ref name(py_str(pairs[i].first));
        Ref val = Ref::check(value(pairs[i].second));
        PyObject* t = PyTuple_Pack(2, name.get(), val.get());
        if (!t) throw PyErrSet{};
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// ------------------------------------------------------------ shared steps

bool is_integer(PyObject* y);
std::vector<std::uint64_t> extract_class_labels(PyObject* y);
std::vector<double> extract_regression_target(PyObject* y);  // converts + checks finite
void check_finite_target(const std::vector<double>& values);
void validate_sample_weight(const std::vector<double>& w, std::size_t n);
std::vector<std::uint64_t> extract_treatment_labels(const std::vector<std::int64_t>& codes);

struct FitResult {
    std::unique_ptr<TrainedModel> model;
    bool is_classif;
};
// Decides the task kind from y, builds the task and trains with the lock
// released.
FitResult fit_learner_cat(Learner& learner, Matrix&& x, PyObject* y,
                          const std::optional<std::vector<std::uint64_t>>& categorical,
                          std::optional<std::vector<double>>&& weights);

PyObject* predict_values(const TrainedModel& model, const Array2& x);
PyObject* predict_proba_values(const TrainedModel& model, const Array2& x);
void save_model(const TrainedModel* model, const std::string& path);
std::unique_ptr<TrainedModel> load_model_checked(const std::string& path, const std::string& expected);

std::vector<std::pair<double, double>> parse_coords(PyObject* coords);
// parse_coords for a matrix of `rows` rows: ValueError "coords length ({})
// must match number of samples ({})" (pairs, rows) unless there is one pair
// per row.
std::vector<std::pair<double, double>> parse_coords_for_rows(PyObject* coords, std::size_t rows);
// A new (N, 2) float64 array of the locations, row i holding location i.
PyObject* new_coords_array(const std::vector<std::pair<double, double>>& coords);
// NotImplementedError for the class `name`, whose trained models wrap another
// trained model and so have no model-file form: save and load both refuse,
// fitted or not.
[[noreturn]] void refuse_wrapped_persistence(const std::string& name);

}  // namespace orvex::py

namespace orvex::py {
// Checks a base-learner identifier against the registry; ValueError
// "unknown base learner id \"{}\"; valid ids: ..." otherwise.
void validate_learner_id(const std::string& id);
}  // namespace orvex::py
