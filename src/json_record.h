// The JSON toolkit behind model files: a parsed document, a writer with the
// model-file layout and number form, and the reading rules every persisted
// record follows.
//
// Adding a persistable record (a struct `TrainedFoo` that is a TrainedModel):
//
//   1. In its header, declare
//        static constexpr std::string_view model_type = "Foo";
//        static const json::Fields<TrainedFoo>& fields();
//      and, when a file can hold a record that prediction cannot use, one of
//        std::optional<std::string> inconsistency() const;  // reason, reported as "Foo: <reason>"
//        void check_loaded() const;                          // throws json::invalid_model itself
//      List the record in its family's line of learner/families.h. Saving,
//      loading and the copy that `to_serializable` hands out are derived.
//   2. In its .cpp, describe the fields once, in declaration order:
//        const json::Fields<TrainedFoo>& TrainedFoo::fields() {
//            static const auto f = json::record<TrainedFoo>(
//                "struct TrainedFoo",
//                json::field("weights", &TrainedFoo::weights),
//                json::field("n_classes", &TrainedFoo::n_classes),   // std::optional: may be absent
//                json::field("scale", &TrainedFoo::scale, json::Presence::Defaulted));
//            return f;
//        }
//   Field types supported out of the box: double (finite only; see
//   `nullable_double`), bool, integers (u8..u64, i32, i64), std::string,
//   std::vector<T>, std::optional<T>, NdArray, Matrix, TaskMode-derived modes
//   via their own overloads, Tree (learner/tree/tree_json.h). A new value type
//   gets two free functions in its own namespace, found by argument lookup:
//        void write_value(json::Writer&, const T&);
//        void read_value(json::Value, T&);
//   Tagged unions inside a record use read_variant / expect_body with a
//   StructCursor over a struct or tuple variant's body; trees of nodes use
//   write_binary_nodes / read_nested_nodes (see tree_json.cpp).
//
// Reading rules (shared by every record): a record is an object or an array
// of its fields in declaration order; object keys come in any order, unknown
// keys are skipped, a repeated key fails with "duplicate field `k`", and the
// first absent required key in declaration order fails with "missing field
// `k`". Every reader error is a Json error ending in " at line L column C".
//
// Nothing here recurses over the nesting depth of the data: the parser builds
// a flat pre-order document and every reader or writer of nested structures
// keeps its own explicit stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "task/matrix.h"

namespace orvex::json {

// Largest model file that load accepts.
inline constexpr std::size_t kMaxFileBytes = 100'000'000;

// Deepest nesting the reader accepts (the outermost object is level 1).
// Indented by two spaces per level, a document nested D levels deep takes
// more than D * D bytes, so no indented file within kMaxFileBytes comes near
// this limit, while pathologically nested input is still refused cheaply. A
// compact file could nest deeper; the writer refuses that, as too large,
// since its indented form passes kMaxFileBytes.
inline constexpr std::size_t kMaxDepth = 10'000;
static_assert(kMaxDepth * (kMaxDepth + 1) > kMaxFileBytes, "an indented file nested past the limit is too large");

// The model-file float form: shortest round-trip digits, plain notation for
// decimal exponents -5..15 (always with a fractional part), exponent
// notation with an explicit sign otherwise. `v` must be finite.
std::string float_text(double v);
void append_float(std::string& out, double v);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// ---------------------------------------------------------------------------
// Parsed document

class Doc;

// A handle to one value of a parsed document (cheap to copy; valid while the
// document lives).
class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

    Type type() const;
    bool is_null() const { return type() == Type::Null; }
    bool is_object() const { return type() == Type::Object; }
    bool is_array() const { return type() == Type::Array; }
    bool is_string() const { return type() == Type::String; }
    bool is_number() const {
        Type t = type();
        return t == Type::Int || t == Type::Uint || t == Type::Float;
    }

    bool as_bool() const;
    std::int64_t as_int() const;    // Type::Int: negative integers
    std::uint64_t as_uint() const;  // Type::Uint: non-negative integers
    double as_float() const;        // Type::Float
    std::string_view as_string() const;

    // Elements of an array or members of an object, in document order.
    std::size_t size() const;
    class Iterator;
    Iterator begin() const;
    Iterator end() const;
    // The key of this value when it is an object member.
    std::string_view key() const;
    // The last member of an object with this key, if any.
    std::optional<Value> find(std::string_view key) const;

