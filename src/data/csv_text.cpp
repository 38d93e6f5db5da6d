/*
 * Implements the cell-level text rules of the CSV loader. ws_front and ws_back recognise one
 * Unicode white-space character by its UTF-8 bytes, and trim_ws strips such characters repeatedly
 * from both ends; is_missing compares the trimmed text with the missing-value markers.
 * parse_number checks the whole decimal grammar itself and only then converts with
 * std::from_chars, deciding overflow or underflow on its own. parse_unsigned accumulates digits
 * with an exact overflow test, and valid_utf8 checks well-formed UTF-8 byte by byte.
 */
#include "data/csv_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvex {

namespace {

// Byte length of the white-space character that starts `s`, or 0.
std::size_t ws_front(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    // The ASCII space and the controls 9-13 (tab, LF, VT, FF, CR) are one byte each.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // C2 85 and C2 A0 are the UTF-8 forms of NEL and the no-break space.
    if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (s.size() < 3) return 0;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))  // U+2000-200A, 2028, 2029, 202F
        return 3;
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Byte length of the white-space character that ends `s`, or 0.
std::size_t ws_back(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const unsigned char c = static_cast<unsigned char>(s[n - 1]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
    // Multi-byte sequences are matched whole from their lead byte.
    if (n >= 2 && ws_front(s.substr(n - 2)) == 2) return 2;
    if (n >= 3 && ws_front(s.substr(n - 3)) == 3) return 3;
    return 0;
}

// lower must already be lower case; only ASCII A-Z in a are folded, so other letters must match
// byte for byte.
bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Example: a no-break space, 5 and a space trim to "5"; text made only of white space trims to an
// empty view.
std::string_view trim_ws(std::string_view s) {
    while (std::size_t k = ws_front(s)) s.remove_prefix(k);
    while (std::size_t k = ws_back(s)) s.remove_suffix(k);
    return s;
}

bool is_missing(std::string_view cell) {
    const std::string_view t = trim_ws(cell);
    return t.empty() || t == "?" || iequals(t, "na") || iequals(t, "nan") || iequals(t, "n/a") || iequals(t, "null");
}

std::optional<double> parse_number(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    // negative records a '-', and i steps past either sign.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::string_view body = s.substr(i);
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // The decimal form is checked here in full; the conversion below would
    // also accept a mere prefix of the text.
    std::size_t j = i, digits = 0, points = 0, int_digits = 0, first_nonzero = SIZE_MAX;
    for (; j < s.size() && (is_digit(s[j]) || s[j] == '.'); ++j) {
        if (s[j] == '.') {
            ++points;
            continue;
        }
        if (s[j] != '0' && first_nonzero == SIZE_MAX) first_nonzero = digits;
        ++digits;
        if (points == 0) ++int_digits;
    }
    if (points > 1 || digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        bool exp_negative = false;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp_negative = s[j++] == '-';
        const std::size_t start = j;
        for (; j < s.size() && is_digit(s[j]); ++j)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[j] - '0');
        if (j == start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (j != s.size()) return std::nullopt;

    // A '-' is passed on to from_chars, which accepts it, but a '+' is skipped because from_chars
    // rejects one.
    const char* begin = s.data() + (negative ? i - 1 : i);
    double v = 0.0;
    const auto r = std::from_chars(begin, s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range: decide between overflow and underflow from the
        // decimal exponent of the leading significant digit.
        const bool overflow = first_nonzero != SIZE_MAX &&
                              exponent + static_cast<std::int64_t>(int_digits) - static_cast<std::int64_t>(first_nonzero) > 0;
        v = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -v : v;
    }
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10, so 18446744073709551615 passes
        // and 18446744073709551616 returns nullopt.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// ASCII bytes stand alone; C0, C1, F5-FF and continuation bytes in lead position fail; a sequence
// cut off by n fails; the bounds on the second byte rule out overlong forms, surrogates and code
// points above U+10FFFF.
bool valid_utf8(const char* p, std::size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;       // no overlong forms
            else if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            else if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        // Example: ED A0 80, an encoded surrogate, fails here because hi is 9F.
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
        i += len;
    }
    return true;
}

}  // namespace orvex
