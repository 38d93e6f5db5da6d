/*
 * Builds each tunable learner kind from a parameter map: a table maps every accepted name to a
 * maker function and the list of parameters that maker reads, and the public lookups search that
 * table. Every maker fetches the registry's learner for its id, checks its concrete type, and
 * overwrites the tuned fields of its configuration in place. Numbers are read through param_f64
 * and counts through count. A missing key keeps the registry value or a fixed default chosen per
 * field. check_tunable_values uses the same table to reject text choices for numeric parameters
 * before any learner is built.
 */
#include "tuning/factory.h"

#include <array>
#include <cmath>
#include <string>

#include "error.h"
#include "kernels/rules.h"
#include "learner/catboost/catboost.h"
#include "learner/knn.h"
#include "learner/lightgbm/lightgbm.h"
#include "learner/linear/regularized.h"
#include "learner/registry.h"
#include "learner/tree/decision_tree.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/random_forest.h"
#include "learner/xgboost/xgboost.h"

namespace orvex::tuning {

namespace {

using enum ParamKind;

// The parameters each maker reads, in the order tunable_params reports them; a key outside a
// kind's list is ignored by its maker, and the Text kind exempts a parameter from
// check_tunable_values.
constexpr std::array<TunableParam, 10> kXGBoost{{{"n_estimators", Count},
                                                 {"max_depth", Count},
                                                 {"learning_rate", Real},
                                                 {"lambda", Real},
                                                 {"alpha", Real},
                                                 {"gamma", Real},
                                                 {"subsample", Real},
                                                 {"colsample_bytree", Real},
                                                 {"objective", Text},
                                                 {"huber_delta", Real}}};
constexpr std::array<TunableParam, 4> kCatBoost{
    {{"n_estimators", Count}, {"depth", Count}, {"learning_rate", Real}, {"lambda", Real}}};
constexpr std::array<TunableParam, 4> kLightGBM{
    {{"n_estimators", Count}, {"num_leaves", Count}, {"learning_rate", Real}, {"max_depth", Count}}};
constexpr std::array<TunableParam, 2> kForest{{{"n_estimators", Count}, {"max_depth", Count}}};
constexpr std::array<TunableParam, 1> kTree{{{"max_depth", Count}}};
constexpr std::array<TunableParam, 1> kRidge{{{"alpha", Real}}};
constexpr std::array<TunableParam, 1> kKnn{{{"k", Count}}};

// The learner in the registry's configuration for `id`, with `fill` applied
// to its configuration.
template <class L, class Fill>
std::unique_ptr<Learner> from_registry(std::string_view id, Fill&& fill) {
    // Building through the registry means every field the maker leaves alone keeps the registry's
    // value; if the id maps to a class other than L, the dynamic_cast gives null and the
    // requirement throws.
    std::unique_ptr<Learner> learner = learner_from_id(id);
    auto* typed = dynamic_cast<L*>(learner.get());
    ORVEX_REQUIRE(typed != nullptr, "the registry builds another learner type for \"" + std::string(id) + "\"");
    // fill edits the configuration of the same object that is returned, so the learner comes back
    // already configured.
    fill(typed->config);
    return learner;
}

// A count goes through double and back: the fallback 10 becomes 10.0 and then 10, and a tuned
// Float(7.9) trains as 7, the same conversion trained_count reports.
std::uint64_t count(const ParamMap& p, std::string_view name, std::uint64_t fallback) {
    return saturating_u64(param_f64(p, name, static_cast<double>(fallback)));
}

// Trees and forests are depth-limited to 10 unless tuned, like their Python
// classes; the registry's configurations grow them without a limit.
constexpr std::uint64_t kTunedTreeDepth = 10;

template <class L>
std::unique_ptr<Learner> forest(std::string_view id, const ParamMap& p) {
    // Only these two fields are tuned; the depth falls back to kTunedTreeDepth rather than the
    // registry's depth, while the tree count keeps the registry's.
    return from_registry<L>(id, [&](ForestConfig& c) {
        c.n_estimators = count(p, "n_estimators", c.n_estimators);
        c.max_depth = count(p, "max_depth", kTunedTreeDepth);
    });
}

std::unique_ptr<Learner> xgboost(const ParamMap& p) {
    return from_registry<XGBoost>("xgboost", [&](XGBoost::Config& c) {
        c.n_estimators = count(p, "n_estimators", c.n_estimators);
        c.max_depth = count(p, "max_depth", c.max_depth);
        c.learning_rate = param_f64(p, "learning_rate", c.learning_rate);
        c.lambda = param_f64(p, "lambda", c.lambda);
        c.alpha = param_f64(p, "alpha", c.alpha);
        c.gamma = param_f64(p, "gamma", c.gamma);
        c.subsample = param_f64(p, "subsample", c.subsample);
        c.colsample_bytree = param_f64(p, "colsample_bytree", c.colsample_bytree);
        // The delta is read only with an objective, which alone gives it a use.
        const auto objective = p.find("objective");
        // Without an objective key the maker stops here, so a huber_delta on its own changes
        // nothing.
        if (objective == p.end()) return;
        // A numeric objective is not converted but rejected as a broken precondition, with its
        // debug form in the message, e.g. Int(3).
        if (!objective->second.is_str())
            precondition_failed("invalid value for parameter 'objective': invalid parameter: expected a string "
                                "parameter value, got " + objective->second.debug());
        const std::string& name = objective->second.as_str();
        // When the space does not tune the delta, 1.0 is passed, whatever the objective name.
        const auto resolved = XGBObjective::from_name(name, param_f64(p, "huber_delta", 1.0));
        if (!resolved)
            precondition_failed("invalid value for parameter 'objective': ValueError: " +
                                format(XGBObjective::kUnknownNameText, name));
        c.objective = *resolved;
    });
}

std::unique_ptr<Learner> lightgbm(const ParamMap& p) {
    return from_registry<LightGBM>("lightgbm", [&](LightGBM::Config& c) {
        c.n_estimators = count(p, "n_estimators", c.n_estimators);
        c.num_leaves = count(p, "num_leaves", c.num_leaves);
        c.learning_rate = param_f64(p, "learning_rate", c.learning_rate);
        // Always limited: a tuned LightGBM grows at most 6 levels unless the
        // depth itself is tuned.
        c.max_depth = count(p, "max_depth", 6);
    });
}

std::unique_ptr<Learner> catboost(const ParamMap& p) {
    return from_registry<CatBoost>("catboost", [&](CatBoost::Config& c) {
        c.n_estimators = count(p, "n_estimators", c.n_estimators);
        c.depth = count(p, "depth", c.depth);
        // The Python class's rate, not the registry's 0.1.
        c.learning_rate = param_f64(p, "learning_rate", 0.3);
        c.lambda = param_f64(p, "lambda", c.lambda);
    });
}

std::unique_ptr<Learner> decision_tree(const ParamMap& p) {
    return from_registry<DecisionTree>("decision_tree", [&](DecisionTree::Config& c) {
        c.max_depth = count(p, "max_depth", kTunedTreeDepth);
    });
}

std::unique_ptr<Learner> ridge(const ParamMap& p) {
    return from_registry<Ridge>("ridge", [&](Ridge::Config& c) { c.alpha = param_f64(p, "alpha", c.alpha); });
}

std::unique_ptr<Learner> knn(const ParamMap& p) {
    return from_registry<KNearestNeighbors>("knn", [&](KNearestNeighbors::Config& c) { c.k = count(p, "k", c.k); });
}

// One table row: an accepted learner name, a maker that must capture nothing so it fits a plain
// function pointer, and the parameters that maker reads.
struct Kind {
    std::string_view name;
    std::unique_ptr<Learner> (*make)(const ParamMap&);
    std::span<const TunableParam> params;
};

// Aliases such as rf and random_forest get separate rows with the same maker and list. The last
// row has an empty name and no maker, and it never matches, because find_kind skips rows without a
// maker; an empty name therefore gives nullptr like any unknown one.
const std::array<Kind, 12> kKinds{{
    {"xgboost", xgboost, kXGBoost},
    {"lightgbm", lightgbm, kLightGBM},
    {"catboost", catboost, kCatBoost},
    {"rf", [](const ParamMap& p) { return forest<RandomForest>("random_forest", p); }, kForest},
    {"random_forest", [](const ParamMap& p) { return forest<RandomForest>("random_forest", p); }, kForest},
    {"et", [](const ParamMap& p) { return forest<ExtraTrees>("extra_trees", p); }, kForest},
    {"extra_trees", [](const ParamMap& p) { return forest<ExtraTrees>("extra_trees", p); }, kForest},
    {"dt", decision_tree, kTree},
    {"decision_tree", decision_tree, kTree},
    {"ridge", ridge, kRidge},
    {"knn", knn, kKnn},
    {"", nullptr, {}},
}};

const Kind* find_kind(std::string_view learner) {
    // A linear scan with exact, case-sensitive comparison; the first matching row wins.
    for (const Kind& k : kKinds)
        if (k.make && k.name == learner) return &k;
    return nullptr;
}

}  // namespace

std::optional<ParamLearnerFactory> learner_factory(std::string_view learner) {
    const Kind* k = find_kind(learner);
    if (!k) return std::nullopt;
    return ParamLearnerFactory(k->make);
}

std::span<const TunableParam> tunable_params(std::string_view learner) {
    const Kind* k = find_kind(learner);
    return k ? k->params : std::span<const TunableParam>{};
}

bool is_integer_param(std::string_view name) {
    // Integer-valued names that do not depend on the learner kind; the list includes names no
    // maker here reads, such as seed.
    static constexpr std::array<std::string_view, 10> kNames{"k",          "seed",         "depth",
                                                             "max_depth",  "num_leaves",   "n_features",
                                                             "n_estimators", "random_state", "min_samples_leaf",
                                                             "min_samples_split"};
    for (std::string_view n : kNames)
        if (n == name) return true;
    return false;
}

std::optional<std::uint64_t> trained_count(std::string_view name, const ParamValue& value) {
    const auto kind = value.kind();
    // A Bool is excluded even though as_f64 would give 1 or 0. For example ("max_depth",
    // Float(6.9)) gives 6, while ("max_depth", Bool(true)) and ("alpha", Float(2.0)) give none.
    if (!is_integer_param(name) || (kind != ParamValue::Kind::Float && kind != ParamValue::Kind::Int))
        return std::nullopt;
    return saturating_u64(value.as_f64());
}

double param_f64(const ParamMap& params, std::string_view name, double fallback) {
    const auto it = params.find(std::string(name));
    // Only a missing key uses the fallback; a Bool present under the name reads as 1.0 or 0.0.
    if (it == params.end()) return fallback;
    try {
        return it->second.as_f64();
    } catch (const OrvexException& e) {
        precondition_failed(format("invalid value for parameter '{}': {}", name, e.error().display()));
    }
}

void check_tunable_values(std::string_view learner, const ParamSpace& space) {
    const std::span<const TunableParam> params = tunable_params(learner);
    // The names come from the space itself, so the find below always succeeds.
    for (const std::string_view name : sorted_names(space)) {
        const auto* choice = std::get_if<Choice>(&space.find(std::string(name))->second);
        // Uniform and LogUniform hold only doubles, so only a Choice can carry a text.
        if (!choice) continue;
        for (const TunableParam& t : params) {
            // Text parameters such as the objective may take strings; names the learner does not
            // read never match and pass.
            if (t.name != name || t.kind == ParamKind::Text) continue;
            for (const ParamValue& v : choice->values)
                if (v.is_str())
                    raise_invalid(format("parameter '{}' takes a number; got {} in its choice list", name, v.debug()));
        }
    }
}

}  // namespace orvex::tuning
