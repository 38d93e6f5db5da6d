// The trained CatBoost model: the raw tree walk, importances and its
// model-file form.
#include <algorithm>
#include <cmath>
#include <limits>

#include "json_record.h"
#include "kernels/rules.h"
#include "learner/catboost/catboost.h"
#include "learner/objective.h"

namespace orvex {

namespace {

// Deepest tree a record may hold: its 2^depth leaf weights must be countable.
constexpr std::size_t kMaxRecordDepth = 62;

}  // namespace

// Each level appends one bit, with the first split as the most significant bit. Bit 1 means right:
// v >= threshold, or for NaN, a level whose nan_left entry is false; a level without an entry
// sends NaN left. A NaN threshold makes the comparison false, so every non-NaN value goes left.
// For example, at depth 2, going right and then left gives ((0 << 1) | 1) << 1 | 0 = 2. Each
// split's feature must index into `row`.
std::size_t ObliviousTree::leaf_index(const double* row) const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < splits.size(); ++i) {
        const double v = row[splits[i].first];
        const bool right = std::isnan(v) ? (i < nan_left.size() && !nan_left[i]) : v >= splits[i].second;
        index = (index << 1) | static_cast<std::size_t>(right);
    }
    return index;
}

// Returns the first problem as a message, or nullopt. Only the feature indices and the leaf count
// are checked; depth 3, for example, needs exactly 8 weights.
std::optional<std::string> ObliviousTree::malformed(std::size_t n_features) const {
    for (const auto& [f, t] : splits)
        if (f >= n_features) return format("a split uses feature {}, but the model has {} feature(s)", f, n_features);
    const std::size_t d = splits.size();
    // The depth test comes first, so the shift is only evaluated for d <= 62 and cannot exceed the
    // width of size_t.
    if (d > kMaxRecordDepth || leaf_weights.size() != (std::size_t{1} << d))
        return format("{} leaf weight(s) for {} level(s), where 2^levels are expected", leaf_weights.size(), d);
    return std::nullopt;
}

// predict builds its objective from this spec to get the score count k and the mapping from raw
// scores to a prediction.
ObjectiveSpec objective_spec(const CBMode& mode) {
    ObjectiveSpec spec = boosted_objective_spec(mode);
    spec.floors = FloorConvention::HistogramFiniteStart;
    return spec;
}

// Checks run in this order: the shared boosted fields, then each tree, then each encoded column
// index. The first failure is returned as a message, which predict turns into an error before it
// builds a coded plan.
std::optional<std::string> TrainedCatBoost::inconsistency() const {
    if (auto why = boosted_inconsistency(mode, initial.size(), feature_names.size(), {})) return why;
    for (std::size_t t = 0; t < trees.size(); ++t)
        if (auto why = trees[t].malformed(feature_names.size())) return format("tree {}: {}", t, *why);
    for (std::size_t k = 0; k < cat_encodings.size(); ++k)
        for (const auto& [column, codes] : cat_encodings[k].columns)
            if (column >= feature_names.size())
                return format("cat_encodings map {} encodes column {}, but the model has {} feature(s)", k, column,
                              feature_names.size());
    return std::nullopt;
}

// Output k without encodings gets x back unchanged. Otherwise its own map and prior are used, with
// 0.0 when no prior is stored for k.
Matrix TrainedCatBoost::encode_for_output(const Matrix& x, std::size_t k) const {
    if (k >= cat_encodings.size() || cat_encodings[k].columns.empty()) return x;
    return CatBoost::encode_eval(x, cat_encodings[k], k < prior.size() ? prior[k] : 0.0);
}

// Each level credits its feature with that level's gain, or with 1.0 when the tree has fewer gains
// than levels. For example, a feature split on with gains 0.5 and 0.3, and once in a tree with no
// gains, sums to 1.8 before normalizing.
std::optional<FeatureImportances> TrainedCatBoost::feature_importance() const {
    std::vector<double> sums(feature_names.size(), 0.0);
    for (const ObliviousTree& t : trees)
        for (std::size_t l = 0; l < t.splits.size(); ++l) {
            // A loaded record is checked before use; a split beyond the
            // features has no entry to credit.
            const std::uint64_t f = t.splits[l].first;
            if (f < sums.size()) sums[f] += l < t.gains.size() ? t.gains[l] : 1.0;
        }
    return normalized_importances(feature_names, sums);
}

