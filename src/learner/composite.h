// What every composite learner shares: the factory that builds its bases,
// the one way a base is trained, and the checks of what a base predicts.
//
// A composite names its bases by registry identifier and always builds them
// in the registry's default configuration, fresh for every model it trains;
// it drives them only through the `Learner` and `TrainedModel` interfaces.
// Its trained model owns the bases' models and has no model-file record, so
// composites declare `using Record = void`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learner/learner.h"

namespace orvex {

// A fresh base learner per call, from the registry, for one identifier. Holds
// only its own copy of the identifier (and the composite's type name for the
// one message below), so it may be shared and called from several threads at
// once.
class LearnerFactory {
public:
    // `composite`: the type name of the composite that uses the factory, a
    // text that lives for the process (a literal).
    LearnerFactory(std::string id, const char* composite) : id_(std::move(id)), composite_(composite) {}

    // The composites check every identifier against the registry before they
    // store it, so a refusal here is a broken precondition: "validated in
    // {composite}::new: " followed by the registry's error.
    std::unique_ptr<Learner> operator()() const;
    const std::string& id() const { return id_; }
    // Whether the learners built here read the features in place
    // (Learner::reads_features_in_place).
    bool reads_features_in_place() const { return (*this)()->reads_features_in_place(); }

private:
    std::string id_;
    const char* composite_;
};

// Trains `learner` on `task` by the task's kind: `train_classif` for a
// classification task, `train_regress` for a regression task.
std::unique_ptr<TrainedModel> train_base(Learner& learner, const Task& task);
// The same on the listed rows of `task` (list order, repeats kept), as on
// row_subset(task, rows), through `train_classif_rows`/`train_regress_rows`.
std::unique_ptr<TrainedModel> train_base_rows(Learner& learner, const Task& task,
                                              std::span<const std::uint64_t> rows);

// What composites read from their bases' predictions. Each refusal is an
// IncompatiblePrediction whose message begins with the composite's name.
//
// The class probabilities of a classification prediction: "{composite}
// requires classification predictions" for a regression prediction,
// "{composite} requires a base learner that produces probabilities{hint}" for
// one without probabilities (`hint` e.g. " (e.g. logistic_regression, ...)",
// or empty).
const ProbabilityMatrix& base_probabilities(const Prediction& p, std::string_view composite,
                                            std::string_view hint = {});
// Entry c of probability row i, 0 beyond the row's length: a base that knows
// fewer classes than the composite's task has no probability for the others.
inline double probability_or_zero(const ProbabilityMatrix& p, std::size_t i, std::size_t c) {
    return c < p.cols ? p.data[i * p.cols + c] : 0.0;
}
// A base prediction holds one entry per row it was asked for (`got` for `n`
// rows); any other count breaks the contract of `TrainedModel::predict`.
void require_base_rows(std::size_t got, std::size_t n, std::string_view composite);
// The values of a regression prediction: "{composite} requires regression
// predictions from its base model" for a classification prediction, or
// `refusal` when the composite gives its own text.
const std::vector<double>& base_values(const Prediction& p, std::string_view composite,
                                       std::string_view refusal = {});

}  // namespace orvex
