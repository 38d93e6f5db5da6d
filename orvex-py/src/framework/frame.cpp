/*
 * Turns Python call arguments into C++ values and C++ results and failures back into Python
 * objects and exceptions, and holds the fit, predict, save, load and coordinate steps the
 * generated classes share. parse_args fills one slot per declared name, and the to_* readers and
 * Array2 convert each slot, naming the argument in their TypeError or OverflowError. A failure
 * sets a Python exception and throws PyErrSet as a marker. set_python_error_from_current, called
 * inside a catch block, keeps that exception or maps any other C++ exception onto a Python one.
 * Python objects are converted while the interpreter lock is held, and core training and
 * prediction run under without_gil.
 */
#include "framework/frame.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "kernels/rules.h"
#include "saved_model.h"

namespace nb = nanobind;

namespace orvex::py {

// ====================================================================== errors

// Every message reaches Python through here. The text is passed with its
// length, so a NUL byte inside it (from a user's key or a file's string) does
// not cut it short, and bytes that are not UTF-8 show as \xNN escapes rather
// than turning the error into a UnicodeDecodeError that hides it.
void set_error(PyObject* exc_type, std::string_view msg) {
    // The "backslashreplace" handler turns each invalid byte into a \xNN escape rather than
    // failing. If the decode still fails (out of memory), text is null and the decoder's own
    // exception is the one left pending.
    Ref text(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "backslashreplace"));
    if (text) PyErr_SetObject(exc_type, text.get());
}

// Only a marker travels through the C++ unwinding; the message lives in Python's error indicator
// until the boundary hands it to the interpreter.
void throw_py(PyObject* exc_type, const std::string& msg) {
    set_error(exc_type, msg);
    throw PyErrSet{};
}

// Only the DimensionMismatch and InvalidParameter kinds of core error become ValueError (input the
// caller can correct); every other kind becomes RuntimeError. The text is e.display() in both
// cases.
void orvex_err(const OrvexError& e) {
    PyObject* type = (e.kind() == OrvexError::Kind::DimensionMismatch ||
                      e.kind() == OrvexError::Kind::InvalidParameter)
                         ? PyExc_ValueError
                         : PyExc_RuntimeError;
    set_error(type, e.display());
}

// The type is created once, on the first call, and kept for the process. It derives from
// BaseException rather than Exception, so an `except Exception` in user code does not swallow it.
PyObject* internal_error_type() {
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "_orvex.InternalError",
        "A violated internal precondition of the orvex core (a bug, not bad input). The call was aborted; the "
        "interpreter and the module stay usable.",
        PyExc_BaseException, nullptr);
    return type;
}

// thread_state points at the PyThreadState* saved when the lock was released. The lock is retaken
// so that signal handlers can run, then given back, and the new state is stored where the caller's
// later restore will read it.
bool interrupt_pending(void* thread_state) {
    auto* saved = static_cast<PyThreadState**>(thread_state);
    PyEval_RestoreThread(*saved);
    // Non-zero means a handler raised (KeyboardInterrupt for Ctrl-C), and that exception stays
    // pending for the caller to report.
    const bool raised = PyErr_CheckSignals() != 0;
    *saved = PyEval_SaveThread();
    return raised;
}

// Must be called from inside a catch block: the bare `throw;` rethrows the active exception so
// that the ladder below can sort it. The specific types come before std::exception, so each
// reaches its own branch even if it derives from that base.
void set_python_error_from_current() {
    try {
        throw;
    } catch (const PyErrSet&) {
        // A null return with no exception set is reported by the interpreter as a SystemError of
        // its own, so an explicit one with a clearer text is set here.
        if (!PyErr_Occurred()) set_error(PyExc_SystemError, "error flagged without an exception set");
    } catch (const Cancelled&) {
        // The handler's exception is set; a stop requested otherwise is
        // still an interrupt.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const OrvexException& e) {
        orvex_err(e.error());
    } catch (const PreconditionError& e) {
        set_error(internal_error_type(), e.what());
    } catch (const AllocationError& e) {
        set_error(PyExc_MemoryError, e.what());  // what was asked for, and how much
    } catch (const std::bad_alloc&) {
        set_error(PyExc_MemoryError, "out of memory");
    } catch (const std::exception& e) {
        set_error(internal_error_type(), e.what());
    } catch (...) {
        set_error(internal_error_type(), "unknown internal error");
    }
}

// ============================================================ argument parsing

void parse_args(const char* fname, std::initializer_list<const char*> names, std::size_t n_required,
                PyObject* args, PyObject* kwargs, PyObject** out) {
    // Forwards the braced list as a span, so both call styles share one parser.
    parse_args(fname, std::span<const char* const>(names.begin(), names.size()), n_required, args, kwargs, out);
}

