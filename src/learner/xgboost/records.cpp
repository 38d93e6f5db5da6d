// The trained XGBoost model: prediction, importances and its model-file form.
#include <algorithm>
#include <cmath>
#include <limits>

#include "json_record.h"
#include "learner/objective.h"
#include "learner/xgboost/xgboost.h"
#include "parallel.h"

namespace orvex {

namespace {

// Rows per prediction task.
constexpr std::size_t kPredictGrain = 256;

// The 16-bit code a categorical value is looked up by: clamped to
// 0..65535, then truncated.
std::uint16_t category16(double v) {
    if (!(v > 0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

double XGBTree::value(const double* row) const {
    const Node* n = nodes.data();
    std::uint32_t i = 0;
    while (n[i].kind != Kind::Leaf) {
        const Node& nd = n[i];
        const double v = row[nd.feature];
        bool left;
        if (std::isnan(v)) {
            left = nd.nan_goes_left;
        } else if (nd.kind == Kind::Split) {
            left = v < nd.value;
        } else {
            const auto cats = left_cats(nd);
            left = std::binary_search(cats.begin(), cats.end(), category16(v));
        }
        i = left ? nd.left : nd.right;
    }
    return n[i].value;
}

std::optional<std::string> XGBTree::malformed(std::size_t n_features) const {
    if (nodes.empty()) return "a tree has no nodes";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.kind == Kind::Leaf) continue;
        if (n.feature >= n_features)
            return format("a split uses feature {}, but the model has {} feature(s)", n.feature, n_features);
        // Children after their parent: every walk ends at a leaf.
        if (n.left <= i || n.right <= i || n.left >= nodes.size() || n.right >= nodes.size())
            return "a split has a missing child";
        if (n.kind == Kind::CatSplit) {
            if (std::size_t{n.cat_begin} + n.cat_len > cats.size()) return "a categorical split has no categories";
            const auto c = left_cats(n);
            if (!std::is_sorted(c.begin(), c.end())) return "a categorical split lists its categories out of order";
        }
    }
    return std::nullopt;
}

std::optional<std::string> boosted_inconsistency(const json::TaskMode& mode, std::size_t n_initial,
                                                 std::size_t n_features, std::span<const XGBTree> trees) {
    std::size_t want_initial = 1;
    if (mode.kind == json::TaskMode::Kind::MultiClassif) {
        if (mode.n_classes == 0) return "a multiclass model needs at least one class";
        want_initial = mode.n_classes;
    }
    if (n_initial != want_initial) return format("{} initial score(s) where {} are expected", n_initial, want_initial);
    if (n_features > std::numeric_limits<std::uint32_t>::max()) return "too many features";
    for (std::size_t t = 0; t < trees.size(); ++t)
        if (auto why = trees[t].malformed(n_features)) return format("tree {}: {}", t, *why);
    return std::nullopt;
}

std::optional<std::string> TrainedXGBoost::inconsistency() const {
    return boosted_inconsistency(mode, initial.size(), feature_names.size(), trees);
}

Prediction predict_boosted(const Matrix& x, std::span<const XGBTree> trees, std::span<const double> initial,
                           double learning_rate, const ObjectiveSpec& spec) {
    const std::unique_ptr<Objective> objective = make_objective(spec);
    const std::size_t n = x.rows(), k = objective->n_scores();
    const std::size_t rounds = trees.size() / k;
    std::vector<double> s(checked_product(n, k));
    parallel_chunks(n, kPredictGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) std::copy(initial.begin(), initial.end(), &s[i * k]);
        for (std::size_t r = 0; r < rounds; ++r)
            for (std::size_t j = 0; j < k; ++j) {
                const XGBTree& t = trees[r * k + j];
                for (std::size_t i = b; i < e; ++i) s[i * k + j] += learning_rate * t.value(x.row(i));
            }
    });
    return objective->to_prediction(std::move(s));
}

Prediction TrainedXGBoost::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent XGBoost model: " + *why);
    return predict_boosted(x, trees, initial, learning_rate, prediction_spec());
}

ObjectiveSpec TrainedXGBoost::prediction_spec() const {
    // Squared error and Huber scores are read alike.
    return objective_spec(mode, transform == PredTransform::Exp ? XGBObjective::poisson() : XGBObjective::squared_error());
}

std::optional<FeatureImportances> TrainedXGBoost::feature_importance() const {
    return normalized_importances(feature_names, feature_importances);
}

// ---------------------------------------------------------------------------
// Model-file form

namespace {

constexpr std::string_view kNodeVariants[] = {"Leaf", "Split", "CatSplit"};
constexpr json::FieldSpec kLeafFields[] = {{"weight"}};
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"threshold"}, {"nan_goes_left"}, {"left"}, {"right"}};
constexpr json::FieldSpec kCatSplitFields[] = {{"feature"}, {"left_cats"}, {"nan_goes_left"}, {"left"}, {"right"}};
const json::StructShape kLeafShape{"struct variant", "struct variant XGBNode::Leaf", kLeafFields};
const json::StructShape kSplitShape{"struct variant", "struct variant XGBNode::Split", kSplitFields};
const json::StructShape kCatSplitShape{"struct variant", "struct variant XGBNode::CatSplit", kCatSplitFields};
const TreeNodeForm kXGBNodeForm{"nan_goes_left", kLeafShape, kSplitShape, kCatSplitShape};
constexpr std::string_view kTransforms[] = {"Identity", "Exp"};

