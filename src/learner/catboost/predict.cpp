// Prediction of the trained CatBoost model on border codes.
//
// Every level of every tree compares one value against one threshold, and a
// row meets the same few thresholds of a feature again and again across the
// trees. So each cell a tree reads is turned once into its border code: the
// number of the feature's distinct thresholds that do not exceed the value.
// A level's test v >= t then becomes code > (the index of t among those
// thresholds), and a tree is d small integer comparisons per row on a block
// of codes that stays in the cache, instead of d reads scattered over the
// rows. The comparisons are the same ones the raw walk makes, so the leaf of
// every row, and with it every score, is the same to the last bit.
//
// A categorical column whose values output j reads through its encodings
// gets codes of its own for that output: the codes of the encoded values,
// found per cell (or read from a table by category), so no encoded copy of
// the matrix is made.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "kernels/rules.h"
#include "learner/catboost/catboost.h"
#include "learner/objective.h"
#include "memory.h"
#include "parallel.h"

namespace orvex {

namespace {

// Rows per block: one parallel task, and the rows whose codes are held at once.
constexpr std::size_t kBlockRows = 256;
// The fewest rows worth coding; fewer are walked over their raw values.
constexpr std::size_t kCodedRows = 64;

using CategoryEncodings = std::unordered_map<std::int64_t, double>;

using CodedColumn = CodePlan::Column;
using CodedLevel = CodePlan::Level;

// The deepest tree whose leaf index the coded walk holds in 32 bits (deeper
// trees would need 2^33 leaf weights and more, so none fits in memory).
constexpr std::size_t kCodedDepth = 32;

// The slots and levels of the first `used` trees (tree t belongs to output
// t mod k). The model must have passed `inconsistency`.
CodePlan make_plan(const TrainedCatBoost& m, std::size_t used, std::size_t k) {
    CodePlan plan;
    // (output reading the column through its encodings, or k for the raw
    // values; feature) -> slot
    std::map<std::pair<std::size_t, std::uint64_t>, std::size_t> slot_of;
    std::vector<double> thresholds;
    plan.tree_start.reserve(used + 1);
    plan.tree_start.push_back(0);
    for (std::size_t t = 0; t < used; ++t) {
        const ObliviousTree& tree = m.trees[t];
        const std::size_t j = t % k;
        const CatEncodingMap* map = j < m.cat_encodings.size() ? &m.cat_encodings[j] : nullptr;
        for (std::size_t l = 0; l < tree.splits.size(); ++l) {
            const auto [f, threshold] = tree.splits[l];
            const CategoryEncodings* encodings = nullptr;
            if (map)
                if (const auto column = map->columns.find(f); column != map->columns.end())
                    encodings = &column->second;
            const auto [it, fresh] = slot_of.try_emplace({encodings ? j : k, f}, plan.columns.size());
            if (fresh) {
                CodedColumn c{f, encodings, encodings && j < m.prior.size() ? m.prior[j] : 0.0, 0, 0, {}};
                if (encodings && !encodings->empty()) {
                    c.lo = std::numeric_limits<std::int64_t>::max();
                    c.hi = std::numeric_limits<std::int64_t>::min();
                    for (const auto& [code, enc] : *encodings) {
                        c.lo = std::min(c.lo, code);
                        c.hi = std::max(c.hi, code);
                    }
                }
                plan.columns.push_back(std::move(c));
            }
            if (!std::isnan(threshold)) plan.columns[it->second].borders.push_back(threshold);
            plan.levels.push_back({it->second, 0, l < tree.nan_left.size() && !tree.nan_left[l]});
            thresholds.push_back(threshold);
        }
        plan.tree_start.push_back(plan.levels.size());
    }
    for (CodedColumn& c : plan.columns) {
        // No NaN among them, so the ordering is total; -0.0 and 0.0 compare
        // equal and every value tests alike against either, so one is kept.
        std::sort(c.borders.begin(), c.borders.end());
        c.borders.erase(std::unique(c.borders.begin(), c.borders.end()), c.borders.end());
        c.borders.shrink_to_fit();
        plan.max_borders = std::max(plan.max_borders, c.borders.size());
    }
    for (std::size_t i = 0; i < plan.levels.size(); ++i) {
        const std::vector<double>& b = plan.columns[plan.levels[i].slot].borders;
        plan.levels[i].border = std::isnan(thresholds[i])
                                    ? b.size()
                                    : static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), thresholds[i]) -
                                                               b.begin());
    }
    // Kept for the model's life: no room beyond what it holds.
    plan.columns.shrink_to_fit();
    plan.levels.shrink_to_fit();
    return plan;
}