void parse_args(const char* fname, std::span<const char* const> names, std::size_t n_required, PyObject* args,
                PyObject* kwargs, PyObject** out) {
    // Every slot starts null, and null means "left out": convert_arg later turns that into the
    // declared default, or refuses the call when there is none.
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    // A null args is treated as no positional arguments.
    const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
    // Example: names {a, b} with three positionals gives "f() takes at most 2 argument(s) (3
    // given)".
    if (npos > static_cast<Py_ssize_t>(n))
        throw_type_error(format("{}() takes at most {} argument(s) ({} given)", fname, n, npos));
    // These are borrowed references from the tuple, valid for the duration of the call that owns
    // args.
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t klen = 0;
            // A key that is not a str, or that cannot be encoded as UTF-8, gives TypeError;
            // PyErr_Clear first drops any encoding error so that it does not mask the TypeError.
            const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
            if (!k) {
                PyErr_Clear();
                throw_type_error(format("{}() keywords must be strings", fname));
            }
            // Linear search by length and bytes, so a name matches only exactly. idx stays n when
            // no name matches.
            std::size_t idx = n;
            std::size_t j = 0;
            for (const char* name : names) {
                if (std::strlen(name) == static_cast<std::size_t>(klen) && std::memcmp(name, k, klen) == 0) idx = j;
                ++j;
            }
            if (idx == n) throw_type_error(format("{}() got an unexpected keyword argument '{}'", fname, std::string(k, klen)));
            // A keyword whose slot is already filled was also given positionally. Example: names
            // {a, b} and f(1, a=2) fill slot 0 twice, giving "multiple values for argument 'a'".
            if (out[idx]) throw_type_error(format("{}() got multiple values for argument '{}'", fname, std::string(k, klen)));
            out[idx] = value;
        }
    }
    // Only the first n_required slots must be filled. Example: names {x, y, w}, n_required 2 and
    // f(x=...) give "missing required argument 'y'".
    std::size_t j = 0;
    for (const char* name : names) {
        if (j < n_required && !out[j])
            throw_type_error(format("{}() missing required argument '{}'", fname, name));
        ++j;
    }
}

// Falls back to "object" whenever the name cannot be read, and clears that error so it cannot
// replace the message being built from the name.
static std::string type_name(PyObject* o) {
    Ref name(PyType_GetName(Py_TYPE(o)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len);
    if (!s) {
        PyErr_Clear();
        return "object";
    }
    return std::string(s, static_cast<std::size_t>(len));
}

// Rewrites a pending TypeError or OverflowError (a negative or too large
// integer) as "argument '{arg}': {message}" of the same type, so the caller
// learns which of several arguments was refused.
[[noreturn]] static void rethrow_conversion(const char* arg) {
    // With no argument name, or for any other exception (ValueError, MemoryError, a
    // UnicodeEncodeError), the pending exception is left untouched and rethrown.
    PyObject* const kind = !arg                                          ? nullptr
                           : PyErr_ExceptionMatches(PyExc_TypeError)     ? PyExc_TypeError
                           : PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                                                                         : nullptr;
    if (kind) {
        PyObject *t, *v, *tb;
        // PyErr_Fetch hands over all three references and clears the indicator; the Refs release
        // them on every path.
        PyErr_Fetch(&t, &v, &tb);
        Ref rt(t), rv(v), rtb(tb);
        // "conversion failed" stands in when str() of the exception value cannot be obtained or
        // encoded.
        std::string inner = "conversion failed";
        if (v) {
            Ref s(PyObject_Str(v));
            if (s) {
                Py_ssize_t len = 0;
                const char* c = PyUnicode_AsUTF8AndSize(s.get(), &len);
                if (c) inner.assign(c, static_cast<std::size_t>(len));
            }
            // Drops any error left by str() or by encoding, so that throw_conversion_error sets a
            // single fresh exception.
            PyErr_Clear();
        }
        throw_conversion_error(kind, arg, inner);
    }
    throw PyErrSet{};
}

// Example: arg "alpha" with reason "must be real number, not str" gives "argument 'alpha': must be
// real number, not str". With a null arg the reason is used alone.
void throw_conversion_error(PyObject* exc_type, const char* arg, const std::string& reason) {
    if (arg) throw_py(exc_type, format("argument '{}': {}", arg, reason));
    throw_py(exc_type, reason);
}

[[noreturn]] static void conversion_type_error(const char* arg, const std::string& reason) {
    throw_conversion_error(PyExc_TypeError, arg, reason);
}

// PyNumber_Index accepts ints and objects with __index__ (NumPy integers) and refuses floats with
// TypeError. A negative value or one above 2^64-1 gives OverflowError, which is then prefixed with
// the argument name.
std::uint64_t to_u64(PyObject* o, const char* arg) {
    Ref idx(PyNumber_Index(o));
    if (!idx) rethrow_conversion(arg);
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // -1 is also the legitimate value 2^64-1, so a failure is recognised only by a pending error.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_conversion(arg);
    return v;
}

// Same as to_u64, but for the signed 64-bit range; -1 is a valid value, hence the PyErr_Occurred
// check.
std::int64_t to_i64(PyObject* o, const char* arg) {
    Ref idx(PyNumber_Index(o));
    if (!idx) rethrow_conversion(arg);
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) rethrow_conversion(arg);
    return v;
}

// PyFloat_AsDouble also takes ints and objects with __float__ or __index__, so 3 gives 3.0. A str
// gives TypeError.
double to_f64(PyObject* o, const char* arg) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) rethrow_conversion(arg);
    return v;
}

// NumPy's boolean scalar (what indexing a bool array or comparing scalars
// gives) is a boolean too. It cannot be subclassed, so an exact type match
// suffices; when NumPy is not loaded no object can be one.
static bool is_numpy_bool(PyObject* o) {
    // Looks NumPy up in sys.modules without importing it, so this check never loads NumPy.
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return false;
    PyObject* numpy = PyDict_GetItemString(modules, "numpy");  // borrowed
    if (!numpy) return false;
    // numpy.bool_ is looked up on every call. A missing attribute is read as "not a NumPy
    // boolean", never as an error.
    Ref type(PyObject_GetAttrString(numpy, "bool_"));
    if (!type) {
        PyErr_Clear();
        return false;
    }
    return reinterpret_cast<PyObject*>(Py_TYPE(o)) == type.get();
}

bool is_bool_scalar(PyObject* o) { return PyBool_Check(o) || is_numpy_bool(o); }

bool to_bool(PyObject* o, const char* arg) {
    // Only True/False and NumPy booleans are accepted. Example: to_bool(1, "verbose") raises
    // TypeError "argument 'verbose': 'int' object cannot be converted to 'bool'".
    if (PyBool_Check(o)) return o == Py_True;
    if (!is_numpy_bool(o))
        conversion_type_error(arg, format("'{}' object cannot be converted to 'bool'", type_name(o)));
    // A failing truth test leaves its exception pending and is rethrown as it is.
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw PyErrSet{};
    return truth == 1;
}

