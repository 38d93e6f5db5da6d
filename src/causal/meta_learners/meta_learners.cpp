/*
 * Implements the pieces every meta-learner shares. Inputs are checked before any training. Base
 * models are trained on a row subset of the feature matrix through a fresh learner from a factory.
 * Their predictions are read back as regression values or class probabilities. Propensities are
 * clamped into [clip, 1 - clip], and a CATE vector becomes the result with its mean.
 */
#include "causal/meta_learners/meta_learners.h"

#include <cmath>
#include <variant>

#include "error.h"
#include "task/subset.h"
#include "task/task.h"

namespace orvex::causal {

void validate_causal_inputs(std::uint64_t n_rows, std::span<const std::uint64_t> treatment,
                            std::uint64_t n_outcome) {
    // Lengths are compared before labels, so a length error wins over a bad label.
    if (n_rows != treatment.size()) raise(OrvexError::dimension_mismatch(n_rows, treatment.size()));
    if (treatment.size() != n_outcome) raise(OrvexError::dimension_mismatch(treatment.size(), n_outcome));
    bool any_control = false, any_treated = false;
    for (std::uint64_t t : treatment) {
        // Raises at the first label above 1, before the arm check runs.
        if (t > 1) raise_invalid("treatment must be binary (0 = control, 1 = treated)");
        (t == 0 ? any_control : any_treated) = true;
    }
    if (!any_control || !any_treated)
        raise_invalid("need at least one control (treatment=0) and one treated (treatment=1) unit");
}

Arms split_arms(std::span<const std::uint64_t> treatment) {
    Arms a;
    // Rows are visited in ascending index order, which is why each arm list comes out sorted.
    for (std::uint64_t i = 0; i < treatment.size(); ++i) (treatment[i] == 0 ? a.control : a.treated).push_back(i);
    return a;
}

MetaLearnerResult finish(std::vector<double> cate) {
    double sum = 0.0;
    for (double c : cate) sum += c;
    MetaLearnerResult r;
    // An empty CATE yields an ATE of 0 rather than a division by zero.
    r.ate = cate.empty() ? 0.0 : sum / static_cast<double>(cate.size());
    r.cate = std::move(cate);
    return r;
}

namespace {
// A null `rows` means the whole matrix.
Matrix rows_of(const Matrix& x, const std::vector<std::uint64_t>* rows) { return rows ? select_rows(x, *rows) : x; }
}  // namespace

std::unique_ptr<TrainedModel> train_regression(const LearnerFactory& factory, const char* task_id, const Matrix& x,
                                               const std::vector<std::uint64_t>* rows, std::vector<double> targets) {
    const RegressionTask task = RegressionTask::make(task_id, rows_of(x, rows), std::move(targets));
    return train_base(*factory(), task);
}

std::unique_ptr<TrainedModel> train_propensity(const LearnerFactory& factory, const char* task_id, const Matrix& x,
                                               const std::vector<std::uint64_t>* rows,
                                               std::vector<std::uint64_t> labels) {
    const ClassificationTask task = ClassificationTask::make(task_id, rows_of(x, rows), std::move(labels));
    return train_base(*factory(), task);
}

std::vector<double> regression_values(Prediction&& p, std::string_view message) {
    auto* r = std::get_if<RegressionPrediction>(&p);
    if (!r) raise_invalid(std::string(message));
    // Takes the values out of the prediction; the caller gives up `p`.
    return std::move(r->values);
}

std::vector<double> extract_regression(Prediction&& p) {
    return regression_values(std::move(p), "XLearner's outcome/tau learners must produce regression predictions");
}

const ProbabilityMatrix& class_probabilities(const Prediction& p, std::string_view message) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (!c || !c->probabilities) raise_invalid(std::string(message));
    // Returns a reference into `p`, so `p` must outlive every use of the result.
    return *c->probabilities;
}

void check_propensity_clip(double clip) {
    // A clip of exactly 0.5 passes and turns every propensity into 0.5. A negative clip gives a
    // range wider than [0, 1], so probabilities pass unchanged.
    if (std::isnan(clip) || clip > 0.5)
        raise_invalid(format("propensity_clip must be at most 0.5 and not NaN (got {}); propensities are clamped to "
                             "[propensity_clip, 1 - propensity_clip], which is empty otherwise",
                             clip));
}

double clip_propensity(double p, double clip, std::uint64_t row, std::string_view learner) {
    if (std::isnan(p))
        raise(OrvexError::numerical(format("{}: the propensity learner gave a NaN probability of treatment for row {}; "
                                           "check that row's features or use another propensity learner",
                                           learner, row)));
    const double lo = clip, hi = 1.0 - clip;
    // Example: with clip 0.05, a propensity of 0.01 becomes 0.05, 0.99 becomes 0.95, and 0.3 is
    // unchanged.
    return p < lo ? lo : (p > hi ? hi : p);
}

}  // namespace orvex::causal
