#include "learner/tree/cart.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "error.h"
#include "kernels/rules.h"
#include "learner/learner.h"
#include "learner/tree/group_walk.h"
#include "parallel.h"
#include "task/task.h"

namespace orvex {

// ---------------------------------------------------------------------------
// TreeData

TreeData::TreeData(const Matrix& x, bool parallel_columns, bool keep_distinct)
    : n_rows_(x.rows()), n_features_(x.cols()), values_(x.data().data()) {
    if (n_rows_ >= std::numeric_limits<std::uint32_t>::max())
        precondition_failed("TreeData: too many rows for 32-bit row indices");
    rank_width_ = n_rows_ < (std::size_t{1} << 24) ? 3 : 4;
    ranks_.resize(checked_product(checked_product(n_rows_, n_features_), rank_width_) + 1);
    distinct_offset_.assign(n_features_ + 1, 0);
    // Whole words per column, so that columns ranked in parallel never
    // write to one word.
    wide_words_ = (n_rows_ + 63) / 64;
    wide_.assign(wide_words_ * n_features_, 0);
    bottom_pair_.assign(n_features_, 0);
    // Each column is ranked on its own; with `keep_distinct` its distinct
    // values go to its own stretch of n_rows entries, closed up afterwards.
    keeps_distinct_ = keep_distinct;
    if (keep_distinct) distinct_.resize(n_rows_ * n_features_);
    std::vector<std::size_t> n_distinct(n_features_, 0);
    const auto rank_column = [&](std::size_t j) {
        // The rows are sorted by their values' keys: a third of the memory of
        // sorting (value, row) pairs.
        std::vector<std::uint64_t> key(n_rows_);
        std::vector<std::uint32_t> order(n_rows_), tmp(n_rows_);
        for (std::size_t i = 0; i < n_rows_; ++i) {
            const double v = values_[i * n_features_ + j];
            if (std::isnan(v)) refuse_nan(i, j);
            key[i] = double_key(v + 0.0);  // folds -0.0 into +0.0
            order[i] = static_cast<std::uint32_t>(i);
        }
        radix_sort_rows(order.data(), n_rows_, key.data(), tmp.data());
        std::uint8_t* rk = ranks_.data() + j * n_rows_ * rank_width_;
        std::uint64_t* wide = wide_.data() + j * wide_words_;
        double* d = keep_distinct ? distinct_.data() + j * n_rows_ : nullptr;
        std::size_t count = 0;
        std::uint64_t last_key = 0;
        double last = 0;
        for (std::size_t i = 0; i < n_rows_; ++i) {
            const std::uint32_t row = order[i];
            if (i == 0 || key[row] != last_key) {
                const double v = double_of_key(key[row]);
                if (count > 0 && v - last >= kSplitEpsilon)
                    wide[(count - 1) >> 6] |= std::uint64_t{1} << ((count - 1) & 63);
                if (count == 1 && !has_finite_threshold(last, v)) bottom_pair_[j] = 1;
                if (d) d[count] = v;
                ++count;
                last_key = key[row];
                last = v;
            }
            // Little-endian bytes whatever the machine's order, as Ranks reads them.
            const std::uint32_t r = static_cast<std::uint32_t>(count - 1);
            std::uint8_t* at = rk + std::size_t{row} * rank_width_;
            for (std::size_t b = 0; b < rank_width_; ++b) at[b] = static_cast<std::uint8_t>(r >> (8 * b));
        }
        n_distinct[j] = count;
    };
    if (parallel_columns)
        parallel_for(n_features_, rank_column);
    else
        for (std::size_t j = 0; j < n_features_; ++j) rank_column(j);
    for (std::size_t j = 0; j < n_features_; ++j) {
        // Moving down over a possibly overlapping stretch.
        if (keep_distinct)
            std::memmove(distinct_.data() + distinct_offset_[j], distinct_.data() + j * n_rows_,
                         n_distinct[j] * sizeof(double));
        distinct_offset_[j + 1] = distinct_offset_[j] + n_distinct[j];
    }
    if (keep_distinct) {
        distinct_.resize(distinct_offset_[n_features_]);
        if (distinct_.size() < distinct_.capacity() / 2) distinct_.shrink_to_fit();  // few distinct values
    }
}

// ---------------------------------------------------------------------------
// MaxFeatures

std::optional<std::size_t> MaxFeatures::resolve(std::size_t p, bool classification) const {
    const auto root_count = [p] { return static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(p)))); };
    switch (kind) {
        case Kind::Auto:
            if (!classification) return std::nullopt;
            return root_count();
        case Kind::Sqrt:
            return root_count();
        case Kind::Fraction:
            // NaN is treated like a non-positive fraction.
            if (!(fraction > 0)) return root_count();
            return std::max<std::size_t>(
                1, static_cast<std::size_t>(std::ceil(std::min(fraction, 1.0) * static_cast<double>(p))));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Impurities and leaves

namespace {

double gini_from(const double* counts, std::size_t k, double n) {
    double s = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const double f = counts[c] / n;
        s += f * f;
    }
    return 1.0 - s;
}

// Gini of per-class weight sums: 0 when their total is not positive.
double gini_weighted_from(const double* sums, std::size_t k) {
    double total = 0;
    for (std::size_t c = 0; c < k; ++c) total += sums[c];
    if (total <= 0) return 0.0;
    return gini_from(sums, k, total);
}

// Index of the largest entry, the highest index winning ties.
std::uint64_t argmax_last(const double* v, std::size_t k) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c)
        if (v[c] >= v[best]) best = c;
    return best;
}

// Variance of targets over rows given by an accessor, in order.
template <class RowAt>
double variance_of(const double* y, std::size_t n, RowAt row_at) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += y[row_at(i)];
    const double mean = sum / static_cast<double>(n);
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = y[row_at(i)] - mean;
        ss += d * d;
    }
    return ss / static_cast<double>(n);
}

template <class RowAt>
double wmse_of(const double* y, const double* w, std::size_t n, RowAt row_at) {
    double sw = 0, swy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = row_at(i);
        sw += w[r];
        swy += w[r] * y[r];
    }
    const double m = swy / sw;
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = row_at(i);
        const double d = y[r] - m;
        ss += w[r] * (d * d);
    }
    return ss / sw;
}

}  // namespace

double gini(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows, std::size_t n_classes) {
    std::vector<double> counts(n_classes, 0.0);
    for (std::size_t r : rows) counts[labels[r]] += 1.0;
    return gini_from(counts.data(), n_classes, static_cast<double>(rows.size()));
}

double gini_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                     std::span<const std::size_t> rows, std::size_t n_classes) {
    std::vector<double> sums(n_classes, 0.0);
    for (std::size_t r : rows) sums[labels[r]] += weights[r];
    return gini_weighted_from(sums.data(), n_classes);
}

