/*
 * Turns a row count into lists of training and test rows. row_range and shuffled_rows build the
 * row lists. CrossValidation cuts one seeded shuffle into the contiguous test blocks that
 * kfold_block gives and trains on the rest. Holdout cuts the same kind of shuffle at a ratio.
 * folds_from_assignment builds folds from one fold number per row. No state is kept between calls,
 * so the folds follow from the count and the scheme's fields alone.
 */
#include "resample/resample.h"

#include <algorithm>
#include <utility>

#include "error.h"
#include "random.h"
#include "kernels/rules.h"
#include "memory.h"

namespace orvex {

std::vector<std::uint64_t> row_range(std::uint64_t begin, std::uint64_t end) {
    std::vector<std::uint64_t> rows;
    // An empty or reversed range gives no rows, so end - begin is never computed when it would
    // wrap; row_range(7, 3) is empty.
    if (end <= begin) return rows;
    reserve_or_throw(rows, end - begin, "row indices");
    for (std::uint64_t i = begin; i < end; ++i) rows.push_back(i);
    return rows;
}

// Two passes: the first counts each fold's test rows so both sides reserve exactly, the second
// scans all rows once per fold. Example: fold_of_row {1, 0, 1} with 2 folds gives fold 0 test {1},
// train {0, 2} and fold 1 test {0, 2}, train {1}.
std::vector<Fold> folds_from_assignment(const std::vector<std::uint64_t>& fold_of_row, std::uint64_t n_folds) {
    std::vector<Fold> folds;
    reserve_or_throw(folds, n_folds, "folds");
    std::vector<std::size_t> test_size(n_folds, 0);
    for (std::uint64_t k : fold_of_row) {
        // Checked before indexing test_size, so an out-of-range fold number throws instead of
        // writing past the counts.
        ORVEX_REQUIRE(k < n_folds, "folds_from_assignment: a row is assigned to a fold that does not exist");
        ++test_size[k];
    }
    for (std::uint64_t k = 0; k < n_folds; ++k) {
        Fold& f = folds.emplace_back();
        f.test.reserve(test_size[k]);
        f.train.reserve(fold_of_row.size() - test_size[k]);
        for (std::size_t i = 0; i < fold_of_row.size(); ++i) (fold_of_row[i] == k ? f.test : f.train).push_back(i);
    }
    return folds;
}

std::vector<std::uint64_t> shuffled_rows(std::uint64_t n, std::uint64_t seed) {
    std::vector<std::uint64_t> order = row_range(0, n);
    Rng rng(seed);
    rng.shuffle(order);
    return order;
}

std::vector<Fold> CrossValidation::splits(std::uint64_t n) const {
    if (n_folds < 2) raise_invalid(format("CrossValidation requires at least 2 folds, got {}", n_folds));
    // With n >= n_folds every block has n / n_folds >= 1 rows, so no test side is empty; n = 10, 3
    // folds gives blocks [0,3), [3,6), [6,10).
    if (n < n_folds)
        raise_invalid(format("CrossValidation with {} folds requires at least {} samples, got {}", n_folds, n_folds, n));
    const std::vector<std::uint64_t> order = shuffled_rows(n, seed);
    std::vector<Fold> folds;
    folds.reserve(n_folds);
    for (std::uint64_t i = 0; i < n_folds; ++i) {
        const auto [start, end] = kfold_block(n, n_folds, i);
        Fold& f = folds.emplace_back();
        f.test.assign(order.begin() + start, order.begin() + end);
        f.train.reserve(n - (end - start));
        // Training keeps shuffled order: the positions before the block, then those after it.
        f.train.insert(f.train.end(), order.begin(), order.begin() + start);
        f.train.insert(f.train.end(), order.begin() + end, order.end());
    }
    return folds;
}

std::vector<Fold> Holdout::splits(std::uint64_t n) const {
    if (!(ratio > 0.0 && ratio < 1.0)) raise_invalid(format("Holdout ratio must be in (0, 1), got {}", ratio));
    std::vector<std::uint64_t> order = shuffled_rows(n, seed);
    // Beyond 2^53 rows the float product can round past n; the cut never
    // leaves the list.
    const std::uint64_t cut = std::min(n, saturating_u64(ratio * static_cast<double>(n)));
    std::vector<Fold> folds(1);
    // The test tail is copied out before resize discards it.
    folds[0].test.assign(order.begin() + cut, order.end());
    order.resize(cut);
    folds[0].train = std::move(order);
    return folds;
}

}  // namespace orvex
