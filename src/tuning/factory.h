// Learners built from parameter maps: the factories the tuners build every
// candidate with, and the tunable parameters of each learner kind.
//
// A factory starts from the learner's registry configuration and overwrites
// the fields it tunes with the configuration's values; keys it does not read
// are ignored. Counts and depths take a numeric value through
// `saturating_u64` (kernels/rules.h: truncated toward zero, negative values and NaN
// giving 0, values from 2^64 on the largest count), the one conversion that also decides what a search reports as its best
// configuration, so the reported value is always the trained one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "learner/learner.h"
#include "tuning/params.h"

namespace orvex::tuning {

// A fresh, untrained, configured learner per call. The factories made here
// capture nothing, so one may be shared and called from any number of threads.
// A value it cannot use (a text under a numeric parameter, a bad objective) is
// a broken precondition: the caller checks the space first
// (`check_tunable_space`).
using ParamLearnerFactory = std::function<std::unique_ptr<Learner>(const ParamMap&)>;

// How a factory reads a tunable parameter.
enum class ParamKind : std::uint8_t {
    Count,  // an unsigned count through `saturating_u64`
    Real,   // a 64-bit float, unchanged
    Text,   // a text (the boosting objective's name)
};

struct TunableParam {
    std::string_view name;
    ParamKind kind;
};

// The factory of a learner name ("xgboost", "lightgbm", "catboost", "rf" or
// "random_forest", "et" or "extra_trees", "dt" or "decision_tree", "ridge",
// "knn"; exact, case-sensitive), or none for any other name.
std::optional<ParamLearnerFactory> learner_factory(std::string_view learner);

// The parameters the factory of `learner` reads, in their documented order;
// empty for a name without a factory.
std::span<const TunableParam> tunable_params(std::string_view learner);

// Whether results report `name` as an integer (k, seed, depth, max_depth,
// num_leaves, n_features, n_estimators, random_state, min_samples_leaf,
// min_samples_split).
bool is_integer_param(std::string_view name);

// The count a numeric value under an integer-valued name stands for (as the
// factories train it): `saturating_u64` of its numeric view for a Float or an Int;
// none for a flag, a text, or a name that is not integer-valued.
std::optional<std::uint64_t> trained_count(std::string_view name, const ParamValue& value);

// The numeric view of params[name], or `fallback` when the map has no entry.
// A text there breaks the factory's precondition: "invalid value for
// parameter '{name}': invalid parameter: expected a numeric parameter value,
// got string \"{text}\"".
double param_f64(const ParamMap& params, std::string_view name, double fallback);

// Throws InvalidParameter when a value of `space` cannot be used by the
// factory of `learner`: a `Choice` of a numeric parameter holding a text
// ("parameter '{}' is numeric; got {debug form} in its choice list"). Names
// in byte order, values in list order; names the learner does not tune pass.
void check_tunable_values(std::string_view learner, const ParamSpace& space);

}  // namespace orvex::tuning
