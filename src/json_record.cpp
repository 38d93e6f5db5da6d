/*
 * Reads and writes the model-file JSON. Parsing runs the nlohmann SAX parser over a counting
 * iterator, and DocBuilder stores every value as one node in a flat preorder array, with child
 * counts, subtree ends, and byte positions that error messages turn into line and column. Value is
 * a handle into that array; the read_* helpers, StructCursor, read_variant and the ndarray readers
 * check shapes and raise errors positioned at the offending value. Writer emits indented text,
 * switching once to compact text when the output passes its byte limit, and refuses values that
 * could not be read back.
 */
#include "json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

namespace orvex::json {

// ---------------------------------------------------------------------------
// Numbers and text

void append_float(std::string& out, double v) {
    // Zero is written directly so that its sign is kept: -0.0 stays "-0.0".
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits d1.d2...dn and exponent e.
    char buf[40];
    // Without a precision, scientific to_chars yields the shortest digits that read back to the
    // same double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    char digits[24];
    std::size_t n = 0;
    // Drops the decimal point: "1.25e+02" gives digits "125" and e = 2.
    for (char c : sci.substr(0, epos))
        if (c != '.') digits[n++] = c;
    int e = 0;
    std::string_view es = sci.substr(epos + 1);
    if (es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), e);
    const std::string_view d(digits, n);
    // Exponents -5..15 are written positionally: 1.5e+03 gives "15" plus two zeros, "1500.0";
    // 1.25e+00 gives "1.25"; 1.5e-03 gives "0." plus two zeros then "15", "0.0015". Outside the
    // range 1.5e+20 gives "1.5e+20" and 1e-07 gives "1e-7".
    if (e >= -5 && e <= 15) {
        if (e >= static_cast<int>(n) - 1) {
            out += d;
            out.append(static_cast<std::size_t>(e - static_cast<int>(n) + 1), '0');
            out += ".0";
        } else if (e >= 0) {
            out += d.substr(0, static_cast<std::size_t>(e) + 1);
            out += '.';
            out += d.substr(static_cast<std::size_t>(e) + 1);
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d;
        }
    } else {
        out += d[0];
        if (n > 1) {
            out += '.';
            out += d.substr(1);
        }
        out += e < 0 ? "e-" : "e+";
        out += std::to_string(e < 0 ? -e : e);
    }
}

std::string float_text(double v) {
    std::string s;
    append_float(s, v);
    return s;
}

// Accepts only well-formed UTF-8: continuation bytes as lead bytes, the leads C0, C1 and F5 to FF,
// overlong forms, surrogates and code points above U+10FFFF all fail.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            if (c == 0xED) hi = 0x9F;       // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        p += len;
    }
    return true;
}

static void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

[[noreturn]] void invalid_model(const std::string& msg) { raise(OrvexError::json(msg)); }

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Feeds the parser one byte at a time and publishes how far it has read, so
// the document can record where each value stands in the text.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    const char& operator*() const { return *p_; }
    // Every advance stores the new position in the shared cursor, so DocBuilder::here() gives the
    // byte offset at the moment each parser event fires.
    CountingIterator& operator++() {
        ++p_;
        *cursor_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator t = *this;
        ++*this;
        return t;
    }
    // Equality compares only the position, not the cursor, so a begin and end built over the same
    // cursor meet.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