std::uint32_t read_feature(json::Value v) {
    // Beyond 32 bits no record can have that many features; validation
    // refuses the index.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(json::read_u64(v), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void write_value(json::Writer& w, const XGBTree& t) { write_tree(w, t, kXGBNodeForm); }

void read_value(json::Value v, XGBTree& t) { read_tree(v, t, kXGBNodeForm); }

void write_tree(json::Writer& w, const XGBTree& t, const TreeNodeForm& form) {
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty tree");
    json::write_binary_nodes(
        w, 0, "right",
        [&](std::size_t i) -> std::optional<std::pair<std::size_t, std::size_t>> {
            const XGBTree::Node& n = t.nodes[i];
            if (n.kind == XGBTree::Kind::Leaf) {
                json::begin_variant(w, "Leaf");
                w.begin_object();
                w.key("weight").number(n.value);
                w.end_object();
                json::end_variant(w);
                return std::nullopt;
            }
            json::begin_variant(w, n.kind == XGBTree::Kind::Split ? "Split" : "CatSplit");
            w.begin_object();
            w.key("feature").integer(std::uint64_t{n.feature});
            if (n.kind == XGBTree::Kind::Split) {
                w.key("threshold").number(n.value);
            } else {
                w.key("left_cats").begin_array();
                for (std::uint16_t c : t.left_cats(n)) w.integer(std::uint64_t{c});
                w.end_array();
            }
            w.key(form.nan_key).boolean(n.nan_goes_left);
            w.key("left");
            return std::pair<std::size_t, std::size_t>{n.left, n.right};
        },
        [&](std::size_t) {
            w.end_object();
            json::end_variant(w);
        });
}

void read_tree(json::Value v, XGBTree& out, const TreeNodeForm& form) {
    XGBTree t;
    auto open = [&](json::Value nv, std::optional<json::StructCursor>& fields) -> std::size_t {
        const json::VariantRef r = json::read_variant(nv, kNodeVariants);
        const json::Value body = json::expect_body(r, nv, "struct variant");
        XGBTree::Node n;
        n.kind = static_cast<XGBTree::Kind>(r.index);
        if (n.kind == XGBTree::Kind::Leaf) {
            json::StructCursor c(body, form.leaf);
            std::size_t f;
            json::Value fv = body;
            while (c.next(f, fv)) n.value = json::read_f64(fv);
        } else {
            fields.emplace(body, n.kind == XGBTree::Kind::Split ? form.split : form.cat_split);
        }
        t.nodes.push_back(n);
        return t.nodes.size() - 1;
    };
    auto field = [&](std::size_t node, std::size_t f, json::Value fv) -> int {
        XGBTree::Node& n = t.nodes[node];
        if (f == 0) {
            n.feature = read_feature(fv);
        } else if (f == 1 && n.kind == XGBTree::Kind::Split) {
            n.value = json::read_f64(fv);
        } else if (f == 1) {
            std::vector<std::uint16_t> cats;
            json::read_value(fv, cats);
            n.cat_begin = static_cast<std::uint32_t>(t.cats.size());
            n.cat_len = static_cast<std::uint32_t>(cats.size());
            t.cats.insert(t.cats.end(), cats.begin(), cats.end());
        } else if (f == 2) {
            n.nan_goes_left = json::read_bool(fv);
        }
        return f >= 3 ? static_cast<int>(f - 3) : -1;
    };
    auto link = [&](std::size_t node, int slot, std::size_t child) {
        (slot == 0 ? t.nodes[node].left : t.nodes[node].right) = static_cast<std::uint32_t>(child);
    };
    json::read_nested_nodes(v, open, field, link);
    out = std::move(t);
}

void write_value(json::Writer& w, const XGBMode& m) { json::write_task_mode(w, m); }

void read_value(json::Value v, XGBMode& m) { static_cast<json::TaskMode&>(m) = json::read_task_mode(v, "XGBMode"); }

void write_value(json::Writer& w, const PredTransform& t) {
    json::write_unit_variant(w, kTransforms[static_cast<int>(t)]);
}

void read_value(json::Value v, PredTransform& t) {
    const json::VariantRef r = json::read_variant(v, kTransforms);
    json::expect_unit(r);
    t = static_cast<PredTransform>(r.index);
}

const json::Fields<TrainedXGBoost>& TrainedXGBoost::fields() {
    static const auto f = json::record<TrainedXGBoost>(
        "struct TrainedXGBoost",
        json::field("trees", &TrainedXGBoost::trees),
        json::field("initial", &TrainedXGBoost::initial),
        json::field("learning_rate", &TrainedXGBoost::learning_rate),
        json::field("mode", &TrainedXGBoost::mode),
        json::field("feature_names", &TrainedXGBoost::feature_names),
        json::field("feature_importances", &TrainedXGBoost::feature_importances),
        json::field("transform", &TrainedXGBoost::transform, json::Presence::Defaulted));
    return f;
}

}  // namespace orvex
