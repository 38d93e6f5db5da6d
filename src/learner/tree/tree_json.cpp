/*
 * Writes and reads trees in their model-file JSON form: each node is a Leaf or Split variant, and
 * each leaf is a Class or Value variant, or a {"values": [...]} struct in the quantile forest's
 * target-list trees. Writing hands the flat tree to write_split_nodes, which emits splits from
 * their child indices and calls write_leaf for leaves. Reading appends nodes as read_nested_nodes
 * opens them, fills split fields and links children. When any right child is linked before its
 * left, canonical rebuilds the tree into pre-order. validate_tree then checks a tree against a
 * model's feature count and class count.
 */
#include "learner/tree/tree_json.h"

#include <utility>
#include <vector>

namespace orvex {

namespace {

// Variant indices follow array position: for read_variant, 1 is Split here, and in kLeafVariants 1
// is Value.
constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
constexpr std::string_view kLeafVariants[] = {"Class", "Value"};
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};
// Class-leaf fields are positions, 0 the class and 1 the share list, which is why read_list_leaf
// is given list_field 1 for them.
constexpr json::FieldSpec kClassFields[] = {{"0"}, {"1"}};
constexpr json::FieldSpec kTargetListFields[] = {{"values"}};
const json::StructShape kSplitShape{"struct variant", "struct variant Node::Split", kSplitFields};
const json::StructShape kClassShape{"tuple variant", "tuple variant LeafValue::Class", kClassFields,
                                    /*allow_object=*/false};
// The quantile forest's files name its node type differently in errors.
const json::StructShape kTargetListSplitShape{"struct variant", "struct variant QRFNode::Split", kSplitFields};
const json::StructShape kTargetListShape{"struct variant", "struct variant QRFNode::Leaf", kTargetListFields};

void write_leaf(json::Writer& w, const Tree& t, const Tree::Node& n) {
    json::begin_variant(w, "Leaf");
    if (n.kind == Tree::Kind::TargetListLeaf) {
        // A struct with one list rather than a leaf-value variant.
        w.begin_object();
        w.key("values").begin_array();
        for (double v : t.leaf_targets(n)) w.number(v);
        w.end_array();
        w.end_object();
    } else if (n.kind == Tree::Kind::ClassLeaf) {
        // A class leaf goes out as a two-element array, class then shares, e.g. Class [1, [0.2,
        // 0.8]].
        json::begin_variant(w, "Class");
        w.begin_array();
        w.integer(n.class_index);
        w.begin_array();
        for (double p : t.leaf_probs(n)) w.number(p);
        w.end_array();
        w.end_array();
        json::end_variant(w);
    } else {
        json::begin_variant(w, "Value");
        w.number(n.value);
        json::end_variant(w);
    }
    json::end_variant(w);
}

// Rebuilds `t` so that every split is followed by its left subtree and then
// its right subtree.
Tree canonical(const Tree& t) {
    Tree out;
    out.nodes.reserve(t.nodes.size());
    out.probs.reserve(t.probs.size());
    // (source node, index of the parent split in `out`, is right child)
    struct Item {
        std::size_t src, parent;
        bool right;
    };
    // The root is the only node appended at index 0, so an idx of 0 marks the one node with no
    // parent to link.
    std::vector<Item> stack{{0, 0, false}};
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        const Tree::Node& n = t.nodes[it.src];
        std::size_t idx;
        if (n.kind == Tree::Kind::Split) {
            idx = out.add_split(n.feature, n.threshold);
            // The right child is pushed first so that the left subtree pops and is appended first,
            // giving left-then-right pre-order.
            stack.push_back({n.right, idx, true});
            stack.push_back({n.left, idx, false});
        } else if (n.kind == Tree::Kind::ClassLeaf) {
            idx = out.add_class_leaf(n.class_index, t.leaf_probs(n));
        } else if (n.kind == Tree::Kind::TargetListLeaf) {
            idx = out.add_target_list_leaf(t.leaf_targets(n));
        } else {
            idx = out.add_value_leaf(n.value);
        }
        if (idx != 0) (it.right ? out.nodes[it.parent].right : out.nodes[it.parent].left) = idx;
    }
    return out;
}

}  // namespace

void write_value(json::Writer& w, const Tree& t) {
    // write_split_nodes starts at index 0, so a tree needs at least a root node.
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty tree");
    json::write_split_nodes(
        w, 0,
        [&](std::size_t i) -> std::optional<json::SplitView> {
            const Tree::Node& n = t.nodes[i];
            if (n.is_leaf()) return std::nullopt;
            return json::SplitView{n.feature, n.threshold, n.left, n.right};
        },
        [&](std::size_t i) { write_leaf(w, t, t.nodes[i]); });
}