// `excerpt` with a multi-byte character cut off at its end completed from
// `rest`, the text that follows it; when `rest` does not complete it, the
// partial character is dropped.
std::string whole_characters(std::string excerpt, std::string_view rest) {
    const auto byte = [](char c) { return static_cast<unsigned char>(c); };
    std::size_t start = excerpt.size();  // of the last character
    while (start > 0 && excerpt.size() - start < 4 && (byte(excerpt[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return excerpt;
    --start;
    const unsigned lead = byte(excerpt[start]);
    // Example: an excerpt ending in E2 82 has lead E2, so len = 3, have = 2, need = 1; a
    // continuation byte at the front of `rest` is appended, otherwise both bytes are cut off.
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t have = excerpt.size() - start;
    if (have >= len) return excerpt;
    const std::size_t need = len - have;
    std::size_t found = 0;
    while (found < need && found < rest.size() && (byte(rest[found]) & 0xC0) == 0x80) ++found;
    if (found == need)
        excerpt.append(rest.substr(0, need));
    else
        excerpt.resize(start);
    return excerpt;
}

}  // namespace

// Builds the flat document from the parser's events.
struct DocBuilder {
    using nj = nlohmann::json;
    Doc& doc;
    const char* base;
    const char* cursor;
    std::size_t max_depth;
    // Nodes are stored in preorder: a node's subtree is nodes [idx, end), count is its number of
    // direct children, and strings and keys sit in doc.strings_ by offset and length.
    std::vector<std::uint32_t> open;  // indices of the containers being filled
    bool has_key = false;
    std::uint32_t key_off = 0, key_len = 0;
    // Failure recorded by a callback: message and byte offset.
    std::string error;
    std::size_t error_pos = 0;

    std::uint32_t here() const { return static_cast<std::uint32_t>(cursor - base); }

    std::uint32_t store(const std::string& s) {
        auto off = static_cast<std::uint32_t>(doc.strings_.size());
        doc.strings_ += s;
        return off;
    }

    // pos and end_pos start at the current byte offset; finish() later moves end and end_pos for
    // containers. A pending key belongs to the next value only, and the enclosing container counts
    // one more child.
    bool add(Doc::Node n) {
        n.pos = n.end_pos = here();
        if (has_key) {
            n.key_off = key_off;
            n.key_len = key_len;
            has_key = false;
        }
        if (!open.empty()) ++doc.nodes_[open.back()].count;
        auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
        n.end = idx + 1;
        doc.nodes_.push_back(n);
        return true;
    }
    bool scalar(Value::Type t) {
        Doc::Node n;
        n.type = t;
        return add(n);
    }

    bool null() { return scalar(Value::Type::Null); }
    bool boolean(bool b) {
        Doc::Node n;
        n.type = Value::Type::Bool;
        n.b = b;
        return add(n);
    }
    bool number_integer(nj::number_integer_t v) {
        // The parser reports non-negative integers as unsigned; this is
        // reached for negative ones and for "-0", which is the float -0.0.
        Doc::Node n;
        if (v == 0) {
            n.type = Value::Type::Float;
            n.f = -0.0;
        } else {
            n.type = Value::Type::Int;
            n.i = v;
        }
        return add(n);
    }
    bool number_unsigned(nj::number_unsigned_t v) {
        Doc::Node n;
        n.type = Value::Type::Uint;
        n.u = v;
        return add(n);
    }
    bool number_float(nj::number_float_t v, const nj::string_t&) {
        Doc::Node n;
        n.type = Value::Type::Float;
        n.f = v;
        return add(n);
    }
    bool string(nj::string_t& s) {
        Doc::Node n;
        n.type = Value::Type::String;
        n.s.off = store(s);
        n.s.len = static_cast<std::uint32_t>(s.size());
        return add(n);
    }
    bool binary(nj::binary_t&) { return false; }  // not produced by the JSON parser
    // The depth includes the new container: with max_depth 2 two nested containers are accepted
    // and a third fails, and returning false stops the parse.
    bool begin(Value::Type t) {
        if (open.size() + 1 > max_depth) {
            error = "recursion limit exceeded";
            error_pos = here();
            return false;
        }
        Doc::Node n;
        n.type = t;
        add(n);
        open.push_back(static_cast<std::uint32_t>(doc.nodes_.size() - 1));
        return true;
    }
    // The closed container's subtree ends at the current node count and its end position is the
    // offset just past the closing bracket.
    bool finish() {
        Doc::Node& n = doc.nodes_[open.back()];
        n.end = static_cast<std::uint32_t>(doc.nodes_.size());
        n.end_pos = here();
        open.pop_back();
        return true;
    }
    bool start_object(std::size_t) { return begin(Value::Type::Object); }
    bool key(nj::string_t& k) {
        key_off = store(k);
        key_len = static_cast<std::uint32_t>(k.size());
        has_key = true;
        return true;
    }
    bool end_object() { return finish(); }
    bool start_array(std::size_t) { return begin(Value::Type::Array); }
    bool end_array() { return finish(); }
    bool parse_error(std::size_t position, const std::string& last_read, const nlohmann::detail::exception& ex) {
        // Keep the parser's description, drop its own prefix and position.
        std::string_view what = ex.what();
        // Strips the library's "[json.exception....] " prefix and then the "parse error ...: "
        // lead-in, keeping only the description.
        if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos)
            what.remove_prefix(close + 2);
        if (what.starts_with("parse error"))
            if (auto colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
        error = std::string(what);
        error_pos = position;
        // The quoted excerpt of what was read last stops where the parser
        // stopped, which can be inside a multi-byte character.
        const std::string quoted = "last read: '" + last_read + "'";
        if (auto at = error.find(quoted); at != error.npos) {
            const std::string_view rest = doc.text_.substr(std::min(position, doc.text_.size()));
            // 12 is the length of "last read: '", so the replacement starts at the excerpt itself.
            error.replace(at + 12, last_read.size(), whole_characters(last_read, rest));
        }
        return false;
    }
};

Doc Doc::parse(std::string_view text, std::size_t max_depth) {
    // Node positions and string offsets are 32-bit, so longer text cannot be represented.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max())
        raise(OrvexError::json("document too large"));
    Doc doc;
    doc.text_ = text;
    // Only JSON white space may surround the value. The parser itself would
    // pass over a leading byte-order mark and take a NUL byte for the end of
    // the input, ignoring whatever follows it.
    const auto refuse = [&](std::string_view shown, std::size_t offset, std::string_view expected) {
        raise(OrvexError::json(doc.positioned(
            format("syntax error while parsing value - invalid literal; last read: '{}'{}", shown, expected),
            offset + 1)));
    };
    // The mark is reported at offset 0, which positioned() shows as column 1.
    if (text.starts_with("\xEF\xBB\xBF")) refuse("<U+FEFF>", 0, "");
    DocBuilder b{doc, text.data(), text.data(), max_depth, {}, false, 0, 0, {}, 0};
    CountingIterator first(text.data(), &b.cursor), last(text.data() + text.size(), &b.cursor);
    // strict mode makes any text after the value a parse error; comments are not allowed.
    if (!nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false)) {
        // A callback that stopped the parse set an error; otherwise the parser failed without one
        // and a generic message is used.
        if (b.error.empty()) b.error = "invalid JSON";
        raise(OrvexError::json(doc.positioned(b.error, std::min(b.error_pos, text.size()))));
    }
    // A NUL byte is invalid anywhere in JSON text, so after a successful
    // parse it can only be one that stood after the value.
    if (const std::size_t nul = text.find('\0'); nul != text.npos) refuse("<U+0000>", nul, "; expected end of input");
    return doc;
}

std::string Doc::positioned(const std::string& msg, std::size_t offset) const {
    // Line (from 1) and column (from 1) of the last byte read before `offset`.
    std::size_t line = 1, line_start = 0;
    const std::size_t last = std::min(offset, text_.size());
    for (std::size_t i = 0; i + 1 < last; ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    const std::size_t col = offset - line_start;
    return format("{} at line {} column {}", msg, line, col);
}

// ---------------------------------------------------------------------------
// Values

Value::Type Value::type() const { return doc_->nodes_[idx_].type; }
// These accessors read the node's field without checking its type; callers check type() first.
bool Value::as_bool() const { return doc_->nodes_[idx_].b; }
std::int64_t Value::as_int() const { return doc_->nodes_[idx_].i; }
std::uint64_t Value::as_uint() const { return doc_->nodes_[idx_].u; }
double Value::as_float() const { return doc_->nodes_[idx_].f; }
std::string_view Value::as_string() const {
    const auto& n = doc_->nodes_[idx_];
    return std::string_view(doc_->strings_).substr(n.s.off, n.s.len);
}
std::size_t Value::size() const { return doc_->nodes_[idx_].count; }
std::string_view Value::key() const {
    const auto& n = doc_->nodes_[idx_];
    return std::string_view(doc_->strings_).substr(n.key_off, n.key_len);
}
// For an empty container or a scalar, begin equals end, so loops over it run zero times.
Value::Iterator Value::begin() const {
    const auto& n = doc_->nodes_[idx_];
    return Iterator(doc_, n.count ? idx_ + 1 : n.end);
}
Value::Iterator Value::end() const { return Iterator(doc_, doc_->nodes_[idx_].end); }
// Jumping to the end of the current node's subtree lands on its next sibling, skipping any nested
// values.
Value::Iterator& Value::Iterator::operator++() {
    idx_ = doc_->nodes_[idx_].end;
    return *this;
}

// The scan does not stop at a match, so with a duplicated key the last member wins; a non-object
// gives no result.
std::optional<Value> Value::find(std::string_view k) const {
    std::optional<Value> found;
    if (!is_object()) return found;
    for (Value m : *this)
        if (m.key() == k) found = m;
    return found;
}

std::string quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

std::string Value::describe() const {
    switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Int: return "integer `" + std::to_string(as_int()) + "`";
    case Type::Uint: return "integer `" + std::to_string(as_uint()) + "`";
    case Type::Float: return "floating point `" + float_text(as_float()) + "`";
    case Type::String: return "string " + quoted(as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    }
    return "value";
}

// fail points at the value's first byte read; fail_at_end points past a container's closing
// bracket, which suits length and missing-field errors.
void Value::fail(const std::string& msg) const {
    raise(OrvexError::json(doc_->positioned(msg, doc_->nodes_[idx_].pos)));
}
void Value::fail_at_end(const std::string& msg) const {
    raise(OrvexError::json(doc_->positioned(msg, doc_->nodes_[idx_].end_pos)));
}
void Value::invalid_type(std::string_view expected) const {
    fail(format("invalid type: {}, expected {}", describe(), expected));
}
void Value::invalid_value(std::string_view expected) const {
    fail(format("invalid value: {}, expected {}", describe(), expected));
}

// ---------------------------------------------------------------------------
// Writer

void Writer::too_large() const {
    raise(OrvexError::json(format("cannot save a model file of more than {} bytes: files over {} bytes cannot be "
                                  "loaded",
                                  max_bytes_, max_bytes_)));
}

// Called before every value and every closing bracket, so the text passes
// the length limit by at most one value before the writer compacts it or
// stops; the text then ends between two tokens.
void Writer::check_length() {
    if (out_.size() > max_bytes_) [[unlikely]]
        past_limit();
}

// The first time the text passes the limit, everything written so far is compacted and writing
// continues without white space; a second overrun, or text still too long after compacting, fails.
void Writer::past_limit() {
    if (compact_) too_large();
    compact_text();
    compact_ = true;
    if (out_.size() > max_bytes_) too_large();
}

// Drops the white space between the tokens written so far. Outside strings
// the writer puts only line breaks, indentation and the space after a key's
// colon; inside them every byte stays (a quote or backslash there follows a
// backslash).
void Writer::compact_text() {
    std::size_t kept = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < out_.size(); ++i) {
        const char c = out_[i];
        if (in_string) {
            if (c == '\\') {
                // An escaped byte is copied with its backslash and skipped, so an escaped quote
                // does not end the string.
                out_[kept++] = c;
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == ' ' || c == '\n') {
            continue;
        } else if (c == '"') {
            in_string = true;
        }
        out_[kept++] = out_[i];
    }
    out_.resize(kept);
}

void Writer::before_value() {
    check_length();
    if (levels_.empty()) return;
    Level& l = levels_.back();
    // Keys are required exactly inside objects, so key() must precede each object member and must
    // not be used inside arrays.
    ORVEX_REQUIRE(l.object == has_key_, "json writer: object members need a key, array elements none");
    // members also gives Writer::path() its array indices.
    if (l.members++) out_ += ',';
    if (!compact_) {
        out_ += '\n';
        out_.append(2 * levels_.size(), ' ');
    }
    if (l.object) {
        append_quoted(out_, pending_key_);
        if (compact_)
            out_ += ':';
        else
            out_ += ": ";
        // Kept after the key is consumed so that path() can name the member being written inside
        // it.
        l.key.assign(pending_key_);
        has_key_ = false;
    }
}

void Writer::open(char bracket, bool object) {
    // The reader refuses a deeper document; indented it passes any file
    // limit (kMaxDepth levels take more than kMaxFileBytes), so it is too
    // large in either form.
    if (levels_.size() == kMaxDepth) too_large();
    before_value();
    out_ += bracket;
    levels_.push_back(Level{object, 0, {}});
}

// A container with no members closes on the same line, e.g. "[]".
void Writer::close(char bracket) {
    ORVEX_REQUIRE(!levels_.empty() && !has_key_, "json writer: unbalanced close");
    check_length();
    if (levels_.back().members && !compact_) {
        out_ += '\n';
        out_.append(2 * (levels_.size() - 1), ' ');
    }
    out_ += bracket;
    levels_.pop_back();
}

void Writer::begin_object() { open('{', true); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('[', false); }
void Writer::end_array() { close(']'); }

Writer& Writer::key(std::string_view k) {
    pending_key_.assign(k);
    has_key_ = true;
    return *this;
}

std::string Writer::path() const {
    // e.g. model.trees[3].Split.threshold; long paths keep their ends.
    std::vector<std::string> parts;
    for (std::size_t d = 0; d < levels_.size(); ++d) {
        const Level& l = levels_[d];
        bool last = d + 1 == levels_.size();
        if (l.object) {
            const std::string& k = last && has_key_ ? pending_key_ : l.key;
            parts.push_back((parts.empty() ? "" : ".") + k);
        } else {
            // The innermost array has counted only finished elements, so the next index is
            // members; outer arrays already counted the element now being written, hence members -
            // 1.
            std::size_t i = l.members - (last ? 0 : 1);
            parts.push_back("[" + std::to_string(i) + "]");
        }
    }
    std::string out;
    // Paths with more than 16 parts keep the first 8 and the last 8 around "...".
    const std::size_t keep = 8;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts.size() > 2 * keep && i == keep) {
            out += "...";
            i = parts.size() - keep;
        }
        out += parts[i];
    }
    return out;
}

void Writer::refuse(const std::string& what) const {
    raise(OrvexError::json(format("cannot save {} in `{}`: the file could not be loaded again", what, path())));
}

// JSON has no form for NaN or infinities, so they are refused here, while number_or_null writes
// them as null.
void Writer::number(double v) {
    if (!std::isfinite(v)) refuse("the non-finite value " + fmt_num(v));
    before_value();
    append_float(out_, v);
}

void Writer::number_or_null(double v) {
    if (!std::isfinite(v)) return null();
    before_value();
    append_float(out_, v);
}

// 24 bytes hold the 20 digits of the largest u64 or the 19 digits and sign of the smallest i64.
void Writer::integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::string(std::string_view s) {
    if (!valid_utf8(s)) refuse("text that is not valid UTF-8");
    before_value();
    append_quoted(out_, s);
}

// The moved-from buffer is cleared and compact mode reset, so the same writer can build another
// document.
std::string Writer::take() {
    ORVEX_REQUIRE(levels_.empty(), "json writer: document not closed");
    check_length();
    std::string s = std::move(out_);
    out_.clear();
    compact_ = false;
    return s;
}

// ---------------------------------------------------------------------------
// Reading values

std::string missing_field(std::string_view k) { return format("missing field `{}`", k); }
std::string duplicate_field(std::string_view k) { return format("duplicate field `{}`", k); }

// Example: three names give "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return format("`{}`", names[0]);
    if (names.size() == 2) return format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += format("`{}`", names[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    return format("unknown variant `{}`, expected {}", got, expected_names(names));
}

// Integers are accepted and converted; a u64 above 2^53 may round to the nearest double.
double read_f64(Value v) {
    switch (v.type()) {
    case Value::Type::Float: return v.as_float();
    case Value::Type::Uint: return static_cast<double>(v.as_uint());
    case Value::Type::Int: return static_cast<double>(v.as_int());
    default: v.invalid_type("f64");
    }
}

bool read_bool(Value v) {
    if (v.type() != Value::Type::Bool) v.invalid_type("a boolean");
    return v.as_bool();
}

std::string read_string(Value v) {
    if (!v.is_string()) v.invalid_type("a string");
    return std::string(v.as_string());
}

// The parser reports every non-negative integer as Uint, so an Int here is negative and counts as
// a wrong value rather than a wrong type.
std::uint64_t read_unsigned(Value v, std::uint64_t max, std::string_view type_name) {
    switch (v.type()) {
    case Value::Type::Uint:
        if (v.as_uint() > max) v.invalid_value(type_name);
        return v.as_uint();
    case Value::Type::Int: v.invalid_value(type_name);
    default: v.invalid_type(type_name);
    }
}

std::uint64_t read_u64(Value v) { return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64"); }

// Int nodes are negative, so only Uint values can exceed max and only Int values can fall below
// min.
std::int64_t read_signed(Value v, std::int64_t min, std::int64_t max, std::string_view type_name) {
    switch (v.type()) {
    case Value::Type::Uint:
        if (v.as_uint() > static_cast<std::uint64_t>(max)) v.invalid_value(type_name);
        return static_cast<std::int64_t>(v.as_uint());
    case Value::Type::Int:
        if (v.as_int() < min) v.invalid_value(type_name);
        return v.as_int();
    default: v.invalid_type(type_name);
    }
}

void write_value(Writer& w, const nullable_double& v) { w.number_or_null(v.v); }
// null reads back as NaN, matching number_or_null, which writes non-finite values as null.
void read_value(Value v, nullable_double& out) {
    out.v = v.is_null() ? std::numeric_limits<double>::quiet_NaN() : read_f64(v);
}

// ---------------------------------------------------------------------------
// Structs

static std::string elements(std::size_t n) { return n == 1 ? "1 element" : format("{} elements", n); }

StructCursor::StructCursor(Value v, const StructShape& shape, std::size_t skip)
    : v_(v), shape_(&shape), it_(v.begin()), end_(v.end()) {
    // Seen fields are tracked as bits of one 64-bit mask, which limits a shape to 64 fields.
    ORVEX_REQUIRE(shape.fields.size() <= 64, "StructCursor: at most 64 fields");
    bool ok = (v.is_object() && shape.allow_object) || (v.is_array() && shape.allow_array);
    if (!ok) v.invalid_type(shape.type_text);
    // Leading array elements, such as a tag, are passed over before the first field.
    if (v.is_array())
        for (std::size_t i = 0; i < skip && it_ != end_; ++i) ++it_;
}

// For objects, yields known members in document order, skipping or refusing unknown keys and
// failing on a repeated field, then checks required fields at the closing brace. For arrays,
// yields elements as fields 0, 1, 2 in order and then checks the length.
bool StructCursor::next(std::size_t& field, Value& value) {
    const auto& fields = shape_->fields;
    if (v_.is_object()) {
        for (; it_ != end_; ++it_) {
            Value m = *it_;
            std::string_view k = m.key();
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != k) ++i;
            if (i == fields.size()) {
                if (shape_->deny_unknown) {
                    std::vector<std::string_view> names;
                    for (const auto& f : fields) names.push_back(f.name);
                    m.fail(format("unknown field `{}`, expected {}", k, expected_names(names)));
                }
                continue;
            }
            if (seen(i)) m.fail(duplicate_field(k));
            seen_ |= std::uint64_t{1} << i;
            ++it_;
            field = i;
            value = m;
            return true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].presence == Presence::Required && !seen(i)) v_.fail_at_end(missing_field(fields[i].name));
        return false;
    }
    if (it_ != end_ && index_ < fields.size()) {
        field = index_++;
        seen_ |= std::uint64_t{1} << field;
        value = *it_;
        ++it_;
        return true;
    }
    std::size_t given = index_;
    for (; it_ != end_; ++it_) ++given;
    std::size_t min_len = fields.size();
    while (min_len > 0 && fields[min_len - 1].presence == Presence::Defaulted) --min_len;
    if (given < min_len)
        v_.fail_at_end(format("invalid length {}, expected {} with {}", given, shape_->length_text,
                              elements(fields.size())));
    if (given > fields.size())
        v_.fail_at_end(format("invalid length {}, expected {} in sequence", given, elements(fields.size())));
    return false;
}

// ---------------------------------------------------------------------------
// Variants

VariantRef read_variant(Value v, std::span<const std::string_view> names) {
    // A unit variant is a bare string and leaves body empty; any other variant is a one-key map
    // whose value becomes the body.
    VariantRef r;
    std::string_view name;
    if (v.is_string()) {
        name = v.as_string();
    } else if (v.is_object()) {
        if (v.size() != 1) v.invalid_value("map with a single key");
        Value m = *v.begin();
        name = m.key();
        r.body = m;
    } else {
        v.invalid_type("string or map");
    }
    while (r.index < names.size() && names[r.index] != name) ++r.index;
    if (r.index == names.size()) v.fail(unknown_variant(name, names));
    return r;
}

// The length error is positioned after the closing bracket, as for structs.
std::pair<Value, Value> read_pair(Value v) {
    constexpr std::string_view kPair = "a tuple of size 2";
    if (!v.is_array()) v.invalid_type(kPair);
    if (v.size() != 2) v.fail_at_end(format("invalid length {}, expected {}", v.size(), kPair));
    auto it = v.begin();
    const Value first = *it;
    ++it;
    return {first, *it};
}

// Accepts a unit variant written as a bare name, as {"Name": null} or as {"Name": {}}.
void expect_unit(const VariantRef& r) {
    if (!r.body) return;
    Value b = *r.body;
    if (b.is_null() || (b.is_object() && b.size() == 0)) return;
    b.invalid_type("unit");
}

Value expect_body(const VariantRef& r, Value whole, std::string_view kind) {
    if (!r.body) whole.fail(format("invalid type: unit variant, expected {}", kind));
    return *r.body;
}

// The order must match TaskMode::Kind, since the writer indexes this table with the kind and the
// reader casts the index back to it.
static constexpr std::string_view kModeNames[] = {"Regression", "BinaryClassif", "MultiClassif"};
static constexpr FieldSpec kModeFields[] = {{"n_classes"}};

void write_task_mode(Writer& w, const TaskMode& m) {
    if (m.kind != TaskMode::Kind::MultiClassif) {
        write_unit_variant(w, kModeNames[static_cast<int>(m.kind)]);
        return;
    }
    begin_variant(w, "MultiClassif");
    w.begin_object();
    w.key("n_classes").integer(m.n_classes);
    w.end_object();
    end_variant(w);
}

TaskMode read_task_mode(Value v, std::string_view type_name) {
    VariantRef r = read_variant(v, kModeNames);
    TaskMode m;
    m.kind = static_cast<TaskMode::Kind>(r.index);
    if (m.kind != TaskMode::Kind::MultiClassif) {
        expect_unit(r);
        return m;
    }
    Value body = expect_body(r, v, "struct variant");
    const std::string length_text = format("struct variant {}::MultiClassif", type_name);
    StructShape shape{"struct variant", length_text, kModeFields};
    StructCursor c(body, shape);
    std::size_t f;
    Value fv = body;
    while (c.next(f, fv)) m.n_classes = read_u64(fv);
    return m;
}

// ---------------------------------------------------------------------------
// n-dimensional arrays

static constexpr FieldSpec kArrayFields[] = {{"v"}, {"dim"}, {"data"}};

// Writes {"v": 1, "dim": [...], "data": [...]} with data in the order given; non-finite data is
// refused by Writer::number.
void write_ndarray(Writer& w, std::span<const std::size_t> dim, std::span<const double> data) {
    w.begin_object();
    w.key("v").integer(std::uint64_t{1});
    w.key("dim").begin_array();
    for (std::size_t d : dim) w.integer(static_cast<std::uint64_t>(d));
    w.end_array();
    w.key("data").begin_array();
    for (double x : data) w.number(x);
    w.end_array();
    w.end_object();
}

void read_value(Value v, NdArray& out) {
    StructShape shape{"ndarray representation", "struct Array", kArrayFields};
    shape.deny_unknown = true;
    StructCursor c(v, shape);
    std::size_t f;
    Value fv = v;
    while (c.next(f, fv)) {
        if (f == 0) {
            std::uint8_t version = 0;
            read_value(fv, version);
            if (version != 1) fv.fail(format("unknown array version: {}", unsigned{version}));
        } else if (f == 1) {
            read_value(fv, out.dim);
        } else {
            read_value(fv, out.data);
        }
    }
    // Product of the dimensions, with overflow reported as a size mismatch. Example: dim [2, 3]
    // needs 6 values, and an empty dim gives 1, so it needs exactly one value.
    std::size_t total = 1;
    for (std::size_t d : out.dim)
        if (__builtin_mul_overflow(total, d, &total)) v.fail("data and dimension must match in size");
    if (total != out.data.size()) v.fail("data and dimension must match in size");
}

// The rank check runs after the size check in read_value, so a shape mismatch is reported first.
static NdArray read_ndarray_of_rank(Value v, std::size_t rank) {
    NdArray a;
    read_value(v, a);
    if (a.dim.size() != rank)
        v.fail(format("invalid length {}, expected an array of length {}", a.dim.size(), rank));
    return a;
}

std::vector<double> read_vector_array(Value v) { return std::move(read_ndarray_of_rank(v, 1).data); }

// The data is taken row by row: dim[0] rows of dim[1] values each.
Matrix read_matrix_array(Value v) {
    NdArray a = read_ndarray_of_rank(v, 2);
    return Matrix(a.dim[0], a.dim[1], std::move(a.data));
}

void write_value(Writer& w, const Matrix& m) {
    const std::size_t dim[2] = {m.rows(), m.cols()};
    write_ndarray(w, dim, m.data());
}

}  // namespace orvex::json
