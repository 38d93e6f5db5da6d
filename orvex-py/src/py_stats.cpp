// The module functions sign_test, wilcoxon_signed_rank and bootstrap_ci, and
// the TestResult objects the two paired tests return. The paired tests are
// short and keep the interpreter lock; the bootstrap releases it.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/frame.h"
#include "framework/module_function.h"
#include "framework/tool_class.h"
#include "stats/stats.h"

namespace orvex::py {
namespace {

// ------------------------------------------------------------ TestResult

struct TestResult {
    // This is the display name set by the function that ran the test, such as "Sign test".
    std::string test;
    double statistic = 0;
    double p_value = 0;
    // Copied from outcome.significant() when the result is built.
    bool significant = false;
};

PyObject* get_test(const TestResult& r) { return py_str(r.test); }
PyObject* get_statistic(const TestResult& r) { return PyFloat_FromDouble(r.statistic); }
PyObject* get_p_value(const TestResult& r) { return PyFloat_FromDouble(r.p_value); }
PyObject* get_significant(const TestResult& r) { return py_bool(r.significant); }

// Fixed-point with four decimals; NaN and the infinities by name.
std::string fixed4(double v) {
    // NaN and the infinities are handled before snprintf so the repr shows these fixed names.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // snprintf with a null buffer returns the needed length without the terminator. For example,
    // 0.05 needs 6 characters, "0.0500".
    const int len = std::snprintf(nullptr, 0, "%.4f", v);
    // One extra byte holds the terminator that snprintf writes. The resize below drops it again.
    std::string s(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(s.data(), s.size(), "%.4f", v);
    s.resize(static_cast<std::size_t>(len));
    return s;
}

// For example, this prints TestResult(test='Sign test', statistic=3.0000, p_value=0.0500,
// significant=true), with a lowercase true.
PyObject* result_repr(const TestResult& r) {
    return py_str(format("TestResult(test='{}', statistic={}, p_value={}, significant={})", r.test,
                         fixed4(r.statistic), fixed4(r.p_value), std::string(r.significant ? "true" : "false")));
}

// What the two paired tests return; instances come only from them.
const DeclaredResult<TestResult> kTestResult{ToolClass<TestResult>("TestResult")
                                                 .getter("test", nullptr, get_test)
                                                 .getter("statistic", nullptr, get_statistic)
                                                 .getter("p_value", nullptr, get_p_value)
                                                 .getter("significant", nullptr, get_significant)
                                                 .repr(result_repr)};

PyObject* new_test_result(const char* test, const TestOutcome& outcome) {
    // The outcome's statistic, p-value and significance are stored at creation, so the getters
    // only read fixed values.
    return kTestResult.make({test, outcome.statistic, outcome.p_value, outcome.significant()});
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
    // The lambda captures this frame's own vector by reference, and the lock is released only for
    // the resampling.
    const BootstrapInterval ci = without_gil([&] { return bootstrap_ci(scores, confidence, n_bootstrap, seed); });
    // The result is returned as a plain tuple (mean, lower, upper) rather than a result object.
    return Ref::check(Py_BuildValue("(ddd)", ci.mean, ci.lower, ci.upper)).release();
}

const DeclaredFunction kWilcoxon{"wilcoxon_signed_rank", "", py_wilcoxon_signed_rank, {"a"}, {"b"}};
// Defaults: 95 % confidence, 10000 resamples and seed 42.
const DeclaredFunction kBootstrap{"bootstrap_ci", "", py_bootstrap_ci, {"scores"}, {"confidence", 0.95},
                                  {"n_bootstrap", 10000}, {"seed", 42}};
const DeclaredFunction kSignTest{"sign_test", "", py_sign_test, {"a"}, {"b"}};

}  // namespace

}  // namespace orvex::py