std::string to_str(PyObject* o, const char* arg) {
    // Only str is accepted; bytes and other objects are refused with TypeError before any encoding
    // is tried.
    if (!PyUnicode_Check(o)) conversion_type_error(arg, format("'{}' object cannot be converted to 'str'", type_name(o)));
    Py_ssize_t len = 0;
    // Encoding fails on lone surrogates with UnicodeEncodeError, which is not a TypeError, so
    // rethrow_conversion passes it on unprefixed. The explicit length keeps embedded NUL
    // characters.
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) rethrow_conversion(arg);
    return std::string(s, static_cast<std::size_t>(len));
}

// A one-dimensional buffer, when `o` offers one (NumPy arrays do).
struct Buffer1 {
    Py_buffer view{};
    bool ok = false;
    explicit Buffer1(PyObject* o) {
        // Text and byte strings never take the buffer route, so they are never read as raw numeric
        // memory; the callers refuse str or walk such objects item by item.
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return;
        // PyBUF_RECORDS_RO asks for format, shape and strides, read-only, so strided and reversed
        // views are accepted as they are.
        if (PyObject_CheckBuffer(o) && PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) == 0) {
            ok = true;
        } else {
            // Clears the failed request; with ok false, callers fall back to the sequence path.
            PyErr_Clear();
        }
    }
    ~Buffer1() {
        if (ok) PyBuffer_Release(&view);
    }
    // The element format without byte-order prefix, or "" for non-native order.
    std::string fmt() const {
        // A null format means unsigned bytes under the buffer protocol. '@' and '=' mean native
        // order; '<' is accepted as native on the stated assumption. '>' and '!' give "", which
        // matches no format code, so big-endian arrays go through the per-item path.
        std::string f = view.format ? view.format : "B";
        if (!f.empty() && (f[0] == '@' || f[0] == '=')) f.erase(0, 1);
        else if (!f.empty() && f[0] == '<') f.erase(0, 1);  // x86-64 is little-endian
        else if (!f.empty() && (f[0] == '>' || f[0] == '!')) return "";
        return f;
    }
    // Reads element i through the first-dimension stride, which may be negative; memcpy also
    // tolerates unaligned data. Only meaningful for one-dimensional views.
    template <class T>
    T at(Py_ssize_t i) const {
        T v;
        std::memcpy(&v, static_cast<const char*>(view.buf) + i * view.strides[0], sizeof v);
        return v;
    }
};

// Tries each struct code in turn. The code and the item size must both match the C type, so a code
// whose C size differs is not misread. conv receives the value, typed as the element type, and its
// index. Formats not listed (half floats 'e', complex, object 'O', big-endian) return false.
template <class Out, class Fn>
static bool read_numeric_buffer(const Buffer1& b, std::vector<Out>& out, Fn&& conv) {
    const std::string f = b.fmt();
    const Py_ssize_t n = b.view.shape[0];
    // out is sized before any match; when false is returned, callers discard it.
    out.resize(static_cast<std::size_t>(n));
#define ORVEX_READ(CODE, T)                                                                   \
    if (f == CODE && b.view.itemsize == static_cast<Py_ssize_t>(sizeof(T))) {               \
        for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = conv(b.template at<T>(i), i); \
        return true;                                                                          \
    }
    ORVEX_READ("d", double)
    ORVEX_READ("f", float)
    ORVEX_READ("b", signed char)
    ORVEX_READ("B", unsigned char)
    ORVEX_READ("h", short)
    ORVEX_READ("H", unsigned short)
    ORVEX_READ("i", int)
    ORVEX_READ("I", unsigned int)
    ORVEX_READ("l", long)
    ORVEX_READ("L", unsigned long)
    ORVEX_READ("q", long long)
    ORVEX_READ("Q", unsigned long long)
#undef ORVEX_READ
    // A bool array may hold any byte (np.frombuffer, views): NumPy reads
    // non-zero as True, and copying such a byte into a C++ bool is undefined.
    if (f == "?" && b.view.itemsize == 1) {
        for (Py_ssize_t i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = conv(b.template at<unsigned char>(i) != 0, i);
        return true;
    }
    return false;
}

// Includes 'e' (half float) even though read_numeric_buffer cannot read it: to_i64_list uses this
// to keep float arrays of every width out of the buffer path.
static bool is_float_format(const std::string& f) { return f == "d" || f == "f" || f == "e"; }

// Tries, in order: refuse a str, then the one-dimensional numeric buffer fast path, then a generic
// sequence read item by item. A buffer that is not one-dimensional, or whose format is unread,
// falls through to the sequence path.
std::vector<double> to_f64_list(PyObject* o, const char* arg) {
    if (PyUnicode_Check(o)) conversion_type_error(arg, "a str is not a sequence of numbers");
    {
        Buffer1 b(o);
        if (b.ok && b.view.ndim == 1) {
            std::vector<double> out;
            // Every numeric type is cast to double; 64-bit integers above 2^53 lose precision.
            if (read_numeric_buffer(b, out, [](auto v, Py_ssize_t) { return static_cast<double>(v); })) return out;
        }
    }
    // A non-sequence gives -1 from the ternary, and a failing len() gives -1 with an error; both
    // are cleared and reported as one TypeError naming the type.
    Py_ssize_t n = PySequence_Check(o) ? PySequence_Size(o) : -1;
    if (n < 0) {
        PyErr_Clear();
        conversion_type_error(arg, format("'{}' object is not a sequence of numbers", type_name(o)));
    }
    std::vector<double> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, i));
        // Example: [1, 2.5, True] gives [1.0, 2.5, 1.0], since bool is an int. A str item raises
        // TypeError, prefixed with the argument name.
        double v = PyFloat_AsDouble(item.get());
        if (v == -1.0 && PyErr_Occurred()) rethrow_conversion(arg);
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

