// Generates a Python tool class from its declaration (tool_class.h).
#include "framework/tool_class.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "framework/registration.h"

namespace orvex::py {
namespace {

// Holds the tool's value together with the borrow flag that SharedBorrow and ExclusiveBorrow take,
// so a reader and a writer never run on one value at the same time.
struct ToolState : BorrowFlag {
    std::unique_ptr<Settings> value;
};

// `st` is owned by the object and freed in tool_dealloc; `spec` points into the declared() deque,
// whose elements stay in place as more are added.
struct ToolObject {
    PyObject_HEAD
    ToolState* st;
    const ToolSpec* spec;
};

ToolObject* as_tool(PyObject* self) { return reinterpret_cast<ToolObject*>(self); }

// tool_new receives only the type, so each type made by make_tool_type is recorded here to find
// its spec; at() throws for any other type.
std::unordered_map<PyTypeObject*, const ToolSpec*>& spec_by_type() {
    static std::unordered_map<PyTypeObject*, const ToolSpec*> m;
    return m;
}

// Declared specs, kept for the process (the types point at them).
std::deque<ToolSpec>& declared() {
    static std::deque<ToolSpec> d;
    return d;
}

// A new object of `type` (a type of `spec`) holding `st`.
PyObject* new_tool_object(PyTypeObject* type, const ToolSpec& spec, std::unique_ptr<ToolState> st) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // The state is released into the object only after allocation succeeds, so on failure the
    // unique_ptr still frees it.
    PyObject* self = alloc(type, 0);
    if (!self) throw PyErrSet{};
    as_tool(self)->st = st.release();
    as_tool(self)->spec = &spec;
    return self;
}

PyObject* tool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const ToolSpec& spec = *spec_by_type().at(type);
        std::vector<const char*> names;
        for (const ParamEntry& p : spec.params) names.push_back(p.name);
        std::vector<PyObject*> given(names.size());
        // make_tool_type refuses a required parameter after an optional one, so the required ones
        // form a prefix; for (k required, n_init=10, seed=0) this gives 1.
        std::size_t n_required = 0;
        while (n_required < names.size() && spec.params[n_required].required) ++n_required;
        parse_args(spec.name.c_str(), names, n_required, args, kwargs, given.data());
        auto st = std::make_unique<ToolState>();
        // Starting from a clone of the defaults means that an argument left out keeps its declared
        // default.
        st->value = spec.defaults->clone();
        for (std::size_t k = 0; k < names.size(); ++k) {
            // Step k converts parameter j; with conversion order {2, 0, 1} the third parameter is
            // converted first, so its error is the one raised. Only given arguments are converted.
            const std::size_t j = spec.conversion_order.empty() ? k : spec.conversion_order[k];
            if (given[j]) spec.params[j].set(*st->value, given[j], spec.params[j].name);
        }
        // Checks run only after every argument is converted, in declaration order, so a check sees
        // the final values.
        for (const ParamEntry& p : spec.params)
            if (p.check) p.check(*st->value);
        return new_tool_object(type, spec, std::move(st));
    });
}

void tool_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_tool(self)->st;
    as_tool(self)->st = nullptr;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    // Instances of a heap type hold a reference to it, released here after the memory is freed.
    Py_DECREF(type);
}

