// Recursive feature elimination: trains a fresh learner on the columns still
// in play, drops the one its model values least, and repeats until the
// requested number of columns remains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "learner/composite.h"
#include "task/matrix.h"

namespace orvex {

// The factory of one of the learners elimination can drive ("decision_tree",
// "random_forest", "extra_trees", "xgboost", "ridge"), each in its registry
// configuration; throws Other "Unknown learner for RFE: {}" for any other
// name.
LearnerFactory make_rfe_factory(std::string_view learner_type);

class RFE {
public:
    RFE(LearnerFactory factory, std::uint64_t n_features, bool is_classif)
        : factory_(std::move(factory)), n_features_(n_features), is_classif_(is_classif) {}

    // `y` holds one value per row (class labels as numbers for
    // classification: truncated, negative and NaN values reading as 0).
    // Throws EmptyDataset or DimensionMismatch for data that does not fit,
    // whether or not any column has to go, and passes on the errors of the
    // tasks and learners; `selected` is then left unset. Every task names
    // its columns "f{}" with their index in x.
    void fit(Matrix x, const std::vector<double>& y);

    // The kept column indices in ascending order, after a successful fit.
    const std::optional<std::vector<std::uint64_t>>& selected() const { return selected_; }

private:
    LearnerFactory factory_;
    std::uint64_t n_features_;
    bool is_classif_;
    std::optional<std::vector<std::uint64_t>> selected_;
};

// One whole elimination: refuses `feature_names` that name fewer columns than
// x has (DimensionMismatch, expected = columns), fits, and returns (name,
// column index) per kept column in ascending index; names "f{}" with the
// index when none are given.
std::vector<std::pair<std::string, std::uint64_t>> rfe_select(
    const LearnerFactory& factory, Matrix x, const std::vector<double>& y, bool is_classif,
    std::uint64_t n_features, const std::optional<std::vector<std::string>>& feature_names);

}  // namespace orvex
