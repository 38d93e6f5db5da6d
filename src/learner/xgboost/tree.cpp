#include "learner/xgboost/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <omp.h>

#include "kernels.h"
#include "parallel.h"

namespace orvex {

namespace {

// Below this many (row, feature) visits a node's search stays on the calling
// thread: the work is smaller than handing it to the pool.
constexpr std::size_t kParallelCells = 1 << 17;
// Rows per task when a node's gradient pairs are gathered.
constexpr std::size_t kGatherGrain = 1 << 14;
// Rows per task when a node's rows are partitioned, and the fewest rows
// partitioned in parallel (below, one scan is cheaper than four passes).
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

std::optional<BestSplit> pick(std::vector<std::optional<BestSplit>>& found, Ties ties) {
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

std::size_t partition_like_scan(std::span<std::size_t> rows, std::span<const std::uint8_t> goes_left,
                               std::vector<std::size_t>& prefix, std::vector<std::size_t>& out) {
    const std::size_t m = rows.size();
    // Without a second thread the four passes below only cost more.
    if (m < kParallelPartitionRows || omp_get_max_threads() < 2) {
        std::size_t i = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t r = rows[j], front = rows[i];
            const bool l = goes_left[j] != 0;
            rows[j] = l ? front : r;
            rows[i] = l ? r : front;
            i += l;
        }
        return i;
    }
    // The scan puts the k-th left row at k. At that swap (at j = the k-th
    // left position) the row then at k moves to j; a row moves only from a
    // position below the left count K, and a row moved to j moves on when the
    // scan swaps left number j. So the row ending at t >= K is found by
    // walking back: a right row originally at t stays; if a left row was at
    // t, the row ending there came from position prefix[t] (the number of
    // lefts before t), or, if a left row was there too, from prefix of that,
    // and so on. Every step of such a walk is one move of the scan, so all
    // walks together take at most K steps, and they are independent.
    prefix.resize(m);
    out.resize(m);
    const std::size_t chunks = (m + kPartitionGrain - 1) / kPartitionGrain;
    std::vector<std::size_t> chunk_lefts(chunks + 1, 0);
    const auto chunk_end = [&](std::size_t c) { return std::min(m, (c + 1) * kPartitionGrain); };
    parallel_for(chunks, [&](std::size_t c) {
        std::size_t count = 0;
        for (std::size_t j = c * kPartitionGrain; j < chunk_end(c); ++j) count += goes_left[j];
        chunk_lefts[c + 1] = count;
    });
    for (std::size_t c = 0; c < chunks; ++c) chunk_lefts[c + 1] += chunk_lefts[c];
    const std::size_t k = chunk_lefts[chunks];
    parallel_for(chunks, [&](std::size_t c) {
        std::size_t before = chunk_lefts[c];
        for (std::size_t j = c * kPartitionGrain; j < chunk_end(c); ++j) {
            prefix[j] = before;
            if (goes_left[j]) out[before++] = rows[j];
        }
    });
    parallel_for(chunks, [&](std::size_t c) {
        for (std::size_t j = std::max(k, c * kPartitionGrain); j < chunk_end(c); ++j) {
            std::size_t from = j;
            while (goes_left[from]) from = prefix[from];
            out[j] = rows[from];
        }
        // Rows are written back only once every walk has read them.
    });
    parallel_chunks(m, kPartitionGrain, [&](std::size_t b, std::size_t e) {
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(b), out.begin() + static_cast<std::ptrdiff_t>(e),
                  rows.begin() + static_cast<std::ptrdiff_t>(b));
    });
    return k;
}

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
    const double* gh = gh_;
    for (std::size_t r : rows) {
        s.g += gh[2 * r];
        s.h += gh[2 * r + 1];
    }
    return s;
}

void XGBTreeBuilder::gather(std::span<const std::size_t> rows) {
    double* out = ordered_.data();
    const double* gh = gh_;
    const auto copy = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const std::size_t r = rows[i];
            out[2 * i] = gh[2 * r];
            out[2 * i + 1] = gh[2 * r + 1];
        }
    };
    if (rows.size() * cols_.size() >= kParallelCells)
        parallel_chunks(rows.size(), kGatherGrain, copy);
    else
        copy(0, rows.size());
}

double XGBTreeBuilder::leaf(std::size_t start, std::size_t end, Sums s, double lower, double upper) {
    const double w = clamp_weight(params_.leaf_weight(s.g, s.h), lower, upper);
    leaves_.push_back({start, end, w});
    return w;
}