double variance(std::span<const double> targets, std::span<const std::size_t> rows) {
    return variance_of(targets.data(), rows.size(), [&](std::size_t i) { return rows[i]; });
}

double wmse(std::span<const double> targets, std::span<const double> weights, std::span<const std::size_t> rows) {
    if (rows.empty()) return std::numeric_limits<double>::quiet_NaN();
    return wmse_of(targets.data(), weights.data(), rows.size(), [&](std::size_t i) { return rows[i]; });
}

ClassLeaf classification_leaf(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                              std::size_t n_classes) {
    ClassLeaf leaf;
    leaf.probabilities.assign(n_classes, 0.0);
    for (std::size_t r : rows) leaf.probabilities[labels[r]] += 1.0;
    leaf.class_index = argmax_last(leaf.probabilities.data(), n_classes);
    const double n = static_cast<double>(rows.size());
    for (double& p : leaf.probabilities) p /= n;
    return leaf;
}

ClassLeaf classification_leaf_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                                       std::span<const std::size_t> rows, std::size_t n_classes) {
    ClassLeaf leaf;
    leaf.probabilities.assign(n_classes, 0.0);
    for (std::size_t r : rows) leaf.probabilities[labels[r]] += weights[r];
    leaf.class_index = argmax_last(leaf.probabilities.data(), n_classes);
    double total = 0;
    for (double s : leaf.probabilities) total += s;
    for (double& p : leaf.probabilities) p /= total;
    return leaf;
}

std::vector<std::size_t> retain_positive_weight(std::vector<std::size_t> rows, std::span<const double> weights,
                                                std::size_t n) {
    std::size_t kept = 0;
    for (std::size_t r : rows)
        if (weights[r] > 0) rows[kept++] = r;
    rows.resize(kept);
    if (kept == 0) {
        for (std::size_t r = 0; r < n; ++r)
            if (weights[r] > 0) rows.push_back(r);
    }
    return rows;
}

bool tree_is_well_formed(const Tree& tree, std::size_t n_features, Tree::Kind leaf_kind,
                         std::optional<std::size_t> n_classes) {
    const std::size_t count = tree.nodes.size();
    if (count == 0) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const Tree::Node& nd = tree.nodes[i];
        if (nd.kind == Tree::Kind::Split) {
            if (nd.feature >= n_features) return false;
            if (nd.left <= i || nd.left >= count || nd.right <= i || nd.right >= count) return false;
        } else {
            if (nd.kind != leaf_kind) return false;
            if (nd.kind != Tree::Kind::ValueLeaf &&
                (nd.prob_offset > tree.probs.size() || nd.prob_len > tree.probs.size() - nd.prob_offset))
                return false;
            if (nd.kind == Tree::Kind::ClassLeaf && n_classes && nd.prob_len != *n_classes) return false;
        }
    }
    return true;
}

std::optional<CompactTree> CompactTree::from(const Tree& tree, std::size_t n_features, Tree::Kind leaf_kind,
                                             std::optional<std::size_t> n_classes) {
    const std::size_t count = tree.nodes.size();
    if (count >= std::numeric_limits<std::uint32_t>::max() || n_features >= std::numeric_limits<std::uint32_t>::max() ||
        !tree_is_well_formed(tree, n_features, leaf_kind, n_classes))
        return std::nullopt;
    CompactTree c;
    c.slots_.resize(count);
    c.payload_.resize(count);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < count; ++i) {
        const Tree::Node& nd = tree.nodes[i];
        if (nd.is_leaf()) {
            c.slots_[i] = {nan, 0, static_cast<std::uint32_t>(i)};
            if (nd.kind == Tree::Kind::ValueLeaf)
                c.payload_[i].value = nd.value;
            else
                c.payload_[i].offset = nd.prob_offset;
        } else {
            if (nd.left != i + 1) return std::nullopt;
            c.slots_[i] = {nd.threshold, static_cast<std::uint32_t>(nd.feature), static_cast<std::uint32_t>(nd.right)};
        }
    }
    return c;
}

void CompactTree::leaves_for(const double* x, std::size_t stride, std::size_t count, std::uint32_t* leaf) const {
    if (slots_[0].next == 0) {
        // A single leaf (the only tree a matrix without columns can have).
        std::fill(leaf, leaf + count, 0u);
        return;
    }
    walk_in_groups<8>(
        x, stride, count, leaf,
        [this](std::uint32_t at, const double* row) {
            const Slot& s = slots_[at];
            return row[s.feature] <= s.threshold ? at + 1 : s.next;
        },
        [this](std::uint32_t at) { return slots_[at].next == at; },
        [this](const double* row) { return static_cast<std::uint32_t>(leaf_for(row)); });
}

// ---------------------------------------------------------------------------
// The build
//
// A node's rows sit in one segment of a shared row buffer; its children get
// the two halves of that segment, in the order of the chosen feature's sort.
// For each candidate feature the node gathers (rank, position) entries and
// sorts them stably by rank, so rows with equal values keep their order in
// the node's list.

namespace {

// Row indices inside a build: TreeData holds fewer than 2^32 rows.
using RowId = std::uint32_t;

struct Entry {
    std::uint32_t key;  // rank of the row's value in the feature
    std::uint32_t pos;  // position of the row in the node's list
};

void insertion_sort(Entry* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const Entry e = a[i];
        std::size_t j = i;
        while (j > 0 && e.key < a[j - 1].key) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = e;
    }
}

// Bottom-up merge sort on insertion-sorted runs; stable.
void merge_sort(Entry* a, std::size_t n, Entry* tmp) {
    constexpr std::size_t kRun = 24;
    for (std::size_t b = 0; b < n; b += kRun) insertion_sort(a + b, std::min(kRun, n - b));
    Entry* src = a;
    Entry* dst = tmp;
    for (std::size_t width = kRun; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) dst[k++] = src[j].key < src[i].key ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, n * sizeof(Entry));
}

// Stable sort by key; keys lie in [lo, hi]. Large lists use an LSD radix
// sort over as few digits of at most 11 bits as the key range needs.
void sort_entries(Entry* a, std::size_t n, std::uint32_t lo, std::uint32_t hi, Entry* tmp,
                  std::vector<std::uint32_t>& count) {
    if (n <= 32) {
        insertion_sort(a, n);
        return;
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(hi - lo));
    if (n < 256 && bits > 8) {
        merge_sort(a, n, tmp);
        return;
    }
    const unsigned passes = (bits + 10) / 11;
    const unsigned digit = (bits + passes - 1) / passes;
    const std::uint32_t mask = (std::uint32_t{1} << digit) - 1;
    count.resize(std::size_t{1} << digit);
    Entry* src = a;
    Entry* dst = tmp;
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned shift = p * digit;
        std::fill(count.begin(), count.end(), 0u);
        for (std::size_t i = 0; i < n; ++i) ++count[((src[i].key - lo) >> shift) & mask];
        std::uint32_t off = 0;
        for (auto& c : count) off += std::exchange(c, off);
        for (std::size_t i = 0; i < n; ++i) {
            const Entry e = src[i];
            dst[count[((e.key - lo) >> shift) & mask]++] = e;
        }
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, n * sizeof(Entry));
}

}  // namespace

