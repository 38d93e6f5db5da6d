// The binary decision tree shared by every CART-based learner.
//
// A tree is stored flat, in pre-order: nodes[0] is the root, and a split's
// children are indices into the same vector. Walking, copying and freeing a
// tree therefore never recurse, whatever its depth. A row goes left when its
// value is <= threshold; anything else, NaN included, goes right.
//
// A leaf carries one of three payloads: a class with the class shares (the
// classifiers), a value (the regressors), or the list of training targets
// that reached it (the quantile forest, which reads quantiles off them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"

namespace orvex {

class Tree {
public:
    enum class Kind : std::uint8_t { Split = 0, ClassLeaf = 1, ValueLeaf = 2, TargetListLeaf = 3 };

    struct Node {
        Kind kind = Kind::ValueLeaf;
        std::uint64_t feature = 0;     // split
        double threshold = 0;          // split
        std::size_t left = 0, right = 0;  // split: child indices
        std::uint64_t class_index = 0; // class leaf
        double value = 0;              // value leaf
        std::size_t prob_offset = 0, prob_len = 0;  // class and target-list leaf: span of `probs`
        bool is_leaf() const { return kind != Kind::Split; }
        bool operator==(const Node&) const = default;
    };

    std::vector<Node> nodes;
    // The lists of the leaves that carry one, leaf after leaf: class shares
    // or training targets.
    std::vector<double> probs;

    // Appenders; each returns the new node's index. A split is appended before
    // its children, whose indices are set with `set_children` once known.
    std::size_t add_split(std::uint64_t feature, double threshold) {
        Node n;
        n.kind = Kind::Split;
        n.feature = feature;
        n.threshold = threshold;
        nodes.push_back(n);
        return nodes.size() - 1;
    }
    std::size_t add_value_leaf(double value) {
        Node n;
        n.kind = Kind::ValueLeaf;
        n.value = value;
        nodes.push_back(n);
        return nodes.size() - 1;
    }
    std::size_t add_class_leaf(std::uint64_t class_index, std::span<const double> p) {
        Node n;
        n.kind = Kind::ClassLeaf;
        n.class_index = class_index;
        return add_list_leaf(n, p);
    }
    // A leaf keeping `targets` in the given order.
    std::size_t add_target_list_leaf(std::span<const double> targets) {
        Node n;
        n.kind = Kind::TargetListLeaf;
        return add_list_leaf(n, targets);
    }

    std::span<const double> leaf_probs(const Node& n) const { return {probs.data() + n.prob_offset, n.prob_len}; }
    std::span<const double> leaf_targets(const Node& n) const { return leaf_probs(n); }

    // Index of the leaf a row (pointer to its first feature) reaches.
    std::size_t leaf_for(const double* row) const {
        std::size_t i = 0;
        for (;;) {
            const Node& n = nodes[i];
            if (n.kind != Kind::Split) return i;
            i = row[n.feature] <= n.threshold ? n.left : n.right;
        }
    }
    const Node& leaf_node_for(const double* row) const { return nodes[leaf_for(row)]; }

    std::size_t depth() const;  // longest root-to-leaf path in splits
    bool operator==(const Tree&) const = default;

private:
    std::size_t add_list_leaf(Node n, std::span<const double> list) {
        n.prob_offset = probs.size();
        n.prob_len = list.size();
        probs.insert(probs.end(), list.begin(), list.end());
        nodes.push_back(n);
        return nodes.size() - 1;
    }
};

// A tree whose leaves all keep lists of training targets, as a record field:
// the type tells the model-file reader which leaf form to expect
// (tree_json.h).
struct TargetListTree {
    Tree tree;
    bool operator==(const TargetListTree&) const = default;
};

// Refuses `count` groups of `per_count` trees (stored as `Slot`s) that no
// vector could hold, before anything is allocated or trained: "{parameter} {}
// is too large: storage for that many trees cannot be addressed". A count
// that fits but is too much for the machine fails later as out of memory.
template <class Slot = Tree>
void check_tree_storage(std::string_view parameter, std::uint64_t count, std::uint64_t per_count = 1) {
    const std::uint64_t limit = std::vector<Slot>().max_size();
    if (per_count != 0 && count > limit / per_count)
        raise_invalid(format("{} {} is too large: storage for that many trees cannot be addressed", parameter, count));
}

}  // namespace orvex
