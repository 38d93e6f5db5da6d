/*
 * Finds a tree's depth by walking it with an explicit stack, so even a very deep tree never
 * recurses.
 */
#include "learner/tree/node.h"

#include <algorithm>
#include <utility>

namespace orvex {

std::size_t Tree::depth() const {
    if (nodes.empty()) return 0;
    std::size_t best = 0;
    // Each entry is (node, splits above it): a lone root leaf gives depth 0, and a root split over
    // two leaves gives 1.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        auto [i, d] = stack.back();
        stack.pop_back();
        const Node& n = nodes[i];
        if (n.is_leaf()) {
            best = std::max(best, d);
        } else {
            stack.push_back({n.right, d + 1});
            stack.push_back({n.left, d + 1});
        }
    }
    return best;
}

}  // namespace orvex
