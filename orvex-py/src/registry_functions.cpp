// registered_learner_ids() and learner_properties(id).
#include <string>

#include "framework/frame.h"
#include "learner/registry.h"
#include "framework/module_function.h"

namespace orvex::py {
namespace {

// Copies the registry's ids into strings, in the registry's own order, so they can be returned as
// a Python list of str.
PyObject* registered_learner_ids() {
    std::vector<std::string> ids(kLearnerIds.begin(), kLearnerIds.end());
    return py_list_of_str(ids);
}

PyObject* learner_properties(std::string id) {
    // learner_index gives a negative index for an id outside the registry. The error then lists
    // every valid id, so the caller sees the accepted spellings.
    const int idx = learner_index(id);
    if (idx < 0) throw_value_error("unknown learner id \"" + id + "\"; valid ids: " + learner_ids_joined());
    // The flags are declared constants of each learner type.
    return properties_to_dict(declared_properties(static_cast<std::size_t>(idx)));
}

const DeclaredFunction kRegisteredIds{
    "registered_learner_ids",
    "The identifier strings accepted as `base` or `meta` by `Bagging`, `Stacking`\n"
    "and `DynamicEnsemble`: the same set that `learner_from_id` accepts.",
    registered_learner_ids};

const DeclaredFunction kLearnerProperties{
    "learner_properties",
    "Query the declared capability metadata of a registered learner by id.\n\n"
    "Returns a dict of eight boolean flags: supports_classification,\n"
    "supports_regression, supports_weights, supports_proba, supports_nan,\n"
    "supports_categorical, provides_feature_importance, serializable.\n"
    "Raises ValueError for an unknown id.",
    learner_properties, {"id"}};

}  // namespace

// Checks the id by building the learner and throwing the result away. Any OrvexException from
// learner_from_id becomes a Python ValueError that names the rejected id and the valid ones.
void validate_learner_id(const std::string& id) {
    try {
        learner_from_id(id);
    } catch (const OrvexException&) {
        throw_value_error("unknown base learner id \"" + id + "\"; valid ids: " + learner_ids_joined());
    }
}

}  // namespace orvex::py
