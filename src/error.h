// The error value of the core and the two exception types that carry failures
// out of it.
//
// Every fallible core operation either returns its result or throws
// `OrvexException`, which carries one `OrvexError` value. A violated internal
// precondition (misuse of a builder by core code) throws `PreconditionError`
// instead; the binding layer turns that into its internal-error exception.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace orvex {

class OrvexError {
public:
    // The variant index is the position in this list.
    enum class Kind : std::uint8_t {
        DimensionMismatch = 0,
        EmptyDataset,
        UnknownTarget,
        NotTrained,
        InvalidParameter,
        FeatureNotFound,
        Io,
        Csv,
        Json,
        IncompatiblePrediction,
        NumericalError,
        Other,
    };

    static OrvexError dimension_mismatch(std::uint64_t expected, std::uint64_t got);
    static OrvexError empty_dataset();
    static OrvexError unknown_target(std::string s);
    static OrvexError not_trained();
    static OrvexError invalid_parameter(std::string s);
    static OrvexError feature_not_found(std::string s);
    // An operating-system failure with its error number (errno).
    static OrvexError io(int os_errno);
    // An I/O failure without an error number: `description` is shown as is.
    static OrvexError io_message(std::string description);
    static OrvexError csv(std::string s);
    static OrvexError json(std::string s);
    static OrvexError incompatible_prediction(std::string s);
    static OrvexError numerical(std::string s);
    static OrvexError other(std::string s);

    Kind kind() const { return kind_; }
    std::uint64_t expected() const { return expected_; }
    std::uint64_t got() const { return got_; }
    // String payload (empty for the variants without one).
    const std::string& text() const { return text_; }
    int os_errno() const { return errno_; }

    // The user-facing display text.
    std::string display() const;
    // The debugging form, e.g. `DimensionMismatch { expected: 3, got: 4 }` or
    // `InvalidParameter("x")`.
    std::string debug() const;
    static const char* variant_name(Kind k);

private:
    OrvexError(Kind k) : kind_(k) {}
    Kind kind_;
    std::uint64_t expected_ = 0, got_ = 0;
    int errno_ = 0;  // 0: no operating-system error number
    std::string text_;
};

// Carries an `OrvexError` out of the core.
class OrvexException : public std::exception {
public:
    explicit OrvexException(OrvexError e) : err_(std::move(e)), what_(err_.display()) {}
    const OrvexError& error() const noexcept { return err_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    OrvexError err_;
    std::string what_;
};

// A violated precondition of a core operation: a bug in the caller, not bad
// user data. It aborts the call.
class PreconditionError : public std::exception {
public:
    explicit PreconditionError(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

[[noreturn]] inline void raise(OrvexError e) { throw OrvexException(std::move(e)); }
[[noreturn]] inline void raise_invalid(std::string s) { raise(OrvexError::invalid_parameter(std::move(s))); }
[[noreturn]] inline void precondition_failed(std::string s) { throw PreconditionError(std::move(s)); }
#define ORVEX_REQUIRE(cond, msg) \
    do { if (!(cond)) ::orvex::precondition_failed(msg); } while (0)

// Number forms used inside every message: the shortest decimal that reads back
// to the same double, never in exponent notation, integral values without a
// decimal point, "NaN", "inf", "-inf", negative zero as "-0".
std::string fmt_num(double v);
inline std::string fmt_num(std::uint64_t v) { return std::to_string(v); }
inline std::string fmt_num(std::int64_t v) { return std::to_string(v); }
inline std::string fmt_num(unsigned v) { return std::to_string(v); }
inline std::string fmt_num(int v) { return std::to_string(v); }
inline std::string fmt_num(unsigned long long v) { return std::to_string(v); }
inline std::string fmt_num(long long v) { return std::to_string(v); }

// Fills each "{}" of `pattern` in turn with the next argument: strings as they
// are, numbers through `fmt_num`.
namespace detail {
inline std::string to_piece(const std::string& s) { return s; }
inline std::string to_piece(std::string_view s) { return std::string(s); }
inline std::string to_piece(const char* s) { return s; }
template <class T> std::string to_piece(const T& v) { return fmt_num(v); }
void fill_next(std::string& out, std::string_view& pattern, const std::string& piece);
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    (detail::fill_next(out, pattern, detail::to_piece(args)), ...);
    out.append(pattern);
    return out;
}

}  // namespace orvex