// Codes in the narrowest type that holds every border count and, above
// them, the code of NaN.
template <class Code>
class CodedWalk {
public:
    static constexpr Code kNan = std::numeric_limits<Code>::max();

    CodedWalk(const CodePlan& plan, const TrainedCatBoost& m, const Matrix& x, std::size_t k)
        : plan_(plan), m_(m), x_(x), k_(k), tables_(plan.columns.size()) {
        for (std::size_t c = 0; c < plan.columns.size(); ++c) make_table(plan.columns[c], tables_[c]);
    }

    // s[i * k + j] for the rows [b, e) of x, at most kBlockRows of them.
    void block(std::size_t b, std::size_t e, double* s) const {
        const std::size_t rows = e - b;
        std::vector<Code> codes(plan_.columns.size() * kBlockRows);
        std::vector<std::uint32_t> leaf(kBlockRows);
        for (std::size_t c = 0; c < plan_.columns.size(); ++c) fill(c, b, e, codes.data() + c * kBlockRows);
        for (std::size_t i = 0; i < rows; ++i) std::copy(m_.initial.begin(), m_.initial.begin() + k_, s + i * k_);
        const double lr = m_.learning_rate;
        const std::size_t used = plan_.tree_start.size() - 1;
        for (std::size_t t = 0; t < used; ++t) {
            std::fill(leaf.begin(), leaf.begin() + rows, std::uint32_t{0});
            for (std::size_t l = plan_.tree_start[t]; l < plan_.tree_start[t + 1]; ++l) {
                const CodedLevel& level = plan_.levels[l];
                const Code* c = codes.data() + level.slot * kBlockRows;
                const Code border = static_cast<Code>(level.border);
                // NaN holds the largest code: above every border, and within
                // the limit only where the level sends it right.
                const Code limit = level.nan_right ? kNan : static_cast<Code>(kNan - 1);
                for (std::size_t i = 0; i < rows; ++i)
                    leaf[i] = (leaf[i] << 1) | static_cast<std::uint32_t>((c[i] > border) & (c[i] <= limit));
            }
            // Indices of 32 bits (the trees are at most kCodedDepth deep) keep
            // more rows per vector step than 64-bit ones.
            const double* w = m_.trees[t].leaf_weights.data();
            const std::size_t j = t % k_;
            for (std::size_t i = 0; i < rows; ++i) s[i * k_ + j] += lr * w[leaf[i]];
        }
    }

private:
    // The codes of an encoded column by category code, for categories
    // lo .. lo + size - 1; any other category has the fallback's code.
    struct CategoryTable {
        bool dense = false;
        std::int64_t lo = 0;
        std::vector<Code> codes;
        Code fallback = 0;
    };

    static Code code_of(const CodedColumn& col, double v) {
        if (std::isnan(v)) return kNan;
        if (col.borders.empty()) return 0;
        return static_cast<Code>(count_cuts_below(col.borders.data(), col.borders.size(), v));
    }

    // A table replaces a hash lookup and a search per cell by one read when
    // the categories span no more codes than there are rows to code, so that
    // making it never costs more than the lookups it saves.
    void make_table(const CodedColumn& col, CategoryTable& t) const {
        if (!col.encodings) return;
        const CategoryEncodings& map = *col.encodings;
        t.fallback = code_of(col, col.fallback);
        // span - 1, which cannot overflow where the span itself would (every
        // 64-bit code in the map).
        const std::uint64_t last =
            map.empty() ? 0 : static_cast<std::uint64_t>(col.hi) - static_cast<std::uint64_t>(col.lo);
        if (last >= x_.rows()) return;
        const std::uint64_t span = map.empty() ? 0 : last + 1;
        t.dense = true;
        t.lo = col.lo;
        t.codes.assign(span, t.fallback);
        for (const auto& [code, enc] : map)
            t.codes[static_cast<std::uint64_t>(code) - static_cast<std::uint64_t>(col.lo)] = code_of(col, enc);
    }

