#include "learner/xgboost/tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/rules.h"
#include "parallel.h"

namespace orvex {

namespace {

// Below this many (row, feature) visits the work of a depth stays on the
// calling thread: it is smaller than handing it to the pool.
constexpr std::size_t kParallelCells = 1 << 17;
// Rows per task when gradient pairs are gathered.
constexpr std::size_t kGatherGrain = 1 << 14;
// The fewest rows of a node partitioned by blocks (smaller ones are
// scanned in place, one task per node); the fewest rows per block and the
// blocks per thread of a depth's partitions; rows per task when the rows of
// leaves come home.
constexpr std::size_t kParallelPartitionRows = 1 << 16;
constexpr std::size_t kMinPartitionGrain = 1 << 12, kBlocksPerThread = 4;
constexpr std::size_t kPartitionGrain = 1 << 15;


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

XGBTreeBuilder::Sums XGBTreeBuilder::pair_sums(const double* gh, std::size_t b, std::size_t e) {
    Sums s;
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

std::size_t XGBTreeBuilder::look_up_sides(const Node& nd, std::size_t b, std::size_t e) {
    bool left[256];
    left_codes(*nd.best, left);
    const std::uint8_t* codes = bins_.codes(nd.best->feature).data();
    const std::size_t* rows = rows_of(nd);
    std::uint8_t* flags = flags_.data();
    std::size_t count = 0;
    for (std::size_t j = b; j < e; ++j) {
        const bool l = left[codes[rows[j]]];
        flags[j] = l;
        count += l;
    }
    return count;
}

std::size_t XGBTreeBuilder::partition_in_place(const Node& nd) {
    bool left[256];
    left_codes(*nd.best, left);
    const std::uint8_t* codes = bins_.codes(nd.best->feature).data();
    std::size_t* rows = rows_of(nd);
    double* pairs = pairs_of(nd);
    // Each row's pair moves with it.
    std::size_t i = nd.start;
    for (std::size_t j = nd.start; j < nd.end; ++j) {
        const bool l = left[codes[rows[j]]];
        const std::size_t r = rows[j], front = rows[i];
        rows[j] = l ? front : r;
        rows[i] = l ? r : front;
        double pj[2], pi[2];
        std::memcpy(pj, pairs + 2 * j, sizeof pj);
        std::memcpy(pi, pairs + 2 * i, sizeof pi);
        std::memcpy(pairs + 2 * j, l ? pi : pj, sizeof pj);
        std::memcpy(pairs + 2 * i, l ? pj : pi, sizeof pi);
        i += l;
    }
    return i;
}

// The scan keeps [start, i) for the left rows found so far and [i, j) for
// right rows. At a left row j it brings in whatever stands at i, which is
// a right row unless i == j. What stands at a place p when i reaches it is
// p's own row when p is a right row, else (p a left row of rank k, the
// left rows before it) what stood at start + k when i reached that place:
// src[p] = flag[p] ? src[start + k] : p, taken over the places in order
// (start + k < p whenever it is read). The left rows at or past the first
// right place mid, in order, then receive src[start + their rank].
void XGBTreeBuilder::trace_displaced(std::size_t start, std::size_t mid) {
    std::uint32_t* src = src_.data() + start;
    const std::uint8_t* flags = flags_.data() + start;
    const std::uint32_t m = static_cast<std::uint32_t>(mid - start);
    std::uint32_t k = 0;
    for (std::uint32_t p = 0; p < m; ++p) {
        const std::uint32_t f = flags[p];
        // When k == p (every place before p is left) the value is never
        // read: no later left row has rank p.
        const std::uint32_t v = f ? src[k] : p;
        src[p] = v;
        k += f;
    }
}

void XGBTreeBuilder::move_sides(const Node& nd, std::size_t b, std::size_t e, std::size_t before) {
    const std::size_t* rows = rows_of(nd);
    const double* pairs = pairs_of(nd);
    std::size_t* to_rows = nd.alt ? rows_->data() : rows_alt_.data();
    double* to_pairs = nd.alt ? ordered_.data() : ordered_alt_.data();
    const std::uint8_t* flags = flags_.data();
    // Every row is written somewhere, so that no branch depends on its
    // side: a right row to a place of the task's own.
    std::size_t li = nd.start + before;
    std::size_t sink_row;
    double sink_pair[2];
    for (std::size_t j = b; j < e; ++j) {
        const bool keep = flags[j] != 0;
        std::size_t* r = keep ? to_rows + li : &sink_row;
        double* p = keep ? to_pairs + 2 * li : sink_pair;
        *r = rows[j];
        std::memcpy(p, pairs + 2 * j, 2 * sizeof(double));
        li += keep;
    }
}

void XGBTreeBuilder::move_displaced(const Node& nd, std::size_t b, std::size_t e, std::size_t before) {
    // In place: the places read lie before the first right place, the ones
    // written at or past it, and their own left rows have moved already.
    std::size_t* rows = rows_of(nd);
    double* pairs = pairs_of(nd);
    const std::uint8_t* flags = flags_.data();
    const std::uint32_t* src = src_.data() + nd.start;
    const std::size_t mid = nd.left;
    std::size_t k = before;
    for (std::size_t j = b; j < mid && j < e; ++j) k += flags[j];
    for (std::size_t j = std::max(b, mid); j < e; ++j) {
        if (flags[j]) {
            const std::size_t from = nd.start + src[k];
            rows[j] = rows[from];
            std::memcpy(pairs + 2 * j, pairs + 2 * from, 2 * sizeof(double));
        }
        k += flags[j];
    }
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
    // Partitions by blocks need the other lists (and 32-bit places); on one
    // thread the scan in place does less.
    const bool blocked =
        pool_size() > 1 && n >= kParallelPartitionRows && n <= std::numeric_limits<std::uint32_t>::max();
    if (blocked) {
        rows_alt_.resize(n);
        ordered_alt_.resize(2 * n);
        src_.resize(n);
    }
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
    // The histograms of a node from its rows, and its search.
    const auto from_rows = [&](std::size_t i, std::size_t k, std::vector<double>& store, std::size_t begin) {
        const Node& nd = nodes_[i];
        const std::size_t f = cols_[k], nb = n_bins_[k];
        double* out = store.data() + nd.block * block_size_ + offsets_[k];
        std::fill(out, out + 2 * (nb + 1), 0.0);
        add_ordered_pairs(bins_.codes(f).data(), {rows_of(nd) + nd.start, nd.end - nd.start},
                          pairs_of(nd) + 2 * nd.start, nb, out);
        found_[(i - begin) * nf + k] =
            best_split_of({out, nb}, f, bins_, monotone_, params_, MonotoneWeights::LeafWeight);
        return out;
    };
    std::size_t begin = 0;
    for (std::size_t depth = 0; begin < nodes_.size(); ++depth) {
        const std::size_t end = nodes_.size(), m = end - begin;
        std::size_t level_rows = 0;
        for (std::size_t i = begin; i < end; ++i) level_rows += nodes_[i].end - nodes_[i].start;
        const bool parallel = level_rows * std::max<std::size_t>(nf, 1) >= kParallelCells;

        // 1. Which nodes are searched and how: the first side from its rows,
        // the second one by subtraction when its sibling is searched too,
        // else from its rows. A node whose hessian sum turns out too light
        // is not searched; the sums are taken beside the histograms, so
        // these choices are made as if none were, and mended below.
        std::size_t blocks = 0;
        for (std::size_t i = begin; i < end; ++i) {
            Node& nd = nodes_[i];
            nd.source = Source::None;
            if (!may_search(nd)) continue;
            nd.source = !nd.first && may_search(nodes_[nd.sibling]) ? Source::Subtract : Source::Rows;
            nd.block = blocks++;
        }

        // 2. The sums of every node not summed by its parent's scan (in its
        // row order), and the histograms
        // and searches, one task per (node, feature): from the node's rows,
        // and for a first side whose sibling subtracts, the sibling's as the
        // parent's minus this one's.
        std::vector<double>& store = storage_[depth & 1];
        const std::vector<double>& parents = storage_[(depth + 1) & 1];
        store.resize(checked_product(blocks, block_size_));
        found_.assign(checked_product(m, nf), std::nullopt);
        level_.clear();
        unsummed_.clear();
        for (std::size_t i = begin; i < end; ++i) {
            if (nodes_[i].source == Source::Rows) level_.push_back(i);
            if (!nodes_[i].summed) unsummed_.push_back(i);
        }
        const std::size_t n_sums = unsummed_.size();
        parallel_for(
            n_sums + level_.size() * nf,
            [&](std::size_t t) {
                if (t < n_sums) {
                    Node& nd = nodes_[unsummed_[t]];
                    nd.s = pair_sums(pairs_of(nd), nd.start, nd.end);
                    return;
                }
                t -= n_sums;
                const std::size_t i = level_[t / nf], k = t % nf;
                const double* out = from_rows(i, k, store, begin);
                const Node& nd = nodes_[i];
                if (nd.sibling == kNone) return;
                const Node& sib = nodes_[nd.sibling];
                if (sib.source != Source::Subtract) return;
                const std::size_t nb = n_bins_[k];
                const double* pb = parents.data() + nodes_[nd.parent].block * block_size_ + offsets_[k];
                double* sb = store.data() + sib.block * block_size_ + offsets_[k];
                for (std::size_t e = 0; e < 2 * (nb + 1); ++e) sb[e] = pb[e] - out[e];
                found_[(nd.sibling - begin) * nf + k] =
                    best_split_of({sb, nb}, cols_[k], bins_, monotone_, params_, MonotoneWeights::Raw);
            },
            parallel ? 2 : n_sums + level_.size() * nf + 1);
        // A node lighter than min_child_weight is not searched; a second
        // side whose first side is not searched is searched from its rows.
        for (std::size_t i = begin; i < end; ++i)
            if (nodes_[i].source != Source::None && nodes_[i].s.h < params_.min_child_weight)
                nodes_[i].source = Source::None;
        fix_.clear();
        for (std::size_t i = begin; i < end; ++i) {
            Node& nd = nodes_[i];
            if (nd.source == Source::Subtract && nodes_[nd.sibling].source == Source::None) {
                nd.source = Source::Rows;
                fix_.push_back(i);
            }
        }
        if (!fix_.empty())
            parallel_for(
                fix_.size() * nf, [&](std::size_t t) { from_rows(fix_[t / nf], t % nf, store, begin); },
                parallel ? 2 : fix_.size() * nf + 1);
        // Bounds under monotone constraints, from both children's sums.
        for (std::size_t i = begin; i < end; ++i) {
            Node& nd = nodes_[i];
            if (!nd.is_left || nd.parent == kNone) continue;
            const Node& pa = nodes_[nd.parent];
            Node& right = nodes_[nd.sibling];
            if (const int c = constraint(pa.best->feature); c != 0)
                constrain(c, nd.s, right.s, pa.lower, pa.upper, nd.lower, nd.upper, right.lower, right.upper);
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

        // 4. The partitions: a large node by blocks (sides looked up and
        // counted; the left rows moved to the other lists and the swapped-out
        // right rows traced; those moved in place), a small one in place by
        // the scan, each in a task of its own.
        part_.clear();
        tasks_.clear();
        // Blocks: a few per thread over the level's large nodes, so that
        // none waits long for the last one.
        std::size_t large_rows = 0;
        for (std::size_t i : level_)
            if (nodes_[i].end - nodes_[i].start >= kParallelPartitionRows) large_rows += nodes_[i].end - nodes_[i].start;
        const std::size_t grain =
            std::max(kMinPartitionGrain, large_rows / std::max<std::size_t>(1, kBlocksPerThread * pool_size()) + 1);
        for (std::size_t i : level_) {
            Node& nd = nodes_[i];
            nd.moved = blocked && nd.end - nd.start >= kParallelPartitionRows;
            if (nd.moved)
                for (std::size_t b = nd.start; b < nd.end; b += grain)
                    part_.push_back({i, b, std::min(nd.end, b + grain), 0});
            else
                tasks_.emplace_back(i, 0);
        }
        parallel_for(
            part_.size(),
            [&](std::size_t t) { part_[t].before = look_up_sides(nodes_[part_[t].node], part_[t].b, part_[t].e); },
            parallel ? 2 : part_.size() + 1);
        // Each block's left rows before it; a moved node's first right place.
        for (std::size_t t = 0, count = 0; t < part_.size(); ++t) {
            if (t == 0 || part_[t].node != part_[t - 1].node) count = 0;
            const std::size_t here = part_[t].before;
            part_[t].before = count;
            count += here;
            Node& nd = nodes_[part_[t].node];
            if (t + 1 == part_.size() || part_[t + 1].node != part_[t].node) {
                nd.left = nd.start + count;
                tasks_.emplace_back(part_[t].node, 1);
            }
        }
        // Tasks: the small nodes' scans, the large nodes' traces, then the
        // blocks' left rows.
        const std::size_t n_whole = tasks_.size();
        parallel_for(
            n_whole + part_.size(),
            [&](std::size_t t) {
                if (t < n_whole) {
                    Node& nd = nodes_[tasks_[t].first];
                    if (tasks_[t].second == 0) {
                        nd.left = partition_in_place(nd);
                        // Both sides while they are at hand.
                        nd.side[0] = pair_sums(pairs_of(nd), nd.start, nd.left);
                        nd.side[1] = pair_sums(pairs_of(nd), nd.left, nd.end);
                    } else
                        trace_displaced(nd.start, nd.left);
                    return;
                }
                const PartTask& pt = part_[t - n_whole];
                move_sides(nodes_[pt.node], pt.b, pt.e, pt.before);
            },
            parallel ? 2 : n_whole + part_.size() + 1);
        parallel_for(
            part_.size(),
            [&](std::size_t t) {
                const PartTask& pt = part_[t];
                const Node& nd = nodes_[pt.node];
                if (pt.e > nd.left) move_displaced(nd, pt.b, pt.e, pt.before);
            },
            parallel ? 2 : part_.size() + 1);

        // 5. The children, left then right per split node, at the next depth.
        for (std::size_t i : level_) {
            Node& nd = nodes_[i];
            const std::size_t mid = nd.left, start = nd.start, stop = nd.end;
            if (mid == start || mid == stop) {
                // Every row went one way, in its order: the node keeps its
                // own lists.
                nd.split = false;
                nd.left = kNone;
                continue;
            }
            Node left, right;
            left.start = start;
            left.end = mid;
            right.start = mid;
            right.end = stop;
            left.depth = right.depth = nd.depth + 1;
            left.lower = right.lower = nd.lower;
            left.upper = right.upper = nd.upper;
            left.parent = right.parent = i;
            left.is_left = true;
            left.alt = nd.moved ? !nd.alt : nd.alt;
            right.alt = nd.alt;
            if (!nd.moved) {
                left.summed = right.summed = true;
                left.s = nd.side[0];
                right.s = nd.side[1];
            }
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
    XGBTree tree = replay(gains);
    // Leaves whose rows lie in the other list bring them home.
    home_.clear();
    for (const Node& nd : nodes_)
        if (nd.alt && !nd.split)
            for (std::size_t b = nd.start; b < nd.end; b += kPartitionGrain)
                home_.emplace_back(b, std::min(nd.end, b + kPartitionGrain));
    parallel_for(
        home_.size(),
        [&](std::size_t t) {
            std::copy(rows_alt_.data() + home_[t].first, rows_alt_.data() + home_[t].second,
                      rows_->data() + home_[t].first);
        },
        n * std::max<std::size_t>(nf, 1) >= kParallelCells ? 2 : home_.size() + 1);
    return tree;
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
