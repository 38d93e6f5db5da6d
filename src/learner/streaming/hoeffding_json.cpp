// The JSON forms of the Hoeffding types. Nodes nest inside their parents
// ({"Split": {"feature", "threshold", "left", "right"}} and
// {"Leaf": {"counts", "n_seen", "depth", "feature_stats"}}), written and read
// with explicit stacks, so any tree the writer writes is read back.
#include <algorithm>
#include <utility>

#include "json_record.h"
#include "learner/streaming/hoeffding.h"

namespace orvex {

namespace {

// The position of each name is the variant index read_variant reports, so index 0 means Leaf and
// index 1 means Split, which open in read_value relies on.
constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
// Each field's position is the f that a StructCursor over kLeafShape yields: read_leaf maps 0 to
// counts, 1 to n_seen, 2 to depth and any other to feature_stats.
constexpr json::FieldSpec kLeafFields[] = {{"counts"}, {"n_seen"}, {"depth"}, {"feature_stats"}};
// Positions 2 and 3, left and right, become child slots 0 and 1 through the f - 2 in read_value's
// field lambda.
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};
constexpr json::FieldSpec kPairFields[] = {{"0"}, {"1"}};
constexpr json::FieldSpec kTripleFields[] = {{"0"}, {"1"}, {"2"}};
const json::StructShape kLeafShape{"struct variant", "struct variant HNode::Leaf", kLeafFields};
const json::StructShape kSplitShape{"struct variant", "struct variant HNode::Split", kSplitFields};
const json::StructShape kPairShape{"a tuple of size 2", "a tuple of size 2", kPairFields, /*allow_object=*/false};
const json::StructShape kTripleShape{"a tuple of size 3", "a tuple of size 3", kTripleFields,
                                     /*allow_object=*/false};

const json::RecordFields<FeatureStats, std::vector<ClassStat>, double, double>& feature_stats_fields() {
    // Built once on first call and shared by write_leaf and read_feature_stats, so both see the
    // same three fields in the same order.
    static const auto f = json::record<FeatureStats>("struct FeatureStats",
                                                     json::field("class_stats", &FeatureStats::class_stats),
                                                     json::field("min_val", &FeatureStats::min_val),
                                                     json::field("max_val", &FeatureStats::max_val));
    return f;
}

void write_leaf(json::Writer& w, const HLeaf& leaf) {
    json::begin_variant(w, "Leaf");
    w.begin_object();
    w.key("counts");
    json::write_value(w, leaf.counts);
    w.key("n_seen").integer(leaf.n_seen);
    w.key("depth").integer(leaf.depth);
    // Entries are kept sorted by feature index, the order files list them in.
    w.key("feature_stats").begin_array();
    // stats and stat_features are parallel vectors: entry s is written as the two-element array
    // [stat_features[s], stats[s]], the form kPairShape reads back.
    for (std::size_t s = 0; s < leaf.stats.size(); ++s) {
        w.begin_array();
        w.integer(leaf.stat_features[s]);
        feature_stats_fields().write(w, leaf.stats[s]);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    json::end_variant(w);
}

void read_feature_stats(json::Value v, HLeaf& leaf) {
    if (!v.is_array()) v.invalid_type("a sequence");
    std::vector<std::pair<std::uint64_t, FeatureStats>> pairs;
    pairs.reserve(v.size());
    for (json::Value pair : v) {
        json::StructCursor c(pair, kPairShape);
        std::size_t f;
        json::Value fv = pair;
        std::uint64_t index = 0;
        FeatureStats stats;
        while (c.next(f, fv)) {
            if (f == 0)
                index = json::read_u64(fv);
            else
                feature_stats_fields().read(fv, stats);
        }
        pairs.emplace_back(index, std::move(stats));
    }
    // Sorted by feature (stable, so that of a feature listed twice the later
    // statistics come last and are kept).
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Any statistics the leaf already held are dropped, so only the pairs read here remain.
    leaf.stat_features.clear();
    leaf.stats.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Of a run of equal indices only the last survives. For example, pairs (3,A),(1,B),(3,C)
        // sort to (1,B),(3,A),(3,C); (3,A) is skipped, and the leaf gets features 1 and 3 with B
        // and C.
        if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
        leaf.stat_features.push_back(pairs[i].first);
        leaf.stats.push_back(std::move(pairs[i].second));
    }
}

// Appends the leaf to t.leaves and a node that refers to it by leaf index. It returns the new
// node's index so the caller can link that node to its parent.
std::size_t read_leaf(json::Value body, HTree& t) {
    json::StructCursor c(body, kLeafShape);
    HLeaf leaf;
    std::size_t f;
    json::Value fv = body;
    while (c.next(f, fv)) {
        switch (f) {
        case 0: json::read_value(fv, leaf.counts); break;
        case 1: leaf.n_seen = json::read_u64(fv); break;
        case 2: leaf.depth = json::read_u64(fv); break;
        default: read_feature_stats(fv, leaf); break;
        }
    }
    HTree::Node node;
    node.leaf = t.leaves.size();
    t.leaves.push_back(std::move(leaf));
    t.nodes.push_back(node);
    return t.nodes.size() - 1;
}

}  // namespace