// Each row goes through to_f64_list under the same argument name, so rows may differ in length. A
// 2-D ndarray works too, because each of its rows is a one-dimensional array read through the
// buffer.
std::vector<std::vector<double>> to_f64_rows(PyObject* o, const char* arg) {
    if (PyUnicode_Check(o)) conversion_type_error(arg, "a str is not a sequence of sequences of numbers");
    Py_ssize_t n = PySequence_Check(o) ? PySequence_Size(o) : -1;
    if (n < 0) {
        PyErr_Clear();
        conversion_type_error(arg, format("'{}' object is not a sequence of sequences of numbers", type_name(o)));
    }
    std::vector<std::vector<double>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref row = Ref::check(PySequence_GetItem(o, i));
        out.push_back(to_f64_list(row.get(), arg));
    }
    return out;
}

// Integer and bool buffers are read directly (bools become 0/1). Float arrays skip the buffer path
// and are refused item by item below. A buffer that is not one-dimensional is refused outright.
std::vector<std::int64_t> to_i64_list(PyObject* o, const char* arg) {
    if (PyUnicode_Check(o)) conversion_type_error(arg, "a str is not a sequence of integers");
    {
        Buffer1 b(o);
        if (b.ok && b.view.ndim == 1 && !is_float_format(b.fmt())) {
            std::vector<std::int64_t> out;
            bool overflow = false;
            bool done = read_numeric_buffer(b, out, [&](auto v, Py_ssize_t) {
                using T = decltype(v);
                // Only 8-byte unsigned elements can exceed the int64 maximum. Example: a uint64
                // array holding 2^63 sets the flag, and after the full read the call raises
                // OverflowError.
                if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
                    if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) overflow = true;
                }
                return static_cast<std::int64_t>(v);
            });
            if (done) {
                if (overflow)
                    throw_conversion_error(PyExc_OverflowError, arg,
                                           "integer value above 2^63 - 1 cannot be read as a signed 64-bit label");
                return out;
            }
        } else if (b.ok && b.view.ndim != 1) {
            // Applies to integer and float arrays alike. Example: a 2-D int array gives "expected
            // a one-dimensional sequence of integers, got an array with 2 dimension(s)", and a 0-d
            // array reports 0.
            conversion_type_error(arg, format("expected a one-dimensional sequence of integers, got an array with {} dimension(s)",
                                              b.view.ndim));
        }
    }
    Py_ssize_t n = PySequence_Check(o) ? PySequence_Size(o) : -1;
    if (n < 0) {
        PyErr_Clear();
        conversion_type_error(arg, format("'{}' object is not a sequence of integers", type_name(o)));
    }
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, i));
        // Float items are refused even when they are whole. Example: [1, 2.0] raises TypeError
        // "'float' object cannot be interpreted as an integer" at the second item.
        if (PyFloat_Check(item.get()))
            conversion_type_error(arg, format("'{}' object cannot be interpreted as an integer", type_name(item.get())));
        Ref idx(PyNumber_Index(item.get()));
        if (!idx) rethrow_conversion(arg);
        long long v = PyLong_AsLongLong(idx.get());
        if (v == -1 && PyErr_Occurred()) rethrow_conversion(arg);
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

// A single str is refused even though it is a sequence, so "ab" never becomes ["a", "b"]. `what`
// completes the message, such as "expected a sequence of strings".
std::vector<std::string> to_str_list(PyObject* o, const char* arg, const char* what) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) conversion_type_error(arg, format("expected {}", what));
    const Py_ssize_t n = PySequence_Size(o);
    // A sequence without a usable length leaves its own exception pending, which is rethrown
    // unchanged.
    if (n < 0) throw PyErrSet{};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, i));
        out.push_back(to_str(item.get(), arg));
    }
    return out;
}

// Only integer codes take the buffer path, so float, bool and object arrays go item by item
// through to_u64 and give the same errors as lists do.
std::vector<std::uint64_t> to_u64_list(PyObject* o, const char* arg) {
    if (PyUnicode_Check(o)) conversion_type_error(arg, "a str is not a sequence of integers");
    {
        // Integer arrays are read through their buffer; everything else
        // (floats, booleans, objects) goes item by item below, so the
        // accepted values and errors stay those of the per-item path.
        Buffer1 b(o);
        const std::string f = b.ok ? b.fmt() : "";
        if (b.ok && b.view.ndim == 1 && f.size() == 1 && std::strchr("bBhHiIlLqQ", f[0])) {
            std::vector<std::uint64_t> out;
            bool negative = false;
            // Negative signed elements are flagged and the read continues; the error is raised
            // once the read is done. Example: an int8 array [-1] gives OverflowError "can't
            // convert negative int to unsigned".
            read_numeric_buffer(b, out, [&](auto v, Py_ssize_t) {
                if constexpr (std::is_signed_v<decltype(v)>) {
                    if (v < 0) negative = true;
                }
                return static_cast<std::uint64_t>(v);
            });
            if (negative) throw_conversion_error(PyExc_OverflowError, arg, "can't convert negative int to unsigned");
            return out;
        }
    }
    Py_ssize_t n = PySequence_Check(o) ? PySequence_Size(o) : -1;
    if (n < 0) {
        PyErr_Clear();
        conversion_type_error(arg, format("'{}' object is not a sequence of integers", type_name(o)));
    }
    std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::check(PySequence_GetItem(o, i));
        out[static_cast<std::size_t>(i)] = to_u64(item.get(), arg);
    }
    return out;
}

