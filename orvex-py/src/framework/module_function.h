// The declaration of a module-level function of `_orvex`.
//
// A function is declared once, beside its code:
//
//   PyObject* filter_variance(Array2 x, PyObject* y, PyObject* feature_names, std::uint64_t k);
//   const DeclaredFunction kFilterVariance{"filter_variance", "", filter_variance,
//                                          {"x"}, {"y"}, {"feature_names"}, {"k", 15}};
//
// Each argument is declared by name, with a default when it is optional
// (required ones first); its type follows from the body's parameter and is
// converted in declaration order by the codecs of declared.h (`Array2` for a
// two-dimensional float64 array, PyObject* for one converted by hand). From
// the declaration come the parsing (positional or keyword; unknown,
// duplicate and missing arguments refused with the frame's TypeErrors), the
// text signature "name(args)" and the docstring, whose body is `doc`. The
// body holds the interpreter lock and releases it around its core work with
// `without_gil` where the function allows that. The function is bound to the
// module and takes its slot in the fixed registration order (module.cpp) by
// its name.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/declared.h"

namespace orvex::py {

// A function with its argument types erased.
struct FunctionSpec {
    const char* name;
    const char* doc;
    ArgList args;
    std::function<PyObject*(PyObject* const* parsed)> call;
};

class DeclaredFunction {
public:
    template <class... A>
    DeclaredFunction(const char* name, const char* doc, PyObject* (*body)(A...),
                     std::type_identity_t<ArgSpec<A>>... args) {
        TypedArgs<A...> typed(std::move(args)...);
        declare(FunctionSpec{name, doc, typed.list(), [body, typed](PyObject* const* parsed) -> PyObject* {
                                 return typed.call(parsed, [&](A&&... v) { return body(std::move(v)...); });
                             }});
    }

private:
    // Keeps `spec` for the process and registers it under its name
    // (registration.h).
    static void declare(FunctionSpec spec);
};

}  // namespace orvex::py
