// The module functions sign_test, wilcoxon_signed_rank and bootstrap_ci, and
// the TestResult objects the two paired tests return. The paired tests are
// short and keep the interpreter lock; the bootstrap releases it.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"
#include "module_function.h"
#include "stats/stats.h"

namespace orvex::py {
namespace {

// ------------------------------------------------------------ TestResult

struct TestResultObject {
    PyObject_HEAD
    PyObject* test;  // str
    double statistic;
    double p_value;
    bool significant;
};

TestResultObject* as_result(PyObject* o) { return reinterpret_cast<TestResultObject*>(o); }

void result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(as_result(self)->test);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* get_test(PyObject* self, void*) { return Py_NewRef(as_result(self)->test); }
PyObject* get_statistic(PyObject* self, void*) { return PyFloat_FromDouble(as_result(self)->statistic); }
PyObject* get_p_value(PyObject* self, void*) { return PyFloat_FromDouble(as_result(self)->p_value); }
PyObject* get_significant(PyObject* self, void*) { return py_bool(as_result(self)->significant); }

// Fixed-point with four decimals; NaN and the infinities by name.
std::string fixed4(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    const int len = std::snprintf(nullptr, 0, "%.4f", v);
    std::string s(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(s.data(), s.size(), "%.4f", v);
    s.resize(static_cast<std::size_t>(len));
    return s;
}

PyObject* result_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const TestResultObject& r = *as_result(self);
        const char* test = PyUnicode_AsUTF8AndSize(r.test, nullptr);
        if (!test) throw PyErrSet{};
        return py_str(format("TestResult(test='{}', statistic={}, p_value={}, significant={})", std::string(test),
                             fixed4(r.statistic), fixed4(r.p_value), std::string(r.significant ? "true" : "false")));
    });
}

PyGetSetDef kResultGetters[] = {
    {"test", &get_test, nullptr, nullptr, nullptr},
    {"statistic", &get_statistic, nullptr, nullptr, nullptr},
    {"p_value", &get_p_value, nullptr, nullptr, nullptr},
    {"significant", &get_significant, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Created on first use and kept for the process. Not a module attribute and
// not constructible from Python: instances come only from the tests.
PyTypeObject* test_result_type() {
    static PyObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
            {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
            {Py_tp_getset, kResultGetters},
            {0, nullptr},
        };
        static char name[] = "_orvex.TestResult";
        PyType_Spec spec{name, static_cast<int>(sizeof(TestResultObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return PyType_FromSpec(&spec);
    }();
    if (!type) throw PyErrSet{};
    return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_test_result(const char* test, const TestOutcome& outcome) {
    PyTypeObject* type = test_result_type();
    Ref name(py_str(test));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) throw PyErrSet{};
    TestResultObject& r = *as_result(self);
    r.test = name.release();
    r.statistic = outcome.statistic;
    r.p_value = outcome.p_value;
    r.significant = outcome.significant();
    return self;
}

// ------------------------------------------------------------ functions

PyObject* py_sign_test(std::vector<double> a, std::vector<double> b) {
    return new_test_result("Sign test", sign_test(a, b));
}

PyObject* py_wilcoxon_signed_rank(std::vector<double> a, std::vector<double> b) {
    return new_test_result("Wilcoxon signed-rank", wilcoxon_signed_rank(a, b));
}

PyObject* py_bootstrap_ci(std::vector<double> scores, double confidence, std::uint64_t n_bootstrap,
                          std::uint64_t seed) {
    const BootstrapInterval ci = without_gil([&] { return bootstrap_ci(scores, confidence, n_bootstrap, seed); });
    return Ref::check(Py_BuildValue("(ddd)", ci.mean, ci.lower, ci.upper)).release();
}

const DeclaredFunction kWilcoxon{"wilcoxon_signed_rank", "", py_wilcoxon_signed_rank, {"a"}, {"b"}};
const DeclaredFunction kBootstrap{"bootstrap_ci", "", py_bootstrap_ci, {"scores"}, {"confidence", 0.95},
                                  {"n_bootstrap", 10000}, {"seed", 42}};
const DeclaredFunction kSignTest{"sign_test", "", py_sign_test, {"a"}, {"b"}};

}  // namespace

}  // namespace orvex::py
