/*
 * Holds what every composite learner shares: building base learners from the registry, training a
 * base by the task's kind, and reading a base's predictions. The two training helpers choose the
 * learner's method from the task's dynamic type. The prediction readers check which variant
 * alternative a prediction holds and raise an IncompatiblePrediction when it is the wrong kind. A
 * registry refusal in the factory, or a task of neither kind, goes to precondition_failed instead
 * of being raised as a user-facing error.
 */
#include "learner/composite.h"

#include <variant>

#include "error.h"
#include "learner/registry.h"

namespace orvex {

std::unique_ptr<Learner> LearnerFactory::operator()() const {
    try {
        return learner_from_id(id_);
    } catch (const OrvexException& e) {
        // The registry's text is kept after the prefix, so the report still shows why the
        // identifier was refused.
        precondition_failed(format("validated in {}::new: {}", composite_, e.what()));
    }
}

std::unique_ptr<TrainedModel> train_base(Learner& learner, const Task& task) {
    if (const auto* c = dynamic_cast<const ClassificationTask*>(&task)) return learner.train_classif(*c);
    if (const auto* r = dynamic_cast<const RegressionTask*>(&task)) return learner.train_regress(*r);
    // Reached only when the task's dynamic type is neither ClassificationTask nor RegressionTask.
    precondition_failed("train_base: a task of neither kind");
}

std::unique_ptr<TrainedModel> train_base_rows(Learner& learner, const Task& task,
                                              std::span<const std::uint64_t> rows) {
    if (const auto* c = dynamic_cast<const ClassificationTask*>(&task)) return learner.train_classif_rows(*c, rows);
    if (const auto* r = dynamic_cast<const RegressionTask*>(&task)) return learner.train_regress_rows(*r, rows);
    precondition_failed("train_base_rows: a task of neither kind");
}

const ProbabilityMatrix& base_probabilities(const Prediction& p, std::string_view composite, std::string_view hint) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (!c) raise(OrvexError::incompatible_prediction(format("{} requires classification predictions", composite)));
    // The hint is appended with no separator, so a non-empty hint must carry its own leading
    // space.
    if (!c->probabilities)
        raise(OrvexError::incompatible_prediction(
            format("{} requires a base learner that produces probabilities{}", composite, hint)));
    // The reference points into `p`, so it is valid only while that prediction lives.
    return *c->probabilities;
}

void require_base_rows(std::size_t got, std::size_t n, std::string_view composite) {
    if (got != n)
        precondition_failed(format("{}: a base model predicted {} row(s) for {} row(s)", composite, got, n));
}

const std::vector<double>& base_values(const Prediction& p, std::string_view composite, std::string_view refusal) {
    const auto* r = std::get_if<RegressionPrediction>(&p);
    // An empty `refusal` selects the default text; any other text replaces it whole.
    if (!r)
        raise(OrvexError::incompatible_prediction(
            refusal.empty() ? format("{} requires regression predictions from its base model", composite)
                            : std::string(refusal)));
    return r->values;
}

}  // namespace orvex