// Members dispatch by their position in the class's member list. A member
// without arguments takes none at all, and Python itself refuses any given.
template <std::size_t K>
PyObject* m_member(PyObject* self, PyObject* args, PyObject* kwargs) {
    // K is this entry point's position in spec->methods; at() throws rather than reading past a
    // shorter list.
    return guarded([&] {
        ToolState& st = *as_tool(self)->st;
        return run_member(st, *st.value, as_tool(self)->spec->methods.at(K), args, kwargs);
    });
}
template <std::size_t K>
PyObject* m_member_noargs(PyObject* self, PyObject*) {
    return guarded([&] {
        ToolState& st = *as_tool(self)->st;
        return run_parsed_member(st, *st.value, as_tool(self)->spec->methods.at(K), nullptr);
    });
}
// Every member needs its own C entry point, so there are exactly 16 instantiations, and
// make_tool_type refuses a class with more members.
constexpr std::size_t kMaxMembers = 16;
template <std::size_t... K>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(K)> member_table(std::index_sequence<K...>) {
    return {&m_member<K>...};
}
template <std::size_t... K>
constexpr std::array<PyCFunction, sizeof...(K)> noargs_member_table(std::index_sequence<K...>) {
    return {&m_member_noargs<K>...};
}
constexpr auto kMemberFns = member_table(std::make_index_sequence<kMaxMembers>{});
constexpr auto kNoArgsMemberFns = noargs_member_table(std::make_index_sequence<kMaxMembers>{});

PyObject* m_get_params(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* none[1];
        // An empty name list makes parse_args refuse any argument; the one-element buffer only
        // gives it somewhere to point.
        parse_args("get_params", {}, 0, args, kwargs, none);
        ToolState& st = *as_tool(self)->st;
        SharedBorrow borrow(st);
        return params_dict(as_tool(self)->spec->params, *st.value);
    });
}

PyObject* m_set_params(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        ToolState& st = *as_tool(self)->st;
        // set_params changes the value, so it needs the exclusive borrow that readers' shared
        // borrows exclude.
        ExclusiveBorrow borrow(st);
        apply_params(as_tool(self)->spec->params, st.value, args, kwargs);
        Py_RETURN_NONE;
    });
}

PyObject* g_getter(PyObject* self, void* closure) {
    return guarded([&]() -> PyObject* {
        // The closure is the ToolGetter stored in the spec's getter list, which lives as long as
        // the declared spec.
        const ToolGetter& g = *static_cast<const ToolGetter*>(closure);
        ToolState& st = *as_tool(self)->st;
        SharedBorrow borrow(st);
        return g.get(*st.value);
    });
}

PyObject* t_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        ToolState& st = *as_tool(self)->st;
        SharedBorrow borrow(st);
        return as_tool(self)->spec->repr(*st.value);
    });
}

// Example: params k (required) and n_init defaulting to 10 give "(k, n_init=10)", each default
// shown by its Python repr.
std::string class_signature(const ToolSpec& spec) {
    if (!spec.signature.empty()) return spec.signature;
    std::string sig = "(";
    for (std::size_t j = 0; j < spec.params.size(); ++j) {
        if (j) sig += ", ";
        sig += spec.params[j].name;
        if (spec.params[j].required) continue;
        Ref v = Ref::check(spec.params[j].get(*spec.defaults));
        Ref repr = Ref::check(PyObject_Repr(v.get()));
        sig += '=';
        sig += to_str(repr.get(), nullptr);
    }
    return sig + ")";
}

