/*
 * Builds class-balanced and group-preserving folds by computing one fold number per row and
 * passing that array to folds_from_assignment, which returns rows in ascending order.
 * stratified_splits sorts rows into one run per label, checks every run, then shuffles each run
 * with a single shared generator and deals it round-robin. group_splits ranks the distinct group
 * identifiers, shuffles the ranks once and deals them round-robin, so all rows of a group share a
 * fold. The seed and the inputs decide the folds completely.
 */
#include "resample/stratified/stratified.h"

#include <algorithm>
#include <numeric>

#include "error.h"
#include "random.h"

namespace orvex {

std::vector<Fold> stratified_splits(std::uint64_t n_folds, const std::vector<std::uint64_t>& labels,
                                    std::uint64_t seed, std::uint64_t n) {
    if (n_folds < 2) raise_invalid(format("StratifiedCV requires at least 2 folds, got {}", n_folds));
    if (labels.size() != n) raise(OrvexError::dimension_mismatch(n, labels.size()));

    // Rows by ascending label, ascending row order within a class: each class
    // is one run of `by_class`.
    std::vector<std::uint64_t> by_class = row_range(0, n);
    // The stable sort keeps rows ascending within a class, so each shuffle starts from a list
    // fixed by the labels alone.
    std::stable_sort(by_class.begin(), by_class.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return labels[a] < labels[b]; });
    std::vector<std::size_t> run_starts;
    for (std::size_t p = 0; p < by_class.size(); ++p)
        if (p == 0 || labels[by_class[p]] != labels[by_class[p - 1]]) run_starts.push_back(p);
    run_starts.push_back(by_class.size());

    // Every class is checked before anything is drawn.
    for (std::size_t c = 0; c + 1 < run_starts.size(); ++c) {
        const std::uint64_t members = run_starts[c + 1] - run_starts[c];
        // Every class needs at least one row per fold so each fold tests every class. With n = 0
        // there are no runs, nothing is checked and n_folds empty folds come back.
        if (members < n_folds)
            raise_invalid(format("StratifiedCV: class {} has only {} samples, fewer than n_folds={}; reduce n_folds "
                                 "or merge rare classes",
                                 labels[by_class[run_starts[c]]], members, n_folds));
    }

    std::vector<std::uint64_t> fold_of_row(n);
    // One generator serves all classes in ascending label order, so each class's shuffle depends
    // on the draws taken by the classes before it.
    Rng rng(seed);
    std::vector<std::uint64_t> members;
    for (std::size_t c = 0; c + 1 < run_starts.size(); ++c) {
        members.assign(by_class.begin() + run_starts[c], by_class.begin() + run_starts[c + 1]);
        rng.shuffle(members);
        // Round-robin by shuffled position: a class of 7 rows over 3 folds gives folds 0, 1, 2, 0,
        // 1, 2, 0, that is 3, 2 and 2 rows.
        for (std::size_t p = 0; p < members.size(); ++p) fold_of_row[members[p]] = p % n_folds;
    }
    return folds_from_assignment(fold_of_row, n_folds);
}

std::vector<Fold> group_splits(std::uint64_t n_folds, const std::vector<std::uint64_t>& groups, std::uint64_t seed,
                               std::uint64_t n) {
    if (n_folds < 2) raise_invalid(format("GroupCV requires at least 2 folds, got {}", n_folds));
    if (groups.size() != n) raise(OrvexError::dimension_mismatch(n, groups.size()));

    std::vector<std::uint64_t> distinct = groups;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // At least one group per fold keeps every test side non-empty.
    if (distinct.size() < n_folds)
        raise_invalid(format("GroupCV: only {} distinct groups, fewer than n_folds={}", distinct.size(), n_folds));

    // Shuffling the ranks 0..g-1 moves them exactly as it would move the
    // sorted identifiers: the swaps depend only on the length.
    std::vector<std::size_t> shuffled(distinct.size());
    std::iota(shuffled.begin(), shuffled.end(), std::size_t{0});
    Rng rng(seed);
    rng.shuffle(shuffled);
    std::vector<std::uint64_t> fold_of_rank(distinct.size());
    // The group at shuffled position p gets fold p % n_folds; 5 groups over 2 folds puts 3 groups
    // in fold 0 and 2 in fold 1.
    for (std::size_t p = 0; p < shuffled.size(); ++p) fold_of_rank[shuffled[p]] = p % n_folds;

    std::vector<std::uint64_t> fold_of_row(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Every identifier is in the sorted distinct list, so lower_bound lands exactly on its
        // rank.
        const auto rank = std::lower_bound(distinct.begin(), distinct.end(), groups[i]) - distinct.begin();
        fold_of_row[i] = fold_of_rank[static_cast<std::size_t>(rank)];
    }
    return folds_from_assignment(fold_of_row, n_folds);
}

}  // namespace orvex
