/*
 * Estimates how much each feature moves one model output for each task row, by sampling feature
 * orders against background rows drawn from the same data. For every explained row and every
 * background row it makes three passes: each starts from the background row, switches the
 * explained row's features in one at a time in a shuffled order, and credits each feature with the
 * change in output at its switch. A small output object (regression value or one class's
 * probability) checks every prediction before reading a row from it. The background and its mean
 * output are computed once and shared by all rows. A single order generator runs through all rows
 * in sequence, so a row's orders depend on the rows explained before it.
 */
#include "importance/shap.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "cancel.h"
#include "error.h"

namespace orvex {

namespace {

// Fixed so that repeated calls on the same data pick the same background rows.
constexpr std::uint64_t kBackgroundSeed = 42;
// The feature orders' generator; any fixed value other than the background's.
constexpr std::uint64_t kPermutationSeed = 0x5eed0f5a9;
// Working rows are predicted in batches of at most this many cells (and at
// least one pass): one predict call per batch instead of one per row gives
// the same values, since every model predicts each row on its own.
constexpr std::size_t kBatchCells = std::size_t{1} << 18;

// The explained output of one prediction row.
struct RegressionOutput {
    // Called on every prediction before `at` reads it, so a prediction of the wrong kind raises a
    // library error instead of reaching std::get.
    void check(const Prediction& p) const {
        if (!std::holds_alternative<RegressionPrediction>(p))
            raise(OrvexError::incompatible_prediction("Expected regression"));
    }
    double at(const Prediction& p, std::size_t row) const { return std::get<RegressionPrediction>(p).values[row]; }
};

// Reads column `target_class` of the probability matrix; `check` must pass before `at` is used.
struct ClassOutput {
    std::uint64_t target_class;
    void check(const Prediction& p) const {
        const auto* c = std::get_if<ClassificationPrediction>(&p);
        if (!c || !c->probabilities) raise(OrvexError::incompatible_prediction("Requires probabilities"));
        // The width of the probability rows, when there are rows to read.
        if (c->probabilities->rows > 0 && target_class >= c->probabilities->cols)
            raise_invalid(format("target_class {} out of range", target_class));
    }
    double at(const Prediction& p, std::size_t row) const {
        return std::get<ClassificationPrediction>(p).probabilities->row(row)[target_class];
    }
};

// Shared driver for both output kinds; Output supplies check(prediction) and at(prediction, row).
template <class TaskT, class Output>
std::vector<ShapValues> shap_rows(const TrainedModel& model, const TaskT& task, std::uint64_t n_background,
                                  const Output& out) {
    const std::size_t n = task.n_rows(), p = task.n_cols();
    const std::vector<std::size_t> bg = sample_background_indices(n, n_background);
    const std::size_t b_rows = bg.size();
    Matrix background(b_rows, p);
    for (std::size_t b = 0; b < b_rows; ++b)
        for (std::size_t j = 0; j < p; ++j) background(b, j) = task.x(bg[b], j);
    // One predict call for the whole background; its mean output becomes every row's base_value.
    const Prediction bp = model.predict(background);
    out.check(bp);
    double base = 0;
    for (std::size_t b = 0; b < b_rows; ++b) base += out.at(bp, b);
    base /= static_cast<double>(b_rows);

    // Each explained row makes 3 passes per background row; a pass is p + 1
    // working rows (the background row, then one feature switched at a time).
    const std::size_t passes = 3 * b_rows;
    const std::size_t pass_rows = p + 1;
    // Passes per predict call, each pass taking pass_rows * p cells; e.g. p = 9 gives 10 * 9 = 90
    // cells, so 262144 / 90 = 2912 passes per batch, and 100 background rows (300 passes) fit in
    // one call.
    const std::size_t per_batch = std::max<std::size_t>(1, kBatchCells / (pass_rows * p));
    // Created once for all rows, so its state carries from one explained row to the next.
    Rng perm(kPermutationSeed);
    std::vector<std::size_t> order(p), orders;
    std::vector<ShapValues> result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = task.x.row(i);
        Matrix one(1, p, std::vector<double>(row, row + p));
        const Prediction own = model.predict(one);
        out.check(own);
        ShapValues sv;
        sv.prediction = out.at(own, 0);
        sv.base_value = base;
        sv.feature_names = task.feature_names;
        sv.values.assign(p, 0.0);
        // Each row's shuffles start again from the identity order, while the generator keeps its
        // state.
        std::iota(order.begin(), order.end(), std::size_t{0});
        for (std::size_t first = 0; first < passes; first += per_batch) {
            cancel_point();
            const std::size_t count = std::min(per_batch, passes - first);
            Matrix work(count * pass_rows, p);
            orders.resize(count * p);
            for (std::size_t q = 0; q < count; ++q) {
                // With one feature there is only one order, so nothing is drawn.
                if (p > 1) perm.shuffle(order);
                std::copy(order.begin(), order.end(), orders.begin() + q * p);
                // Three consecutive passes share a background row: passes 0, 1, 2 use background
                // row 0, passes 3, 4, 5 use row 1.
                const double* b_row = background.row((first + q) / 3);
                double* w = work.row(q * pass_rows);
                std::copy(b_row, b_row + p, w);
                // Working row k + 1 copies row k and takes the explained value of feature
                // order[k], so the last of the p + 1 rows equals the explained row.
                for (std::size_t k = 0; k < p; ++k) {
                    double* next = w + p;
                    std::copy(w, w + p, next);
                    next[order[k]] = row[order[k]];
                    w = next;
                }
            }
            const Prediction wp = model.predict(work);
            out.check(wp);
            for (std::size_t q = 0; q < count; ++q) {
                // Each feature gets the output difference across its own switch. Within a pass
                // these sum to f(explained row) - f(background row), so after averaging the values
                // sum to prediction - base_value, since every background row is used exactly three
                // times.
                double prev = out.at(wp, q * pass_rows);
                for (std::size_t k = 0; k < p; ++k) {
                    const double next = out.at(wp, q * pass_rows + k + 1);
                    sv.values[orders[q * p + k]] += next - prev;
                    prev = next;
                }
            }
        }
        // Averages over all 3 * b_rows passes, including the passes where a feature's switch
        // changed nothing.
        for (double& v : sv.values) v /= static_cast<double>(passes);
        result.push_back(std::move(sv));
    }
    return result;
}

}  // namespace