// A result type (`constructible` false) has no constructor, text signature
// or docstring.
PyObject* make_tool_type(const ToolSpec& spec, bool constructible) {
    // PyType_FromSpec keeps pointers into these tables, so each table is kept for the process in a
    // deque, which does not move existing elements.
    static std::deque<std::vector<PyMethodDef>> method_tables;
    static std::deque<std::vector<PyGetSetDef>> getset_tables;
    if (spec.methods.size() > kMaxMembers) precondition_failed(format("tool class {} has too many members", spec.name));
    bool optional_seen = false;
    for (const ParamEntry& p : spec.params) {
        if (p.required && optional_seen)
            precondition_failed(format("{}: required parameter {} follows an optional one", spec.name, p.name));
        optional_seen = optional_seen || !p.required;
    }
    if (!spec.conversion_order.empty()) {
        std::vector<std::size_t> order = spec.conversion_order;
        std::sort(order.begin(), order.end());
        bool every_once = order.size() == spec.params.size();
        // Sorted, the order must read 0, 1, …, n-1; for three parameters {2, 0, 2} sorts to {0, 2,
        // 2} and fails at position 1.
        for (std::size_t j = 0; every_once && j < order.size(); ++j) every_once = order[j] == j;
        if (!every_once)
            precondition_failed(format("{}: the conversion order must name every parameter once", spec.name));
    }
    for (const ToolMember& m : spec.methods) m.args.check_order(m.name);
    // The cast goes through a generic function pointer; METH_KEYWORDS tells Python the entry's
    // real signature.
    auto cfn = [](PyCFunctionWithKeywords f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    std::vector<PyMethodDef>& methods = method_tables.emplace_back();
    for (std::size_t k = 0; k < spec.methods.size(); ++k) {
        const ToolMember& m = spec.methods[k];
        const bool no_args = m.args.names.empty();
        // Position k in this table must match position k in spec.methods, since the entry point
        // finds its member by that index.
        methods.push_back({m.name, no_args ? kNoArgsMemberFns[k] : cfn(kMemberFns[k]),
                           no_args ? METH_NOARGS : METH_VARARGS | METH_KEYWORDS,
                           keep(member_docstring(m))});
    }
    if (spec.params_methods) {
        methods.push_back(
            {"get_params", cfn(&m_get_params), METH_VARARGS | METH_KEYWORDS, "get_params($self)\n--\n\n"});
        methods.push_back(
            {"set_params", cfn(&m_set_params), METH_VARARGS | METH_KEYWORDS, "set_params($self, **kwargs)\n--\n\n"});
    }
    // Python reads these tables up to an all-null sentinel entry.
    methods.push_back({nullptr, nullptr, 0, nullptr});
    std::vector<PyGetSetDef>& getsets = getset_tables.emplace_back();
    for (const ToolGetter& g : spec.getters)
        getsets.push_back({g.name, &g_getter, nullptr, g.doc, const_cast<ToolGetter*>(&g)});
    getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&tool_dealloc)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, getsets.data()},
    };
    // A result type gets no tp_new and also carries DISALLOW_INSTANTIATION, so Python cannot
    // create it.
    if (constructible) {
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(&tool_new)});
        slots.push_back(
            {Py_tp_doc, const_cast<char*>(keep(spec.name + class_signature(spec) + "\n--\n\n" + spec.doc))});
    }
    if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&t_repr)});
    slots.push_back({0, nullptr});
    const unsigned flags = Py_TPFLAGS_DEFAULT | (constructible ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
    // The qualified name sets the type's module to _orvex.
    PyType_Spec tspec{keep("_orvex." + spec.name), static_cast<int>(sizeof(ToolObject)), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&tspec);
    if (!type) throw PyErrSet{};
    spec_by_type()[reinterpret_cast<PyTypeObject*>(type)] = &spec;
    return type;
}

}  // namespace

// Declarations run while the module is loaded; the type is made when the
// module is initialised.
DeclaredTool::DeclaredTool(ToolSpec spec) {
    // The deque keeps `kept` at a fixed address, so the maker may capture it by reference and make
    // the type later.
    const ToolSpec& kept = declared().emplace_back(std::move(spec));
    ModuleItem(kept.name.c_str(), [&kept](PyObject*) { return make_tool_type(kept, true); });
}

// Unlike DeclaredTool, no ModuleItem is registered, so a result class never becomes a module
// attribute.
DeclaredResultType::DeclaredResultType(ToolSpec spec) : spec_(&declared().emplace_back(std::move(spec))) {}

PyObject* DeclaredResultType::wrap(std::unique_ptr<Settings> value) const {
    // Made on first use and kept for the process.
    if (!type_) type_ = make_tool_type(*spec_, false);
    auto st = std::make_unique<ToolState>();
    st->value = std::move(value);
    return new_tool_object(reinterpret_cast<PyTypeObject*>(type_), *spec_, std::move(st));
}

}  // namespace orvex::py