// Written as a bare array [sum, sum_sq, count], the positional form that read_value below reads
// with kTripleShape.
void write_value(json::Writer& w, const ClassStat& c) {
    w.begin_array();
    w.number(c.sum);
    w.number(c.sum_sq);
    w.integer(c.count);
    w.end_array();
}

void read_value(json::Value v, ClassStat& out) {
    json::StructCursor c(v, kTripleShape);
    std::size_t f;
    json::Value fv = v;
    // A field the cursor does not report leaves the earlier value in out unchanged.
    while (c.next(f, fv)) {
        if (f == 0) out.sum = json::read_f64(fv);
        if (f == 1) out.sum_sq = json::read_f64(fv);
        if (f == 2) out.count = json::read_u64(fv);
    }
}

void write_value(json::Writer& w, const HTree& t) {
    // Node 0 is the root the writer starts from, so it must exist.
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty tree");
    json::write_split_nodes(
        w, 0,
        [&](std::size_t i) -> std::optional<json::SplitView> {
            const HTree::Node& n = t.nodes[i];
            if (!n.split) return std::nullopt;
            return json::SplitView{n.feature, n.threshold, n.left, n.right};
        },
        [&](std::size_t i) { write_leaf(w, t.leaves[t.nodes[i].leaf]); });
}

void read_value(json::Value v, HTree& out) {
    // Nodes accumulate in a local tree, and out is replaced only after the whole tree is read and
    // the root check passes.
    HTree t;
    auto open = [&](json::Value nv, std::optional<json::StructCursor>& fields) -> std::size_t {
        json::VariantRef r = json::read_variant(nv, kNodeVariants);
        json::Value body = json::expect_body(r, nv, "struct variant");
        if (r.index == 0) return read_leaf(body, t);
        // A split node is pushed with only its split flag set. Its feature, threshold and children
        // arrive later through field and link, addressed by the index returned here.
        fields.emplace(body, kSplitShape);
        HTree::Node node;
        node.split = true;
        t.nodes.push_back(node);
        return t.nodes.size() - 1;
    };
    auto field = [&](std::size_t node, std::size_t f, json::Value fv) -> int {
        if (f == 0) t.nodes[node].feature = json::read_u64(fv);
        if (f == 1) t.nodes[node].threshold = json::read_f64(fv);
        // Feature and threshold are stored at once. f of 2 (left) or 3 (right) becomes child slot
        // 0 or 1, and the scalar fields return -1.
        return f >= 2 ? static_cast<int>(f - 2) : -1;
    };
    // Stores a child's node index in the slot that field returned: 0 fills left, any other slot
    // fills right.
    auto link = [&](std::size_t node, int slot, std::size_t child) {
        (slot == 0 ? t.nodes[node].left : t.nodes[node].right) = child;
    };
    const std::size_t root = json::read_nested_nodes(v, open, field, link);
    // The root is node 0 for routing: a file read in its own order puts it
    // there already.
    ORVEX_REQUIRE(root == 0, "the root of a read tree is its first node");
    out = std::move(t);
}

// The HoeffdingTree field names in the order write_value writes them inside one object; read_value
// reads them back through the same record.
const json::Fields<HoeffdingTree>& HoeffdingTree::fields() {
    static const auto f = json::record<HoeffdingTree>(
        "struct HoeffdingTree", json::field("delta", &HoeffdingTree::delta),
        json::field("grace_period", &HoeffdingTree::grace_period),
        json::field("max_depth", &HoeffdingTree::max_depth), json::field("root", &HoeffdingTree::root),
        json::field("n_classes", &HoeffdingTree::n_classes), json::field("n_features", &HoeffdingTree::n_features),
        json::field("feature_subset", &HoeffdingTree::feature_subset));
    return f;
}

void write_value(json::Writer& w, const HoeffdingTree& t) {
    w.begin_object();
    HoeffdingTree::fields().write_fields(w, t);
    w.end_object();
}

void read_value(json::Value v, HoeffdingTree& t) { HoeffdingTree::fields().read(json::RecordBody{v, 0}, t); }

// The same kind of static record for TrainedHoeffdingTree, with the three fields root, n_features
// and n_classes.
const json::Fields<TrainedHoeffdingTree>& TrainedHoeffdingTree::fields() {
    static const auto f = json::record<TrainedHoeffdingTree>(
        "struct TrainedHoeffdingTree", json::field("root", &TrainedHoeffdingTree::root),
        json::field("n_features", &TrainedHoeffdingTree::n_features),
        json::field("n_classes", &TrainedHoeffdingTree::n_classes));
    return f;
}

}  // namespace orvex