double split_threshold(double a, double b) {
    // The midpoint with -inf is -inf, which no model file can hold.
    if (a == -std::numeric_limits<double>::infinity() && std::isfinite(b))
        return std::numeric_limits<double>::lowest();
    double t = (a + b) * 0.5;
    if (a <= t && t < b) return t;
    t = a * 0.5 + b * 0.5;
    if (a <= t && t < b) return t;
    if (std::isfinite(a)) return a;
    return std::nextafter(b, -std::numeric_limits<double>::infinity());
}

namespace {

// --- split criteria -------------------------------------------------------
//
// Each criterion keeps the statistics of the node being built (`prepare`,
// which also copies the node's targets into position order), keeps the two
// sides' statistics incrementally during the exhaustive scan (`begin_scan`,
// returning the scan's running state with `move` and `gain`), evaluates
// random thresholds, and writes leaves. `size` is what a split's gain is
// multiplied by for the importance.
//
// A random threshold's gain is computed from scratch for each side. Where
// that gain does not depend on the rows' order (`kOrderFree`: unweighted
// class counts), `cut_gain` gives it from the rows in node order. Otherwise
// the exact gain sums the sides in their sorted order (`partition_gain`), and
// `cut_estimate` first screens the threshold from the rows in any order.

bool same_label(const std::uint64_t* y, const RowId* rows, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (y[rows[i]] != y[rows[0]]) return false;
    return true;
}

struct Gini {
    const std::uint64_t* y;
    std::size_t k;
    std::vector<double> total, left, right;
    std::vector<std::uint32_t> label;  // by position in the node
    std::vector<std::uint32_t> tally;  // left-side class counts of a cut
    double parent = 0, size = 0;

    Gini(const std::uint64_t* y_, std::size_t k_, std::size_t m)
        : y(y_), k(k_), total(k_), left(k_), right(k_), label(m) {}

    bool pure(const RowId* rows, std::size_t n) const { return same_label(y, rows, n); }
    void prepare(const RowId* rows, std::size_t n) {
        std::fill(total.begin(), total.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            label[i] = static_cast<std::uint32_t>(y[rows[i]]);
            total[label[i]] += 1.0;
        }
        size = static_cast<double>(n);
        parent = gini_from(total.data(), k, size);
    }
    struct Scan {
        const std::uint32_t* label;
        double *left, *right;
        std::size_t k;
        double parent, size;
        void move(std::uint32_t pos) {
            left[label[pos]] += 1.0;
            right[label[pos]] -= 1.0;
        }
        double gain(std::size_t n_left, std::size_t n) const {
            const double nl = static_cast<double>(n_left), nr = static_cast<double>(n - n_left);
            return parent - (nl / size) * gini_from(left, k, nl) - (nr / size) * gini_from(right, k, nr);
        }
    };
    Scan begin_scan() {
        std::fill(left.begin(), left.end(), 0.0);
        std::copy(total.begin(), total.end(), right.begin());
        return {label.data(), left.data(), right.data(), k, parent, size};
    }
    // Class counts are exact integers, so the gain of a partition depends on
    // which rows go to each side and not on their order: a random threshold
    // is evaluated from the rows in node order, without sorting them.
    // `key[i]` is the rank of the row at position i; rows with key <= cut go
    // left. Returns the gain and sets `nl` to the left row count.
    static constexpr bool kOrderFree = true;
    double cut_gain(const std::uint32_t* key, std::size_t n, std::uint32_t cut, std::size_t& nl) {
        // Four interleaved tallies, so that runs of one label do not wait on
        // each other's stores.
        tally.assign(4 * k, 0);
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t in = key[i] <= cut;
            tally[(i & 3) * k + label[i]] += in;
            count += in;
        }
        nl = count;
        if (nl == 0 || nl == n) return 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            left[c] = static_cast<double>(tally[c] + tally[k + c] + tally[2 * k + c] + tally[3 * k + c]);
            right[c] = total[c] - left[c];
        }
        return counted_gain(nl, n);
    }
    double counted_gain(std::size_t nl, std::size_t n) const {
        const double dn = size, dl = static_cast<double>(nl), dr = static_cast<double>(n - nl);
        return parent - (dl / dn) * gini_from(left.data(), k, dl) - (dr / dn) * gini_from(right.data(), k, dr);
    }
    void leaf(Tree& t, const RowId* rows, std::size_t n) {
        std::fill(left.begin(), left.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) left[y[rows[i]]] += 1.0;
        const std::uint64_t cls = argmax_last(left.data(), k);
        const double dn = static_cast<double>(n);
        for (double& p : left) p /= dn;
        t.add_class_leaf(cls, left);
    }
};

struct GiniWeighted {
    static constexpr bool kOrderFree = false;  // sums of floats: order matters
    const std::uint64_t* y;
    const double* w;
    std::size_t k;
    std::vector<double> total, left, right;
    std::vector<std::uint32_t> label;    // by position in the node
    std::vector<double> weight;          // by position in the node
    std::vector<std::uint32_t> slabel;   // by position in `screen_rows`'s list
    std::vector<double> sweight, ssums;  // the same; side sums of a cut
    double parent = 0, size = 0;

    GiniWeighted(const std::uint64_t* y_, const double* w_, std::size_t k_, std::size_t m)
        : y(y_), w(w_), k(k_), total(k_), left(k_), right(k_), label(m), weight(m), ssums(4 * k_) {}

