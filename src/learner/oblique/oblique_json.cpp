// Model-file form of the oblique records. A node is
//   {"Split": {"projection": [[feature, weight], ...], "threshold": t, "left": node, "right": node}}
// or {"Leaf": {"Class": [k, [f...]]}} / {"Leaf": {"Value": v}}; both
// directions keep an explicit stack, so a tree of any depth is written and
// read without recursion.
#include "json_record.h"
#include "learner/oblique/oblique.h"

namespace orvex {

namespace {

// Writes ObliqueNodes trees in the model-file JSON form, reads them back, and checks loaded
// records. Writing starts at node 0 through json::write_binary_nodes: a split writes its
// projection and threshold and hands back its two children, while a leaf is written whole. Reading
// fills a fresh ObliqueNodes through three callbacks given to json::read_nested_nodes. `open`
// appends a node when its variant is seen, `field` fills a split's projection and threshold, and
// `link` stores a child's index in its parent. The check_loaded methods then compare every tree
// with the record's feature names, classifier flag and class count.
constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
// read_value relies on the positions in these lists: index 1 of kNodeVariants is taken as Split
// and index 1 of kLeafVariants as Value, so reordering either list swaps the meanings.
constexpr std::string_view kLeafVariants[] = {"Class", "Value"};
// The order fixes the field numbers `field` receives: projection 0, threshold 1, left 2, right 3,
// and f - 2 then gives the child slot.
constexpr json::FieldSpec kSplitFields[] = {{"projection"}, {"threshold"}, {"left"}, {"right"}};
// Position 0 of a class leaf is its class index and position 1 its frequency list.
constexpr json::FieldSpec kClassFields[] = {{"0"}, {"1"}};
const json::StructShape kSplitShape{"struct variant", "struct variant ObliqueNode::Split", kSplitFields};
const json::StructShape kClassShape{"tuple variant", "tuple variant ObliqueLeaf::Class", kClassFields,
                                    /*allow_object=*/false};

// Two variants are opened, Leaf and then Class or Value, so both end_variant calls are needed to
// close them.
void write_leaf(json::Writer& w, const ObliqueNodes& t, const ObliqueNodes::Node& n) {
    json::begin_variant(w, "Leaf");
    if (n.kind == ObliqueNodes::Kind::ClassLeaf) {
        json::begin_variant(w, "Class");
        w.begin_array();
        w.integer(n.class_index);
        w.begin_array();
        // Exactly prob_len frequencies are written, in their stored order.
        for (double f : t.frequencies(n)) w.number(f);
        w.end_array();
        w.end_array();
    } else {
        json::begin_variant(w, "Value");
        w.number(n.value);
    }
    json::end_variant(w);
    json::end_variant(w);
}

// A class leaf [k, [f...]] appended to `t`.
std::size_t read_class_leaf(json::Value body, ObliqueNodes& t) {
    json::StructCursor c(body, kClassShape);
    std::uint64_t k = 0;
    std::vector<double> freq;
    std::size_t f;
    json::Value fv = body;
    // Fields are told apart only by position: f == 0 is the class index and anything else is read
    // as the frequency list.
    while (c.next(f, fv)) {
        if (f == 0)
            k = json::read_u64(fv);
        else
            json::read_value(fv, freq);
    }
    // Neither the class index nor the frequency count is checked here; validate_oblique_tree later
    // compares both with n_classes.
    return t.add_class_leaf(k, freq);
}

// Checks of a loaded tree against its record (Json errors naming `what`).
void validate_oblique_tree(const ObliqueNodes& t, const std::string& what, std::size_t n_features,
                           std::optional<std::uint64_t> n_classes) {
    // Every node is checked. A split may only use features below n_features, and leaves must match
    // the record's kind. For example, with n_classes 3, a class leaf holding 2 frequencies or
    // predicting class 3 is rejected.
    for (const ObliqueNodes::Node& n : t.nodes) {
        switch (n.kind) {
        case ObliqueNodes::Kind::Split:
            for (const ProjectionTerm& term : t.projection(n))
                if (term.feature >= n_features)
                    json::invalid_model(format("{}: a projection uses feature {}, but the model has {} feature(s)",
                                               what, term.feature, n_features));
            break;
        case ObliqueNodes::Kind::ClassLeaf:
            // An absent n_classes means a regression record (check_record passes none for
            // non-classifiers), where class leaves are not allowed.
            if (!n_classes) json::invalid_model(format("{}: a regression tree holds a class leaf", what));
            if (n.prob_len != *n_classes)
                json::invalid_model(format("{}: a class leaf has {} frequencies for {} class(es)", what, n.prob_len,
                                           *n_classes));
            if (n.class_index >= *n_classes)
                json::invalid_model(format("{}: a class leaf predicts class {}, but the model has {} class(es)",
                                           what, n.class_index, *n_classes));
            break;
        case ObliqueNodes::Kind::ValueLeaf:
            if (n_classes) json::invalid_model(format("{}: a classification tree holds a value leaf", what));
            break;
        }
    }
}

}  // namespace

void write_value(json::Writer& w, const ObliqueNodes& t) {
    // Writing starts at node 0, so there must be one.
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty oblique tree");
    // The lambda writes the "left" key itself before returning the children; the helper is given
    // "right" as the key for the second child.
    json::write_binary_nodes(
        w, 0, "right",
        [&](std::size_t i) -> std::optional<std::pair<std::size_t, std::size_t>> {
            const ObliqueNodes::Node& n = t.nodes[i];
            if (n.is_leaf()) {
                write_leaf(w, t, n);
                return std::nullopt;
            }
            json::begin_variant(w, "Split");
            w.begin_object();
            w.key("projection").begin_array();
            for (const ProjectionTerm& term : t.projection(n)) {
                w.begin_array();
                w.integer(term.feature);
                w.number(term.weight);
                w.end_array();
            }
            w.end_array();
            w.key("threshold").number(n.threshold);
            // The key is left without a value so that the helper writes the left child as its
            // value.
            w.key("left");
            return std::pair{n.left, n.right};
        },
        [&](std::size_t) {
            w.end_object();
            json::end_variant(w);
        });
}

void read_value(json::Value v, ObliqueNodes& out) {
    // The tree is built in a local, so `out` keeps its old contents if reading throws partway.
    ObliqueNodes t;
    // Returns the new node's index. A split is appended with an empty projection and threshold 0,
    // to be filled by `field` from the cursor set up here.
    auto open = [&](json::Value nv, std::optional<json::StructCursor>& fields) -> std::size_t {
        json::VariantRef r = json::read_variant(nv, kNodeVariants);
        if (r.index == 1) {
            fields.emplace(json::expect_body(r, nv, "struct variant"), kSplitShape);
            return t.add_split({}, 0);
        }
        json::Value leaf = json::expect_body(r, nv, "newtype variant");
        json::VariantRef lr = json::read_variant(leaf, kLeafVariants);
        if (lr.index == 1) return t.add_value_leaf(json::read_f64(json::expect_body(lr, leaf, "newtype variant")));
        return read_class_leaf(json::expect_body(lr, leaf, "tuple variant"), t);
    };
    // Returns -1 for the projection and threshold fields, which are consumed here, and the child
    // slot for "left" (2 → 0) and "right" (3 → 1), which tells the reader to read a child node.
    auto field = [&](std::size_t node, std::size_t f, json::Value fv) -> int {
        if (f == 0) {
            if (!fv.is_array()) fv.invalid_type("a sequence");
            // The projection's terms go to the end of the list wherever the
            // key stands; the node keeps their span.
            t.nodes[node].term_offset = t.terms.size();
            for (json::Value e : fv) {
                const auto [feature, weight] = json::read_pair(e);
                t.terms.push_back({json::read_u64(feature), json::read_f64(weight)});
            }
            t.nodes[node].term_len = t.terms.size() - t.nodes[node].term_offset;
        }
        if (f == 1) t.nodes[node].threshold = json::read_f64(fv);
        return f >= 2 ? static_cast<int>(f - 2) : -1;
    };
    // Slot 0 is the left child and any other slot is the right child.
    auto link = [&](std::size_t node, int slot, std::size_t child) {
        (slot == 0 ? t.nodes[node].left : t.nodes[node].right) = child;
    };
    json::read_nested_nodes(v, open, field, link);
    out = std::move(t);
}

namespace {

// Both records: one importance per feature name, and trees that prediction
// can walk (projections within the features, leaves of the record's kind).
void check_record(const ObliqueRecordBase& r, std::string_view kind, std::span<const ObliqueNodes* const> roots) {
    // Both lists must have one entry per feature.
    if (r.feature_names.size() != r.feature_importances.size())
        json::invalid_model(format("{}: {} feature importance(s) for {} feature name(s)", kind,
                                   r.feature_importances.size(), r.feature_names.size()));
    // A classifier needs at least one class, since validate_oblique_tree compares leaves against
    // this count.
    if (r.is_classifier && (!r.n_classes || *r.n_classes == 0))
        json::invalid_model(format("{}: a classifier needs n_classes of at least 1", kind));
    // Leaf kinds follow is_classifier: a regressor's trees are checked as regression even if
    // n_classes is present.
    const std::optional<std::uint64_t> k = r.is_classifier ? r.n_classes : std::nullopt;
    // The lone tree of an "ObliqueTree" record is named by the kind alone; otherwise each tree is
    // named with its position, e.g. "ObliqueForest tree 2".
    for (std::size_t i = 0; i < roots.size(); ++i)
        validate_oblique_tree(*roots[i], roots.size() == 1 && kind == "ObliqueTree" ? std::string(kind)
                                                                                    : format("{} tree {}", kind, i),
                              r.feature_names.size(), k);
}

}  // namespace

namespace {

// The two records' fields: their trees first, then the same four.
template <class R, class Trees>
auto oblique_fields(std::string_view struct_text, json::FieldDef<R, Trees> trees) {
    // The tree field comes first, then the four fields both records share.
    return json::record<R>(struct_text, trees,
                           json::field<R, std::vector<std::string>>("feature_names", &R::feature_names),
                           json::field<R, std::vector<double>>("feature_importances", &R::feature_importances),
                           json::field<R, std::optional<std::uint64_t>>("n_classes", &R::n_classes),
                           json::field<R, bool>("is_classifier", &R::is_classifier));
}

}  // namespace

const json::Fields<TrainedObliqueTree>& TrainedObliqueTree::fields() {
    // Built once, on the first call, and reused afterwards.
    static const auto f = oblique_fields("struct TrainedObliqueTree", json::field("root", &TrainedObliqueTree::root));
    return f;
}

const json::Fields<TrainedObliqueForest>& TrainedObliqueForest::fields() {
    static const auto f =
        oblique_fields("struct TrainedObliqueForest", json::field("trees", &TrainedObliqueForest::trees));
    return f;
}

void TrainedObliqueTree::check_loaded() const {
    const ObliqueNodes* roots[] = {&root};
    check_record(*this, model_type, roots);
}

void TrainedObliqueForest::check_loaded() const {
    // An empty forest is rejected here, before check_record, which would otherwise pass it.
    if (trees.empty()) json::invalid_model("ObliqueForest: the forest has no trees");
    std::vector<const ObliqueNodes*> roots;
    for (const ObliqueNodes& t : trees) roots.push_back(&t);
    check_record(*this, model_type, roots);
}

}  // namespace orvex
