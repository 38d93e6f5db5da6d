// Prints what one-side sampling, the row and feature samples and the draw
// order of leaf-wise training compute on small hand-made inputs, one
// "key<TAB>values" line per result.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "learner/hist/bins.h"
#include "learner/lightgbm/lightgbm.h"
#include "random.h"
#include "task/task.h"

using namespace orvex;

namespace {

// Quiet NaN, used as a gradient in the "ties" and long cases and as a sampling rate in "rows.nan".
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Prints the key, a tab, then each value converted to double and formatted by fmt_num, separated
// by single spaces; an empty vector prints only the key and the tab.
template <class T>
void show(const std::string& key, const std::vector<T>& v) {
    std::printf("%s\t", key.c_str());
    for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? " %s" : "%s", fmt_num(static_cast<double>(v[i])).c_str());
    std::printf("\n");
}

// Returns 0..n-1, the identity row list, so the sampler sees every row in its natural order;
// iota(0) is empty.
std::vector<std::size_t> iota(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// "<key>.rows", "<key>.weights" and "<key>.next" (the generator's next
// output, to see how much was drawn).
void goss(const std::string& key, double top, double other, const std::vector<double>& g,
          const std::vector<std::size_t>& rows) {
    // A fresh generator seeded with 7 for each case keeps the cases independent, so ".next" shows
    // only what this one call consumed.
    Rng rng(7);
    const LightGBM::GossSample s = LightGBM::goss_sample(top, other, g, rows, rng);
    show(key + ".rows", s.rows);
    show(key + ".weights", s.weights);
    // Compared with "fresh.next" (the first output of an unused Rng(7)), this shows whether
    // goss_sample drew from the generator and roughly how often.
    std::printf("%s.next\t%llu\n", key.c_str(), static_cast<unsigned long long>(rng.next_u64()));
}

// The single-leaf tree weights of a fit, one per tree.
std::vector<double> leaf_weights(const TrainedModel& m) {
    std::vector<double> out;
    // The reference dynamic_cast throws std::bad_cast if the model is not a TrainedLightGBM;
    // nodes[0] is the root, whose value is the leaf weight when the tree has no split.
    for (const XGBTree& t : dynamic_cast<const TrainedLightGBM&>(m).trees) out.push_back(t.nodes[0].value);
    return out;
}

// -sum(g w) / sum(h w) over the sampled rows: what a single-leaf tree holds.
double leaf_of(const std::vector<double>& g, const std::vector<double>& h, const LightGBM::GossSample& s) {
    double gs = 0, hs = 0;
    for (std::size_t r : s.rows) {
        // Weights are indexed by row number, not by position in s.rows, so s.weights must have an
        // entry at every sampled row index.
        gs += g[r] * s.weights[r];
        hs += h[r] * s.weights[r];
    }
    // The 1e-12 floor keeps an empty sample or a zero hessian sum from dividing by zero; with no
    // rows the leaf comes out as -0.
    return -gs / std::max(hs, 1e-12);
}

// Trains single-leaf trees and replays the draws of each round by hand in
// the documented order; "<key>.fit" and "<key>.replay" must agree.
void draw_order(const std::string& key, bool multiclass) {
    // Features are sin(i*(j+3)) and labels cycle 0,1,2, so the class counts are 14, 13 and 13.
    const std::size_t n = 40, p = 3, rounds = 3;
    std::vector<double> xv(n * p);
    std::vector<double> yv(n);
    std::vector<std::uint64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) xv[i * p + j] = std::sin(static_cast<double>(i * (j + 3)));
        yv[i] = std::cos(static_cast<double>(i)) * static_cast<double>(i % 7);
        labels[i] = i % 3;
    }
    LightGBM::Config c;
    c.n_estimators = rounds;
    // One leaf makes each tree's weight depend only on which rows and weights were sampled, and
    // learning_rate 1 adds it unscaled, so the replay can rebuild it from the draws alone.
    c.num_leaves = 1;
    c.learning_rate = 1.0;
    c.row_sample_rate = 0.6;
    c.col_sample_rate = 0.5;
    c.top_rate = 0.2;
    c.other_rate = 0.3;
    c.seed = 11;
    LightGBM learner(c);
    const Matrix x(n, p, xv);
    std::vector<double> fit;
    if (multiclass)
        fit = leaf_weights(*learner.train_classif(ClassificationTask::make("t", x, labels)));
    else
        fit = leaf_weights(*learner.train_regress(RegressionTask::make("t", x, yv)));
    show(key + ".fit", fit);

    // The replay starts a generator from the same seed, so fit and replay agree only if the
    // learner draws the same sequence from it.
    Rng rng(c.seed);
    const std::size_t k = multiclass ? 3 : 1;
    std::vector<double> scores(n * k);
    // Regression starts every row at the mean of y; multiclass starts at the log class frequency,
    // e.g. log(14/40) for class 0.
    if (!multiclass) {
        double mean = 0;
        for (double v : yv) mean += v;
        for (double& s : scores) s = mean / static_cast<double>(n);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                std::size_t count = 0;
                for (std::uint64_t l : labels) count += l == j;
                scores[i * k + j] = std::log(static_cast<double>(count) / static_cast<double>(n));
            }
    }
    std::vector<double> replay;
    for (std::size_t r = 0; r < rounds; ++r) {
        std::vector<std::vector<double>> g(k, std::vector<double>(n)), h(k, std::vector<double>(n));
        for (std::size_t i = 0; i < n; ++i) {
            if (!multiclass) {
                // Squared error: gradient is score minus target, hessian 1.
                g[0][i] = scores[i] - yv[i];
                h[0][i] = 1.0;
                continue;
            }
            // Softmax with the row maximum subtracted keeps exp from overflowing; gradient is p
            // minus the one-hot label, hessian p(1-p) floored at 1e-15.
            double mx = -INFINITY, sum = 0;
            for (std::size_t j = 0; j < k; ++j) mx = std::max(mx, scores[i * k + j]);
            std::vector<double> e(k);
            for (std::size_t j = 0; j < k; ++j) sum += e[j] = std::exp(scores[i * k + j] - mx);
            for (std::size_t j = 0; j < k; ++j) {
                const double pj = e[j] / sum;
                g[j][i] = pj - (labels[i] == j ? 1.0 : 0.0);
                h[j][i] = std::max(pj * (1.0 - pj), 1e-15);
            }
        }
        std::vector<std::size_t> rows;
        // Multiclass draws columns then rows once per round, before any class; regression draws
        // rows first and columns after each GOSS. The column sample is discarded because a single
        // leaf uses no features; it only advances the generator.
        if (multiclass) {
            LightGBM::sample_cols(c.col_sample_rate, rng, p);
            rows = LightGBM::sample_rows(c.row_sample_rate, rng, n);
        } else {
            rows = LightGBM::sample_rows(c.row_sample_rate, rng, n);
        }
        for (std::size_t j = 0; j < k; ++j) {
            // Every class shares the round's row sample but uses its own gradients, and the
            // classes take draws from the one generator in class order.
            const LightGBM::GossSample s = LightGBM::goss_sample(c.top_rate, c.other_rate, g[j], rows, rng);
            if (!multiclass) LightGBM::sample_cols(c.col_sample_rate, rng, p);
            const double w = leaf_of(g[j], h[j], s);
            replay.push_back(w);
            // Every row's score moves by w, not only the sampled rows, since the single leaf
            // covers all of them.
            for (std::size_t i = 0; i < n; ++i) scores[i * k + j] += w;
        }
    }
    show(key + ".replay", replay);
}

}  // namespace

