// The ranges of numeric hyperparameters.
//
// A value outside its range can never give a meaningful model (a NaN
// learning rate gives NaN scores, a negative penalty rewards large
// coefficients, a count of 0 learns nothing), yet training would run and
// report success. Each configuration therefore declares, beside its fields,
// the range of every numeric field that has one (`kDomains`), and its learner
// checks the table before any work, so every path that builds the learner
// (a Python class, the registry, a composite, a tuner) refuses the value with
// the same text: "{name} must be {rule}, got {value}".
//
// A field that already has a check of its own, with its own text or its own
// place in the order of checks (subsample of the depth-wise booster,
// calib_fraction, ...), is left out of the table, so that check stays as it
// is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace orvex {

enum class Domain : std::uint8_t {
    Number,        // anything but NaN: "a number"
    Finite,        // "finite"
    Positive,      // > 0 and finite (learning rates, step sizes): "positive and finite"
    AtLeastZero,   // >= 0, infinity allowed (radii, split penalties): "at least 0"
    FiniteAtLeastZero,  // >= 0 and finite (penalties, costs): "finite and at least 0"
    Unit,          // [0, 1] (probabilities, mixing ratios): "in [0, 1]"
    UnitOpenBelow,  // (0, 1] (shares of rows or columns): "in (0, 1]"
    AtLeastOne,    // counts that must be at least 1 to learn anything: "at least 1"
};

// Refuses `value` with InvalidParameter "{name} must be {rule}, got {value}"
// unless it lies in `d`.
void check_domain(std::string_view name, double value, Domain d);
void check_domain(std::string_view name, std::uint64_t value, Domain d);

// One row of a configuration's table: a field and its range. An optional
// field is checked only when present.
template <class Config>
struct ParamDomain {
    using Field = std::variant<double Config::*, std::uint64_t Config::*, std::optional<double> Config::*,
                               std::optional<std::uint64_t> Config::*>;
    std::string_view name;
    Field field;
    Domain domain;
};

// Checks every row of `table` against `c`, in table order.
template <class Config>
void check_domains(const Config& c, std::span<const ParamDomain<Config>> table) {
    for (const ParamDomain<Config>& row : table) {
        std::visit(
            [&](auto member) {
                const auto& value = c.*member;
                if constexpr (requires { value.has_value(); }) {
                    if (value) check_domain(row.name, *value, row.domain);
                } else {
                    check_domain(row.name, value, row.domain);
                }
            },
            row.field);
    }
}

// The table a configuration declares as `kDomains`.
template <class Config>
void check_domains(const Config& c) {
    check_domains<Config>(c, std::span<const ParamDomain<Config>>(Config::kDomains));
}

}  // namespace orvex