    // How the value is named in error texts: null, boolean `true`,
    // integer `5`, floating point `1.5`, string "x", sequence, map.
    std::string describe() const;

    // Json errors positioned at this value (the end of a container for
    // `fail_at_end`).
    [[noreturn]] void fail(const std::string& msg) const;
    [[noreturn]] void fail_at_end(const std::string& msg) const;
    [[noreturn]] void invalid_type(std::string_view expected) const;
    [[noreturn]] void invalid_value(std::string_view expected) const;

private:
    friend class Doc;
    Value(const Doc* d, std::uint32_t i) : doc_(d), idx_(i) {}
    const Doc* doc_;
    std::uint32_t idx_;
};

class Value::Iterator {
public:
    Value operator*() const { return Value(doc_, idx_); }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return idx_ == o.idx_; }

private:
    friend class Value;
    Iterator(const Doc* d, std::uint32_t i) : doc_(d), idx_(i) {}
    const Doc* doc_;
    std::uint32_t idx_;
};

class Doc {
public:
    // Parses one JSON value; only JSON white space may stand before and
    // after it (no byte-order mark, no NUL byte). Failures (bad syntax,
    // nesting deeper than `max_depth`) are Json errors with the position
    // where reading stopped. Numbers become the nearest double unless they
    // are integers that fit 64 bits. `text` must outlive the document (error
    // positions are computed from it).
    static Doc parse(std::string_view text, std::size_t max_depth = kMaxDepth);
    Value root() const { return Value(this, 0); }

    // "{msg} at line L column C" for a byte offset of the parsed text.
    std::string positioned(const std::string& msg, std::size_t offset) const;

private:
    friend class Value;
    friend struct DocBuilder;
    struct Node {
        Value::Type type = Value::Type::Null;
        bool b = false;
        std::uint32_t end = 0;    // index one past this value's subtree
        std::uint32_t count = 0;  // elements / members
        std::uint32_t key_off = 0, key_len = 0;
        std::uint32_t pos = 0, end_pos = 0;  // byte offsets after the value's first/last token
        union {
            std::int64_t i;
            std::uint64_t u;
            double f;
            struct {
                std::uint32_t off, len;
            } s;
        };
        Node() : u(0) {}
    };
    std::vector<Node> nodes_;
    std::string strings_;    // keys and string values
    std::string_view text_;  // the parsed text, for error positions
};

// Throws a Json error with exactly `msg` (no position): for checks that relate
// fields of a record to each other after it has been read.
[[noreturn]] void invalid_model(const std::string& msg);

// ---------------------------------------------------------------------------
// Writer

// Builds the text of one document in memory with the model-file layout: two
// spaces of indentation per level, "key": value, empty containers as {} and
// [], no final line break. A document whose indented text would pass
// `max_bytes` is written compact instead: the same tokens in the same order
// with no white space between them (indentation is most of a deeply nested
// document). Keys of nested containers are tracked so that a refused value
// can be named by its path.
class Writer {
public:
    // The text is indented until it passes `max_bytes`; then what is written
    // so far is compacted in place and the rest is written compact. A
    // document longer than `max_bytes` even compact, or nested deeper than
    // kMaxDepth, is refused (Json error) as soon as that shows, so the memory
    // it takes stays bounded by the limit, not by the model.
    explicit Writer(std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) : max_bytes_(max_bytes) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    Writer& key(std::string_view k);

    // A finite float. NaN and infinities are refused with a Json error naming
    // the field: a null there could never be read back.
    void number(double v);
    // A float field that defines null for NaN and infinities.
    void number_or_null(double v);
    void integer(std::uint64_t v);
    void integer(std::int64_t v);
    void boolean(bool b);
    void null();
    // Refuses text that is not UTF-8 (it could not be loaded again).
    void string(std::string_view s);

    // The finished text; the writer is then empty.
    std::string take();

private:
    struct Level {
        bool object = false;
        std::size_t members = 0;
        std::string key;
    };
    void before_value();
    void open(char bracket, bool object);
    void close(char bracket);
    std::string path() const;
    [[noreturn]] void refuse(const std::string& what) const;
    [[noreturn]] void too_large() const;
    void check_length();
    // Out of line: reached at most twice per document.
    [[gnu::noinline]] void past_limit();
    void compact_text();

    std::size_t max_bytes_;
    std::string out_;
    std::vector<Level> levels_;
    std::string pending_key_;
    bool has_key_ = false;
    bool compact_ = false;
};

