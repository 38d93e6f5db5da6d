// Generates the module-level functions declared with DeclaredFunction
// (module_function.h).
#include "framework/module_function.h"

#include <array>
#include <deque>
#include <string>

#include "framework/registration.h"

namespace orvex::py {
namespace {

std::deque<FunctionSpec>& declared() {
    static std::deque<FunctionSpec> d;
    return d;
}

// A built-in function is bound to the module, so nothing but its C entry
// point tells the declared functions apart: one entry per position in the
// declaration list.
template <std::size_t K>
PyObject* function_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const FunctionSpec& f = declared().at(K);
        std::vector<PyObject*> parsed(f.args.names.size());
        parse_args(f.name, f.args.names, f.args.n_required, args, kwargs, parsed.data());
        return f.call(parsed.data());
    });
}
constexpr std::size_t kMaxFunctions = 64;
template <std::size_t... K>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(K)> entry_table(std::index_sequence<K...>) {
    return {&function_entry<K>...};
}
constexpr auto kEntries = entry_table(std::make_index_sequence<kMaxFunctions>{});

PyObject* make_declared_function(std::size_t k, PyObject* module) {
    if (k >= kMaxFunctions) precondition_failed("too many declared module functions");
    static std::deque<PyMethodDef> defs;  // the function objects point at these
    const FunctionSpec& f = declared()[k];
    f.args.check_order(f.name);
    PyMethodDef& def = defs.emplace_back(PyMethodDef{
        f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[k])), METH_VARARGS | METH_KEYWORDS,
        keep(std::string(f.name) + "(" + f.args.signature() + ")\n--\n\n" + f.doc)});
    Ref modname = Ref::check(PyUnicode_FromString("_orvex"));
    PyObject* fn = PyCFunction_NewEx(&def, module, modname.get());
    if (!fn) throw PyErrSet{};
    return fn;
}

}  // namespace

void DeclaredFunction::declare(FunctionSpec spec) {
    const std::size_t k = declared().size();
    const char* name = declared().emplace_back(std::move(spec)).name;
    ModuleItem(name, [k](PyObject* module) { return make_declared_function(k, module); });
}

}  // namespace orvex::py