    // Screening of random thresholds, as for the regression criteria (see
    // `moments_cut_bound`): the weighted class sums of the two sides, taken
    // in any order, give an estimate of the gain and a bound on the exact
    // gain, whose sums run in the sides' sorted order. Every Gini impurity
    // lies in [0, 1]; with u the unit roundoff and g(k) = k u / (1 - k u):
    // - the class sums of a side of m rows are within g(m) of theirs in
    //   relative terms, and a side's impurity from them within
    //   g(4m + 5k + 4) of its impurity in real numbers;
    // - a side's share of the node's weight is within g(n + 2);
    // - the last three operations round by at most 2 g(3) (parent + 1).
    // Underflow (tiny weights) costs far less than the absolute term.
    void screen_rows(const RowId* rows, std::size_t n) {
        // Sized by the first (largest) node that screens: only random
        // thresholds need them.
        if (slabel.size() < n) {
            slabel.resize(n);
            sweight.resize(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            slabel[i] = static_cast<std::uint32_t>(y[rows[i]]);
            sweight[i] = w[rows[i]];
        }
    }
    std::pair<double, double> cut_estimate(const std::uint32_t* key, std::size_t n, std::uint32_t cut,
                                           std::size_t& nl) {
        // Two interleaved sets of side sums, laid out [set][side][class], so
        // that runs of one label do not wait on each other's stores.
        std::fill(ssums.begin(), ssums.end(), 0.0);
        double wl[2] = {0, 0};
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t h = i & 1;
            const bool in = key[i] <= cut;
            count += in;
            ssums[(2 * h + (in ? 0 : 1)) * k + slabel[i]] += sweight[i];
            wl[h] += in ? sweight[i] : 0.0;
        }
        nl = count;
        if (nl == 0 || nl == n) return {0.0, 0.0};
        for (std::size_t c = 0; c < k; ++c) {
            ssums[c] += ssums[2 * k + c];
            ssums[k + c] += ssums[3 * k + c];
        }
        const double W = size, w_left = wl[0] + wl[1];
        const double est = parent - (w_left / W) * gini_weighted_from(ssums.data(), k) -
                           ((W - w_left) / W) * gini_weighted_from(ssums.data() + k, k);
        constexpr double u = std::numeric_limits<double>::epsilon() / 2;
        const auto g = [](double m) { return m * u / (1 - m * u); };
        const double dn = static_cast<double>(n), dk = static_cast<double>(k);
        const double err =
            2.1 * g(dn + 2) + 1.01 * g(4 * dn + 5 * dk + 4) + 4.5 * g(3) + 1e-300 * (dn + dk + 16);
        return {est, est + 4 * err};
    }

    bool pure(const RowId* rows, std::size_t n) const { return same_label(y, rows, n); }
    void prepare(const RowId* rows, std::size_t n) {
        std::fill(total.begin(), total.end(), 0.0);
        double wsum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = rows[i];
            label[i] = static_cast<std::uint32_t>(y[r]);
            weight[i] = w[r];
            total[label[i]] += w[r];
            wsum += w[r];
        }
        size = wsum;
        parent = gini_weighted_from(total.data(), k);
    }
    struct Scan {
        const std::uint32_t* label;
        const double* weight;
        double *left, *right;
        std::size_t k;
        double parent, size;
        double wl = 0;  // weight moved left so far
        void move(std::uint32_t pos) {
            const double wi = weight[pos];
            left[label[pos]] += wi;
            right[label[pos]] -= wi;
            wl += wi;
        }
        double gain(std::size_t, std::size_t) const {
            const double W = size, wr = W - wl;
            const double il = wl <= 0 ? 0.0 : gini_from(left, k, wl);
            const double ir = wr <= 0 ? 0.0 : gini_from(right, k, wr);
            return parent - (wl / W) * il - (wr / W) * ir;
        }
    };
    Scan begin_scan() {
        std::fill(left.begin(), left.end(), 0.0);
        std::copy(total.begin(), total.end(), right.begin());
        return {label.data(), weight.data(), left.data(), right.data(), k, parent, size};
    }
    double partition_gain(const Entry* e, std::size_t nl, std::size_t n) {
        std::fill(left.begin(), left.end(), 0.0);
        std::fill(right.begin(), right.end(), 0.0);
        double wl = 0;
        for (std::size_t i = 0; i < nl; ++i) {
            left[label[e[i].pos]] += weight[e[i].pos];
            wl += weight[e[i].pos];
        }
        for (std::size_t i = nl; i < n; ++i) right[label[e[i].pos]] += weight[e[i].pos];
        const double W = size;
        return parent - (wl / W) * gini_weighted_from(left.data(), k) -
               ((W - wl) / W) * gini_weighted_from(right.data(), k);
    }
    void leaf(Tree& t, const RowId* rows, std::size_t n) {
        std::fill(left.begin(), left.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) left[y[rows[i]]] += w[rows[i]];
        const std::uint64_t cls = argmax_last(left.data(), k);
        double tot = 0;
        for (double s : left) tot += s;
        for (double& p : left) p /= tot;
        t.add_class_leaf(cls, left);
    }
};

bool same_bits(const double* y, const RowId* rows, std::size_t n) {
    if (n == 0) return true;
    const std::uint64_t first = std::bit_cast<std::uint64_t>(y[rows[0]]);
    for (std::size_t i = 1; i < n; ++i)
        if (std::bit_cast<std::uint64_t>(y[rows[i]]) != first) return false;
    return true;
}

// The sums of one side of a random threshold about the node mean m:
// s1 = sum of w d, s2 = sum of w d^2 (d = y - m, w = 1 unweighted), its
// weight (its row count unweighted) and its row count.
struct SideMoments {
    double s1, s2, weight;
    std::size_t count;
};

// Screening of a random threshold in the regression criteria. Its exact gain
// sums each side's variance in the sides' sorted order, and floating sums
// depend on their order, so it needs a sort. The sums of a side about the
// node mean, taken in any order, give an estimate of the gain instead; this
// returns the estimate and an upper bound on the exact gain, so that a
// threshold whose bound lies below a gain already known can be passed over
// without its sort: the exact gain could not have won.
//
// The bound adds twice what both computations can be off from the gain in
// real numbers. With u the unit roundoff, g(k) = k u / (1 - k u), and for a
// side of c rows whose (weighted) mean square deviation from m is P, so that
// its variance is V <= P:
// - the estimate max(P' - q^2, 0), P' = s2 / weight and q = s1 / weight, is
//   within 8 g(c + 4) P of V;
// - the exact two-pass variance is within g(2c + 4) P + 1.01 e^2 of V, its
//   mean being within e = 2.1 g(c + 1) (|m| + sqrt P) of the exact mean;
// - a side's share of the node (its weight over the node's) is off by at most
//   g(n + 2) in either (0 unweighted), times a side variance <= 1.05 P;
// - the last three operations round by at most 2 g(3) (parent + the weighted
//   side variances).
// Underflow adds absolute errors of at most 2^-1074 per operation, scaled up
// by the smallest weight at most; an absolute term covers them. A non-finite
// sum makes the bound NaN, which never lies below a gain.
std::pair<double, double> moments_cut_bound(const SideMoments& left, const SideMoments& right, double parent,
                                            double node_weight, double mean, double w_min, std::size_t n) {
    constexpr double u = std::numeric_limits<double>::epsilon() / 2;
    const auto g = [](double k) { return k * u / (1 - k * u); };
    const double dn = static_cast<double>(n), big_w = node_weight;
    const double a = left.weight / big_w, b = (big_w - left.weight) / big_w;
    double est = parent, err = 0, p_sum = 0;
    for (const SideMoments* side : {&left, &right}) {
        const double c = static_cast<double>(side->count), share = side == &left ? a : b;
        const double p_est = side->s2 / side->weight, q = side->s1 / side->weight;
        est -= share * std::max(p_est - q * q, 0.0);
        const double p = p_est * 1.02;  // >= P while g(2c + 4) <= 0.01
        const double e = 2.1 * g(c + 1) * (std::fabs(mean) + std::sqrt(p));
        err += 1.01 * share * ((8 * g(c + 4) + g(2 * c + 4)) * p + 1.01 * e * e);
        p_sum += 1.05 * p;
    }
    err += 2 * 1.01 * g(dn + 2) * p_sum + 4 * 1.01 * g(3) * (std::fabs(parent) + p_sum);
    err += 16 * (dn + 16) * 5e-324 / std::min(w_min, 1.0) + 1e-300 * (dn + 16);
    return {est, est + 2 * err};
}

