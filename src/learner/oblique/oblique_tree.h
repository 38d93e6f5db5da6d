// Oblique trees: binary trees that split on a sparse random projection of the
// features (a few columns, each weighted +1 or -1) instead of one column.
//
// A tree is stored flat, in pre-order (a split, its left subtree, then its
// right subtree), so growing, walking, copying, writing and reading it never
// recurse, whatever its depth. A row goes left when its projected value is
// <= the threshold; anything else, NaN included, goes right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "random.h"
#include "task/matrix.h"

namespace orvex {

// One column of a projection and its weight (+1 or -1).
struct ProjectionTerm {
    std::uint64_t feature = 0;
    double weight = 1.0;
    bool operator==(const ProjectionTerm&) const = default;
};

class ObliqueNodes {
public:
    enum class Kind : std::uint8_t { Split = 0, ClassLeaf = 1, ValueLeaf = 2 };

    struct Node {
        Kind kind = Kind::ValueLeaf;
        double threshold = 0;                       // split
        std::size_t term_offset = 0, term_len = 0;  // split: its projection in `terms`
        std::size_t left = 0, right = 0;            // split: child indices
        std::uint64_t class_index = 0;              // class leaf: the majority class
        double value = 0;                           // value leaf: the mean target
        std::size_t prob_offset = 0, prob_len = 0;  // class leaf: its frequencies in `probs`
        bool is_leaf() const { return kind != Kind::Split; }
        bool operator==(const Node&) const = default;
    };

    std::vector<Node> nodes;
    std::vector<ProjectionTerm> terms;  // the splits' projections, split after split
    std::vector<double> probs;          // the class leaves' frequencies, leaf after leaf

    // Appenders; each returns the new node's index. A split's children are
    // linked once they exist.
    std::size_t add_split(std::span<const ProjectionTerm> projection, double threshold);
    std::size_t add_class_leaf(std::uint64_t class_index, std::span<const double> frequencies);
    std::size_t add_value_leaf(double value);

    std::span<const ProjectionTerm> projection(const Node& n) const { return {terms.data() + n.term_offset, n.term_len}; }
    std::span<const double> frequencies(const Node& n) const { return {probs.data() + n.prob_offset, n.prob_len}; }

    // The projected value of a row: the sum of weight * value in stored
    // order, starting from -0.0 (so an empty projection gives -0.0).
    static double project(std::span<const ProjectionTerm> projection, const double* row) {
        double s = -0.0;
        for (const ProjectionTerm& t : projection) s += t.weight * row[t.feature];
        return s;
    }
    bool operator==(const ObliqueNodes&) const = default;
};

// The settings of one tree build and its importance accumulator; a learner
// fills one per tree.
struct ObliqueTreeBuilder {
    std::optional<std::size_t> max_depth;     // none: unlimited; the root has depth 0
    std::vector<double> feature_importances;  // n_features entries; each split adds gain * size per projection feature
    std::size_t min_samples_split = 2;        // nodes with fewer samples are leaves (>= 1)
    std::size_t min_samples_leaf = 1;         // the best split leaving fewer on a side: leaf
    std::size_t n_projections = 10;           // projections tried per node
    std::size_t features_per_projection = 1;  // columns per projection (at most n_features are used)
    std::size_t n_features = 0;

    // min(k, n_features) distinct columns drawn by a partial Fisher-Yates
    // shuffle (one `below` draw each), then one sign per column from a 32-bit
    // output (+1 when its top bit is set), in that order.
    static std::vector<ProjectionTerm> random_projection(std::size_t k, std::size_t n_features, Rng& rng);

    // Grows a tree over `indices` (rows of x; a row may be listed several
    // times and then counts once per listing; their order decides the order
    // of equal projected values and of every sum). Nodes are visited depth
    // first, a node before its left subtree before its right subtree, and
    // draw from `rng` in that order. Labels must be below n_classes.
    ObliqueNodes build_classifier(const Matrix& x, std::span<const std::uint64_t> y,
                                  std::vector<std::size_t> indices, std::size_t n_classes, std::size_t depth,
                                  Rng& rng);
    ObliqueNodes build_regressor(const Matrix& x, std::span<const double> y, std::vector<std::size_t> indices,
                                 std::size_t depth, Rng& rng);

private:
    template <class Criterion>
    ObliqueNodes build(const Matrix& x, Criterion& criterion, std::vector<std::size_t> indices, std::size_t depth,
                       Rng& rng);
};

namespace oblique {

// The class leaf of a set of rows: frequencies count_c / n, and the class of
// the largest count, ties to the highest class index.
std::size_t classification_leaf(ObliqueNodes& tree, std::span<const std::uint64_t> y,
                                std::span<const std::size_t> indices, std::size_t n_classes);

}  // namespace oblique

}  // namespace orvex
