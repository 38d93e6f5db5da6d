// The ten filter functions filter_variance ... filter_relief: one body that
// converts the arguments and runs the core's run_filter with the interpreter
// lock released.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/frame.h"
#include "framework/module_function.h"
#include "preprocess/filters.h"

namespace orvex::py {
namespace {

constexpr std::array<const char*, 10> kFilterNames = {
    "variance", "correlation", "anova_f", "information_gain", "mutual_information",
    "mrmr",     "jmi",         "jmim",    "cmim",             "relief"};

// The target is read only after every other argument has been converted.
template <std::size_t I>
PyObject* filter_function(Array2 x, PyObject* y, std::vector<std::string> feature_names, std::uint64_t k) {
    const Matrix features = x.to_matrix();
    const std::vector<double> target = to_f64_list(y, nullptr);
    const FeatureImportances ranked =
        without_gil([&] { return run_filter(kFilterNames[I], features, target, feature_names, k); });
    return importances_to_list(ranked);
}

template <std::size_t I>
DeclaredFunction declare_filter(const char* name) {
    return DeclaredFunction{name, "", filter_function<I>, {"x"}, {"y"}, {"feature_names"}, {"k", 15}};
}

const DeclaredFunction kFilters[] = {
    declare_filter<0>("filter_variance"),           declare_filter<1>("filter_correlation"),
    declare_filter<2>("filter_anova_f"),            declare_filter<3>("filter_information_gain"),
    declare_filter<4>("filter_mutual_information"), declare_filter<5>("filter_mrmr"),
    declare_filter<6>("filter_jmi"),                declare_filter<7>("filter_jmim"),
    declare_filter<8>("filter_cmim"),               declare_filter<9>("filter_relief"),
};

}  // namespace
}  // namespace orvex::py
