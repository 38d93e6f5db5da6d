// Target statistics of categorical columns: the ordered training copy, the
// encodings a model keeps, and their application to other rows.
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "learner/catboost/catboost.h"
#include "memory.h"

namespace orvex {

namespace {

struct CategorySums {
    double s = 0, c = 0;  // sum of y * weight, sum of weights
};

// Empty weights mean weight 1 for every row.
double row_weight(std::span<const double> w, std::size_t r) { return w.empty() ? 1.0 : w[r]; }

void require_cat_inputs(const Matrix& x, std::span<const double> y, std::span<const std::size_t> cat,
                        std::span<const double> w) {
    ORVEX_REQUIRE(y.size() == x.rows() && (w.empty() || w.size() == x.rows()),
                  "target statistics: one target (and weight) per row expected");
    for (std::size_t j : cat) ORVEX_REQUIRE(j < x.cols(), "target statistics: a categorical column beyond the matrix");
}

}  // namespace

// Rows are visited in one random permutation shared by every categorical column. Each cell gets (s
// + prior * a) / (c + a) over the earlier rows of its category, so a row never sees its own
// target. For example, with prior 0.5 and a 1, the first row of a category gets 0.5; if its y is 1
// with weight 1, the next row gets 1.5 / 2 = 0.75.
Matrix ordered_target_encode(const Matrix& x, std::span<const double> y, std::span<const std::size_t> cat,
                             double prior, double a, std::span<const double> w, Rng& rng) {
    require_cat_inputs(x, y, cat, w);
    Matrix out = x;
    if (cat.empty()) return out;
    const std::size_t n = x.rows();
    std::vector<std::size_t> order = allocate<std::size_t>(n, "row indices");
    std::iota(order.begin(), order.end(), std::size_t{0});
    rng.shuffle(order);
    const double pa = prior * a;
    std::unordered_map<std::int64_t, CategorySums> sums;
    for (std::size_t j : cat) {
        sums.clear();
        for (std::size_t r : order) {
            const double v = x(r, j);
            // NaN cells keep NaN and add nothing to any category's sums.
            if (std::isnan(v)) continue;
            CategorySums& cs = sums[category_code(v)];
            // The cell is written before the row's own target is added; swapping the two steps
            // would leak that target into its own encoding.
            out(r, j) = (cs.s + pa) / (cs.c + a);
            const double wr = row_weight(w, r);
            cs.s += y[r] * wr;
            cs.c += wr;
        }
    }
    return out;
}

// Unlike the ordered copy, every row counts toward its category, and each category seen in a
// column gets one encoding with the same smoothing formula.
CatEncodingMap build_final_encodings(const Matrix& x, std::span<const double> y, std::span<const std::size_t> cat,
                                     double prior, double a, std::span<const double> w) {
    require_cat_inputs(x, y, cat, w);
    CatEncodingMap out;
    const double pa = prior * a;
    std::unordered_map<std::int64_t, CategorySums> sums;
    for (std::size_t j : cat) {
        sums.clear();
        for (std::size_t r = 0; r < x.rows(); ++r) {
            const double v = x(r, j);
            if (std::isnan(v)) continue;
            CategorySums& cs = sums[category_code(v)];
            const double wr = row_weight(w, r);
            cs.s += y[r] * wr;
            cs.c += wr;
        }
        std::unordered_map<std::int64_t, double>& column = out.columns[j];
        column.clear();
        column.reserve(sums.size());
        for (const auto& [code, cs] : sums) column.emplace(code, (cs.s + pa) / (cs.c + a));
    }
    return out;
}

// NaN cells stay NaN; every other cell of an encoded column goes through encode_cell with `prior`
// passed as its third argument.
Matrix CatBoost::encode_eval(const Matrix& x, const CatEncodingMap& map, double prior) {
    Matrix out = x;
    for (const auto& [j, codes] : map.columns) {
        ORVEX_REQUIRE(j < x.cols(), "encode_eval: an encoded column beyond the matrix");
        for (std::size_t r = 0; r < x.rows(); ++r) {
            double& v = out(r, j);
            if (!std::isnan(v)) v = encode_cell(codes, v, prior);
        }
    }
    return out;
}

}  // namespace orvex