struct Variance {
    static constexpr bool kOrderFree = false;  // sums of floats: order matters
    const double* y;
    const RowId* node = nullptr;  // the node's rows, as `prepare` saw them
    std::vector<double> dev;      // by position in the node: y - mean
    std::vector<double> sdev;     // by position in `screen_rows`'s list
    double parent = 0, size = 0, mean = 0, s1 = 0, s2 = 0;

    Variance(const double* y_, std::size_t m) : y(y_), dev(m) {}

    bool pure(const RowId* rows, std::size_t n) const { return same_bits(y, rows, n); }
    void prepare(const RowId* rows, std::size_t n) {
        node = rows;
        size = static_cast<double>(n);
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += y[rows[i]];
        mean = sum / size;
        s1 = 0;
        s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = y[rows[i]] - mean;
            dev[i] = d;
            s1 += d;
            s2 += d * d;
        }
        parent = s2 / size;
    }
    struct Scan {
        const double* dev;
        double parent, size;
        double r1, r2, l1 = 0, l2 = 0;  // moments of the two sides
        void move(std::uint32_t pos) {
            const double d = dev[pos], dd = d * d;
            l1 += d;
            l2 += dd;
            r1 -= d;
            r2 -= dd;
        }
        double gain(std::size_t n_left, std::size_t n) const {
            const double nl = static_cast<double>(n_left), nr = static_cast<double>(n - n_left);
            return parent - (nl / size) * moment_impurity(l2, l1, nl) - (nr / size) * moment_impurity(r2, r1, nr);
        }
    };
    Scan begin_scan() const { return {dev.data(), parent, size, s1, s2}; }
    double partition_gain(const Entry* e, std::size_t nl, std::size_t n) {
        const RowId* r = node;
        const auto at = [e, r](std::size_t i) { return r[e[i].pos]; };
        const auto at_r = [e, r, nl](std::size_t i) { return r[e[nl + i].pos]; };
        const double dn = size, dl = static_cast<double>(nl), dr = static_cast<double>(n - nl);
        return parent - (dl / dn) * variance_of(y, nl, at) - (dr / dn) * variance_of(y, n - nl, at_r);
    }
    void leaf(Tree& t, const RowId* rows, std::size_t n) {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += y[rows[i]];
        t.add_value_leaf(sum / static_cast<double>(n));
    }

    // Screening of random thresholds (see `moments_cut_bound`): the rows'
    // deviations from the node mean in the order `screen_rows` lists them.
    void screen_rows(const RowId* rows, std::size_t n) {
        if (sdev.size() < n) sdev.resize(n);  // the first (largest) node that screens
        for (std::size_t i = 0; i < n; ++i) sdev[i] = y[rows[i]] - mean;
    }
    std::pair<double, double> cut_estimate(const std::uint32_t* key, std::size_t n, std::uint32_t cut,
                                           std::size_t& nl) const {
        // Two interleaved sets of sums for shorter dependency chains (any
        // order obeys the bound).
        double l1[2] = {0, 0}, l2[2] = {0, 0}, r1[2] = {0, 0}, r2[2] = {0, 0};
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t h = i & 1;
            const double d = sdev[i];
            const bool in = key[i] <= cut;
            count += in;
            const double dl = in ? d : 0.0, dr = in ? 0.0 : d;
            l1[h] += dl;
            l2[h] += dl * dl;
            r1[h] += dr;
            r2[h] += dr * dr;
        }
        nl = count;
        if (nl == 0 || nl == n) return {0.0, 0.0};
        const double cl = static_cast<double>(nl), cr = static_cast<double>(n - nl);
        return moments_cut_bound({l1[0] + l1[1], l2[0] + l2[1], cl, nl}, {r1[0] + r1[1], r2[0] + r2[1], cr, n - nl},
                                 parent, size, mean, 1.0, n);
    }
};

struct VarianceWeighted {
    static constexpr bool kOrderFree = false;  // sums of floats: order matters
    const double* y;
    const double* w;
    const RowId* node = nullptr;              // the node's rows, as `prepare` saw them
    std::vector<double> weight, wdev, wdev2;  // by position in the node
    std::vector<double> sw, swd, swd2;        // by position in `screen_rows`'s list
    double parent = 0, size = 0, mean = 0, s1 = 0, s2 = 0, w_min = 0;

    VarianceWeighted(const double* y_, const double* w_, std::size_t m)
        : y(y_), w(w_), weight(m), wdev(m), wdev2(m) {}

    // Screening of random thresholds (see `moments_cut_bound`): weights and
    // weighted deviations from the node mean in the order `screen_rows`
    // lists the rows.
    void screen_rows(const RowId* rows, std::size_t n) {
        if (sw.size() < n) {  // the first (largest) node that screens
            sw.resize(n);
            swd.resize(n);
            swd2.resize(n);
        }
        w_min = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            const double wi = w[rows[i]], d = y[rows[i]] - mean;
            sw[i] = wi;
            swd[i] = wi * d;
            swd2[i] = wi * (d * d);
            w_min = std::min(w_min, wi);
        }
    }
    std::pair<double, double> cut_estimate(const std::uint32_t* key, std::size_t n, std::uint32_t cut,
                                           std::size_t& nl) const {
        double l0 = 0, l1 = 0, l2 = 0, r0 = 0, r1 = 0, r2 = 0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool in = key[i] <= cut;
            count += in;
            l0 += in ? sw[i] : 0.0;
            l1 += in ? swd[i] : 0.0;
            l2 += in ? swd2[i] : 0.0;
            r0 += in ? 0.0 : sw[i];
            r1 += in ? 0.0 : swd[i];
            r2 += in ? 0.0 : swd2[i];
        }
        nl = count;
        if (nl == 0 || nl == n) return {0.0, 0.0};
        return moments_cut_bound({l1, l2, l0, nl}, {r1, r2, r0, n - nl}, parent, size, mean, w_min, n);
    }

    bool pure(const RowId* rows, std::size_t n) const { return same_bits(y, rows, n); }
    void prepare(const RowId* rows, std::size_t n) {
        node = rows;
        double sw = 0, swy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = rows[i];
            weight[i] = w[r];
            sw += w[r];
            swy += w[r] * y[r];
        }
        size = sw;
        mean = swy / sw;
        parent = wmse_of(y, w, n, [rows](std::size_t i) { return rows[i]; });
        s1 = 0;
        s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = y[rows[i]] - mean;
            wdev[i] = weight[i] * d;
            wdev2[i] = weight[i] * (d * d);
            s1 += wdev[i];
            s2 += wdev2[i];
        }
    }
    struct Scan {
        const double *wdev, *wdev2, *weight;
        double parent, size;
        double r1, r2, l1 = 0, l2 = 0, wl = 0;  // side moments and left weight
        void move(std::uint32_t pos) {
            l1 += wdev[pos];
            l2 += wdev2[pos];
            r1 -= wdev[pos];
            r2 -= wdev2[pos];
            wl += weight[pos];
        }
        double gain(std::size_t, std::size_t) const {
            const double W = size, wr = W - wl;
            return parent - (wl / W) * moment_impurity(l2, l1, wl) - (wr / W) * moment_impurity(r2, r1, wr);
        }
    };
    Scan begin_scan() const { return {wdev.data(), wdev2.data(), weight.data(), parent, size, s1, s2}; }
    double partition_gain(const Entry* e, std::size_t nl, std::size_t n) {
        const RowId* r = node;
        const auto at = [e, r](std::size_t i) { return r[e[i].pos]; };
        const auto at_r = [e, r, nl](std::size_t i) { return r[e[nl + i].pos]; };
        double wl = 0;
        for (std::size_t i = 0; i < nl; ++i) wl += weight[e[i].pos];
        const double W = size;
        return parent - (wl / W) * wmse_of(y, w, nl, at) - ((W - wl) / W) * wmse_of(y, w, n - nl, at_r);
    }
    void leaf(Tree& t, const RowId* rows, std::size_t n) {
        double sw = 0, swy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = rows[i];
            sw += w[r];
            swy += w[r] * y[r];
        }
        t.add_value_leaf(swy / sw);
    }
};