// ---------------------------------------------------------------------------
// Model-file form

namespace {

// read_value(ObliviousTree) dispatches on the position in this array: 0 splits, 1 nan_left, 2
// leaf_weights, 3 gains. Reordering it changes which branch reads which field. The two Defaulted
// fields may be absent and then stay empty.
constexpr json::FieldSpec kTreeFields[] = {{"splits"},
                                           {"nan_left", json::Presence::Defaulted},
                                           {"leaf_weights"},
                                           {"gains", json::Presence::Defaulted}};
const json::StructShape kTreeShape{"struct ObliviousTree", "struct ObliviousTree", kTreeFields};

bool is_integer(json::Value v) { return v.type() == json::Value::Type::Int || v.type() == json::Value::Type::Uint; }

// The sorted list form: [[column, [[code, encoding], ...]], ...].
bool fits_sorted_form(json::Value v) {
    // The whole shape is checked before anything is read, so read_value can call as_uint and
    // dereference pairs without checks of its own.
    if (!v.is_array()) return false;
    for (json::Value entry : v) {
        if (!entry.is_array() || entry.size() != 2) return false;
        auto it = entry.begin();
        const json::Value column = *it;
        const json::Value pairs = *++it;
        if (column.type() != json::Value::Type::Uint || !pairs.is_array()) return false;
        for (json::Value pair : pairs) {
            if (!pair.is_array() || pair.size() != 2) return false;
            auto p = pair.begin();
            const json::Value code = *p;
            const json::Value enc = *++p;
            if (!is_integer(code) || !enc.is_number()) return false;
            // A Uint code above the int64 maximum is rejected here, so the later cast to int64_t
            // stays within range.
            if (code.type() == json::Value::Type::Uint &&
                code.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
        }
    }
    return true;
}

// The legacy form: {"column": {"code": encoding, ...}, ...}.
bool fits_legacy_form(json::Value v) {
    // Only the shape is checked here; the string keys are parsed and rejected later, during the
    // read.
    if (!v.is_object()) return false;
    for (json::Value column : v) {
        if (!column.is_object()) return false;
        for (json::Value enc : column)
            if (!enc.is_number()) return false;
    }
    return true;
}

// Encodings may be stored as JSON integers; all three number types become doubles.
double number_of(json::Value v) {
    switch (v.type()) {
        case json::Value::Type::Int: return static_cast<double>(v.as_int());
        case json::Value::Type::Uint: return static_cast<double>(v.as_uint());
        default: return v.as_float();
    }
}

// A decimal key: an optional sign (a minus only when `allow_minus`), then
// digits only, within [-2^63, 2^64 - 1]; the magnitude and the sign.
std::optional<std::pair<std::uint64_t, bool>> parse_key(std::string_view s, bool allow_minus) {
    bool negative = false;
    // A leading '+' is always accepted. A lone sign leaves an empty string and is rejected below,
    // and "-0" yields magnitude 0 with the sign set.
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // value * 10 + d fits in 64 bits exactly when value <= (max - d) / 10. For example,
        // 1844674407370955161 passes with d = 5, giving the maximum, but fails with d = 6.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return std::pair{value, negative};
}

std::optional<std::int64_t> parse_code_key(std::string_view s) {
    const auto parsed = parse_key(s, true);
    if (!parsed) return std::nullopt;
    const auto [magnitude, negative] = *parsed;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // A negative magnitude may reach 2^63. That one case maps straight to the int64 minimum,
        // because negating 2^63 as an int64 would overflow; "-9223372036854775808", for example,
        // takes that branch.
        if (magnitude > kMaxPositive + 1) return std::nullopt;
        return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Fields are written in kTreeFields order. nan_left and gains are always written, even when empty.
void write_value(json::Writer& w, const ObliviousTree& t) {
    w.begin_object();
    w.key("splits").begin_array();
    for (const auto& [f, threshold] : t.splits) {
        w.begin_array();
        w.integer(f);
        w.number(threshold);
        w.end_array();
    }
    w.end_array();
    w.key("nan_left").begin_array();
    for (bool b : t.nan_left) w.boolean(b);
    w.end_array();
    w.key("leaf_weights");
    json::write_value(w, t.leaf_weights);
    w.key("gains");
    json::write_value(w, t.gains);
    w.end_object();
}

// The tree is built in a local and moved into `out` only after every field is read. Fields absent
// from the input keep their empty defaults.
void read_value(json::Value v, ObliviousTree& out) {
    ObliviousTree t;
    json::StructCursor c(v, kTreeShape);
    std::size_t f;
    json::Value fv = v;
    while (c.next(f, fv)) {
        if (f == 0) {
            if (!fv.is_array()) fv.invalid_type("a sequence");
            for (json::Value s : fv) {
                const auto [feature, threshold] = json::read_pair(s);
                t.splits.emplace_back(json::read_u64(feature), json::read_f64(threshold));
            }
        } else if (f == 1) {
            if (!fv.is_array()) fv.invalid_type("a sequence");
            for (json::Value b : fv) t.nan_left.push_back(json::read_bool(b));
        } else if (f == 2) {
            json::read_value(fv, t.leaf_weights);
        } else {
            json::read_value(fv, t.gains);
        }
    }
    out = std::move(t);
}

// Writes the sorted list form. Codes in each column are sorted ascending, so the output does not
// depend on the hash map's iteration order.
void write_value(json::Writer& w, const CatEncodingMap& m) {
    std::vector<std::pair<std::int64_t, double>> pairs;
    w.begin_array();
    for (const auto& [column, codes] : m.columns) {
        pairs.assign(codes.begin(), codes.end());
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        w.begin_array();
        w.integer(column);
        w.begin_array();
        for (const auto& [code, enc] : pairs) {
            w.begin_array();
            w.integer(code);
            w.number(enc);
            w.end_array();
        }
        w.end_array();
        w.end_array();
    }
    w.end_array();
}

void read_value(json::Value v, CatEncodingMap& out) {
    CatEncodingMap m;
    // The sorted list form is tried first, then the legacy object form; input matching neither
    // fails.
    if (fits_sorted_form(v)) {
        for (json::Value entry : v) {
            auto it = entry.begin();
            const std::uint64_t column = (*it).as_uint();
            auto& codes = m.columns[column];
            codes.clear();  // a column given twice keeps its last entry
            for (json::Value pair : *++it) {
                auto p = pair.begin();
                const json::Value code = *p;
                // fits_sorted_form has already limited Uint codes to the int64 range, so this cast
                // keeps their value.
                const std::int64_t c =
                    code.type() == json::Value::Type::Int ? code.as_int() : static_cast<std::int64_t>(code.as_uint());
                // A code repeated within one column keeps its last encoding.
                codes[c] = number_of(*++p);
            }
        }
    } else if (fits_legacy_form(v)) {
        for (json::Value column : v) {
            // Column keys take no minus sign, and the column index is the parsed magnitude.
            const auto key = parse_key(column.key(), false);
            if (!key)
                column.fail(format("legacy cat_encodings column key {} is not a valid column index",
                                   json::quoted(column.key())));
            auto& codes = m.columns[key->first];
            for (json::Value enc : column) {
                const auto code = parse_code_key(enc.key());
                if (!code)
                    enc.fail(format("legacy cat_encodings category key {} is not a valid integer code",
                                    json::quoted(enc.key())));
                // A category key given twice in one legacy column keeps the last one read.
                codes[*code] = number_of(enc);
            }
        }
    } else {
        v.fail("data did not match any variant of untagged enum WireEntry");
    }
    out = std::move(m);
}

// cat_encodings and prior are Defaulted, so a record without them loads with empty values.
const json::Fields<TrainedCatBoost>& TrainedCatBoost::fields() {
    static const auto f = json::record<TrainedCatBoost>(
        "struct TrainedCatBoost",
        json::field("trees", &TrainedCatBoost::trees),
        json::field("initial", &TrainedCatBoost::initial),
        json::field("learning_rate", &TrainedCatBoost::learning_rate),
        json::field("mode", &TrainedCatBoost::mode),
        json::field("feature_names", &TrainedCatBoost::feature_names),
        json::field("cat_features", &TrainedCatBoost::cat_features),
        json::field("cat_encodings", &TrainedCatBoost::cat_encodings, json::Presence::Defaulted),
        json::field("prior", &TrainedCatBoost::prior, json::Presence::Defaulted));
    return f;
}

}  // namespace orvex