// ---------------------------------------------------------------- arrays

static PyObject* ndarray_type() {
    // NumPy is imported on the first call and numpy.ndarray is cached for the process. A failed
    // import leaves the cached value null.
    static PyObject* type = [] {
        Ref np(PyImport_ImportModule("numpy"));
        if (!np) return static_cast<PyObject*>(nullptr);
        return PyObject_GetAttrString(np.get(), "ndarray");
    }();
    // Every caller needs the type for PyObject_IsInstance, so a missing one aborts the conversion.
    if (!type) throw PyErrSet{};
    return type;
}

// The checks run in a fixed order: an ndarray (subclasses accepted), then a buffer, then the
// float64 format, then two dimensions. Example: a 1-D float32 array is reported for its element
// format, not for its dimension count.
Array2::Array2(PyObject* o, const char* arg) {
    int is_nd = PyObject_IsInstance(o, ndarray_type());
    if (is_nd < 0) throw PyErrSet{};
    if (!is_nd)
        conversion_type_error(arg, format("expected a 2-dimensional numpy.ndarray of float64, got '{}'", type_name(o)));
    // Object arrays and the like have no buffer; their request fails and the error is replaced
    // with a plain TypeError.
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) != 0) {
        // Object arrays and the like offer no buffer.
        PyErr_Clear();
        conversion_type_error(arg, "expected a 2-dimensional numpy.ndarray of float64");
    }
    // Set as soon as the buffer is held, so that the destructor releases it even when one of the
    // checks below throws from the constructor.
    held_ = true;
    std::string f = view_.format ? view_.format : "";
    // Same byte-order rule as Buffer1: native, standard and little-endian are all accepted.
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.erase(0, 1);
    if (f != "d" || view_.itemsize != 8)
        conversion_type_error(arg, format("expected a 2-dimensional numpy.ndarray of float64 in native byte order, got "
                                          "element format '{}'",
                                          view_.format ? view_.format : "?"));
    // Example: an array of shape (3,) gives "got 1 dimension(s)".
    if (view_.ndim != 2)
        conversion_type_error(arg, format("expected a 2-dimensional numpy.ndarray of float64, got {} dimension(s)",
                                          view_.ndim));
}

// The moved-from object stops holding the view, so only one of the two ever releases the buffer.
Array2::Array2(Array2&& o) noexcept : view_(o.view_), held_(o.held_) { o.held_ = false; }
Array2& Array2::operator=(Array2&& o) noexcept {
    if (this != &o) {
        // Releases any buffer this object already holds before taking the other's, so no view is
        // left unreleased.
        if (held_) PyBuffer_Release(&view_);
        view_ = o.view_;
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}
Array2::~Array2() {
    if (held_) PyBuffer_Release(&view_);
}
std::size_t Array2::rows() const { return static_cast<std::size_t>(view_.shape[0]); }
std::size_t Array2::cols() const { return static_cast<std::size_t>(view_.shape[1]); }

// Makes one copy of the array into a row-major Matrix. A C-contiguous aligned array is copied in
// one range; any other layout (a transpose, a slice, negative strides) is copied element by
// element through both strides.
Matrix Array2::to_matrix() const {
    const std::size_t r = rows(), c = cols();
    const char* base = static_cast<const char*>(view_.buf);
    const Py_ssize_t s0 = view_.strides[0], s1 = view_.strides[1];
    // Example: a C-ordered 4x3 array has strides (24, 8) and takes this branch. Its transpose,
    // strides (8, 24), takes the strided loop.
    if (one_block()) {
        // One pass: the copy itself, without zero-filling the matrix first.
        const auto* first = reinterpret_cast<const double*>(base);
        // An empty array gets a zero-size vector and is never read, since an empty buffer's
        // pointer need not point anywhere.
        return Matrix(r, c, r == 0 || c == 0 ? std::vector<double>(r * c) : std::vector<double>(first, first + r * c));
    }
    Matrix m(r, c);
    double* dst = m.data().data();
    for (std::size_t i = 0; i < r; ++i) {
        const char* row = base + static_cast<Py_ssize_t>(i) * s0;
        for (std::size_t j = 0; j < c; ++j)
            std::memcpy(dst + i * c + j, row + static_cast<Py_ssize_t>(j) * s1, sizeof(double));
    }
    return m;
}

// True only when rows are packed 8-byte doubles with no padding and the base pointer is aligned
// for double. Example: a 5x1 array with strides (8, 8) passes, because 8 * 1 == 8.
bool Array2::one_block() const {
    return view_.strides[1] == 8 && view_.strides[0] == static_cast<Py_ssize_t>(8 * cols()) &&
           reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
}

// Where the layout allows, Matrix::borrow receives the buffer's own pointer instead of a copy.
// That memory stays held only through this object's buffer view, which the destructor releases.
// Empty and non-block arrays are copied.
Matrix Array2::lend() const {
    if (rows() == 0 || cols() == 0 || !one_block()) return to_matrix();
    return Matrix::borrow(rows(), cols(), static_cast<const double*>(view_.buf));
}

// The temporary Array2 makes its one copy and releases the buffer at the end of this statement.
Matrix to_array2(PyObject* o, const char* arg) { return Array2(o, arg).to_matrix(); }

// ============================================================ result objects

PyObject* new_f64_array1(std::vector<double>&& v) {
    // The moved-in vector is placed on the heap so that the NumPy array can use its storage
    // directly, without a copy.
    auto* heap = new std::vector<double>(std::move(v));
    // The capsule owns the vector: the deleter runs once the array built over it is freed.
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    nb::ndarray<nb::numpy, double, nb::ndim<1>> arr(heap->data(), {heap->size()}, owner);
    // release() hands the new reference to the caller, who then owns the array.
    return arr.cast().release().ptr();
}

// The caller must pass v.size() == rows * cols; the data is laid out in C order (row after row).
PyObject* new_f64_array2(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
    auto* heap = new std::vector<double>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig> arr(heap->data(), {rows, cols}, owner);
    return arr.cast().release().ptr();
}

PyObject* new_i64_array1(std::vector<std::int64_t>&& v) {
    auto* heap = new std::vector<std::int64_t>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<std::int64_t>*>(p); });
    nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> arr(heap->data(), {heap->size()}, owner);
    return arr.cast().release().ptr();
}