// The variance criterion whose leaves keep their rows' targets in list order.
struct VarianceTargetLists : Variance {
    using Variance::Variance;
    void leaf(Tree& t, const RowId* rows, std::size_t n) {
        list.resize(n);
        for (std::size_t i = 0; i < n; ++i) list[i] = y[rows[i]];
        t.add_target_list_leaf(list);
    }
    std::vector<double> list;
};

// The exhaustive scan: moves the sorted rows from the right side to the left
// one by one and evaluates every threshold between two values at least
// epsilon apart that leaves between `first` and `last` rows on the left
// (1 <= first; last < n). `value_at(pos)` is the value of the row at position
// pos of the node's list. On a gain above `best` it updates `best` and
// returns the left row count of the best threshold, else 0.
template <class Crit, class ValueAt>
std::size_t scan(Crit& crit, const Entry* e, std::size_t n, const TreeData::Gaps& gaps, ValueAt value_at,
                 double& best, std::size_t first, std::size_t last) {
    if (last < first) return 0;
    auto side = crit.begin_scan();  // a local, so its sums stay in registers
    std::size_t found = 0;
    std::size_t i = 0;
    for (; i + 1 < first; ++i) side.move(e[i].pos);
    for (; i + 1 <= last; ++i) {
        side.move(e[i].pos);
        const std::uint32_t a = e[i].key, b = e[i + 1].key;
        if (b == a || !gaps.separated(a, b, [&] { return std::pair{value_at(e[i].pos), value_at(e[i + 1].pos)}; }))
            continue;
        const double g = side.gain(i + 1, n);
        // The finite-threshold test is rare enough to make only for a new best.
        if (g > best && gaps.finite_threshold(a, b)) {
            best = g;
            found = i + 1;
        }
    }
    return found;
}

// --- the grower -----------------------------------------------------------

// The (rank, position) entries of n listed rows in list order, with the
// range of their ranks and whether they already came in ascending order (a
// node's rows often arrive sorted by the feature its parent split on, and
// then need no sort).
struct Gathered {
    std::uint32_t lo, hi;
    bool sorted;
};
inline Gathered gather_entries(const TreeData::Ranks rank, const RowId* rows, std::size_t n, Entry* e) {
    Gathered g{std::numeric_limits<std::uint32_t>::max(), 0, true};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = rank[rows[i]];
        e[i] = {k, static_cast<std::uint32_t>(i)};
        g.sorted &= k >= g.hi;
        g.lo = std::min(g.lo, k);
        g.hi = std::max(g.hi, k);
    }
    return g;
}

// The value of rank `key` of column f, read from one of the n listed rows
// that holds it (the caller knows one does). Only asked where neighbouring
// values lie closer than the split epsilon, so a plain search serves.
double value_of_rank(const TreeData& x, std::size_t f, std::uint32_t key, const RowId* rows, std::size_t n) {
    const TreeData::Ranks rank = x.ranks(f);
    for (std::size_t i = 0; i < n; ++i)
        if (rank[rows[i]] == key) return x.value(rows[i], f);
    precondition_failed("TreeData: a rank occurs in none of the node's rows");
}

struct Work {
    std::size_t begin, end, depth, parent;
    bool right;
};
constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

