// Float edge cases made defined: conversion of an arbitrary double to a count,
// and an ordering of doubles that a sort can rely on when NaN is present.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvex {

// Truncates toward zero into an unsigned count, saturating: NaN and negative
// values give 0, values at or beyond 2^64 give 2^64 - 1. A plain cast of such
// values is undefined.
inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Ascending with every NaN after every number and NaNs equivalent to each
// other: a strict weak order, so a (stable) sort over it is well defined.
inline bool less_nan_last(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

}  // namespace orvex
