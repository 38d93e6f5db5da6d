// Prints what histogram binning, split search and the growth of one
// depth-wise tree compute on small hand-made inputs, one "key<TAB>values"
// line per result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "kernels/radix_sort.h"
#include "learner/hist/bins.h"
#include "learner/hist/split.h"
#include "learner/xgboost/xgboost.h"
#include "learner/xgboost/tree.h"
#include "random.h"

using namespace orvex;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

void show(const std::string& key, const std::vector<double>& v) {
    std::printf("%s\t", key.c_str());
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %s" : "%s", fmt_num(v[i]).c_str());
    std::printf("\n");
}

Matrix column(const std::vector<double>& v) { return Matrix(v.size(), 1, v); }

// Gives 0, 1, ..., n - 1 as doubles, so range(n) has n distinct values.
std::vector<double> range(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
    return v;
}

// "<key>.cuts", "<key>.codes" and "<key>.cat" (the category count, or -1).
void bins(const std::string& key, const Matrix& x, std::size_t max_bins, const std::vector<FeatureType>& types,
          std::size_t f = 0, bool codes = true) {
    // Bins are built for every column of x with max_bins and types applied together, while only
    // feature f is printed.
    const HistBins b = HistBins::build_typed(x, max_bins, types);
    show(key + ".cuts", b.cuts[f]);
    if (codes) {
        std::vector<double> c;
        for (std::uint8_t v : b.codes(f)) c.push_back(v);
        show(key + ".codes", c);
    }
    show(key + ".cat", {b.n_categories[f] ? static_cast<double>(*b.n_categories[f]) : -1.0});
}

// The tree as "kind feature threshold-or-weight nan_left | ..." in node order,
// categories as "cats c1 c2 ...".
void tree(const std::string& key, const XGBTree& t) {
    std::printf("%s\t", key.c_str());
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const auto& n = t.nodes[i];
        if (i) std::printf(" | ");
        // Leaves print only their weight; other nodes also print their two child indices after the
        // nan flag, then any categories from left_cats.
        if (n.kind == XGBTree::Kind::Leaf) {
            std::printf("leaf %s", fmt_num(n.value).c_str());
            continue;
        }
        std::printf("%s %u %s %d %u %u", n.kind == XGBTree::Kind::Split ? "split" : "cat", n.feature,
                    fmt_num(n.value).c_str(), n.nan_goes_left ? 1 : 0, n.left, n.right);
        for (std::uint16_t c : t.left_cats(n)) std::printf(" %u", unsigned{c});
    }
    std::printf("\n");
}

struct Grown {
    XGBTree tree;
    std::vector<double> gains;
};

Grown grow(const XGBoost::Config& c, const Matrix& x, const std::vector<FeatureType>& types,
           const std::vector<double>& g, const std::vector<double>& h, std::size_t bin_budget = 256) {
    // Bins use bin_budget, independent of the config's max_bins, and the tree grows on every row
    // and every column.
    const HistBins b = HistBins::build_typed(x, bin_budget, types);
    std::vector<std::size_t> rows(x.rows()), cols(x.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    for (std::size_t j = 0; j < cols.size(); ++j) cols[j] = j;
    auto [t, gains] = XGBoost::build_one_tree(c, x, b, g, h, rows, cols);
    return {std::move(t), std::move(gains)};
}

// The radix sort of values against std::sort: one list sorted as one block,
// one by several; both hold both zeros, infinities, subnormals and repeats.
void radix_doubles(const char* key, std::size_t n) {
    // Seeded with n, so each size draws its own values but repeats them on every run. Every fifth
    // value comes from special; the rest are multiples of 0.37 between -370 and 370, so repeats
    // are common.
    Rng rng(n);
    const double special[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 4.9e-324, -4.9e-324, 1.0, -1.0};
    std::vector<double> a(n);
    for (std::size_t i = 0; i < n; ++i)
        a[i] = i % 5 == 0 ? special[rng.next_u64() % 8] : (static_cast<double>(rng.next_u64() % 2001) - 1000) * 0.37;
    std::vector<double> want = a, tmp(n);
    std::sort(want.begin(), want.end());
    radix_sort_doubles(a.data(), n, tmp.data());
    bool same = true, zeros_ordered = true;
    for (std::size_t i = 0; i < n; ++i) {
        // == treats -0.0 and +0.0 as equal, so the sign order of zeros needs the separate check
        // below.
        same = same && a[i] == want[i];
        // -0.0 comes before +0.0.
        if (i && a[i] == 0 && a[i - 1] == 0) zeros_ordered = zeros_ordered && !(std::signbit(a[i]) && !std::signbit(a[i - 1]));
    }
    std::printf("%s\t%s %s\n", key, same ? "sorted" : "wrong", zeros_ordered ? "zeros" : "zeros-wrong");
}

}  // namespace