// The explicit length keeps embedded NULs. Invalid UTF-8 leaves a UnicodeDecodeError pending, and
// the call throws.
PyObject* py_str(const std::string& s) {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw PyErrSet{};
    return o;
}

PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* py_list_of_str(const std::vector<std::string>& v) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    // PyList_SetItem takes over the new reference from py_str, so nothing is released here.
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_str(v[i]));
    return list.release();
}

namespace {
// make must return a new reference, or null with an error set; PyList_SetItem takes that reference
// over.
template <class T, class Make>
PyObject* py_list(const std::vector<T>& v, Make make) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Ref::check(make(v[i])).release()) != 0)
            throw PyErrSet{};
    return list.release();
}
}  // namespace

PyObject* py_int_list(const std::vector<std::int32_t>& v) { return py_list(v, [](std::int32_t x) { return PyLong_FromLong(x); }); }
PyObject* py_int_list(const std::vector<std::uint64_t>& v) {
    return py_list(v, [](std::uint64_t x) { return PyLong_FromUnsignedLongLong(x); });
}
PyObject* py_float_list(const std::vector<double>& v) { return py_list(v, [](double x) { return PyFloat_FromDouble(x); }); }

// The keys are written in this fixed order. PyDict_SetItemString adds its own references to
// Py_True and Py_False, so the borrowed singletons need no extra reference.
PyObject* properties_to_dict(const LearnerProperties& p) {
    Ref d = Ref::check(PyDict_New());
    const std::pair<const char*, bool> items[] = {
        {"supports_classification", p.supports_classification},
        {"supports_regression", p.supports_regression},
        {"supports_weights", p.supports_weights},
        {"supports_proba", p.supports_proba},
        {"supports_nan", p.supports_nan},
        {"supports_categorical", p.supports_categorical},
        {"provides_feature_importance", p.provides_feature_importance},
        {"serializable", p.serializable},
    };
    for (auto& [k, v] : items)
        if (PyDict_SetItemString(d.get(), k, v ? Py_True : Py_False) != 0) throw PyErrSet{};
    return d.release();
}

PyObject* importances_to_list(const FeatureImportances& imp) {
    return named_pairs_to_list(imp, PyFloat_FromDouble);
}

// ============================================================== shared steps

bool is_integer(PyObject* y) {
    // An object with a NumPy-style dtype is decided by its kind alone: 'b' (bool), 'i' and 'u'
    // count as integer, and any other kind ('f', 'O', 'U') does not, whatever the values.
    Ref dtype(PyObject_GetAttrString(y, "dtype"));
    if (dtype) {
        Ref kind(PyObject_GetAttrString(dtype.get(), "kind"));
        if (kind && PyUnicode_Check(kind.get())) {
            Py_ssize_t len = 0;
            const char* k = PyUnicode_AsUTF8AndSize(kind.get(), &len);
            if (!k) {
                PyErr_Clear();
                return false;
            }
            return len == 1 && (k[0] == 'b' || k[0] == 'i' || k[0] == 'u');
        }
    }
    // Reached for objects without a dtype (or whose kind is not a str); PyErr_Clear drops the
    // failed attribute lookup before the trial conversion.
    PyErr_Clear();
    try {
        // A trial read decides: [0, 1, 1] is integer, while [0.0, 1.0] is not, because float items
        // are refused. Only PyErrSet is caught; other exceptions propagate.
        to_i64_list(y, nullptr);
        return true;
    } catch (const PyErrSet&) {
        PyErr_Clear();
        return false;
    }
}

// Every failure along the way (no dtype, a kind that is not a str, an encoding error) reads as
// "not this kind", with the error cleared.
static bool dtype_kind_is(PyObject* y, char want) {
    Ref dtype(PyObject_GetAttrString(y, "dtype"));
    if (!dtype) {
        PyErr_Clear();
        return false;
    }
    Ref kind(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind || !PyUnicode_Check(kind.get())) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(kind.get(), &len);
    if (!k) {
        PyErr_Clear();
        return false;
    }
    return len == 1 && k[0] == want;
}

std::vector<std::uint64_t> extract_class_labels(PyObject* y) {
    Ref converted;
    // A bool array is turned into an int64 array first, so False and True become labels 0 and 1.
    if (dtype_kind_is(y, 'b')) {
        converted = Ref::check(PyObject_CallMethod(y, "astype", "s", "int64"));
        // converted keeps the new array alive while y points at it.
        y = converted.get();
    }
    std::vector<std::int64_t> v = to_i64_list(y, nullptr);
    std::vector<std::uint64_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Example: y = [0, 2, -1] gives "negative class label -1 at index 2". Labels are cast to
        // unsigned only after this check.
        if (v[i] < 0)
            throw_value_error(format("negative class label {} at index {}; class labels must be non-negative integers",
                                     v[i], i));
        out[i] = static_cast<std::uint64_t>(v[i]);
    }
    return out;
}

// Reports the first non-finite value with its index. Example: [1.0, nan] names index 1.
void check_finite_target(const std::vector<double>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            throw_value_error(format("regression target contains non-finite value {} at index {}; targets must be "
                                     "finite -- impute or filter missing values before fit",
                                     values[i], i));
}

