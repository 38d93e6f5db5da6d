// The vocabulary every tuner shares: one hyperparameter value, the search
// distribution of one hyperparameter, a space of them, one configuration, a
// grid of values, and the outcome of a search; with the check of a space, the
// drawing of one configuration, the expansion of a grid and the choice of the
// best scored configuration.
//
// The three maps are hash maps, so their iteration order means nothing:
// everything whose result or random draws must be reproducible visits the
// names in ascending byte order (`sorted_names`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "random.h"

namespace orvex::tuning {

// One hyperparameter value: a float, a signed integer, a flag or a text. Made
// only through the named constructors (a bare literal would pick the wrong
// alternative: a `const char*` converts to bool).
class ParamValue {
public:
    enum class Kind : std::uint8_t { Float = 0, Int, Bool, Str };

    static ParamValue Float(double v) { return ParamValue(Payload(std::in_place_index<0>, v)); }
    static ParamValue Int(std::int64_t v) { return ParamValue(Payload(std::in_place_index<1>, v)); }
    static ParamValue Bool(bool v) { return ParamValue(Payload(std::in_place_index<2>, v)); }
    static ParamValue Str(std::string v) { return ParamValue(Payload(std::in_place_index<3>, std::move(v))); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_str() const { return kind() == Kind::Str; }
    // The payload of the variant the value holds (a precondition).
    double float_value() const { return std::get<0>(v_); }
    std::int64_t int_value() const { return std::get<1>(v_); }
    bool bool_value() const { return std::get<2>(v_); }

    // The text of a `Str`; any other variant throws InvalidParameter
    // "expected a string parameter value, got {debug form}".
    const std::string& as_str() const;
    // The numeric view: a float as it is, an integer rounded to the nearest
    // float, a flag as 1 or 0; a `Str` throws InvalidParameter "expected a
    // numeric parameter value, got string \"{text}\"" (the text unescaped).
    double as_f64() const;

    // The form messages embed: Float(0.5), Int(3), Bool(true), Str("a\tb").
    std::string debug() const;

    // Same variant and equal payloads (floats by ==, so NaN equals nothing
    // and Float(1.0) is not Int(1)).
    friend bool operator==(const ParamValue& a, const ParamValue& b) { return a.v_ == b.v_; }

private:
    using Payload = std::variant<double, std::int64_t, bool, std::string>;
    explicit ParamValue(Payload v) : v_(std::move(v)) {}
    Payload v_;
};

// A float in the debug form of a value: shortest round-trip digits with at
// least one digit after the point, in exponent form (1e-5, 1.5e16) from 1e16
// up and below 1e-4 (zero aside); "NaN", "inf", "-inf".
std::string debug_float(double v);

struct Uniform {
    double low = 0.0, high = 0.0;
};
// Bounds in the parameter's own scale; drawn uniformly in log10.
struct LogUniform {
    double low = 0.0, high = 0.0;
};
// Duplicates allowed; the order matters to sampling and to the optimiser.
struct Choice {
    std::vector<ParamValue> values;
};

using ParamDistribution = std::variant<Uniform, LogUniform, Choice>;
using ParamSpace = std::unordered_map<std::string, ParamDistribution>;
using ParamMap = std::unordered_map<std::string, ParamValue>;
using ParamGrid = std::unordered_map<std::string, std::vector<ParamValue>>;

// One evaluated configuration and its score.
using TrialResult = std::pair<ParamMap, double>;

// The keys of any of the three maps in ascending byte order.
template <class Map>
std::vector<std::string_view> sorted_names(const Map& m) {
    std::vector<std::string_view> names;
    names.reserve(m.size());
    for (const auto& [name, _] : m) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Throws InvalidParameter for the first bad entry (in name order): a
// `Uniform` whose bounds are not finite with low <= high, a `LogUniform`
// whose bounds are not finite with 0 < low <= high, an empty `Choice`.
void validate_param_space(const ParamSpace& space);

// A uniform float in [0, 1) from one 64-bit draw: the top 52 bits as the
// fraction of a number in [1, 2), minus 1.
inline double unit_draw(Rng& rng) { return rng.next_f64_unit52(); }

// One configuration: for each name in byte order exactly one draw. `Uniform`
// gives Float(low + u (high - low)), `LogUniform` Float(10^(a + u (b - a)))
// with a, b the log10 of the bounds, `Choice` a copy of the entry at
// rng.below(n). The space must have passed `validate_param_space`.
ParamMap sample_param_space(const ParamSpace& space, Rng& rng);

// Every combination of the grid's values: names in byte order, the last
// varying fastest; an empty grid gives one empty configuration. A name with
// no values gives no configuration at all.
std::vector<ParamMap> cartesian_product(const ParamGrid& grid);

struct TuneResult {
    ParamMap best_params;
    double best_score = 0.0;
    std::vector<TrialResult> all_results;  // in the order the search produced them
    std::string measure;                   // e.g. "regr.rmse"
    bool maximize = false;

    // The best of `all_results` in the measure's direction: among equal
    // scores the last wins when maximising and the first when minimising. A
    // NaN score counts as worse than every number, so it wins only when every
    // score is NaN (then by the same tie rule). An empty list throws
    // InvalidParameter "tuning produced no candidates to select from
    // (n_iter=0 or an empty grid?)".
    static TuneResult select_best(std::vector<TrialResult> all_results, std::string measure, bool maximize);
};

}  // namespace orvex::tuning
