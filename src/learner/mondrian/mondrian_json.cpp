// Model-file form of the Mondrian records. A node is
//   {"min_d": [...], "max_d": [...], "tau": t or null,
//    "kind": {"Split": {"feature", "value", "left", "right"}} or
//            {"Leaf": {"stats": {"Classification": {"counts": [...]}} or
//                               {"Regression": {"n", "mean", "m2"}}}}}
// and a split time that is not finite (the leaves of an unbounded lifetime)
// is null. Both directions keep an explicit stack, so a tree of any depth -
// online growth makes trees as deep as their row count - is written and read
// without recursion, depth first, left subtree before right.
#include <limits>

#include "json_record.h"
#include "learner/mondrian/mondrian.h"

namespace orvex {

namespace {

// Variant names in the order read_variant numbers them: read_value treats index 0 as a leaf and
// index 1 as a split, so the order must not change.
constexpr std::string_view kKindVariants[] = {"Leaf", "Split"};
// Index 0 is a classification leaf and index 1 a regression leaf, as read_leaf tests them.
constexpr std::string_view kStatsVariants[] = {"Classification", "Regression"};
// The field order fixes the index a StructCursor reports: read_value maps 0 to min_d, 1 to max_d,
// 2 to tau and any higher index to kind, so reordering these entries misreads nodes.
constexpr json::FieldSpec kNodeFields[] = {{"min_d"}, {"max_d"}, {"tau"}, {"kind"}};
// Indexes 0 and 1 are read as feature and value, and any other index as a child node, with 2 going
// to left and the rest to right.
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"value"}, {"left"}, {"right"}};
constexpr json::FieldSpec kLeafFields[] = {{"stats"}};
constexpr json::FieldSpec kCountsFields[] = {{"counts"}};
// read_leaf matches these by index: 0 to n, 1 to mean, 2 to m2.
constexpr json::FieldSpec kMomentsFields[] = {{"n"}, {"mean"}, {"m2"}};
// Each shape pairs one of the field lists above with the labels StructCursor is given for that
// object.
const json::StructShape kNodeShape{"struct MondrianNode", "struct MondrianNode", kNodeFields};
const json::StructShape kSplitShape{"struct variant", "struct variant MondrianNodeKind::Split", kSplitFields};
const json::StructShape kLeafShape{"struct variant", "struct variant MondrianNodeKind::Leaf", kLeafFields};
const json::StructShape kCountsShape{"struct variant", "struct variant NodeStats::Classification", kCountsFields};
const json::StructShape kMomentsShape{"struct variant", "struct variant NodeStats::Regression", kMomentsFields};

// Writes one JSON number per value, in order; an empty span gives [].
void write_floats(json::Writer& w, std::span<const double> v) {
    w.begin_array();
    for (double d : v) w.number(d);
    w.end_array();
}

// Opens a node object up to its kind; a leaf is written completely.
void open_node(json::Writer& w, const MondrianNodes& t, const MondrianNodes::Node& n) {
    w.begin_object();
    w.key("min_d");
    write_floats(w, t.min_d(n));
    w.key("max_d");
    write_floats(w, t.max_d(n));
    // Writes null for a tau that is not finite, and read_value turns a null back into infinity.
    w.key("tau").number_or_null(n.tau);
    w.key("kind");
    // A split stops after the key "left" with its body, variant and node still open: write_value's
    // callback writes the left child, write_binary_nodes writes the key "right" and the right
    // subtree, and the close callback then shuts the three levels.
    if (!n.leaf) {
        json::begin_variant(w, "Split");
        w.begin_object();
        w.key("feature").integer(n.feature);
        w.key("value").number(n.value);
        w.key("left");
        return;
    }
    json::begin_variant(w, "Leaf");
    w.begin_object();
    w.key("stats");
    // The counts come from the leaf's slice of the tree's shared counts, through leaf_counts.
    if (n.stats.kind == MondrianStats::Kind::Classification) {
        json::begin_variant(w, "Classification");
        w.begin_object();
        w.key("counts").begin_array();
        for (std::uint64_t c : t.leaf_counts(n)) w.integer(c);
        w.end_array();
    } else {
        json::begin_variant(w, "Regression");
        w.begin_object();
        w.key("n").integer(n.stats.n);
        w.key("mean").number(n.stats.mean);
        w.key("m2").number(n.stats.m2);
    }
    // Closes, innermost first, the stats body, the stats variant, the leaf body, the kind variant
    // and the node.
    w.end_object();
    json::end_variant(w);
    w.end_object();
    json::end_variant(w);
    w.end_object();
}

