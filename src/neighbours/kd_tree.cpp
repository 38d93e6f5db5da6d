#include "neighbours/kd_tree.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kernels/rules.h"

namespace orvex {
namespace {
constexpr std::size_t kLeafSize = 16;
// A row number no tree holds: a search that skips no row.
constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
}

KdTree::KdTree(const Matrix& x) : x_(x) {
    order_.resize(x.rows());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    build();
}

KdTree::KdTree(const Matrix& x, std::vector<std::size_t> rows) : x_(x), order_(std::move(rows)) { build(); }

void KdTree::build() {
    const Matrix& x = x_;
    const std::size_t n = order_.size(), d = x.cols();
    if (n == 0) return;
    auto make_node = [&](std::size_t b, std::size_t e) {
        const std::size_t box = boxes_.size();
        boxes_.resize(box + 2 * d);
        double* lo = boxes_.data() + box;
        double* hi = lo + d;
        // Row by row, so that each row is read once; every column still
        // meets its values in the same order.
        std::copy_n(x.row(order_[b]), d, lo);
        std::copy_n(x.row(order_[b]), d, hi);
        for (std::size_t p = b + 1; p < e; ++p) {
            const double* row = x.row(order_[p]);
            for (std::size_t f = 0; f < d; ++f) {
                lo[f] = std::min(lo[f], row[f]);
                hi[f] = std::max(hi[f], row[f]);
            }
        }
        nodes_.push_back({b, e, 0, 0, box});
        return nodes_.size() - 1;
    };
    std::vector<std::size_t> stack{make_node(0, n)};
    while (!stack.empty()) {
        const std::size_t id = stack.back();
        stack.pop_back();
        const std::size_t b = nodes_[id].begin, e = nodes_[id].end;
        if (e - b <= kLeafSize || d == 0) continue;
        const double* lo = boxes_.data() + nodes_[id].box;
        const double* hi = lo + d;
        std::size_t f = 0;
        for (std::size_t g = 1; g < d; ++g)
            if (hi[g] - lo[g] > hi[f] - lo[f]) f = g;
        if (!(hi[f] > lo[f])) continue;  // every row of the node is the same point
        const std::size_t mid = b + (e - b) / 2;
        std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(b), order_.begin() + static_cast<std::ptrdiff_t>(mid),
                         order_.begin() + static_cast<std::ptrdiff_t>(e),
                         [&](std::size_t p, std::size_t q) { return less_nan_last(x(p, f), x(q, f)); });
        const std::size_t l = make_node(b, mid);
        const std::size_t r = make_node(mid, e);
        nodes_[id].left = l;
        nodes_[id].right = r;
        stack.push_back(l);
        stack.push_back(r);
    }
    points_.resize(checked_product(n, d));
    for (std::size_t p = 0; p < n; ++p) std::copy_n(x.row(order_[p]), d, points_.data() + p * d);
}

double KdTree::box_distance(const Node& nd, const double* q) const {
    const std::size_t d = x_.cols();
    const double* lo = boxes_.data() + nd.box;
    const double* hi = lo + d;
    // Every row of the box differs from q in column f by at least gap
    // (rounding is monotone), and the sum runs in the same column order, so
    // it never exceeds a row's own sum.
    // Without branches: at most one of the two differences is positive (a
    // difference is positive exactly when q lies outside on that side), and
    // a NaN one leaves the gap at 0.
    double lb = 0;
    for (std::size_t f = 0; f < d; ++f) {
        const double below = lo[f] - q[f], above = q[f] - hi[f];
        double gap = 0;
        gap = below > gap ? below : gap;
        gap = above > gap ? above : gap;
        lb += gap * gap;
    }
    return std::sqrt(lb);
}