    void fill(std::size_t slot, std::size_t b, std::size_t e, Code* out) const {
        const CodedColumn& col = plan_.columns[slot];
        const CategoryTable& t = tables_[slot];
        for (std::size_t r = b; r < e; ++r) {
            const double v = x_(r, col.feature);
            if (!col.encodings || std::isnan(v)) {
                out[r - b] = code_of(col, v);
            } else if (t.dense) {
                const std::uint64_t at =
                    static_cast<std::uint64_t>(category_code(v)) - static_cast<std::uint64_t>(t.lo);
                out[r - b] = at < t.codes.size() ? t.codes[at] : t.fallback;
            } else {
                out[r - b] = code_of(col, encode_cell(*col.encodings, v, col.fallback));
            }
        }
    }

    const CodePlan& plan_;
    const TrainedCatBoost& m_;
    const Matrix& x_;
    std::size_t k_;
    std::vector<CategoryTable> tables_;
};

template <class Code>
void walk(const CodePlan& plan, const TrainedCatBoost& m, const Matrix& x, std::size_t k, std::vector<double>& s) {
    const CodedWalk<Code> w(plan, m, x, k);
    parallel_chunks(x.rows(), kBlockRows, [&](std::size_t b, std::size_t e) { w.block(b, e, s.data() + b * k); });
}

// The walk over raw values, for a few rows (coding the cells the trees read,
// through tables for encoded columns, pays only over many rows) and for trees
// too deep for the coded walk.
void raw_walk(const TrainedCatBoost& m, const Matrix& x, std::size_t k, std::vector<double>& s) {
    std::vector<Matrix> encoded(k);
    std::vector<const Matrix*> rows_of(k, &x);
    for (std::size_t j = 0; j < k; ++j)
        if (j < m.cat_encodings.size() && !m.cat_encodings[j].columns.empty()) {
            encoded[j] = m.encode_for_output(x, j);
            rows_of[j] = &encoded[j];
        }
    for (std::size_t i = 0; i < x.rows(); ++i) std::copy(m.initial.begin(), m.initial.begin() + k, &s[i * k]);
    const std::size_t used = m.trees.size() / k * k;
    for (std::size_t t = 0; t < used; ++t) {
        const ObliviousTree& tree = m.trees[t];
        const std::size_t j = t % k;
        for (std::size_t i = 0; i < x.rows(); ++i)
            s[i * k + j] += m.learning_rate * tree.leaf_weights[tree.leaf_index(rows_of[j]->row(i))];
    }
}

}  // namespace

Prediction TrainedCatBoost::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    const std::optional<CodePlan>& plan = plan_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent CatBoost model: " + *why);
        const std::size_t k = make_objective(objective_spec(mode))->n_scores();
        const std::size_t used = trees.size() / k * k;
        const auto too_deep = [](const ObliviousTree& t) { return t.splits.size() > kCodedDepth; };
        if (std::any_of(trees.begin(), trees.begin() + used, too_deep)) return std::optional<CodePlan>();
        return std::optional<CodePlan>(make_plan(*this, used, k));
    });
    const std::unique_ptr<Objective> objective = make_objective(objective_spec(mode));
    const std::size_t n = x.rows(), k = objective->n_scores();
    std::vector<double> s = allocate<double>(checked_product(n, k), "raw scores");
    if (n < kCodedRows || !plan) {
        raw_walk(*this, x, k, s);
        return objective->to_prediction(std::move(s));
    }
    // A border count must stay below the code of NaN.
    if (plan->max_borders < std::numeric_limits<std::uint8_t>::max())
        walk<std::uint8_t>(*plan, *this, x, k, s);
    else if (plan->max_borders < std::numeric_limits<std::uint16_t>::max())
        walk<std::uint16_t>(*plan, *this, x, k, s);
    else {
        // Unreachable in practice: as many levels would not fit in memory.
        ORVEX_REQUIRE(plan->max_borders < std::numeric_limits<std::uint32_t>::max(),
                      "CatBoost prediction: more thresholds on one feature than 32-bit codes hold");
        walk<std::uint32_t>(*plan, *this, x, k, s);
    }
    return objective->to_prediction(std::move(s));
}

}  // namespace orvex
