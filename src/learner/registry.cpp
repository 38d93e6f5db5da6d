/*
 * Maps learner identifiers to default-configured learners and to their declared capability flags.
 * kLearnerIds, kDeclared and the factory table are arrays indexed alike, so a learner's position
 * in kLearnerIds is its key in all three, and learner_index finds it by a linear scan. The factory
 * table is filled once, on first use, from the families built into this program; a listed
 * identifier without a built family keeps a null factory, which learner_from_id reports as
 * unavailable rather than unknown.
 */
#include "learner/registry.h"

#include "learner/families.h"

namespace orvex {

// A new learner needs its identifier here in ascending byte order, a kDeclared row at the same
// position, and kLearnerCount raised; more initialisers than kLearnerCount will not compile.
const std::array<const char*, kLearnerCount> kLearnerIds = {
    "adaboost", "adaptive_random_forest", "catboost", "decision_tree", "deep_forest", "ebm", "elastic_net",
    "elm", "extra_trees", "gaussian_nb", "gradient_boosting", "hoeffding_tree", "knn", "lasso", "lightgbm",
    "linear_regression", "linear_svm", "logistic_regression", "mondrian_forest", "mondrian_tree",
    "oblique_forest", "oblique_tree", "quantile_forest", "quantile_gb", "random_forest", "ridge", "xgboost"};

namespace {

// Takes ints so each table row reads as a column of 0s and 1s; any nonzero value counts as set.
constexpr LearnerProperties flags(int c, int r, int w, int p, int n, int k, int i, int s) {
    return {c != 0, r != 0, w != 0, p != 0, n != 0, k != 0, i != 0, s != 0};
}

// The declared capability flags of every listed learner, built or not, in
// the order of kLearnerIds: classification, regression, weights, proba, NaN,
// categorical, importance, serializable.
const std::array<LearnerProperties, kLearnerCount> kDeclared = {{
    flags(1, 0, 0, 1, 0, 0, 0, 1),  // adaboost
    flags(1, 0, 0, 1, 0, 0, 0, 1),  // adaptive_random_forest
    flags(1, 1, 1, 1, 1, 1, 1, 1),  // catboost
    flags(1, 1, 1, 1, 0, 0, 1, 1),  // decision_tree
    flags(1, 0, 0, 1, 0, 0, 0, 0),  // deep_forest
    flags(1, 1, 0, 1, 0, 0, 1, 1),  // ebm
    flags(0, 1, 1, 0, 0, 0, 1, 1),  // elastic_net
    flags(1, 1, 1, 1, 0, 0, 0, 1),  // elm
    flags(1, 1, 1, 1, 0, 0, 1, 1),  // extra_trees
    flags(1, 0, 0, 1, 0, 0, 0, 1),  // gaussian_nb
    flags(1, 1, 1, 1, 0, 0, 1, 1),  // gradient_boosting
    flags(1, 0, 0, 1, 0, 0, 0, 1),  // hoeffding_tree
    flags(1, 1, 0, 1, 0, 0, 0, 1),  // knn
    flags(0, 1, 1, 0, 0, 0, 1, 1),  // lasso
    flags(1, 1, 1, 1, 1, 1, 1, 1),  // lightgbm
    flags(0, 1, 1, 0, 0, 0, 1, 1),  // linear_regression
    flags(1, 0, 0, 1, 0, 0, 1, 1),  // linear_svm
    flags(1, 0, 1, 1, 0, 0, 1, 1),  // logistic_regression
    flags(1, 1, 0, 1, 0, 0, 0, 1),  // mondrian_forest
    flags(1, 1, 0, 1, 0, 0, 0, 1),  // mondrian_tree
    flags(1, 1, 0, 1, 0, 0, 1, 1),  // oblique_forest
    flags(1, 1, 0, 1, 0, 0, 1, 1),  // oblique_tree
    flags(0, 1, 0, 0, 0, 0, 1, 1),  // quantile_forest
    flags(0, 1, 0, 0, 0, 0, 0, 1),  // quantile_gb
    flags(1, 1, 1, 1, 0, 0, 1, 1),  // random_forest
    flags(0, 1, 1, 0, 0, 0, 1, 1),  // ridge
    flags(1, 1, 1, 1, 1, 1, 1, 1),  // xgboost
}};

using Factory = std::unique_ptr<Learner> (*)();

template <class L>
std::unique_ptr<Learner> make_default() {
    return std::make_unique<L>();
}

// The factory of every listed identifier whose family is built (null for the
// others), found by asking each family's learner for its identifier.
const std::array<Factory, kLearnerCount>& factories() {
    // A function-local static filled by a lambda, so the families are enumerated once, on the
    // first lookup, and the language makes that initialisation thread-safe.
    static const std::array<Factory, kLearnerCount> table = [] {
        std::array<Factory, kLearnerCount> t{};
        // std::apply unpacks the Families tuple so the fold expression runs one block per family,
        // in tuple order.
        std::apply(
            [&](auto... family) {
                (
                    [&] {
                        using L = typename decltype(family)::LearnerType;
                        // A temporary default learner is built only to read its id(); the
                        // identifier, not the family's position in the tuple, decides its slot.
                        const int i = learner_index(L().id());
                        // An id absent from kLearnerIds, or claimed by two families, stops the
                        // table build instead of silently overwriting a slot.
                        if (i < 0 || t[static_cast<std::size_t>(i)])
                            precondition_failed("learner family \"" + L().id() +
                                                "\" is not a listed identifier or is listed twice");
                        t[static_cast<std::size_t>(i)] = &make_default<L>;
                    }(),
                    ...);
            },
            Families{});
        return t;
    }();
    return table;
}

}  // namespace

// Exact, case-sensitive comparison; the ascending order of the list is not used, and a near miss
// such as "quantile_gbm" gives -1.
int learner_index(std::string_view id) {
    for (std::size_t i = 0; i < kLearnerCount; ++i)
        if (id == kLearnerIds[i]) return static_cast<int>(i);
    return -1;
}

// at() throws std::out_of_range for an index at or beyond kLearnerCount.
const LearnerProperties& declared_properties(std::size_t index) { return kDeclared.at(index); }

std::unique_ptr<Learner> learner_from_id(std::string_view id) {
    const int i = learner_index(id);
    if (i < 0)
        raise_invalid("unknown learner id \"" + std::string(id) +
                      "\" (or not registry-constructible: ensembles like bagging/stacking/dynamic_ensemble/"
                      "kriging_hybrid need a base-learner factory, and geo_xgboost needs training coordinates)");
    // A listed id can still map to a null factory when its family is not part of the build, which
    // gets its own message.
    const Factory make = factories()[static_cast<std::size_t>(i)];
    if (!make) raise_invalid("learner \"" + std::string(id) + "\" is not available in this build of orvex");
    return make();
}

// Joins every identifier in table order with ", " and no trailing separator.
std::string learner_ids_joined() {
    std::string out;
    for (std::size_t i = 0; i < kLearnerCount; ++i) {
        if (i) out += ", ";
        out += kLearnerIds[i];
    }
    return out;
}

}  // namespace orvex