namespace {

// Appends a leaf that carries a list, read from its struct body: a class
// leaf [k, [p...]] (the list in field 1, the class in field 0) or a
// target-list leaf {"values": [...]} (the list in field 0).
std::size_t read_list_leaf(json::Value body, const json::StructShape& shape, Tree::Kind kind,
                           std::size_t list_field, Tree& t) {
    // prob_offset is taken before anything is appended, so this leaf's span covers only the values
    // read below.
    json::StructCursor c(body, shape);
    Tree::Node n;
    n.kind = kind;
    n.prob_offset = t.probs.size();
    std::size_t f;
    json::Value fv = body;
    while (c.next(f, fv)) {
        // Any field other than the list is read as the class index; kTargetListFields names only
        // field 0, so a target-list leaf keeps class_index 0.
        if (f != list_field) {
            n.class_index = json::read_u64(fv);
            continue;
        }
        // A list field that is not an array is rejected before any element is read.
        if (!fv.is_array()) fv.invalid_type("a sequence");
        for (json::Value e : fv) t.probs.push_back(json::read_f64(e));
    }
    // The length comes from what was appended, e.g. offset 4 with three shares read gives prob_len
    // 3.
    n.prob_len = t.probs.size() - n.prob_offset;
    t.nodes.push_back(n);
    return t.nodes.size() - 1;
}

void read_tree(json::Value v, Tree& out, bool target_lists) {
    Tree t;
    bool reordered = false;
    // Appends one node for each JSON node as it is opened. A split is added with feature and
    // threshold 0 and receives them later through `field`, and its cursor is left in `fields` for
    // the reader.
    auto open = [&](json::Value nv, std::optional<json::StructCursor>& fields) -> std::size_t {
        json::VariantRef r = json::read_variant(nv, kNodeVariants);
        if (r.index == 1) {
            fields.emplace(json::expect_body(r, nv, "struct variant"),
                           target_lists ? kTargetListSplitShape : kSplitShape);
            return t.add_split(0, 0);
        }
        // Target-list trees have a struct leaf directly, with no inner Class or Value variant.
        if (target_lists)
            return read_list_leaf(json::expect_body(r, nv, "struct variant"), kTargetListShape,
                                  Tree::Kind::TargetListLeaf, 0, t);
        json::Value leaf = json::expect_body(r, nv, "newtype variant");
        json::VariantRef lr = json::read_variant(leaf, kLeafVariants);
        if (lr.index == 1) return t.add_value_leaf(json::read_f64(json::expect_body(lr, leaf, "newtype variant")));
        return read_list_leaf(json::expect_body(lr, leaf, "tuple variant"), kClassShape, Tree::Kind::ClassLeaf, 1, t);
    };
    // Maps split field positions: 0 and 1 set feature and threshold, 2 and 3 (left, right) return
    // child slots 0 and 1, and the others return -1.
    auto field = [&](std::size_t node, std::size_t f, json::Value fv) -> int {
        if (f == 0) t.nodes[node].feature = json::read_u64(fv);
        if (f == 1) t.nodes[node].threshold = json::read_f64(fv);
        return f >= 2 ? static_cast<int>(f - 2) : -1;
    };
    auto link = [&](std::size_t node, int slot, std::size_t child) {
        Tree::Node& n = t.nodes[node];
        if (slot == 0) {
            n.left = child;
        } else {
            // A right subtree read before the left one breaks pre-order.
            if (n.left == 0) reordered = true;
            n.right = child;
        }
    };
    json::read_nested_nodes(v, open, field, link);
    // Only a tree read out of order pays for the rebuild; otherwise the nodes are already in
    // pre-order as appended.
    out = reordered ? canonical(t) : std::move(t);
}

}  // namespace

void read_value(json::Value v, Tree& out) { read_tree(v, out, false); }

void write_value(json::Writer& w, const TargetListTree& t) { write_value(w, t.tree); }
// The same reader with target_lists set expects QRFNode shapes and struct leaves holding "values".
void read_value(json::Value v, TargetListTree& out) { read_tree(v, out.tree, true); }

// Checks each node by kind: n_classes present means classification, so value leaves are refused;
// absent means regression, so class leaves are refused; target-list leaves are refused either way.
void validate_tree(const Tree& t, std::string_view what, std::size_t n_features,
                   std::optional<std::size_t> n_classes) {
    if (t.nodes.empty()) json::invalid_model(format("{}: the tree has no nodes", what));
    for (const Tree::Node& n : t.nodes) {
        switch (n.kind) {
        case Tree::Kind::Split:
            // With 4 features, for example, a split on feature 4 or higher is refused.
            if (n.feature >= n_features)
                json::invalid_model(format("{}: a split uses feature {}, but the model has {} feature(s)", what,
                                           n.feature, n_features));
            break;
        case Tree::Kind::ClassLeaf:
            if (!n_classes)
                json::invalid_model(format("{}: a regression tree holds a class leaf", what));
            // Each class leaf must carry exactly n_classes shares, e.g. 3 for a three-class model,
            // and name a class below that count.
            if (n.prob_len != *n_classes)
                json::invalid_model(format("{}: a class leaf has {} probabilities for {} class(es)", what,
                                           n.prob_len, *n_classes));
            if (n.class_index >= *n_classes)
                json::invalid_model(format("{}: a class leaf predicts class {}, but the model has {} class(es)",
                                           what, n.class_index, *n_classes));
            break;
        case Tree::Kind::ValueLeaf:
            if (n_classes) json::invalid_model(format("{}: a classification tree holds a value leaf", what));
            break;
        case Tree::Kind::TargetListLeaf:
            json::invalid_model(format("{}: a tree holds a leaf of training targets", what));
        }
    }
}

}  // namespace orvex