std::optional<BestSplit> XGBTreeBuilder::search_direct(std::size_t start, std::size_t end, std::size_t depth,
                                                       Sums& s, std::size_t sibling) {
    const std::span<const std::size_t> rows(rows_->data() + start, end - start);
    pool_.slot(depth);  // allocated here, before the tasks write into it
    found_.assign(cols_.size(), std::nullopt);
    std::span<const std::size_t> sibling_rows;
    if (sibling != kNone) sibling_rows = {rows_->data() + stack_[sibling].start, stack_[sibling].end - stack_[sibling].start};
    Sums sibling_sums;
    const auto body = [&](std::size_t k) {
        if (k == cols_.size() + 1) {
            // The sibling's rows are in place and stay so until it is grown.
            sibling_sums = sums(sibling_rows);
            return;
        }
        if (k == cols_.size()) {
            // The node's sums, in row order, beside the histograms.
            s = Sums{};
            for (std::size_t i = 0; i < rows.size(); ++i) {
                s.g += ordered_[2 * i];
                s.h += ordered_[2 * i + 1];
            }
            return;
        }
        const std::size_t f = cols_[k];
        const std::size_t nb = bins_.n_bins(f);
        double* block = pool_.block(depth, k);
        std::fill(block, block + 2 * (nb + 1), 0.0);
        add_ordered_pairs(bins_.codes(f).data(), rows, ordered_.data(), nb, block);
        found_[k] = best_split_of(pool_.sums(depth, k), f, bins_, monotone_, params_, MonotoneWeights::LeafWeight);
    };
    const std::size_t tasks = cols_.size() + (sibling != kNone ? 2 : 1);
    const bool parallel = rows.size() * cols_.size() >= kParallelCells;
    parallel_for(tasks, body, parallel ? 2 : tasks + 1);
    if (sibling != kNone) {
        stack_[sibling].sums = sibling_sums;
        stack_[sibling].has_sums = true;
    }
    return pick(found_, Ties::Earlier);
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
                pairs[2 * b] += gh_[2 * r];
                pairs[2 * b + 1] += gh_[2 * r + 1];
            }
            found[k] = best_split_of({pairs.data(), n}, f, bins_, monotone_, params_, MonotoneWeights::LeafWeight);
            return;
        }
        std::vector<std::pair<double, std::size_t>> present;
        double g_total = 0, h_total = 0, mg = 0, mh = 0;
        for (std::size_t r : rows) {
            const double v = x_(r, f);
            g_total += gh_[2 * r];
            h_total += gh_[2 * r + 1];
            if (std::isnan(v)) {
                mg += gh_[2 * r];
                mh += gh_[2 * r + 1];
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
            gl += gh_[2 * present[i].second];
            hl += gh_[2 * present[i].second + 1];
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

std::size_t XGBTreeBuilder::partition(std::size_t start, std::size_t end, const BestSplit& s) {
    const std::size_t f = s.feature;
    // Which codes go left: the bins up to s.bin, or the left categories.
    bool left[256] = {};
    if (s.left_cats) {
        for (std::uint16_t c : *s.left_cats) left[c] = true;
    } else {
        for (std::size_t c = 0; c <= s.bin && c < HistBins::kMissing; ++c) left[c] = true;
    }
    left[HistBins::kMissing] = s.nan_goes_left;
    std::size_t* rows = rows_->data();
    std::size_t i = start;
    if (hist_mode_) {
        const std::size_t m = end - start;
        const std::uint8_t* codes = bins_.codes(f).data();
        flags_.resize(m);
        // The sides are looked up first (independent loads, in parallel for
        // large nodes), then the rows are moved.
        parallel_chunks(m, m >= kParallelPartitionRows ? kPartitionGrain : m, [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) flags_[j] = left[codes[rows[start + j]]];
        });
        return start + partition_like_scan({rows + start, m}, flags_, prefix_, moved_);
    }
    // Exact growth routes raw values: a categorical value by the code its
    // search counted it under.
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

std::pair<std::uint32_t, bool> XGBTreeBuilder::add_split(const BestSplit& s) { return append_split_node(tree_, s, bins_); }

void XGBTreeBuilder::link(std::uint32_t parent, bool left_side, std::uint32_t child) {
    if (parent == kNone32) return;
    XGBTree::Node& p = tree_.nodes[parent];
    (left_side ? p.left : p.right) = child;
}

XGBTree XGBTreeBuilder::grow(std::span<const double> gh, std::vector<std::size_t>& rows,
                             std::span<const std::size_t> cols, std::vector<double>& gains) {
    gh_ = gh.data();
    rows_ = &rows;
    cols_ = cols;
    tree_ = XGBTree{};
    leaves_.clear();
    hist_mode_ = rows.size() > max_bins_;
    if (hist_mode_) {
        pool_.configure(bins_, cols);
        ordered_.resize(2 * rows.size());
    }
    stack_.clear();
    stack_.push_back(Item{0, rows.size(), 0});
    while (!stack_.empty()) {
        Item it = stack_.back();
        stack_.pop_back();
        if (it.after_sibling) {
            if (it.sibling_searched) pool_.subtract_in_place(it.depth - 1, it.depth);
            it.has_histogram = it.sibling_searched;
        }
        const std::span<const std::size_t> node_rows(rows.data() + it.start, it.end - it.start);
        const bool may_search = node_rows.size() >= 2 && it.depth < max_depth_;
        // A node searched from its rows computes its sums beside its
        // histograms; should it turn out a leaf, the slot it wrote is not
        // used (its sibling is then searched from rows too).
        const bool direct = hist_mode_ && may_search && !it.has_histogram;
        Sums s;
        std::optional<BestSplit> best;
        if (direct) {
            gather(node_rows);
            best = search_direct(it.start, it.end, it.depth, s, it.sibling);
        } else {
            s = it.has_sums ? it.sums : sums(node_rows);
        }
        const auto make_leaf = [&] {
            XGBTree::Node n;
            n.value = leaf(it.start, it.end, s, it.lower, it.upper);
            tree_.nodes.push_back(n);
            link(it.parent, it.left_side, static_cast<std::uint32_t>(tree_.nodes.size() - 1));
        };
        if (!may_search || s.h < params_.min_child_weight) {
            make_leaf();
            continue;
        }
        if (!hist_mode_) {
            best = search_exact(it.start, it.end);
        } else if (it.has_histogram) {
            found_ = pool_.find_best(it.depth, cols_, bins_, monotone_, params_);
            best = pick(found_, Ties::Later);
        } else if (it.sibling != kNone) {
            stack_[it.sibling].sibling_searched = true;
        }
        if (!best || !(best->gain > 0)) {
            make_leaf();
            continue;
        }
        gains[best->feature] += best->gain;
        const std::size_t mid = partition(it.start, it.end, *best);
        if (mid == it.start || mid == it.end) {
            make_leaf();
            continue;
        }
        const auto [node, mirrored] = add_split(*best);
        link(it.parent, it.left_side, node);
        // A mirrored categorical node holds the left rows on its right.
        Item left{it.start, mid, it.depth + 1, it.lower, it.upper, node, !mirrored};
        Item right{mid, it.end, it.depth + 1, it.lower, it.upper, node, mirrored};
        if (const int c = constraint(best->feature); c != 0) {
            const Sums sl = sums({rows.data() + it.start, mid - it.start});
            const Sums sr = sums({rows.data() + mid, it.end - mid});
            const double wl = clamp_weight(params_.leaf_weight(sl.g, sl.h), it.lower, it.upper);
            const double wr = clamp_weight(params_.leaf_weight(sr.g, sr.h), it.lower, it.upper);
            const double m = (wl + wr) * 0.5;
            // fmin / fmax pass over a NaN midpoint, leaving the bounds as they are.
            Item& low = c > 0 ? left : right;
            Item& high = c > 0 ? right : left;
            low.upper = std::fmin(it.upper, m);
            high.lower = std::fmax(it.lower, m);
        }
        if (!hist_mode_ || it.depth + 1 >= max_depth_) {
            // Exact growth builds the left subtree first; children at the
            // depth limit are leaves whatever the order.
            stack_.push_back(right);
            stack_.push_back(left);
            continue;
        }
        // The smaller side (the left one on a tie) is searched from its
        // rows; the larger one afterwards from the parent's histograms minus
        // the smaller side's.
        const bool left_first = mid - it.start <= it.end - mid;
        Item first = left_first ? left : right;
        Item second = left_first ? right : left;
        second.after_sibling = true;
        stack_.push_back(second);
        first.sibling = stack_.size() - 1;
        stack_.push_back(first);
    }
    return std::move(tree_);
}

}  // namespace orvex