// With n_background >= n every index is kept, only reordered; with n_background = 0 the result is
// empty.
std::vector<std::size_t> sample_background_indices(std::size_t n, std::uint64_t n_background) {
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    if (n > 1) {
        Rng rng(kBackgroundSeed);
        rng.shuffle(idx);
    }
    if (n_background < n) idx.resize(static_cast<std::size_t>(n_background));
    return idx;
}

std::vector<ShapValues> tree_shap_regress(const TrainedModel& model, const RegressionTask& task,
                                          std::uint64_t n_background) {
    return shap_rows(model, task, n_background, RegressionOutput{});
}

std::vector<ShapValues> tree_shap_classif(const TrainedModel& model, const ClassificationTask& task,
                                          std::uint64_t n_background, std::uint64_t target_class) {
    return shap_rows(model, task, n_background, ClassOutput{target_class});
}

// Every row's values must hold at least m entries, since values[j] is read without a bounds check.
std::vector<std::pair<std::string, double>> global_importance_from(const std::vector<ShapValues>& rows,
                                                                   const std::vector<std::string>& names,
                                                                   std::size_t n_features) {
    const double denom = rows.empty() ? 1.0 : static_cast<double>(rows.size());
    const std::size_t m = std::min(names.size(), n_features);
    std::vector<std::pair<std::string, double>> out;
    out.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        double sum = 0;
        for (const ShapValues& r : rows) sum += std::fabs(r.values[j]);
        out.emplace_back(names[j], sum / denom);
    }
    return out;
}

}  // namespace orvex