template <class Visit>
void KdTree::search(std::size_t i, double eps, Visit&& visit) const {
    if (!(eps >= 0) || nodes_.empty()) return;
    const std::size_t d = x_.cols();
    const double* q = x_.row(i);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& nd = nodes_[stack.back()];
        stack.pop_back();
        if (box_distance(nd, q) > eps) continue;
        if (nd.left != 0) {
            stack.push_back(nd.right);
            stack.push_back(nd.left);
            continue;
        }
        for (std::size_t p = nd.begin; p < nd.end; ++p) {
            const std::size_t j = order_[p];
            const double* r = points_.data() + p * d;
            double s = 0;
            for (std::size_t f = 0; f < d; ++f) {
                const double t = r[f] - q[f];
                s += t * t;
            }
            if (eps >= std::sqrt(s)) visit(j);
        }
    }
}

void KdTree::radius(std::size_t i, double eps, std::vector<std::size_t>& out) const {
    out.clear();
    search(i, eps, [&](std::size_t j) { out.push_back(j); });
    std::sort(out.begin(), out.end());
}

std::size_t KdTree::count(std::size_t i, double eps) const {
    std::size_t c = 0;
    search(i, eps, [&](std::size_t) { ++c; });
    return c;
}

void KdTree::nearest(std::size_t i, std::size_t k, std::vector<std::size_t>& out) const {
    out.clear();
    Scratch scratch;
    search_nearest(x_.row(i), k, i, scratch);
    for (const Neighbour& b : scratch.best) out.push_back(b.row);
}

std::span<const Neighbour> KdTree::nearest(const double* q, std::size_t k, Scratch& scratch) const {
    search_nearest(q, k, kNoRow, scratch);
    return scratch.best;
}

std::size_t KdTree::first_leaf(const double* q) const {
    std::size_t id = 0;
    while (!nodes_.empty() && nodes_[id].left != 0) {
        const Node& nd = nodes_[id];
        id = box_distance(nodes_[nd.left], q) <= box_distance(nodes_[nd.right], q) ? nd.left : nd.right;
    }
    return id;
}

void KdTree::search_nearest(const double* q, std::size_t k, std::size_t skip, Scratch& scratch) const {
    std::vector<Neighbour>& best = scratch.best;  // the best k so far, a max-heap under `nearer`
    best.clear();
    if (k == 0 || nodes_.empty()) return;
    const std::size_t d = x_.cols();
    auto& stack = scratch.stack;
    stack.assign(1, {0, 0.0});
    while (!stack.empty()) {
        const auto [id, bound] = stack.back();
        stack.pop_back();
        // Only a box that is farther than the k-th best can be skipped: at an
        // equal distance a lower row number would still win, and a NaN k-th
        // best (every distance NaN) skips nothing.
        if (best.size() == k && bound > best.front().distance) continue;
        const Node& nd = nodes_[id];
        if (nd.left != 0) {
            const double dl = box_distance(nodes_[nd.left], q), dr = box_distance(nodes_[nd.right], q);
            if (dl <= dr) {
                stack.push_back({nd.right, dr});
                stack.push_back({nd.left, dl});
            } else {
                stack.push_back({nd.left, dl});
                stack.push_back({nd.right, dr});
            }
            continue;
        }
        for (std::size_t p = nd.begin; p < nd.end; ++p) {
            const std::size_t j = order_[p];
            if (j == skip) continue;
            const double* r = points_.data() + p * d;
            double s = 0;
            for (std::size_t f = 0; f < d; ++f) {
                const double t = r[f] - q[f];
                s += t * t;
            }
            const Neighbour c{std::sqrt(s), j};
            if (best.size() < k) {
                best.push_back(c);
                std::push_heap(best.begin(), best.end(), nearer);
            } else if (nearer(c, best.front())) {
                std::pop_heap(best.begin(), best.end(), nearer);
                best.back() = c;
                std::push_heap(best.begin(), best.end(), nearer);
            }
        }
    }
    std::sort_heap(best.begin(), best.end(), nearer);
}

}  // namespace orvex