template <class Crit>
Tree grow(TreeBuilder& b, const TreeData& x, Crit& crit, RowList& rows_in, std::size_t depth0,
          Rng& rng) {
    const TreeSettings& set = b.settings;
    const std::size_t m = rows_in.view().size();
    std::vector<RowId> rows(rows_in.view().begin(), rows_in.view().end());
    rows_in.release();  // a list handed over is copied: freed before the build
    // One feature's (rank, position) entries and the sort's scratch. The
    // winning feature's entries are gathered again when a later candidate
    // has replaced them (one more sort per split instead of a third list).
    std::vector<Entry> cur(m), tmp(m);
    std::vector<std::uint32_t> keys(set.random_splits ? m : 0);  // random splits: the rows' ranks
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> cands;
    std::vector<std::size_t> all_features(b.n_features);
    std::iota(all_features.begin(), all_features.end(), std::size_t{0});
    const bool subset = set.max_features && *set.max_features < b.n_features;
    // The quantile rules shuffle the candidates even when all compete.
    const bool draw_candidates = subset || set.quantile_rules;
    const std::size_t n_candidates = subset ? *set.max_features : b.n_features;
    // Random thresholds whose exact gain needs the sorted order (regression
    // and weighted classification) are first screened from the rows in
    // ascending index order, which `ordered` keeps for every node beside its
    // list: reading the columns in index order is much kinder to the cache
    // than the list's order. Only the thresholds the screen cannot rule out
    // are sorted and evaluated exactly.
    const bool by_index = !Crit::kOrderFree && set.random_splits;
    std::vector<RowId> ordered;
    // A screened random threshold: its feature, rank cut, rank range, and
    // the gain estimate with its upper bound.
    struct Screened {
        std::size_t feature;
        std::uint32_t cut, lo, hi;
        double estimate, upper;
    };
    std::vector<Screened> screened;
    if (by_index) {
        ordered.assign(rows.begin(), rows.end());
        if (!std::is_sorted(ordered.begin(), ordered.end())) std::sort(ordered.begin(), ordered.end());
    }

    Tree tree;
    std::vector<Work> stack;
    stack.push_back({0, m, depth0, kNoParent, false});
    while (!stack.empty()) {
        const Work w = stack.back();
        stack.pop_back();
        const std::size_t n = w.end - w.begin;
        RowId* node_rows = rows.data() + w.begin;

        std::size_t best_feature = 0, best_left = 0;
        double best_gain = 0, best_threshold = 0;
        std::uint32_t best_cut = 0;  // random splits: the highest rank that goes left
        bool split = false;
        bool best_in_cur = false;  // `cur` holds the best feature's sorted entries
        const bool stop = n < set.min_samples_split || (set.max_depth && w.depth >= *set.max_depth) ||
                          (!set.quantile_rules && crit.pure(node_rows, n));
        if (!stop) {
            if (draw_candidates) {
                // The same draws as Rng::sample_indices, without a fresh vector per node.
                cands = all_features;
                rng.shuffle_front(cands, n_candidates);
                cands.resize(n_candidates);
            }
            const std::vector<std::size_t>& features = draw_candidates ? cands : all_features;
            // Left row counts the scan evaluates; the quantile rules keep at
            // least min_samples_leaf rows on the left and one more on the right.
            std::size_t scan_first = 1, scan_last = n - 1;
            if (set.quantile_rules) {
                scan_first = std::max<std::size_t>(set.min_samples_leaf, 1);
                scan_last = set.min_samples_leaf < n ? n - set.min_samples_leaf - 1 : 0;
            }
            crit.prepare(node_rows, n);
            const RowId* gather_rows = node_rows;
            screened.clear();
            if constexpr (!Crit::kOrderFree) {
                if (by_index) {
                    gather_rows = ordered.data() + w.begin;
                    crit.screen_rows(gather_rows, n);
                }
            }
            for (std::size_t f : features) {
                const TreeData::Ranks rank = x.ranks(f);
                // Random thresholds are drawn between the distinct values.
                const double* vals = set.random_splits ? x.distinct(f) : nullptr;
                std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
                // Rows often arrive already in order (the feature the parent
                // split on), and then need no sort.
                bool sorted = true;
                if (set.random_splits) {
                    // The keys alone: a random threshold needs no sort here.
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::uint32_t k = rank[gather_rows[i]];
                        keys[i] = k;
                        lo = std::min(lo, k);
                        hi = std::max(hi, k);
                    }
                } else {
                    best_in_cur = false;
                    const Gathered g = gather_entries(rank, gather_rows, n, cur.data());
                    lo = g.lo;
                    hi = g.hi;
                    sorted = g.sorted;
                }
                std::size_t nl = 0;
                if (set.random_splits) {
                    const double span = vals[hi] - vals[lo];
                    // A span below epsilon admits no split; NaN (one infinite
                    // value throughout) neither.
                    if (!(span >= kSplitEpsilon)) continue;
                    // An infinite span admits no uniform draw.
                    if (!std::isfinite(span)) continue;
                    const double z = rng.uniform(vals[lo], vals[hi]);
                    // Rows at or below z go left: those whose rank is at most
                    // that of the largest distinct value <= z.
                    const std::uint32_t zr = static_cast<std::uint32_t>(
                        std::upper_bound(vals + lo, vals + hi + 1, z) - vals - 1);
                    if constexpr (Crit::kOrderFree) {
                        // Nothing depends on the rows' order: no sort, and the
                        // children get the two sides in node order.
                        const double g = crit.cut_gain(keys.data(), n, zr, nl);
                        if (nl == 0 || nl == n || !(g > best_gain)) continue;
                        best_gain = g;
                        std::uint32_t left_max = lo, right_min = hi;
                        for (std::size_t i = 0; i < n; ++i) {
                            const std::uint32_t key = keys[i];
                            if (key <= zr)
                                left_max = std::max(left_max, key);
                            else
                                right_min = std::min(right_min, key);
                        }
                        best_threshold = split_threshold(vals[left_max], vals[right_min]);
                        best_feature = f;
                        best_left = nl;
                        best_cut = zr;
                        split = true;
                        continue;
                    } else {
                        // Screened now, decided after the last candidate.
                        const auto [est, upper] = crit.cut_estimate(keys.data(), n, zr, nl);
                        if (nl != 0 && nl != n) screened.push_back({f, zr, lo, hi, est, upper});
                        continue;
                    }
                } else {
                    // A span below epsilon admits no split.
                    const TreeData::Gaps gaps = x.gaps(f);
                    if (lo == hi || !gaps.separated(lo, hi, [&] {
                            return std::pair{value_of_rank(x, f, lo, node_rows, n), value_of_rank(x, f, hi, node_rows, n)};
                        }))
                        continue;
                    if (!sorted) sort_entries(cur.data(), n, lo, hi, tmp.data(), count);
                    const auto value_at = [&](std::uint32_t pos) { return x.value(node_rows[pos], f); };
                    nl = scan(crit, cur.data(), n, gaps, value_at, best_gain, scan_first, scan_last);
                    if (nl == 0) continue;
                }
                best_threshold = split_threshold(x.value(node_rows[cur[nl - 1].pos], f), x.value(node_rows[cur[nl].pos], f));
                best_feature = f;
                best_left = nl;
                split = true;
                best_in_cur = true;
            }
            if constexpr (!Crit::kOrderFree) {
                if (by_index && !screened.empty()) {
                    // The exact gains decide, as if every candidate had been
                    // evaluated in order: the largest gain above 0 wins, the
                    // earliest candidate on ties. The likeliest winner is
                    // evaluated first; any other whose bound does not reach
                    // its gain cannot win and needs no sort.
                    std::size_t top = 0;
                    for (std::size_t c = 1; c < screened.size(); ++c)
                        if (screened[c].estimate > screened[top].estimate) top = c;
                    std::size_t champion = screened.size();
                    const auto consider = [&](std::size_t c) {
                        const Screened& s = screened[c];
                        const TreeData::Ranks rank = x.ranks(s.feature);
                        best_in_cur = false;
                        if (!gather_entries(rank, node_rows, n, cur.data()).sorted)
                            sort_entries(cur.data(), n, s.lo, s.hi, tmp.data(), count);
                        const std::size_t nl = static_cast<std::size_t>(
                            std::upper_bound(cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(n), s.cut,
                                             [](std::uint32_t r, const Entry& e) { return r < e.key; }) -
                            cur.begin());
                        const double g = crit.partition_gain(cur.data(), nl, n);
                        const bool earlier_tie = champion != screened.size() && g == best_gain && c < champion;
                        if (!(g > best_gain || earlier_tie)) return;
                        const double* vals = x.distinct(s.feature);
                        best_gain = g;
                        best_threshold = split_threshold(vals[cur[nl - 1].key], vals[cur[nl].key]);
                        best_feature = s.feature;
                        best_left = nl;
                        best_cut = s.cut;
                        champion = c;
                        split = true;
                        best_in_cur = true;
                    };
                    consider(top);
                    const double bar = best_gain;
                    for (std::size_t c = 0; c < screened.size(); ++c)
                        if (c != top && !(screened[c].upper < bar)) consider(c);
                }
            }
            if (split && (best_left < set.min_samples_leaf || n - best_left < set.min_samples_leaf)) split = false;
        }

        std::size_t idx;
        if (split) {
            b.feature_importances[best_feature] += best_gain * crit.size;
            idx = tree.add_split(best_feature, best_threshold);
            // Rows at or below the cut in the split feature go left, kept in
            // their order.
            const auto partition = [&](RowId* seg) {
                const TreeData::Ranks rank = x.ranks(best_feature);
                std::size_t l = 0, r = best_left;
                for (std::size_t i = 0; i < n; ++i) {
                    const RowId row = seg[i];
                    tmp[rank[row] <= best_cut ? l++ : r++].key = row;
                }
                for (std::size_t i = 0; i < n; ++i) seg[i] = tmp[i].key;
            };
            if (Crit::kOrderFree && set.random_splits) {
                partition(node_rows);
            } else {
                // The children's lists are the node's rows in the split
                // feature's sorted order.
                if (!best_in_cur) {
                    const Gathered g = gather_entries(x.ranks(best_feature), node_rows, n, cur.data());
                    if (!g.sorted) sort_entries(cur.data(), n, g.lo, g.hi, tmp.data(), count);
                }
                for (std::size_t i = 0; i < n; ++i) tmp[i].key = node_rows[cur[i].pos];
                for (std::size_t i = 0; i < n; ++i) node_rows[i] = tmp[i].key;
                if (by_index) partition(ordered.data() + w.begin);
            }
            stack.push_back({w.begin + best_left, w.end, w.depth + 1, idx, true});
            stack.push_back({w.begin, w.begin + best_left, w.depth + 1, idx, false});
        } else {
            idx = tree.nodes.size();
            crit.leaf(tree, node_rows, n);
        }
        if (w.parent != kNoParent) {
            if (w.right)
                tree.nodes[w.parent].right = idx;
            else
                tree.nodes[w.parent].left = idx;
        }
    }
    return tree;
}