// A leaf's {"stats": ...} body into node i.
void read_leaf(json::Value body, MondrianNodes& t, std::size_t i) {
    // The loop body runs once for each field the cursor yields; a leaf body has only "stats".
    json::StructCursor leaf(body, kLeafShape);
    std::size_t f;
    // v starts as body only so that it holds a value; next overwrites it.
    json::Value v = body;
    while (leaf.next(f, v)) {
        const json::VariantRef r = json::read_variant(v, kStatsVariants);
        const json::Value sb = json::expect_body(r, v, "struct variant");
        MondrianStats s;
        if (r.index == 0) {
            s.kind = MondrianStats::Kind::Classification;
            json::StructCursor c(sb, kCountsShape);
            std::size_t cf;
            json::Value cv = sb;
            while (c.next(cf, cv)) {
                if (!cv.is_array()) cv.invalid_type("a sequence");
                // Counts go onto the end of the tree's shared counts, and the leaf keeps where its
                // slice starts and its length: with 5 counts stored and a leaf of [3, 0, 2], the
                // offset is 5 and the length 3.
                s.counts_offset = t.counts.size();
                for (json::Value e : cv) t.counts.push_back(json::read_u64(e));
                s.counts_len = t.counts.size() - s.counts_offset;
            }
        } else {
            s.kind = MondrianStats::Kind::Regression;
            json::StructCursor c(sb, kMomentsShape);
            std::size_t cf;
            json::Value cv = sb;
            while (c.next(cf, cv)) {
                // Each moment is matched by its field index, so fields are placed by name rather
                // than by their position in the text.
                if (cf == 0) s.n = json::read_u64(cv);
                if (cf == 1) s.mean = json::read_f64(cv);
                if (cf == 2) s.m2 = json::read_f64(cv);
            }
        }
        // The stats are replaced as a whole, so the leaf keeps only what this stats object held.
        t.nodes[i].stats = s;
    }
}

// Load-time checks of a tree against its record; failures name `what`.
void validate_mondrian_tree(const MondrianNodes& t, const std::string& what, std::uint64_t n_features,
                            bool is_classifier, std::uint64_t n_classes) {
    // Every box must have one side per feature and every split must use a feature below
    // n_features. Every leaf must carry statistics of the model's kind, and no leaf may count more
    // classes than the model has.
    for (const MondrianNodes::Node& n : t.nodes) {
        if (n.box_len != n_features)
            json::invalid_model(format("{}: a node's box has {} side(s), but the model has {} feature(s)", what,
                                       n.box_len, n_features));
        if (!n.leaf) {
            if (n.feature >= n_features)
                json::invalid_model(format("{}: a split uses feature {}, but the model has {} feature(s)", what,
                                           n.feature, n_features));
            // A split holds no statistics, so nothing further is checked for it.
            continue;
        }
        const bool counts = n.stats.kind == MondrianStats::Kind::Classification;
        if (counts != is_classifier)
            json::invalid_model(format("{}: a {} model holds a leaf of {} statistics", what,
                                       is_classifier ? "classification" : "regression",
                                       counts ? "classification" : "regression"));
        // With n_classes 3, a leaf counting 4 classes is refused; a leaf counting 2 is accepted.
        if (counts && n.stats.counts_len > n_classes)
            json::invalid_model(format("{}: a leaf counts {} class(es), but the model has {}", what,
                                       n.stats.counts_len, n_classes));
    }
}

void check_classes(std::string_view kind, bool is_classifier, std::uint64_t n_classes) {
    // A classifier with zero classes is refused here, before class_count_fault's own test runs.
    if (is_classifier && n_classes == 0)
        json::invalid_model(format("{}: a classifier needs n_classes of at least 1", kind));
    if (auto why = class_count_fault(n_classes)) json::invalid_model(format("{}: {}", kind, *why));
}

}  // namespace

void write_value(json::Writer& w, const MondrianNodes& t) {
    // t.root indexes t.nodes, so an empty tree has no node to start from.
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty Mondrian tree");
    json::write_binary_nodes(
        w, t.root, "right",
        [&](std::size_t i) -> std::optional<std::pair<std::size_t, std::size_t>> {
            const MondrianNodes::Node& n = t.nodes[i];
            open_node(w, t, n);
            if (n.leaf) return std::nullopt;
            return std::pair{n.left, n.right};
        },
        [&](std::size_t) {
            w.end_object();          // the split's fields
            json::end_variant(w);    // the kind
            w.end_object();          // the node
        });
}

