/*
 * Builds OrvexError values and renders them as text. Each factory sets the kind and its payload;
 * display gives the user-facing text that OrvexException keeps as what(), and debug gives the
 * variant name with its payload quoted. fmt_num lays out doubles for messages, and fill_next does
 * the work of each step of the format template in the header, with which messages such as those of
 * the CSV reader are built.
 */
#include "error.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvex {

OrvexError OrvexError::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    OrvexError e(Kind::DimensionMismatch);
    e.expected_ = expected;
    e.got_ = got;
    return e;
}
OrvexError OrvexError::empty_dataset() { return OrvexError(Kind::EmptyDataset); }
OrvexError OrvexError::not_trained() { return OrvexError(Kind::NotTrained); }

// Each expansion defines a factory that stores its string as text_, e.g. csv(s) gives kind Csv
// with text s.
#define ORVEX_STRING_VARIANT(fn, K)          \
    OrvexError OrvexError::fn(std::string s) { \
        OrvexError e(Kind::K);               \
        e.text_ = std::move(s);              \
        return e;                            \
    }
ORVEX_STRING_VARIANT(unknown_target, UnknownTarget)
ORVEX_STRING_VARIANT(invalid_parameter, InvalidParameter)
ORVEX_STRING_VARIANT(feature_not_found, FeatureNotFound)
ORVEX_STRING_VARIANT(io_message, Io)
ORVEX_STRING_VARIANT(csv, Csv)
ORVEX_STRING_VARIANT(json, Json)
ORVEX_STRING_VARIANT(incompatible_prediction, IncompatiblePrediction)
ORVEX_STRING_VARIANT(numerical, NumericalError)
ORVEX_STRING_VARIANT(other, Other)
#undef ORVEX_STRING_VARIANT

OrvexError OrvexError::io(int os_errno) {
    OrvexError e(Kind::Io);
    e.errno_ = os_errno;
    // The stored text keeps the number after the system message, e.g. the message for errno 2
    // followed by " (os error 2)".
    e.text_ = std::string(std::strerror(os_errno)) + " (os error " + std::to_string(os_errno) + ")";
    return e;
}

const char* OrvexError::variant_name(Kind k) {
    static const char* const names[] = {
        "DimensionMismatch", "EmptyDataset", "UnknownTarget", "NotTrained",
        "InvalidParameter", "FeatureNotFound", "Io", "Csv", "Json",
        "IncompatiblePrediction", "NumericalError", "Other"};
    // Indexes by the enum's value, so names must list the kinds in the enum's order; a new kind
    // needs its name at the same position.
    return names[static_cast<int>(k)];
}

std::string OrvexError::display() const {
    switch (kind_) {
    case Kind::DimensionMismatch:
        return format("dimension mismatch: expected {}, got {}", expected_, got_);
    case Kind::EmptyDataset: return "empty dataset";
    case Kind::UnknownTarget: return "unknown target column: " + text_;
    case Kind::NotTrained: return "model not trained";
    case Kind::InvalidParameter: return "invalid parameter: " + text_;
    case Kind::FeatureNotFound: return "feature '" + text_ + "' not found";
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Csv: return "CSV error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::IncompatiblePrediction: return "incompatible prediction: " + text_;
    case Kind::NumericalError: return "numerical error: " + text_;
    case Kind::Other: return text_;
    }
    // Reached only for a kind value outside the listed enumerators.
    return text_;
}

static std::string debug_quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string OrvexError::debug() const {
    const std::string name = variant_name(kind_);
    switch (kind_) {
    case Kind::EmptyDataset:
    case Kind::NotTrained: return name;
    case Kind::DimensionMismatch:
        return name + " { expected: " + std::to_string(expected_) + ", got: " + std::to_string(got_) + " }";
    case Kind::Io:
        // An error built by io has errno_ set and shows the system message again; io_message
        // leaves errno_ at 0, so its text is shown as given.
        if (errno_ != 0)
            return name + "(Os { code: " + std::to_string(errno_) + ", message: " +
                   debug_quote(std::strerror(errno_)) + " })";
        return name + "(Custom { error: " + debug_quote(text_) + " })";
    default: return name + "(" + debug_quote(text_) + ")";
    }
}

std::string fmt_num(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    // Shortest round-trip digits, then laid out without an exponent.
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to v, in the form
    // d.ddde±XX.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    int exp10 = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    // value = 0.d1d2d3... * 10^(exp10 + 1)
    int point = exp10 + 1;  // digits before the decimal point
    std::string out;
    // Examples: 1.23e-03 has point -2 and becomes 0.00123; 1e+20 has digits 1 and point 21, giving
    // 1 followed by 20 zeros; 1.2345e+03 has point 4 and becomes 1234.5.
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    if (neg) out.insert(out.begin(), '-');
    return out;
}

void detail::fill_next(std::string& out, std::string_view& pattern, const std::string& piece) {
    // Fills one placeholder per call; when none is left it copies the rest of the pattern, empties
    // it and drops the piece, so extra arguments vanish and unfilled placeholders stay in the
    // text.
    auto pos = pattern.find("{}");
    if (pos == std::string_view::npos) {
        out.append(pattern);
        pattern = {};
        return;
    }
    out.append(pattern.substr(0, pos));
    out.append(piece);
    pattern.remove_prefix(pos + 2);
}

}  // namespace orvex
