#include "param_domain.h"

#include <cmath>
#include <string>

#include "error.h"

namespace orvex {

namespace {

// The words that follow "must be" in a refusal.
std::string_view domain_rule(Domain d) {
    switch (d) {
    case Domain::Number: return "a number";
    case Domain::Finite: return "finite";
    case Domain::Positive: return "positive and finite";
    case Domain::AtLeastZero: return "at least 0";
    case Domain::FiniteAtLeastZero: return "finite and at least 0";
    case Domain::Unit: return "in [0, 1]";
    case Domain::UnitOpenBelow: return "in (0, 1]";
    case Domain::AtLeastOne: return "at least 1";
    }
    return "";
}

// Every comparison is written so that NaN fails it.
bool in_domain(double v, Domain d) {
    switch (d) {
    case Domain::Number: return !std::isnan(v);
    case Domain::Finite: return std::isfinite(v);
    case Domain::Positive: return v > 0 && std::isfinite(v);
    case Domain::AtLeastZero: return v >= 0;
    case Domain::FiniteAtLeastZero: return v >= 0 && std::isfinite(v);
    case Domain::Unit: return v >= 0 && v <= 1;
    case Domain::UnitOpenBelow: return v > 0 && v <= 1;
    case Domain::AtLeastOne: return v >= 1;
    }
    return false;
}

[[noreturn]] void refuse(std::string_view name, Domain d, const std::string& value) {
    raise_invalid(format("{} must be {}, got {}", name, domain_rule(d), value));
}

}  // namespace

void check_domain(std::string_view name, double value, Domain d) {
    if (!in_domain(value, d)) refuse(name, d, fmt_num(value));
}

void check_domain(std::string_view name, std::uint64_t value, Domain d) {
    // An unsigned count is a number and finite; only the lower bounds and the
    // unit ranges can refuse it.
    if (!in_domain(static_cast<double>(value), d)) refuse(name, d, fmt_num(value));
}

}  // namespace orvex