void read_value(json::Value v, MondrianNodes& out) {
    // The tree is built in a local and moved into out only at the end, so a read that throws
    // leaves out unchanged.
    MondrianNodes t;
    // Each frame reads the fields of a node object or of a split's body; a
    // child node opens a frame above its parent's.
    struct Frame {
        json::StructCursor fields;
        std::size_t node;
        bool split_body;
        json::Value at;  // the node object, for errors about its box
        std::vector<double> lo = {}, hi = {};
    };
    std::vector<Frame> stack;
    // The cursor is built before the node is added, so a value of the wrong type fails before t
    // changes. The new node's index is returned so that the parent can record it as a child.
    auto start = [&](json::Value nv) {
        json::StructCursor c(nv, kNodeShape);  // refuses a value of another type first
        t.nodes.emplace_back();
        stack.push_back({c, t.nodes.size() - 1, false, nv});
        return t.nodes.size() - 1;
    };
    start(v);
    while (!stack.empty()) {
        std::size_t f;
        // fv starts as v only so that it holds a value; next overwrites it.
        json::Value fv = v;
        // A frame whose cursor has no fields left is finished and is popped.
        if (!stack.back().fields.next(f, fv)) {
            Frame done = std::move(stack.back());
            stack.pop_back();
            // Only a node frame sets a box; a split body's frame ends with nothing to store.
            if (!done.split_body) {
                // The box goes in once both corners are known.
                if (done.lo.size() != done.hi.size())
                    done.at.fail_at_end(
                        format("max_d has {} value(s) but min_d has {}", done.hi.size(), done.lo.size()));
                MondrianNodes::Node& n = t.nodes[done.node];
                // The box is stored as all its lower corners followed by all its upper corners:
                // with 4 values already in boxes and lo [0, 1], hi [2, 3], the offset is 4, the
                // length 2, and boxes gains 0, 1, 2, 3.
                n.box_offset = t.boxes.size();
                n.box_len = done.lo.size();
                t.boxes.insert(t.boxes.end(), done.lo.begin(), done.lo.end());
                t.boxes.insert(t.boxes.end(), done.hi.begin(), done.hi.end());
            }
            continue;
        }
        // The index is copied out because start and the split branch push onto the stack, which
        // can move its frames.
        const std::size_t node = stack.back().node;
        if (!stack.back().split_body) {
            switch (f) {
            case 0: json::read_value(fv, stack.back().lo); break;
            case 1: json::read_value(fv, stack.back().hi); break;
            // null is read as an infinite split time, the reverse of the writer's number_or_null.
            case 2: t.nodes[node].tau = fv.is_null() ? std::numeric_limits<double>::infinity() : json::read_f64(fv); break;
            default: {
                const json::VariantRef r = json::read_variant(fv, kKindVariants);
                const json::Value body = json::expect_body(r, fv, "struct variant");
                // A leaf is read completely in place. A split pushes a frame for its body, so the
                // body's fields are read before the node's remaining fields.
                if (r.index == 0) {
                    t.nodes[node].leaf = true;
                    read_leaf(body, t, node);
                } else {
                    t.nodes[node].leaf = false;
                    stack.push_back({json::StructCursor(body, kSplitShape), node, true, body});
                }
            }
            }
            continue;
        }
        switch (f) {
        case 0: t.nodes[node].feature = json::read_u64(fv); break;
        case 1: t.nodes[node].value = json::read_f64(fv); break;
        default: {
            // The child's frame goes on top, so its whole subtree is read before the split's next
            // field. start runs before t.nodes[node] is indexed because its emplace_back can move
            // the nodes.
            const std::size_t child = start(fv);
            (f == 2 ? t.nodes[node].left : t.nodes[node].right) = child;
        }
        }
    }
    // The first call to start put the root into an empty vector, so it is always at index 0.
    t.root = 0;
    out = std::move(t);
}

void write_value(json::Writer& w, const MondrianForestTree& t) {
    // A forest tree is written as the two-element array [tree, classification].
    w.begin_array();
    write_value(w, t.tree);
    w.boolean(t.classification);
    w.end_array();
}

void read_value(json::Value v, MondrianForestTree& t) {
    // The array's two elements are taken in the order write_value wrote them.
    const auto [root, flag] = json::read_pair(v);
    read_value(root, t.tree);
    t.classification = json::read_bool(flag);
}

const json::Fields<TrainedMondrianTree>& TrainedMondrianTree::fields() {
    // The record's field names and their order, built on the first call and shared by later calls.
    static const auto f = json::record<TrainedMondrianTree>(
        "struct TrainedMondrianTree", json::field("root", &TrainedMondrianTree::root),
        json::field("n_classes", &TrainedMondrianTree::n_classes),
        json::field("n_features", &TrainedMondrianTree::n_features),
        json::field("is_classifier", &TrainedMondrianTree::is_classifier));
    return f;
}

const json::Fields<TrainedMondrianForest>& TrainedMondrianForest::fields() {
    static const auto f = json::record<TrainedMondrianForest>(
        "struct TrainedMondrianForest", json::field("trees", &TrainedMondrianForest::trees),
        json::field("n_features", &TrainedMondrianForest::n_features),
        json::field("n_classes", &TrainedMondrianForest::n_classes),
        json::field("is_classifier", &TrainedMondrianForest::is_classifier));
    return f;
}

void TrainedMondrianTree::check_loaded() const {
    check_classes(model_type, is_classifier, n_classes);
    // A record without a root has only its class settings checked.
    if (root) validate_mondrian_tree(*root, std::string(model_type), n_features, is_classifier, n_classes);
}

void TrainedMondrianForest::check_loaded() const {
    check_classes(model_type, is_classifier, n_classes);
    // Each tree is checked separately, and errors name the tree by its position, as in "tree 2".
    for (std::size_t i = 0; i < trees.size(); ++i)
        validate_mondrian_tree(trees[i].tree, format("{} tree {}", model_type, i), n_features, is_classifier,
                               n_classes);
}

}  // namespace orvex
