// A k-d tree over the rows of a feature matrix for radius searches that give
// exactly what a scan of every row gives: a row is reported when
// eps >= sqrt(sum over the columns in order of (difference)^2), and a subtree
// is skipped only when a lower bound built the same way from its bounding box
// already exceeds eps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "task/matrix.h"

namespace orvex {

class KdTree {
public:
    explicit KdTree(const Matrix& x);

    // Rows within eps of row i (itself included when eps >= 0), ascending,
    // appended to `out` after clearing it. NaN or negative eps: none.
    void radius(std::size_t i, double eps, std::vector<std::size_t>& out) const;
    // How many rows radius() would report.
    std::size_t count(std::size_t i, double eps) const;

private:
    struct Node {
        std::size_t begin, end;    // range of order_
        std::size_t left, right;   // children; 0 for a leaf (the root is never a child)
        std::size_t box;           // offset of lo/hi in boxes_
    };
    template <class Visit>
    void search(std::size_t i, double eps, Visit&& visit) const;

    const Matrix& x_;
    std::vector<std::size_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> boxes_;  // per node: d lows then d highs
};

}  // namespace orvex