int main() {
    // The documented example: 10 rows, top_rate 0.25, other_rate 0.5.
    const std::vector<double> g10 = {0.1, -5, 0.2, 4, -0.3, 0.4, 3, -0.5, 0.6, 0.7};
    // The rates are fractions of the given rows; the cases that follow vary them: all kept as top,
    // top only, and nothing kept.
    goss("example", 0.25, 0.5, g10, iota(10));
    // An unsorted subset whose |g| values are 0.6, 0.2 and 0.4 shows whether the kept rows come
    // out ordered by |g| rather than as given.
    goss("identity", 1.0, 0.0, g10, {8, 2, 5});
    goss("all_sorted", 1.0, 0.5, g10, iota(10));
    goss("top_only", 0.5, 0.0, g10, iota(10));
    goss("none", 0.0, 0.0, g10, iota(10));
    // Equal |gradient| keeps the given order; NaN goes last.
    goss("ties", 0.5, 0.0, {1, -2, 2, kNaN, -1, 2}, iota(6));
    {
        // Long lists are ordered block-wise in parallel: still descending
        // |g|, ties in the given order, NaN last.
        const std::size_t n = 200000;
        // 200000 gradients give enough rows to take the block-wise path that the comment above
        // describes.
        std::vector<double> g(n);
        Rng src(3);
        for (std::size_t i = 0; i < n; ++i)
            g[i] = i % 997 == 0 ? kNaN : std::round((src.next_f64() - 0.5) * 200.0) / 10.0;
        Rng rng(7);
        // A top_rate of 1 keeps every row as top, so s.rows is the full sorted order.
        const LightGBM::GossSample s = LightGBM::goss_sample(1.0, 0.5, g, iota(n), rng);
        bool ok = s.rows.size() == n;
        // Each adjacent pair must be NaN then NaN with rising row number, or descending |g| with
        // ties in rising row number. A number followed by NaN leaves ok unchanged, and NaN
        // followed by a number fails.
        for (std::size_t i = 1; ok && i < n; ++i) {
            const double a = std::abs(g[s.rows[i - 1]]), b = std::abs(g[s.rows[i]]);
            if (std::isnan(a))
                ok = std::isnan(b) && s.rows[i - 1] < s.rows[i];
            else if (!std::isnan(b))
                ok = a > b || (a == b && s.rows[i - 1] < s.rows[i]);
        }
        std::printf("long.sorted\t%d\n", ok ? 1 : 0);
    }
    {
        // One generator is shared by the four calls, so each printed sample also depends on the
        // draws made before it.
        Rng rng(7);
        show("rows.half", LightGBM::sample_rows(0.5, rng, 10));
        show("rows.zero", LightGBM::sample_rows(0.0, rng, 10));
        // A NaN row rate and a negative column rate show what the samplers return for rates
        // outside [0, 1].
        show("rows.nan", LightGBM::sample_rows(kNaN, rng, 4));
        show("cols.neg", LightGBM::sample_cols(-1.0, rng, 5));
    }
    {
        Rng rng(7);
        // The first output of an unused Rng(7), the baseline for every ".next" line.
        std::printf("fresh.next\t%llu\n", static_cast<unsigned long long>(rng.next_u64()));
    }
    draw_order("reg", false);
    draw_order("multi", true);
    return 0;
}