std::vector<double> extract_regression_target(PyObject* y) {
    // A null argument name: conversion errors come without an "argument '...'" prefix.
    std::vector<double> v = to_f64_list(y, nullptr);
    check_finite_target(v);
    return v;
}

// The checks run in order: the count against n, then each element for finiteness and then sign,
// then that at least one weight is non-zero, then that the total is finite.
void validate_sample_weight(const std::vector<double>& w, std::size_t n) {
    if (w.size() != n)
        throw_value_error(format("sample_weight has {} element(s) but x has {} sample(s); one weight per sample is "
                                 "required",
                                 w.size(), n));
    bool any = false;
    double total = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!std::isfinite(w[i]))
            throw_value_error(format("sample_weight[{}] is {}; all sample weights must be finite (no NaN/inf)", i, w[i]));
        if (w[i] < 0) throw_value_error(format("sample_weight[{}] is {}; sample weights must be >= 0", i, w[i]));
        // -0.0 compares equal to zero and is not below it, so it passes the sign check and counts
        // as a zero weight.
        if (w[i] != 0) any = true;
        total += w[i];
    }
    // Example: [0, 0] gives "all 2 sample weights are zero". In the check after this one, [1e308,
    // 1e308] has finite weights whose total is inf, so it is refused.
    if (!any)
        throw_value_error(format("all {} sample weights are zero; at least one sample must have positive weight",
                                 w.size()));
    // Weighted sums and means would all overflow.
    if (!std::isfinite(total))
        throw_value_error(format("the {} sample weights sum to {}; their total must be finite (scale them down)",
                                 w.size(), total));
}

// Example: codes [0, 1, -2] give "negative treatment arm -2 at index 2". Otherwise each code is
// cast unchanged.
std::vector<std::uint64_t> extract_treatment_labels(const std::vector<std::int64_t>& codes) {
    std::vector<std::uint64_t> out(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] < 0)
            throw_value_error(format("negative treatment arm {} at index {}; treatment must be encoded as non-negative "
                                     "integers (0=control, 1=treated, ...)",
                                     codes[i], i));
        out[i] = static_cast<std::uint64_t>(codes[i]);
    }
    return out;
}

template <class TaskT>
static void finish_task(TaskT& task, const std::optional<std::vector<std::uint64_t>>& categorical,
                        std::optional<std::vector<double>>&& weights) {
    // Feature types are built from task.x, the matrix that make moved into the task.
    if (categorical) task.feature_types = build_feature_types(task.x, *categorical);
    if (weights) task.weights = std::move(*weights);  // checked by validate_sample_weight
}

// The task kind follows the target: is_integer picks classification (integer and bool arrays,
// lists of ints), and anything else is read as a finite regression target. Example: [0, 1, 1]
// trains a classifier, [0.5, 1.0] a regressor. The returned flag is true for classification.
FitResult fit_learner_cat(Learner& learner, Matrix&& x, PyObject* y,
                          const std::optional<std::vector<std::uint64_t>>& categorical,
                          std::optional<std::vector<double>>&& weights) {
    // Weights are checked against x.rows() here, before x is moved into the task.
    if (weights) validate_sample_weight(*weights, x.rows());
    if (is_integer(y)) {
        std::vector<std::uint64_t> labels = extract_class_labels(y);
        ClassificationTask task = ClassificationTask::make("py", std::move(x), std::move(labels));
        finish_task(task, categorical, std::move(weights));
        // All Python objects were converted above; only the core task is used while the
        // interpreter lock is released.
        auto model = without_gil([&] { return learner.train_classif_owned(std::move(task)); });
        return {std::move(model), true};
    }
    std::vector<double> values = extract_regression_target(y);
    RegressionTask task = RegressionTask::make("py", std::move(x), std::move(values));
    finish_task(task, categorical, std::move(weights));
    auto model = without_gil([&] { return learner.train_regress_owned(std::move(task)); });
    return {std::move(model), false};
}

// The copy out of the Python-owned buffer is made while the lock is held; only the prediction
// itself runs without it.
static Prediction run_predict(const TrainedModel& model, const Array2& x) {
    Matrix m = x.to_matrix();
    return without_gil([&] { return model.predict(m); });
}