// ---------------------------------------------------------------------------
// Reading values

// `s` in double quotes for an error text, with JSON escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view s);

// Error texts shared by every reader.
std::string missing_field(std::string_view k);    // missing field `k`
std::string duplicate_field(std::string_view k);  // duplicate field `k`
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> names);
// unknown variant `x`, expected ...
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);

double read_f64(Value v);
bool read_bool(Value v);
std::string read_string(Value v);
std::uint64_t read_u64(Value v);
// Unsigned integer at most `max`; `type_name` (u8, u16, u32) names it in errors.
std::uint64_t read_unsigned(Value v, std::uint64_t max, std::string_view type_name);
std::int64_t read_signed(Value v, std::int64_t min, std::int64_t max, std::string_view type_name);

inline void read_value(Value v, double& out) { out = read_f64(v); }
inline void read_value(Value v, bool& out) { out = read_bool(v); }
inline void read_value(Value v, std::string& out) { out = read_string(v); }
inline void read_value(Value v, std::uint64_t& out) { out = read_u64(v); }
inline void read_value(Value v, std::uint32_t& out) {
    out = static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
inline void read_value(Value v, std::uint16_t& out) {
    out = static_cast<std::uint16_t>(read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16"));
}
inline void read_value(Value v, std::uint8_t& out) {
    out = static_cast<std::uint8_t>(read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8"));
}
inline void read_value(Value v, std::int64_t& out) {
    out = read_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}
inline void read_value(Value v, std::int32_t& out) {
    out = static_cast<std::int32_t>(read_signed(v, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max(), "i32"));
}
template <class T>
void read_value(Value v, std::vector<T>& out) {
    if (!v.is_array()) v.invalid_type("a sequence");
    out.clear();
    out.resize(v.size());
    std::size_t i = 0;
    for (Value e : v) read_value(e, out[i++]);
}
template <class T>
void read_value(Value v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    T t{};
    read_value(v, t);
    out = std::move(t);
}

inline void write_value(Writer& w, double v) { w.number(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write_value(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
        w.integer(static_cast<std::int64_t>(v));
    else
        w.integer(static_cast<std::uint64_t>(v));
}
template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
}
template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
    if (v)
        write_value(w, *v);
    else
        w.null();
}

// A float field whose NaN and infinities are stored as null (and read back as
// NaN): only for fields where a non-finite value is meaningful.
struct nullable_double {
    double v = 0;
    bool operator==(const nullable_double&) const = default;
};
void write_value(Writer& w, const nullable_double& v);
void read_value(Value v, nullable_double& out);

// ---------------------------------------------------------------------------
// Structs: records, struct variants and tuple variants

enum class Presence : std::uint8_t {
    Required,   // must be present (in an array: must have its slot)
    Optional,   // object form: absent means "none"; array form: slot required
    Defaulted,  // may be absent; in an array only as trailing slots
};

struct FieldSpec {
    std::string_view name;
    Presence presence = Presence::Required;
};

struct StructShape {
    std::string_view type_text;    // expected text for a value of the wrong kind
    std::string_view length_text;  // "... with N elements" in array-length errors
    std::span<const FieldSpec> fields;
    bool allow_object = true;
    bool allow_array = true;
    bool deny_unknown = false;  // unknown keys fail instead of being skipped
};

// Walks a struct given as an object or as an array of its fields, yielding
// the fields present in input order and applying the duplicate, missing,
// unknown and length rules. Resumable, so readers of nested structures can
// keep cursors on an explicit stack instead of recursing.
class StructCursor {
public:
    // `skip` leading array elements are not fields (a record after its tag).
    StructCursor(Value v, const StructShape& shape, std::size_t skip = 0);
    // The next field present; false once the input is exhausted and the end
    // checks have passed.
    bool next(std::size_t& field, Value& value);
    bool seen(std::size_t field) const { return (seen_ >> field) & 1u; }

private:
    Value v_;
    const StructShape* shape_;
    Value::Iterator it_, end_;
    std::size_t index_ = 0;  // array slot of the next element
    std::uint64_t seen_ = 0;
};

// The fields of a record as a model file holds them: the "model" object (its
// "model_type" member is skipped like any unknown key) or the "model" array
// after its leading tag.
struct RecordBody {
    Value value;
    std::size_t skip = 0;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class T>
struct FieldDef {
    std::string_view name;
    T R::*member;
    Presence presence;
};

template <class R, class T>
constexpr FieldDef<R, T> field(std::string_view name, T R::*member) {
    return {name, member, is_optional<T>::value ? Presence::Optional : Presence::Required};
}
template <class R, class T>
constexpr FieldDef<R, T> field(std::string_view name, T R::*member, Presence presence) {
    return {name, member, presence};
}

// The fields of a record of type R (or of a base R that several records
// share), for writing and reading.
template <class R>
class Fields {
public:
    virtual ~Fields() = default;
    // Writes "key": value for every field in declaration order.
    virtual void write_fields(Writer& w, const R& r) const = 0;
    // Fills the fields present in `body`; absent optional and defaulted
    // fields keep the values `r` already holds.
    virtual void read(const RecordBody& body, R& r) const = 0;
};

// A record's fields, described once for writing and reading.
template <class R, class... T>
class RecordFields final : public Fields<R> {
public:
    explicit RecordFields(std::string_view struct_text, FieldDef<R, T>... f)
        : text_(struct_text), fields_(f...), specs_{FieldSpec{f.name, f.presence}...} {}

    void write_fields(Writer& w, const R& r) const override {
        std::apply([&](const auto&... f) { ((w.key(f.name), write_value(w, r.*(f.member))), ...); }, fields_);
    }
    // The record as its own object.
    void write(Writer& w, const R& r) const {
        w.begin_object();
        write_fields(w, r);
        w.end_object();
    }
    void read(const RecordBody& body, R& r) const override {
        StructShape shape{text_, text_, specs_};
        StructCursor c(body.value, shape, body.skip);
        std::size_t i;
        Value v = body.value;
        while (c.next(i, v)) dispatch(i, v, r, std::index_sequence_for<T...>{});
    }
    void read(Value v, R& r) const { read(RecordBody{v, 0}, r); }

private:
    template <std::size_t... I>
    void dispatch(std::size_t i, Value v, R& r, std::index_sequence<I...>) const {
        (void)((i == I ? (read_value(v, r.*(std::get<I>(fields_).member)), true) : false) || ...);
    }
    std::string_view text_;
    std::tuple<FieldDef<R, T>...> fields_;
    std::array<FieldSpec, sizeof...(T)> specs_;
};

template <class R, class... T>
RecordFields<R, T...> record(std::string_view struct_text, FieldDef<R, T>... f) {
    return RecordFields<R, T...>(struct_text, f...);
}

// ---------------------------------------------------------------------------
// Tagged unions inside records (externally tagged: "Name" or {"Name": body})

struct VariantRef {
    std::size_t index = 0;      // position of the name in the list
    std::optional<Value> body;  // none when given as a bare string
};

// A string naming a variant, or an object with exactly one key naming it.
VariantRef read_variant(Value v, std::span<const std::string_view> names);
// The two elements of a two-element array: another type fails with "invalid
// type: ..., expected a tuple of size 2", another length with "invalid length
// N, expected a tuple of size 2".
std::pair<Value, Value> read_pair(Value v);

// A variant that carries nothing: bare name, or a body of null or {}.
void expect_unit(const VariantRef& r);
// The body of a variant that carries data; `kind` is "struct variant",
// "tuple variant" or "newtype variant".
Value expect_body(const VariantRef& r, Value whole, std::string_view kind);

// Writers for the variant forms.
inline void write_unit_variant(Writer& w, std::string_view name) { w.string(name); }
// Opens {"name": and leaves the body to the caller, who then calls
// end_variant.
inline void begin_variant(Writer& w, std::string_view name) {
    w.begin_object();
    w.key(name);
}
inline void end_variant(Writer& w) { w.end_object(); }

// Nested binary nodes ({"Split": {..., "left": node, "right": node}} and the
// like) without recursion, whatever the depth.
//
// Writing: `open(i)` writes node i; a leaf completely (returning none), an
// inner node up to and including the key of its left child (returning its
// two children); the driver writes the left subtree, then the key
// `right_key`, the right subtree, and calls `close(i)` to end the node.
template <class Open, class Close>
void write_binary_nodes(Writer& w, std::size_t root, std::string_view right_key, Open&& open, Close&& close) {
    struct Item {
        std::size_t node, right;
        int stage;  // 0: not opened; 1: left written; 2: both written
    };
    std::vector<Item> stack{{root, 0, 0}};
    while (!stack.empty()) {
        Item& it = stack.back();
        if (it.stage == 0) {
            std::optional<std::pair<std::size_t, std::size_t>> kids = open(it.node);
            if (!kids) {
                stack.pop_back();
                continue;
            }
            it.stage = 1;
            it.right = kids->second;
            stack.push_back({kids->first, 0, 0});
        } else if (it.stage == 1) {
            w.key(right_key);
            it.stage = 2;
            stack.push_back({it.right, 0, 0});
        } else {
            close(it.node);
            stack.pop_back();
        }
    }
}

// The split form shared by the tree records: {"Split": {"feature": f,
// "threshold": t, "left": node, "right": node}}. `split(i)` gives node i's
// split, or none for a leaf, which `leaf(i)` writes whole.
struct SplitView {
    std::uint64_t feature;
    double threshold;
    std::size_t left, right;
};
template <class SplitOf, class Leaf>
void write_split_nodes(Writer& w, std::size_t root, SplitOf&& split, Leaf&& leaf) {
    write_binary_nodes(
        w, root, "right",
        [&](std::size_t i) -> std::optional<std::pair<std::size_t, std::size_t>> {
            const std::optional<SplitView> s = split(i);
            if (!s) {
                leaf(i);
                return std::nullopt;
            }
            begin_variant(w, "Split");
            w.begin_object();
            w.key("feature").integer(s->feature);
            w.key("threshold").number(s->threshold);
            w.key("left");
            return std::pair{s->left, s->right};
        },
        [&](std::size_t) {
            w.end_object();
            end_variant(w);
        });
}

// Reading: `open(v, fields)` reads node value v and returns its index; a
// leaf completely, an inner node only as far as its kind, setting `fields`
// to a cursor over its fields. `field(node, f, value)` then reads each field
// of an inner node in input order, returning -1, or the child slot (0, 1,
// ...) when the field holds a child node; the driver reads that child and
// calls `link(node, slot, child)`. Returns the root's index. Errors come in
// the order a recursive reader would meet them.
template <class Open, class Field, class Link>
std::size_t read_nested_nodes(Value root, Open&& open, Field&& field, Link&& link) {
    struct Frame {
        StructCursor fields;
        std::size_t node;
    };
    std::vector<Frame> stack;
    auto start = [&](Value v) {
        std::optional<StructCursor> fields;
        std::size_t node = open(v, fields);
        if (fields) stack.push_back({*fields, node});
        return node;
    };
    const std::size_t root_node = start(root);
    while (!stack.empty()) {
        std::size_t f;
        Value v = root;
        if (!stack.back().fields.next(f, v)) {
            stack.pop_back();
            continue;
        }
        const std::size_t node = stack.back().node;
        const int slot = field(node, f, v);
        if (slot >= 0) {
            const std::size_t child = start(v);  // may grow the stack
            link(node, slot, child);
        }
    }
    return root_node;
}

// The task mode shared by the boosting records: "Regression",
// "BinaryClassif" or {"MultiClassif": {"n_classes": K}}.
struct TaskMode {
    enum class Kind : std::uint8_t { Regression = 0, BinaryClassif = 1, MultiClassif = 2 };
    Kind kind = Kind::Regression;
    std::uint64_t n_classes = 0;  // MultiClassif only
    bool operator==(const TaskMode&) const = default;
};
void write_task_mode(Writer& w, const TaskMode& m);
// `type_name` names the mode type in length errors ("GBMode", "XGBMode").
TaskMode read_task_mode(Value v, std::string_view type_name);

// ---------------------------------------------------------------------------
// n-dimensional numeric arrays: {"v": 1, "dim": [...], "data": [...]}

struct NdArray {
    std::vector<std::size_t> dim;
    std::vector<double> data;  // row-major
    bool operator==(const NdArray&) const = default;
};
void write_ndarray(Writer& w, std::span<const std::size_t> dim, std::span<const double> data);
inline void write_value(Writer& w, const NdArray& a) { write_ndarray(w, a.dim, a.data); }
void read_value(Value v, NdArray& out);
// A one-dimensional array as a vector, a two-dimensional one as a Matrix;
// another number of dimensions fails.
std::vector<double> read_vector_array(Value v);
Matrix read_matrix_array(Value v);
void write_value(Writer& w, const Matrix& m);
inline void read_value(Value v, Matrix& out) { out = read_matrix_array(v); }

}  // namespace orvex::json
