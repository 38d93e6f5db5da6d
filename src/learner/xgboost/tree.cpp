#include "learner/xgboost/tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels.h"
#include "parallel.h"

namespace orvex {

namespace {

// Below this many (row, feature) visits the work of a depth stays on the
// calling thread: it is smaller than handing it to the pool.
constexpr std::size_t kParallelCells = 1 << 17;
// Rows per task when gradient pairs are gathered.
constexpr std::size_t kGatherGrain = 1 << 14;
// Rows per task when the sides of a node's rows are looked up, and the
// fewest rows of a node whose sides are looked up in parallel before its
// scan.
constexpr std::size_t kPartitionGrain = 1 << 15;
constexpr std::size_t kParallelPartitionRows = 1 << 16;


// min(upper, max(lower, w)), a NaN weight staying NaN.
double clamp_weight(double w, double lower, double upper) {
    if (w < lower) w = lower;
    if (w > upper) w = upper;
    return w;
}

// The order in which a node search keeps equal gains: direct histogram
// search keeps the earlier feature, exact and pool search the later one.
enum class Ties : std::uint8_t { Earlier, Later };

std::optional<BestSplit> pick(std::span<std::optional<BestSplit>> found, Ties ties) {
    std::optional<BestSplit>* best = nullptr;
    for (auto& cand : found) {
        if (!cand) continue;
        const bool take =
            !best || (ties == Ties::Earlier ? cand->gain > (*best)->gain : !((*best)->gain > cand->gain));
        if (take) best = &cand;
    }
    if (!best) return std::nullopt;
    return std::move(**best);
}

}  // namespace

XGBTreeBuilder::XGBTreeBuilder(const XGBoost::Config& c, const Matrix& x, const HistBins& bins)
    : x_(x), bins_(bins), max_depth_(c.max_depth), max_bins_(c.max_bins) {
    params_.lambda = c.lambda;
    params_.alpha = c.alpha;
    params_.gamma = c.gamma;
    params_.min_child_weight = c.min_child_weight;
    if (c.monotone_constraints) monotone_ = *c.monotone_constraints;
}

XGBTreeBuilder::Sums XGBTreeBuilder::sums(std::span<const std::size_t> rows) const {
    Sums s;
    for (std::size_t r : rows) {
        s.g += grad_[r];
        s.h += hess_[r];
    }
    return s;
}

XGBTreeBuilder::Sums XGBTreeBuilder::ordered_sums(std::size_t b, std::size_t e) const {
    Sums s;
    const double* gh = ordered_.data();
    for (std::size_t i = b; i < e; ++i) {
        s.g += gh[2 * i];
        s.h += gh[2 * i + 1];
    }
    return s;
}

void XGBTreeBuilder::gather(std::size_t b, std::size_t e) {
    double* out = ordered_.data();
    const double *g = grad_, *h = hess_;
    const std::size_t* rows = rows_->data();
    for (std::size_t i = b; i < e; ++i) {
        const std::size_t r = rows[i];
        out[2 * i] = g[r];
        out[2 * i + 1] = h[r];
    }
}

double XGBTreeBuilder::leaf(std::size_t start, std::size_t end, Sums s, double lower, double upper) {
    const double w = clamp_weight(params_.leaf_weight(s.g, s.h), lower, upper);
    leaves_.push_back({start, end, w});
    return w;
}

std::optional<BestSplit> XGBTreeBuilder::search_exact(std::size_t start, std::size_t end) const {
    const std::span<const std::size_t> rows(rows_->data() + start, end - start);
    std::vector<std::optional<BestSplit>> found(cols_.size());
    const auto body = [&](std::size_t k) {
        const std::size_t f = cols_[k];
        if (bins_.is_categorical(f)) {
            // Values at or above the category count count in the last one.
            const std::uint64_t n = *bins_.n_categories[f];
            std::vector<double> pairs(2 * (n + 1), 0.0);
            for (std::size_t r : rows) {
                const double v = x_(r, f);
                const std::size_t b = std::isnan(v) ? n : HistBins::category_code(v, n);
                pairs[2 * b] += grad_[r];
                pairs[2 * b + 1] += hess_[r];
            }
            found[k] = best_split_of({pairs.data(), n}, f, bins_, monotone_, params_, MonotoneWeights::LeafWeight);
            return;
        }
        std::vector<std::pair<double, std::size_t>> present;
        double g_total = 0, h_total = 0, mg = 0, mh = 0;
        for (std::size_t r : rows) {
            const double v = x_(r, f);
            g_total += grad_[r];
            h_total += hess_[r];
            if (std::isnan(v)) {
                mg += grad_[r];
                mh += hess_[r];
            } else {
                present.emplace_back(v, r);
            }
        }
        if (present.size() < 2) return;
        // No NaN is left among the values.
        std::stable_sort(present.begin(), present.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const int c = constraint(f);
        const SplitParams& p = params_;
        double best_gain = 0;
        std::optional<BestSplit> best;
        const auto consider = [&](double gl, double hl, double lo, double hi, bool nan_left) {
            const double hr = h_total - hl;
            if (!(hl >= p.min_child_weight && hr >= p.min_child_weight)) return;
            const double gr = g_total - gl;
            if (c != 0 && !monotone_ok(c, p.leaf_weight(gl, hl), p.leaf_weight(gr, hr))) return;
            const double gain = p.split_gain(gl, hl, gr, hr);
            if (!(gain > best_gain)) return;
            best_gain = gain;
            if (!best) best.emplace();
            best->feature = f;
            best->threshold = (lo + hi) * 0.5;
            best->gain = gain;
            best->nan_goes_left = nan_left;
        };
        double gl = 0, hl = 0;
        for (std::size_t i = 0; i + 1 < present.size(); ++i) {
            gl += grad_[present[i].second];
            hl += hess_[present[i].second];
            const double lo = present[i].first, hi = present[i + 1].first;
            if (!(std::abs(hi - lo) >= kDoubleEpsilon)) continue;
            consider(gl, hl, lo, hi, false);
            if (mh > 0) consider(mg + gl, mh + hl, lo, hi, true);
        }
        found[k] = std::move(best);
    };
    const bool parallel = rows.size() * cols_.size() >= kParallelCells;
    parallel_for(cols_.size(), body, parallel ? 2 : cols_.size() + 1);
    return pick(found, Ties::Later);
}

std::size_t XGBTreeBuilder::partition_exact(std::size_t start, std::size_t end, const BestSplit& s) {
    const std::size_t f = s.feature;
    // Which codes go left: the left categories.
    bool left[256] = {};
    if (s.left_cats)
        for (std::uint16_t c : *s.left_cats) left[c] = true;
    std::size_t* rows = rows_->data();
    std::size_t i = start;
    // A categorical value goes by the code its search counted it under.
    const std::optional<std::uint64_t> n_cat = bins_.n_categories[f];
    for (std::size_t j = start; j < end; ++j) {
        const double v = x_(rows[j], f);
        bool goes_left;
        if (std::isnan(v))
            goes_left = s.nan_goes_left;
        else if (n_cat)
            goes_left = left[HistBins::category_code(v, *n_cat)];
        else
            goes_left = v < s.threshold;
        if (goes_left) std::swap(rows[i++], rows[j]);
    }
    return i;
}

namespace {

// Which codes go left: the bins up to s.bin, or the left categories; the
// missing code by the split's direction.
void left_codes(const BestSplit& s, bool (&left)[256]) {
    std::fill(std::begin(left), std::end(left), false);
    if (s.left_cats) {
        for (std::uint16_t c : *s.left_cats) left[c] = true;
    } else {
        for (std::size_t c = 0; c <= s.bin && c < HistBins::kMissing; ++c) left[c] = true;
    }
    left[HistBins::kMissing] = s.nan_goes_left;
}

}  // namespace

void XGBTreeBuilder::look_up_sides(const BestSplit& s, std::size_t b, std::size_t e) {
    bool left[256];
    left_codes(s, left);
    const std::uint8_t* codes = bins_.codes(s.feature).data();
    const std::size_t* rows = rows_->data();
    for (std::size_t j = b; j < e; ++j) flags_[j] = left[codes[rows[j]]];
}

std::size_t XGBTreeBuilder::partition_codes(std::size_t start, std::size_t end, const BestSplit& s, bool looked_up,
                                            Sums& left_sums, Sums& right_sums) {
    bool left[256];
    left_codes(s, left);
    const std::uint8_t* codes = bins_.codes(s.feature).data();
    const std::uint8_t* flags = flags_.data();
    std::size_t* rows = rows_->data();
    double* pairs = ordered_.data();
    // The swap scan; row j is still where it started when the scan reaches
    // it, so its side may have been looked up before. Each row's pair moves
    // with it.
    std::size_t i = start;
    const auto step = [&](std::size_t j, bool l) {
        const std::size_t r = rows[j], front = rows[i];
        rows[j] = l ? front : r;
        rows[i] = l ? r : front;
        double pj[2], pi[2];
        std::memcpy(pj, pairs + 2 * j, sizeof pj);
        std::memcpy(pi, pairs + 2 * i, sizeof pi);
        std::memcpy(pairs + 2 * j, l ? pi : pj, sizeof pj);
        std::memcpy(pairs + 2 * i, l ? pj : pi, sizeof pi);
        i += l;
    };
    if (!looked_up) {
        for (std::size_t j = start; j < end; ++j) step(j, left[codes[rows[j]]]);
        left_sums = ordered_sums(start, i);
        right_sums = ordered_sums(i, end);
        return i;
    }
    // With the sides known the left count is too: a left row's pair lands
    // at the front in order, and from the first place of the right side on,
    // a place holds its final pair once the scan has passed it, so both
    // sides are summed in their final order during the scan.
    std::size_t n_left = 0;
    for (std::size_t j = start; j < end; ++j) n_left += flags[j];
    const std::size_t mid = start + n_left;
    Sums sl, sr;
    for (std::size_t j = start; j < mid; ++j) {
        const bool l = flags[j] != 0;
        if (l) {
            sl.g += pairs[2 * j];
            sl.h += pairs[2 * j + 1];
        }
        step(j, l);
    }
    for (std::size_t j = mid; j < end; ++j) {
        const bool l = flags[j] != 0;
        if (l) {
            sl.g += pairs[2 * j];
            sl.h += pairs[2 * j + 1];
        }
        step(j, l);
        sr.g += pairs[2 * j];
        sr.h += pairs[2 * j + 1];
    }
    left_sums = sl;
    right_sums = sr;
    return i;
}

void XGBTreeBuilder::link(std::uint32_t parent, bool left_side, std::uint32_t child) {
    if (parent == kNone32) return;
    XGBTree::Node& p = tree_.nodes[parent];
    (left_side ? p.left : p.right) = child;
}

void XGBTreeBuilder::constrain(int c, Sums sl, Sums sr, double lower, double upper, double& left_lower,
                               double& left_upper, double& right_lower, double& right_upper) const {
    const double wl = clamp_weight(params_.leaf_weight(sl.g, sl.h), lower, upper);
    const double wr = clamp_weight(params_.leaf_weight(sr.g, sr.h), lower, upper);
    const double m = (wl + wr) * 0.5;
    // fmin / fmax pass over a NaN midpoint, leaving the bounds as they are.
    double& low_upper = c > 0 ? left_upper : right_upper;
    double& high_lower = c > 0 ? right_lower : left_lower;
    low_upper = std::fmin(upper, m);
    high_lower = std::fmax(lower, m);
}

XGBTree XGBTreeBuilder::grow(std::span<const double> grad, std::span<const double> hess,
                             std::vector<std::size_t>& rows, std::span<const std::size_t> cols,
                             std::vector<double>& gains) {
    grad_ = grad.data();
    hess_ = hess.data();
    rows_ = &rows;
    cols_ = cols;
    tree_ = XGBTree{};
    leaves_.clear();
    return rows.size() > max_bins_ ? grow_levels(gains) : grow_exact(gains);
}

XGBTree XGBTreeBuilder::grow_exact(std::vector<double>& gains) {
    std::vector<std::size_t>& rows = *rows_;
    stack_.clear();
    stack_.push_back(Item{0, rows.size(), 0});
    while (!stack_.empty()) {
        const Item it = stack_.back();
        stack_.pop_back();
        const std::span<const std::size_t> node_rows(rows.data() + it.start, it.end - it.start);
        const Sums s = sums(node_rows);
        const auto make_leaf = [&] {
            XGBTree::Node n;
            n.value = leaf(it.start, it.end, s, it.lower, it.upper);
            tree_.nodes.push_back(n);
            link(it.parent, it.left_side, static_cast<std::uint32_t>(tree_.nodes.size() - 1));
        };
        if (node_rows.size() < 2 || it.depth >= max_depth_ || s.h < params_.min_child_weight) {
            make_leaf();
            continue;
        }
        const std::optional<BestSplit> best = search_exact(it.start, it.end);
        if (!best || !(best->gain > 0)) {
            make_leaf();
            continue;
        }
        gains[best->feature] += best->gain;
        const std::size_t mid = partition_exact(it.start, it.end, *best);
        if (mid == it.start || mid == it.end) {
            make_leaf();
            continue;
        }
        const auto [node, mirrored] = append_split_node(tree_, *best, bins_);
        link(it.parent, it.left_side, node);
        // A mirrored categorical node holds the left rows on its right.
        Item left{it.start, mid, it.depth + 1, it.lower, it.upper, node, !mirrored};
        Item right{mid, it.end, it.depth + 1, it.lower, it.upper, node, mirrored};
        if (const int c = constraint(best->feature); c != 0)
            constrain(c, sums({rows.data() + it.start, mid - it.start}), sums({rows.data() + mid, it.end - mid}),
                      it.lower, it.upper, left.lower, left.upper, right.lower, right.upper);
        // The left subtree first.
        stack_.push_back(right);
        stack_.push_back(left);
    }
    return std::move(tree_);
}

XGBTree XGBTreeBuilder::grow_levels(std::vector<double>& gains) {
    const std::size_t n = rows_->size(), nf = cols_.size();
    offsets_.resize(nf);
    n_bins_.resize(nf);
    block_size_ = 0;
    for (std::size_t k = 0; k < nf; ++k) {
        offsets_[k] = block_size_;
        n_bins_[k] = bins_.n_bins(cols_[k]);
        block_size_ += 2 * (n_bins_[k] + 1);
    }
    ordered_.resize(2 * n);
    flags_.resize(n);
    nodes_.clear();
    Node root;
    root.end = n;
    root.first = true;
    nodes_.push_back(root);
    // Every row's pair in the order of the row list. The partitions move
    // the pairs with their rows, so the pairs of every node stay one
    // contiguous run in its row order: histograms and sums read them in
    // sequence.
    const std::size_t chunks = (n + kGatherGrain - 1) / kGatherGrain;
    parallel_for(
        chunks, [&](std::size_t t) { gather(t * kGatherGrain, std::min(n, (t + 1) * kGatherGrain)); },
        n * std::max<std::size_t>(nf, 1) >= kParallelCells ? 2 : chunks + 1);
    const auto may_search = [&](const Node& nd) { return nd.end - nd.start >= 2 && nd.depth < max_depth_; };
    // The root's sums are taken beside its histograms; every other node's
    // by the partition of its parent.
    bool root_sums_pending = true;
    std::size_t begin = 0;
    for (std::size_t depth = 0; begin < nodes_.size(); ++depth) {
        const std::size_t end = nodes_.size(), m = end - begin;
        std::size_t level_rows = 0;
        for (std::size_t i = begin; i < end; ++i) level_rows += nodes_[i].end - nodes_[i].start;
        const bool parallel = level_rows * std::max<std::size_t>(nf, 1) >= kParallelCells;

        // 1. Bounds under monotone constraints (from both children's sums),
        // then which nodes are searched and how: the first side from its
        // rows, the second one by subtraction when its sibling is searched
        // too, else from its rows.
        for (std::size_t i = begin; i < end; ++i) {
            Node& nd = nodes_[i];
            if (!nd.is_left || nd.parent == kNone) continue;
            const Node& pa = nodes_[nd.parent];
            Node& right = nodes_[nd.sibling];
            if (const int c = constraint(pa.best->feature); c != 0)
                constrain(c, nd.s, right.s, pa.lower, pa.upper, nd.lower, nd.upper, right.lower, right.upper);
        }
        // (The root is searched before its hessian sum is known; the search
        // is dropped afterwards when the sum is too light.)
        const auto searched = [&](const Node& nd) {
            return may_search(nd) && (root_sums_pending || !(nd.s.h < params_.min_child_weight));
        };
        std::size_t blocks = 0;
        for (std::size_t i = begin; i < end; ++i) {
            Node& nd = nodes_[i];
            nd.source = Source::None;
            if (!searched(nd)) continue;
            nd.source = !nd.first && searched(nodes_[nd.sibling]) ? Source::Subtract : Source::Rows;
            nd.block = blocks++;
        }

        // 2. Histograms and searches, one task per (node, feature): from the
        // node's rows, and for a first side whose sibling subtracts, the
        // sibling's as the parent's minus this one's.
        std::vector<double>& store = storage_[depth & 1];
        const std::vector<double>& parents = storage_[(depth + 1) & 1];
        store.resize(checked_product(blocks, block_size_));
        found_.assign(checked_product(m, nf), std::nullopt);
        level_.clear();
        for (std::size_t i = begin; i < end; ++i)
            if (nodes_[i].source == Source::Rows) level_.push_back(i);
        const std::size_t extra = root_sums_pending ? 1 : 0;
        parallel_for(
            extra + level_.size() * nf,
            [&](std::size_t t) {
                if (t < extra) {
                    nodes_[0].s = ordered_sums(0, n);
                    return;
                }
                t -= extra;
                const Node& nd = nodes_[level_[t / nf]];
                const std::size_t k = t % nf, f = cols_[k], nb = n_bins_[k];
                double* out = store.data() + nd.block * block_size_ + offsets_[k];
                std::fill(out, out + 2 * (nb + 1), 0.0);
                add_ordered_pairs(bins_.codes(f).data(), {rows_->data() + nd.start, nd.end - nd.start},
                                  ordered_.data() + 2 * nd.start, nb, out);
                found_[(level_[t / nf] - begin) * nf + k] =
                    best_split_of({out, nb}, f, bins_, monotone_, params_, MonotoneWeights::LeafWeight);
                if (nd.sibling == kNone) return;
                const Node& sib = nodes_[nd.sibling];
                if (sib.source != Source::Subtract) return;
                const double* pb = parents.data() + nodes_[nd.parent].block * block_size_ + offsets_[k];
                double* sb = store.data() + sib.block * block_size_ + offsets_[k];
                for (std::size_t e = 0; e < 2 * (nb + 1); ++e) sb[e] = pb[e] - out[e];
                found_[(nd.sibling - begin) * nf + k] =
                    best_split_of({sb, nb}, f, bins_, monotone_, params_, MonotoneWeights::Raw);
            },
            parallel ? 2 : extra + level_.size() * nf + 1);
        if (root_sums_pending) {
            root_sums_pending = false;
            if (nodes_[0].s.h < params_.min_child_weight) nodes_[0].source = Source::None;
        }

        // 3. The choices: a node searched from its rows keeps the earlier
        // feature on equal gains, one searched by subtraction the later.
        level_.clear();
        for (std::size_t i = begin; i < end; ++i) {
            Node& nd = nodes_[i];
            if (nd.source == Source::None) continue;
            std::optional<BestSplit> best =
                pick({found_.data() + (i - begin) * nf, nf}, nd.source == Source::Rows ? Ties::Earlier : Ties::Later);
            if (best && best->gain > 0) {
                nd.best = std::move(best);
                level_.push_back(i);
            }
        }

        // 4. The partitions: the sides of the rows of large nodes are looked
        // up in parallel first, then every node runs the swap scan (moving
        // the pairs with the rows) and sums both sides in a task of its own.
        tasks_.clear();
        for (std::size_t i : level_) {
            const Node& nd = nodes_[i];
            if (nd.end - nd.start >= kParallelPartitionRows)
                for (std::size_t b = nd.start; b < nd.end; b += kPartitionGrain)
                    tasks_.emplace_back(i, b);
        }
        parallel_for(
            tasks_.size(),
            [&](std::size_t t) {
                const Node& nd = nodes_[tasks_[t].first];
                look_up_sides(*nd.best, tasks_[t].second, std::min(nd.end, tasks_[t].second + kPartitionGrain));
            },
            parallel ? 2 : tasks_.size() + 1);
        child_sums_.resize(level_.size());
        parallel_for(
            level_.size(),
            [&](std::size_t t) {
                Node& nd = nodes_[level_[t]];
                nd.left = partition_codes(nd.start, nd.end, *nd.best, nd.end - nd.start >= kParallelPartitionRows,
                                          child_sums_[t].first, child_sums_[t].second);
            },
            parallel ? 2 : level_.size() + 1);

        // 5. The children, left then right per split node, at the next depth.
        for (std::size_t t = 0; t < level_.size(); ++t) {
            const std::size_t i = level_[t];
            Node& nd = nodes_[i];
            const std::size_t mid = nd.left, start = nd.start, stop = nd.end;
            if (mid == start || mid == stop) {
                nd.split = false;
                nd.left = kNone;
                continue;
            }
            Node left, right;
            left.start = start;
            left.end = mid;
            right.start = mid;
            right.end = stop;
            left.s = child_sums_[t].first;
            right.s = child_sums_[t].second;
            left.depth = right.depth = nd.depth + 1;
            left.lower = right.lower = nd.lower;
            left.upper = right.upper = nd.upper;
            left.parent = right.parent = i;
            left.is_left = true;
            const std::size_t li = nodes_.size();
            left.sibling = li + 1;
            right.sibling = li;
            (mid - start <= stop - mid ? left : right).first = true;
            nd.split = true;
            nd.left = li;
            nd.right = li + 1;
            nodes_.push_back(left);
            nodes_.push_back(right);
        }
        begin = end;
    }
    return replay(gains);
}

XGBTree XGBTreeBuilder::replay(std::vector<double>& gains) {
    struct Visit {
        std::size_t node;
        std::uint32_t parent;
        bool left_side;
    };
    std::vector<Visit> stack{{0, kNone32, false}};
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        const Node& nd = nodes_[v.node];
        // A split found but leaving one side empty still counts its gain.
        if (nd.best) gains[nd.best->feature] += nd.best->gain;
        if (!nd.split) {
            XGBTree::Node leaf_node;
            leaf_node.value = leaf(nd.start, nd.end, nd.s, nd.lower, nd.upper);
            tree_.nodes.push_back(leaf_node);
            link(v.parent, v.left_side, static_cast<std::uint32_t>(tree_.nodes.size() - 1));
            continue;
        }
        const auto [node, mirrored] = append_split_node(tree_, *nd.best, bins_);
        link(v.parent, v.left_side, node);
        // A mirrored categorical node holds the left rows on its right.
        const Visit left{nd.left, node, !mirrored}, right{nd.right, node, mirrored};
        // Below the depth limit the first side's subtree comes first;
        // children at the limit are leaves, the left one first.
        const bool left_first = nd.depth + 1 >= max_depth_ || nodes_[nd.left].first;
        stack.push_back(left_first ? right : left);
        stack.push_back(left_first ? left : right);
    }
    return std::move(tree_);
}

}  // namespace orvex
