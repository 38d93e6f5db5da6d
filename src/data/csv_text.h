// Cell-level text rules of the CSV loader: white space, missing-value
// markers, the number grammar and UTF-8 validity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex {

// Strips leading and trailing white space: every character with the Unicode
// White_Space property (ASCII blanks and controls 9-13, NEL, no-break space,
// the U+2000 spaces, line and paragraph separators, ...). `s` is valid UTF-8.
std::string_view trim_ws(std::string_view s);

// A cell is missing when, trimmed, it is empty or one of "?", "na", "nan",
// "n/a", "null" (ASCII letters in any case).
bool is_missing(std::string_view cell);

// Parses a whole (already trimmed) text as a number: an optional sign, then
// "inf", "infinity" or "nan" in any case, or decimal digits with at most one
// point and at least one digit, optionally followed by an exponent
// ("e"/"E", optional sign, digits). The value is the nearest double
// (overflow gives an infinity, underflow zero). Anything else: nullopt.
std::optional<double> parse_number(std::string_view s);

// Parses an unsigned integer written as an optional "+" and ASCII digits;
// nullopt for any other form or a value above 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);

bool valid_utf8(const char* p, std::size_t n);

}  // namespace orvex