void check_common(const TreeBuilder& b, const TreeData& x, std::span<const std::size_t> rows, std::size_t n_targets,
                  std::size_t n_weights) {
    ORVEX_REQUIRE(b.n_features == x.n_features(), "TreeBuilder: n_features differs from the data's column count");
    ORVEX_REQUIRE(b.feature_importances.size() == b.n_features,
                  "TreeBuilder: feature_importances needs one entry per feature");
    ORVEX_REQUIRE(b.settings.min_samples_split >= 1, "TreeBuilder: min_samples_split must be at least 1");
    ORVEX_REQUIRE(!(b.settings.quantile_rules && b.settings.random_splits),
                  "TreeBuilder: the quantile rules need exhaustive scans");
    ORVEX_REQUIRE(!b.settings.random_splits || x.has_distinct(),
                  "TreeBuilder: random thresholds need the data's distinct values");
    ORVEX_REQUIRE(rows.size() < std::numeric_limits<std::uint32_t>::max(), "TreeBuilder: row list too long");
    for (std::size_t r : rows)
        ORVEX_REQUIRE(r < x.n_rows() && r < n_targets && r < n_weights, "TreeBuilder: row index out of range");
}

void check_labels(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows, std::size_t n_classes) {
    ORVEX_REQUIRE(n_classes >= 1, "TreeBuilder: n_classes must be at least 1");
    for (std::size_t r : rows) ORVEX_REQUIRE(labels[r] < n_classes, "TreeBuilder: class label out of range");
}

void check_weights(std::span<const double> weights, std::span<const std::size_t> rows) {
    for (std::size_t r : rows)
        ORVEX_REQUIRE(weights[r] > 0 && std::isfinite(weights[r]), "TreeBuilder: weights must be positive and finite");
}

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

}  // namespace

std::vector<std::size_t> TreeBuilder::candidate_features(Rng& rng) const {
    if (settings.max_features && *settings.max_features < n_features)
        return rng.sample_indices(n_features, *settings.max_features);
    std::vector<std::size_t> all(n_features);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
}

Tree TreeBuilder::build_classifier(const TreeData& x, std::span<const std::uint64_t> labels,
                                   RowList rows, std::size_t n_classes, std::size_t depth,
                                   Rng& rng) {
    check_common(*this, x, rows.view(), labels.size(), kUnbounded);
    check_labels(labels, rows.view(), n_classes);
    Gini crit(labels.data(), n_classes, rows.view().size());
    return grow(*this, x, crit, rows, depth, rng);
}

Tree TreeBuilder::build_classifier_weighted(const TreeData& x, std::span<const std::uint64_t> labels,
                                            std::span<const double> weights, RowList rows,
                                            std::size_t n_classes, std::size_t depth, Rng& rng) {
    check_common(*this, x, rows.view(), labels.size(), weights.size());
    check_labels(labels, rows.view(), n_classes);
    check_weights(weights, rows.view());
    GiniWeighted crit(labels.data(), weights.data(), n_classes, rows.view().size());
    return grow(*this, x, crit, rows, depth, rng);
}

Tree TreeBuilder::build_regressor(const TreeData& x, std::span<const double> targets,
                                  RowList rows, std::size_t depth, Rng& rng) {
    check_common(*this, x, rows.view(), targets.size(), kUnbounded);
    Variance crit(targets.data(), rows.view().size());
    return grow(*this, x, crit, rows, depth, rng);
}

Tree TreeBuilder::build_target_list_regressor(const TreeData& x, std::span<const double> targets,
                                             RowList rows, std::size_t depth, Rng& rng) {
    check_common(*this, x, rows.view(), targets.size(), kUnbounded);
    VarianceTargetLists crit(targets.data(), rows.view().size());
    return grow(*this, x, crit, rows, depth, rng);
}

Tree TreeBuilder::build_regressor_weighted(const TreeData& x, std::span<const double> targets,
                                           std::span<const double> weights, RowList rows,
                                           std::size_t depth, Rng& rng) {
    check_common(*this, x, rows.view(), targets.size(), weights.size());
    check_weights(weights, rows.view());
    VarianceWeighted crit(targets.data(), weights.data(), rows.view().size());
    return grow(*this, x, crit, rows, depth, rng);
}

void require_finite_leaves(const Tree& tree, const Task& task) {
    for (const Tree::Node& n : tree.nodes)
        if (n.kind == Tree::Kind::ValueLeaf) require_finite_fit({&n.value, 1}, "leaf values", task);
}

}  // namespace orvex
