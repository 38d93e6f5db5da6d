// A k-d tree over the rows of a feature matrix for radius and nearest-row
// searches that give exactly what a scan of every row gives: a row's distance
// is sqrt(sum over the columns in order of (difference)^2), and a subtree is
// skipped only when a lower bound built the same way from its bounding box
// already exceeds eps (or the k-th best distance). The tree keeps its rows'
// values in its own order, so that a leaf's rows are read contiguously; the
// values must be finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kernels/rules.h"
#include "task/matrix.h"

namespace orvex {

class KdTree {
public:
    explicit KdTree(const Matrix& x);
    // Over the listed rows only.
    KdTree(const Matrix& x, std::vector<std::size_t> rows);

    // Rows within eps of row i (itself included when eps >= 0), ascending,
    // appended to `out` after clearing it. NaN or negative eps: none.
    void radius(std::size_t i, double eps, std::vector<std::size_t>& out) const;
    // How many rows radius() would report.
    std::size_t count(std::size_t i, double eps) const;
    // The k rows of the tree other than row i nearest to row i, ordered by
    // distance and then by row number, written to `out` (fewer when the tree
    // holds fewer). The same rows a scan of every row sorted that way gives.
    void nearest(std::size_t i, std::size_t k, std::vector<std::size_t>& out) const;

    // What a search for the rows nearest to a point keeps between queries,
    // so that a loop over many queries allocates nothing per query.
    struct Scratch {
        std::vector<Neighbour> best;
        std::vector<std::pair<std::size_t, double>> stack;  // node, lower bound of its distance
    };
    // The k rows of the tree nearest to the point q (one value per column,
    // any values: a NaN makes every distance NaN), in the order of `nearer`.
    // The same rows, order and distances as a scan of every row kept in that
    // order. The result lives in `scratch` until its next search.
    std::span<const Neighbour> nearest(const double* q, std::size_t k, Scratch& scratch) const;
    // The node of the leaf that nearest(q, ...) searches first, below
    // node_count(). Queries with the same first leaf read mostly the same
    // rows, so taking them one after another keeps those rows in cache.
    std::size_t first_leaf(const double* q) const;
    std::size_t node_count() const { return nodes_.size(); }

private:
    struct Node {
        std::size_t begin, end;    // range of order_
        std::size_t left, right;   // children; 0 for a leaf (the root is never a child)
        std::size_t box;           // offset of lo/hi in boxes_
    };
    template <class Visit>
    void search(std::size_t i, double eps, Visit&& visit) const;
    void build();
    // The k nearest rows to q other than row `skip`, left in scratch.best.
    void search_nearest(const double* q, std::size_t k, std::size_t skip, Scratch& scratch) const;
    // Lower bound of the distance from q to any row in node's box, built
    // like a row's distance from gaps that never exceed its differences.
    double box_distance(const Node& nd, const double* q) const;

    const Matrix& x_;
    std::vector<std::size_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> boxes_;  // per node: d lows then d highs
    // The rows in the order of order_, so that a leaf's rows are contiguous.
    std::vector<double> points_;
};

}  // namespace orvex
