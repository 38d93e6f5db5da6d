// Model-file form of the quantile-forest record and its trees.
#include <utility>
#include <vector>

#include "json_record.h"
#include "learner/quantile_forest.h"
#include "learner/record_io.h"

namespace orvex {

namespace {

constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
constexpr json::FieldSpec kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};
constexpr json::FieldSpec kLeafFields[] = {{"values"}};
const json::StructShape kSplitShape{"struct variant", "struct variant QRFNode::Split", kSplitFields};
const json::StructShape kLeafShape{"struct variant", "struct variant QRFNode::Leaf", kLeafFields};

const auto kQuantileForestFields = json::record<TrainedQuantileForest>(
    "struct TrainedQuantileForest", json::field("trees", &TrainedQuantileForest::trees),
    json::field("n_features", &TrainedQuantileForest::n_features),
    json::field("feature_names", &TrainedQuantileForest::feature_names, json::Presence::Defaulted),
    json::field("feature_importances", &TrainedQuantileForest::feature_importances, json::Presence::Defaulted));

}  // namespace

void write_value(json::Writer& w, const QRFTree& t) {
    ORVEX_REQUIRE(!t.nodes.empty(), "cannot write an empty tree");
    // stage 0: not started; 1: left written, right next; 2: both written
    std::vector<std::pair<std::size_t, int>> stack{{0, 0}};
    while (!stack.empty()) {
        auto& [i, stage] = stack.back();
        const QRFNode& n = t.nodes[i];
        if (n.is_leaf) {
            json::begin_variant(w, "Leaf");
            w.begin_object();
            w.key("values").begin_array();
            for (double v : t.leaf_values(n)) w.number(v);
            w.end_array();
            w.end_object();
            json::end_variant(w);
            stack.pop_back();
        } else if (stage == 0) {
            json::begin_variant(w, "Split");
            w.begin_object();
            w.key("feature").integer(n.feature);
            w.key("threshold").number(n.threshold);
            w.key("left");
            stage = 1;
            stack.push_back({n.left, 0});
        } else if (stage == 1) {
            w.key("right");
            stage = 2;
            stack.push_back({n.right, 0});
        } else {
            w.end_object();
            json::end_variant(w);
            stack.pop_back();
        }
    }
}

void read_value(json::Value v, QRFTree& out) {
    QRFTree t;
    struct Frame {
        json::StructCursor cursor;
        std::size_t node;
    };
    std::vector<Frame> stack;

    // Reads a leaf completely, or appends a split and opens a frame for its
    // fields; returns the node's index. Children are always appended after
    // their parent, whatever the order of the keys.
    auto begin_node = [&](json::Value nv) -> std::size_t {
        const json::VariantRef r = json::read_variant(nv, kNodeVariants);
        const json::Value body = json::expect_body(r, nv, "struct variant");
        QRFNode n;
        if (r.index == 1) {
            n.is_leaf = false;
            t.nodes.push_back(n);
            stack.push_back({json::StructCursor(body, kSplitShape), t.nodes.size() - 1});
            return t.nodes.size() - 1;
        }
        json::StructCursor c(body, kLeafShape);
        std::size_t f;
        json::Value fv = body;
        n.values_offset = t.values.size();
        while (c.next(f, fv)) {
            if (!fv.is_array()) fv.invalid_type("a sequence");
            t.values.resize(n.values_offset);  // a leaf has one list of values
            for (json::Value e : fv) t.values.push_back(json::read_f64(e));
        }
        n.values_len = t.values.size() - n.values_offset;
        t.nodes.push_back(n);
        return t.nodes.size() - 1;
    };

    begin_node(v);
    while (!stack.empty()) {
        std::size_t f;
        json::Value fv = v;
        if (!stack.back().cursor.next(f, fv)) {
            stack.pop_back();
            continue;
        }
        const std::size_t node = stack.back().node;
        switch (f) {
        case 0: t.nodes[node].feature = json::read_u64(fv); break;
        case 1: t.nodes[node].threshold = json::read_f64(fv); break;
        case 2: {
            const std::size_t c = begin_node(fv);  // may grow the stack
            t.nodes[node].left = c;
            break;
        }
        default: {
            const std::size_t c = begin_node(fv);
            t.nodes[node].right = c;
            break;
        }
        }
    }
    out = std::move(t);
}

std::unique_ptr<SerializableModel> TrainedQuantileForest::to_serializable() const {
    return serializable_copy(*this);
}

void TrainedQuantileForest::to_json(json::Writer& w) const { kQuantileForestFields.write_fields(w, *this); }

TrainedQuantileForest TrainedQuantileForest::from_json(const json::RecordBody& body) {
    TrainedQuantileForest r;
    kQuantileForestFields.read(body, r);
    if (const std::string d = r.defect(); !d.empty()) json::invalid_model("QuantileForest: " + d);
    return r;
}

}  // namespace orvex