// Class labels are cast to double, so both task kinds return a float64 array. Example: labels [0,
// 2] give array([0., 2.]).
PyObject* predict_values(const TrainedModel& model, const Array2& x) {
    Prediction p = run_predict(model, x);
    if (auto* c = std::get_if<ClassificationPrediction>(&p)) {
        std::vector<double> v(c->labels.size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(c->labels[i]);
        return new_f64_array1(std::move(v));
    }
    return new_f64_array1(std::move(std::get<RegressionPrediction>(p).values));
}

PyObject* predict_proba_values(const TrainedModel& model, const Array2& x) {
    Prediction p = run_predict(model, x);
    // Only a classification prediction that carries probabilities can answer; a regression model,
    // or a classifier without them, raises RuntimeError.
    auto* c = std::get_if<ClassificationPrediction>(&p);
    if (!c || !c->probabilities) throw_runtime_error("No probabilities available");
    // The matrix's buffer becomes the array's: no copy.
    ProbabilityMatrix& m = *c->probabilities;
    // The row-major probability data is moved into the new array, with the shape taken from the
    // matrix.
    return new_f64_array2(std::move(m.data), m.rows, m.cols);
}

static const char* const kNotFitted = "Model not fitted. Call fit() first.";
static const char* const kNoRecord =
    "this model type does not support save()/load(): it holds other trained models internally (a factory-built "
    "composite), and orvex's serialization format has no variant for composite models. Persist your training "
    "data/pipeline configuration and re-train instead";

// A null model means fit was never run, which gives RuntimeError. A false return from
// save_model_file is reported as NotImplementedError with kNoRecord.
void save_model(const TrainedModel* model, const std::string& path) {
    if (!model) throw_runtime_error(kNotFitted);
    if (!without_gil([&] { return save_model_file(*model, path); })) throw_py(PyExc_NotImplementedError, kNoRecord);
}

// Reading the file runs without the lock. A stored kind other than `expected` gives ValueError
// naming both kinds and the path.
std::unique_ptr<TrainedModel> load_model_checked(const std::string& path, const std::string& expected) {
    LoadedModel loaded = without_gil([&] { return load_model_file(path); });
    if (loaded.kind != expected)
        throw_value_error(format("expected a '{}' model in {}, found '{}'", expected, path, loaded.kind));
    return std::move(loaded.model);
}

// A 2-D float64 ndarray is read directly from its buffer. Any other input, including int or 1-D
// arrays, goes through the sequence path. Both paths end in the same finiteness check.
std::vector<std::pair<double, double>> parse_coords(PyObject* coords) {
    static const char* const kShapes =
        "coords must be a numpy array (Nx2), list of (x, y) tuples, or list of [x, y] lists";
    std::vector<std::pair<double, double>> out;
    bool done = false;
    int is_nd = PyObject_IsInstance(coords, ndarray_type());
    if (is_nd < 0) throw PyErrSet{};
    if (is_nd) {
        Py_buffer view{};
        if (PyObject_GetBuffer(coords, &view, PyBUF_RECORDS_RO) == 0) {
            std::string f = view.format ? view.format : "";
            if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.erase(0, 1);
            // Other ndarray formats and shapes leave done false and use the sequence path.
            // Example: an int array [[1, 2], [3, 4]] is read row by row there.
            if (view.ndim == 2 && f == "d" && view.itemsize == 8) {
                // Example: a (4, 3) float64 array gives "coords array must have 2 columns (X, Y),
                // got 3". The buffer is released before the throw.
                if (view.shape[1] != 2) {
                    Py_ssize_t c = view.shape[1];
                    PyBuffer_Release(&view);
                    throw_value_error(format("coords array must have 2 columns (X, Y), got {}", c));
                }
                const char* base = static_cast<const char*>(view.buf);
                for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
                    double a, b;
                    std::memcpy(&a, base + i * view.strides[0], 8);
                    // The second column is one column stride further along; memcpy handles strided
                    // and unaligned views.
                    std::memcpy(&b, base + i * view.strides[0] + view.strides[1], 8);
                    out.emplace_back(a, b);
                }
                done = true;
            }
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    if (!done) {
        // A str, or any object that is not a sequence, gives the same ValueError describing the
        // accepted shapes.
        if (PyUnicode_Check(coords) || !PySequence_Check(coords)) throw_value_error(kShapes);
        Py_ssize_t n = PySequence_Size(coords);
        if (n < 0) {
            PyErr_Clear();
            throw_value_error(kShapes);
        }
        // Tuples of numbers, then any sequences of numbers (the length rule
        // applies to the second form only).
        std::vector<std::vector<double>> items;
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item(PySequence_GetItem(coords, i));
            if (!item) {
                PyErr_Clear();
                throw_value_error(kShapes);
            }
            try {
                // Any conversion failure of a single item, such as a str or a non-numeric entry,
                // is replaced by the generic shapes ValueError.
                items.push_back(to_f64_list(item.get(), nullptr));
            } catch (const PyErrSet&) {
                PyErr_Clear();
                throw_value_error(kShapes);
            }
        }
        // The lengths are checked only once every item has been converted. Example: [(0, 0), (1,
        // 2, 3)] gives "coords[1] must have 2 elements, got 3".
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].size() != 2)
                throw_value_error(format("coords[{}] must have 2 elements, got {}", i, items[i].size()));
        for (auto& it : items) out.emplace_back(it[0], it[1]);
    }
    // Reports the first pair that holds NaN or inf, for array and sequence input alike.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!std::isfinite(out[i].first) || !std::isfinite(out[i].second))
            throw_value_error(format("coords[{}] = ({}, {}) must be finite (no NaN/inf) — non-finite coordinates "
                                     "silently corrupt spatial distance calculations",
                                     i, out[i].first, out[i].second));
    return out;
}

std::vector<std::pair<double, double>> parse_coords_for_rows(PyObject* coords, std::size_t rows) {
    std::vector<std::pair<double, double>> out = parse_coords(coords);
    // Example: 5 coordinate pairs for a 4-row x give "coords length (5) must match number of
    // samples (4)".
    if (out.size() != rows)
        throw_value_error(format("coords length ({}) must match number of samples ({})", out.size(), rows));
    return out;
}

PyObject* new_coords_array(const std::vector<std::pair<double, double>>& coords) {
    std::vector<double> flat = allocate<double>(checked_product(coords.size(), 2), "coordinates");
    // The layout is x0, y0, x1, y1, ..., which is the C order of the (N, 2) shape handed to
    // new_f64_array2.
    for (std::size_t i = 0; i < coords.size(); ++i) {
        flat[2 * i] = coords[i].first;
        flat[2 * i + 1] = coords[i].second;
    }
    return new_f64_array2(std::move(flat), coords.size(), 2);
}

// Always throws NotImplementedError, with the class name placed twice in the message.
void refuse_wrapped_persistence(const std::string& name) {
    throw_py(PyExc_NotImplementedError,
             format("{} does not support save()/load(): it wraps another trained model internally and orvex's "
                    "serialization format has no variant for composite models. Re-train it from the original data "
                    "instead (fit is the expensive part you'd want to skip; for {} the wrapped base model dominates "
                    "that cost, so persist your training data/pipeline configuration)",
                    name, name));
}

}  // namespace orvex::py