int main() {
    const std::vector<FeatureType> numeric;
    radix_doubles("radix.one_block", 3000);
    radix_doubles("radix.blocks", 300000);
    // ---- binning
    bins("bin.constant", column({7, 7, 7}), 256, numeric);
    bins("bin.all_nan", column({kNaN, kNaN}), 256, numeric);
    bins("bin.no_rows", Matrix(0, 1), 256, numeric);
    bins("bin.five", column({1, 2, 3, 4, 5}), 256, numeric);
    bins("bin.infinite", column({-kInf, 1, kInf}), 256, numeric);
    bins("bin.inf_twice", column({1, kInf}), 256, numeric);
    bins("bin.zeros", column({1, 0.0, -0.0, 2}), 256, numeric);
    // Both zero signs appear in both orders, to show whether the cuts depend on which zero comes
    // first.
    bins("bin.neg_zero_first", column({-1, -0.0, 0.0, 1}), 256, numeric);
    bins("bin.pos_zero_first", column({-1, 0.0, -0.0, 1}), 256, numeric);
    // Distinct-value counts just below, at and above the budget of 256; each line prints the bin
    // count, the first three cuts and the code of the last row.
    for (std::size_t nd : {255, 256, 300, 1000}) {
        const HistBins b = HistBins::build_typed(column(range(nd)), 256, numeric);
        show("bin.distinct" + std::to_string(nd), {static_cast<double>(b.n_bins(0)), b.cuts[0][0], b.cuts[0][1],
                                                   b.cuts[0][2], static_cast<double>(b.code(nd - 1, 0))});
    }
    // Budgets of 0, 1 and 1000 on 1000 distinct values; only the resulting bin count is printed.
    for (std::size_t mb : {0, 1, 1000}) {
        const HistBins b = HistBins::build_typed(column(range(1000)), mb, numeric);
        show("bin.max_bins" + std::to_string(mb), {static_cast<double>(b.n_bins(0))});
    }
    bins("bin.cat0", column({0, 5, kNaN}), 256, {FeatureType::categorical(0)});
    bins("bin.cat10", column({3.9, -2, 300, kNaN}), 256, {FeatureType::categorical(10)});
    // A category count of 1000 with values that are not small integers, up to 1e300.
    bins("bin.cat1000", column({3.9, -2, 300, 1e300}), 256, {FeatureType::categorical(1000)}, 0, true);
    {
        // Two columns, one feature type: the second column is numeric.
        Matrix x(2, 2, {1, 2, 3, 4});
        bins("bin.short_types", x, 256, {FeatureType::categorical(5)}, 1);
    }

    // ---- split search on values 1..5 (gradients favour {1, 2} on the left)
    const Matrix five = column({1, 2, 3, 4, 5});
    // Rows 1 and 2 have gradient -2 and the rest sum to 4, so a cut after value 2 separates the
    // two signs.
    const std::vector<double> g5 = {-2, -2, 1, 1, 2}, h5 = {1, 1, 1, 1, 1};
    XGBoost::Config c;
    c.max_depth = 1;
    tree("split.exact", grow(c, five, numeric, g5, h5).tree);
    c.max_bins = 4;  // five rows now grow on histograms
    tree("split.hist", grow(c, five, numeric, g5, h5).tree);
    {
        const HistBins b = HistBins::build_typed(five, 256, numeric);
        const std::vector<std::size_t> rows = {0, 1, 2, 3, 4};
        // Histogram over all five rows with no weights, reused by every split query below.
        const FeatureHistogram fh = accumulate_histogram(b, 0, g5, h5, {}, rows);
        SplitParams p;
        // The fourth argument is the monotone constraint: 0 here, +1 and -1 in the calls below.
        const auto s = best_numeric_split(fh.sums(), 0, b.cuts[0], 0, p, MonotoneWeights::LeafWeight);
        show("split.bin", {static_cast<double>(s->bin), s->threshold, s->gain, s->nan_goes_left ? 1.0 : 0.0});
        p.gamma = 100;
        // Prints 1 when a split survives gamma = 100 and 0 when none does.
        show("split.gamma", {best_numeric_split(fh.sums(), 0, b.cuts[0], 0, p, MonotoneWeights::LeafWeight) ? 1.0 : 0.0});
        p.gamma = 0;
        p.min_child_weight = 2.6;  // above half the hessian total of 5
        show("split.min_child", {best_numeric_split(fh.sums(), 0, b.cuts[0], 0, p, MonotoneWeights::LeafWeight) ? 1.0 : 0.0});
        p.min_child_weight = 1;
        // Constraint +1: a left side heavier than the right is skipped.
        show("split.mono_up", {best_numeric_split(fh.sums(), 0, b.cuts[0], 1, p, MonotoneWeights::LeafWeight) ? 1.0 : 0.0});
        const auto down = best_numeric_split(fh.sums(), 0, b.cuts[0], -1, p, MonotoneWeights::LeafWeight);
        show("split.mono_down", {static_cast<double>(down->bin)});
        // Rows 2 to 4 weigh 2, so the printed sums show how weights enter the gradient and hessian
        // bins.
        const std::vector<double> w = {1, 1, 2, 2, 2};
        const FeatureHistogram weighted = accumulate_histogram(b, 0, g5, h5, w, rows);
        show("split.weighted_sums", {weighted.grad(2), weighted.hess(4), weighted.missing_hess()});
    }
    {
        // Missing rows: their hessian decides whether missing-left is tried.
        const Matrix x = column({1, 2, 3, 4, kNaN, kNaN});
        // The two missing rows have gradient -2, pulling the same way as values 1 and 2.
        const std::vector<double> g = {-2, -2, 2, 2, -2, -2}, h = {1, 1, 1, 1, 1, 1};
        XGBoost::Config cm;
        cm.max_depth = 1;
        tree("split.missing_exact", grow(cm, x, numeric, g, h).tree);
        cm.max_bins = 2;
        tree("split.missing_hist", grow(cm, x, numeric, g, h).tree);
        // Zero hessian on the missing rows, the case the block's comment turns on.
        const std::vector<double> h0 = {1, 1, 1, 1, 0, 0};
        tree("split.missing_zero_hess", grow(cm, x, numeric, g, h0).tree);
    }
    {
        // Exact search never cuts between values closer than epsilon.
        const Matrix x = column({0, 1e-17, 0, 1e-17});
        // Values 0 and 1e-17 alternate with opposite gradients, so the only useful cut would fall
        // within epsilon.
        const std::vector<double> g = {-1, 1, -1, 1}, h = {1, 1, 1, 1};
        XGBoost::Config ce;
        ce.max_depth = 1;
        tree("split.epsilon", grow(ce, x, numeric, g, h).tree);
    }
    {
        // Categorical: categories 1 and 3 pull down, 0 and 2 up.
        const Matrix x = column({0, 1, 2, 3, 0, 1, 2, 3, kNaN});
        // The last row is missing and has zero gradient.
        const std::vector<double> g = {2, -2, 1, -1, 2, -2, 1, -1, 0}, h(9, 1.0);
        XGBoost::Config cc;
        cc.max_depth = 1;
        tree("split.cat_exact", grow(cc, x, {FeatureType::categorical(4)}, g, h).tree);
        cc.max_bins = 4;
        tree("split.cat_hist", grow(cc, x, {FeatureType::categorical(4)}, g, h).tree);
        // The last category goes left: the node is stored mirrored.
        const std::vector<double> g2 = {2, 2, -1, -2, 2, 2, -1, -2, 0};
        tree("split.cat_mirrored", grow(cc, x, {FeatureType::categorical(4)}, g2, h).tree);
        const std::vector<double> hz = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // one category of positive hessian
        tree("split.cat_one", grow(cc, x, {FeatureType::categorical(4)}, g, hz).tree);
    }
    {
        // Ties between two identical features: the direct histogram search
        // keeps the first, the exact and the pool search the last.
        std::vector<double> data, g, h;
        const std::size_t n = 600;
        Rng rng(5);
        for (std::size_t i = 0; i < n; ++i) {
            // Both columns hold the same value in 0..49. Gradients are 3 below 10, -1 from 10 to
            // 29 and 1 above, plus noise under 0.1, so the two features tie on every split.
            const double v = std::floor(rng.next_f64() * 50);
            data.push_back(v);
            data.push_back(v);
            g.push_back((v < 10 ? 3.0 : v < 30 ? -1.0 : 1.0) + 0.1 * rng.next_f64());
            h.push_back(1.0);
        }
        const Matrix x(n, 2, data);
        XGBoost::Config ct;
        ct.max_depth = 2;
        tree("tie.hist", grow(ct, x, numeric, g, h).tree);
        // With max_bins at the row count, the rows no longer exceed it, which moves the same data
        // to the exact search, as in the 256/257 case below.
        ct.max_bins = n;
        tree("tie.exact", grow(ct, x, numeric, g, h).tree);
    }
    {
        // 256 rows grow exactly, 257 on histograms.
        for (std::size_t n : {256, 257}) {
            std::vector<double> v = range(n), g(n), h(n, 1.0);
            // Gradients change sign after row 99, giving one clear cut on either growth path.
            for (std::size_t i = 0; i < n; ++i) g[i] = i < 100 ? -1.0 : 1.0;
            XGBoost::Config cn;
            cn.max_depth = 1;
            tree("grow." + std::to_string(n), grow(cn, column(v), numeric, g, h).tree);
        }
    }
    {
        XGBoost::Config cl;
        cl.max_depth = 0;
        // Depth 0 allows no split, so the root is printed as a single leaf.
        tree("leaf.depth0", grow(cl, five, numeric, g5, h5).tree);
        cl.max_depth = 6;
        cl.alpha = 0.5;
        cl.min_child_weight = 100;  // no split: one leaf over the rows
        tree("leaf.alpha_small", grow(cl, column({1, 2}), numeric, {0.1, 0.2}, {1, 1}).tree);
        cl.lambda = 1;
        tree("leaf.alpha", grow(cl, column({1, 2, 3}), numeric, {-1, -0.5, -0.5}, {1, 1, 1}).tree);
        cl.alpha = 0;
        cl.min_child_weight = 1;
        // A single row cannot be split, so the printed tree is its leaf.
        tree("leaf.one_row", grow(cl, column({1}), numeric, {-1}, {1}).tree);
        // Depth 6 with alpha 0 on the five rows, printing the gains build_one_tree returns.
        const Grown gr = grow(cl, five, numeric, g5, h5);
        show("gains.five", gr.gains);
    }
    {
        // Monotone +1 on a feature whose gradients ask for a decreasing fit:
        // no split is admissible, the root stays a leaf.
        XGBoost::Config cm;
        cm.max_depth = 2;
        // One constraint entry for the one feature, while the gradients rise from -2 to 2.
        cm.monotone_constraints = std::vector<std::int8_t>{1};
        tree("mono.blocked", grow(cm, five, numeric, {-2, -1, 0, 1, 2}, h5).tree);
        // Constraint +1 with an increasing fit: the children's bounds split at
        // the midpoint of the two side weights.
        cm.max_depth = 2;
        // Six rows with gradients falling from 3 to -3, the increasing fit that the constraint
        // allows.
        tree("mono.bounded", grow(cm, column({1, 2, 3, 4, 5, 6}), numeric, {3, 2, 1, -1, -2, -3}, {1, 1, 1, 1, 1, 1}).tree);
    }
    {
        Rng rng(1);
        auto [rows, cols] = XGBoost::sample(rng, 10, 10, 0.5, 0.01);
        show("sample.rows", std::vector<double>(rows.begin(), rows.end()));
        show("sample.cols", std::vector<double>(cols.begin(), cols.end()));
        // Two generators share a seed. If sampling with both fractions at 1 draws nothing, their
        // next values match and 1 is printed.
        Rng untouched(1), fresh(1);
        auto [all_rows, all_cols] = XGBoost::sample(untouched, 4, 3, 1.0, 1.0);
        show("sample.all", std::vector<double>(all_rows.begin(), all_rows.end()));
        show("sample.all_cols", std::vector<double>(all_cols.begin(), all_cols.end()));
        show("sample.no_draw", {static_cast<double>(untouched.next_u64() == fresh.next_u64())});
    }
    return 0;
}
