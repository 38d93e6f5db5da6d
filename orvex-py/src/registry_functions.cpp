// registered_learner_ids() and learner_properties(id).
#include <string>

#include "frame.h"
#include "learner/registry.h"
#include "registration.h"

namespace orvex::py {
namespace {

PyObject* registered_learner_ids(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* none[1];
        parse_args("registered_learner_ids", {}, 0, args, kwargs, none);
        std::vector<std::string> ids(kLearnerIds.begin(), kLearnerIds.end());
        return py_list_of_str(ids);
    });
}

PyObject* learner_properties(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        parse_args("learner_properties", {"id"}, 1, args, kwargs, a);
        std::string id = to_str(a[0], "id");
        const int idx = learner_index(id);
        if (idx < 0)
            throw_value_error("unknown learner id \"" + id + "\"; valid ids: " + learner_ids_joined());
        // The flags are declared constants of each learner type.
        return properties_to_dict(declared_properties(static_cast<std::size_t>(idx)));
    });
}

using KwFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);
PyCFunction cfn(KwFn f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

PyMethodDef kRegisteredIdsDef{
    "registered_learner_ids", cfn(&registered_learner_ids), METH_VARARGS | METH_KEYWORDS,
    "registered_learner_ids()\n--\n\n"
    "The identifier strings accepted as `base` or `meta` by `Bagging`, `Stacking`\n"
    "and `DynamicEnsemble`: the same set that `learner_from_id` accepts."};

PyMethodDef kPropertiesDef{
    "learner_properties", cfn(&learner_properties), METH_VARARGS | METH_KEYWORDS,
    "learner_properties(id)\n--\n\n"
    "Query the declared capability metadata of a registered learner by id.\n\n"
    "Returns a dict of eight boolean flags: supports_classification,\n"
    "supports_regression, supports_weights, supports_proba, supports_nan,\n"
    "supports_categorical, provides_feature_importance, serializable.\n"
    "Raises ValueError for an unknown id."};

}  // namespace

void validate_learner_id(const std::string& id) {
    try {
        learner_from_id(id);
    } catch (const OrvexException&) {
        throw_value_error("unknown base learner id \"" + id + "\"; valid ids: " + learner_ids_joined());
    }
}

PyObject* make_registered_learner_ids(PyObject* module) { return make_function(&kRegisteredIdsDef, module); }
PyObject* make_learner_properties(PyObject* module) { return make_function(&kPropertiesDef, module); }

}  // namespace orvex::py
