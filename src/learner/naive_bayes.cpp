#include "learner/naive_bayes.h"

#include <cmath>

#include "json_record.h"
#include "kernels/rules.h"

namespace orvex {

namespace {

// Variances at or below this (and NaN) are replaced by it in the density, so
// a feature that is constant within a class does not divide by zero.
constexpr double kVarianceFloor = 1e-9;
constexpr double kLn2Pi = 1.8378770664093453;

}  // namespace

std::unique_ptr<TrainedModel> GaussianNB::train_classif(const ClassificationTask& task) {
    refuse_weights(task, "GaussianNB");
    check_no_nan(task.x);
    const std::size_t k = task.n_classes(), d = task.n_cols(), n = task.n_rows();
    const Matrix& x = task.x;
    auto rec = std::make_unique<TrainedGaussianNB>();
    rec->means.assign(k, std::vector<double>(d, 0.0));
    rec->variances.assign(k, std::vector<double>(d, 0.0));
    std::vector<std::uint64_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = task.y[i];
        ++counts[c];
        const double* row = x.row(i);
        double* sum = rec->means[c].data();
        for (std::size_t j = 0; j < d; ++j) sum[j] += row[j];
    }
    for (std::size_t c = 0; c < k; ++c)
        if (counts[c] != 0)
            for (double& m : rec->means[c]) m /= static_cast<double>(counts[c]);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = task.y[i];
        const double* row = x.row(i);
        const double* mean = rec->means[c].data();
        double* sq = rec->variances[c].data();
        for (std::size_t j = 0; j < d; ++j) {
            const double dev = row[j] - mean[j];
            sq[j] += dev * dev;
        }
    }
    for (std::size_t c = 0; c < k; ++c)
        if (counts[c] != 0)
            for (double& v : rec->variances[c]) v /= static_cast<double>(counts[c]);
    rec->class_priors.resize(k);
    for (std::size_t c = 0; c < k; ++c)
        rec->class_priors[c] = static_cast<double>(counts[c]) / static_cast<double>(n);
    rec->n_classes = k;
    rec->feature_names = task.feature_names;
    return rec;
}

LearnerProperties GaussianNB::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, false, false, true, false, false, false, true};
}

Prediction TrainedGaussianNB::predict(const Matrix& x) const {
    const std::size_t d = feature_names.size();
    if (x.cols() != d) raise(OrvexError::dimension_mismatch(d, x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent GaussianNB model: " + *why);
    const std::size_t k = n_classes, n = x.rows();

    // The floored variance and its logarithm depend only on (feature, class):
    // computed once, feature-major, so that the scores of all classes advance
    // together along a row.
    std::vector<double> mean(d * k), var(d * k), log_var(d * k), log_prior(k);
    for (std::size_t c = 0; c < k; ++c) {
        log_prior[c] = std::log(class_priors[c]);
        for (std::size_t j = 0; j < d; ++j) {
            const double v = variances[c][j] > kVarianceFloor ? variances[c][j] : kVarianceFloor;
            mean[j * k + c] = means[c][j];
            var[j * k + c] = v;
            log_var[j * k + c] = std::log(v);
        }
    }

    ProbabilityMatrix proba(n, k);
    ClassificationPrediction out;
    out.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.row(i);
        double* s = proba.row(i).data();
        for (std::size_t c = 0; c < k; ++c) s[c] = log_prior[c];
        for (std::size_t j = 0; j < d; ++j) {
            const double xj = row[j];
            const double* mu = mean.data() + j * k;
            const double* v = var.data() + j * k;
            const double* lv = log_var.data() + j * k;
            for (std::size_t c = 0; c < k; ++c) {
                const double dev = xj - mu[c];
                const double t = dev * dev / v[c];
                s[c] += -0.5 * ((lv[c] + t) + kLn2Pi);
            }
        }
        softmax_into(s, k, s);
        out.labels[i] = argmax_not_below(s, k);
    }
    out.probabilities = std::move(proba);
    return out;
}

std::optional<std::string> TrainedGaussianNB::inconsistency() const {
    if (n_classes == 0) return "a classifier needs at least one class";
    if (means.size() != n_classes || variances.size() != n_classes || class_priors.size() != n_classes)
        return format("{} means, {} variances and {} priors for {} classes", means.size(), variances.size(),
                      class_priors.size(), n_classes);
    for (std::size_t c = 0; c < n_classes; ++c)
        if (means[c].size() != feature_names.size() || variances[c].size() != feature_names.size())
            return format("class {} has {} means and {} variances for {} features", c, means[c].size(),
                          variances[c].size(), feature_names.size());
    return std::nullopt;
}

const json::Fields<TrainedGaussianNB>& TrainedGaussianNB::fields() {
    static const auto f = json::record<TrainedGaussianNB>(
        "struct TrainedGaussianNB", json::field("means", &TrainedGaussianNB::means),
        json::field("variances", &TrainedGaussianNB::variances),
        json::field("class_priors", &TrainedGaussianNB::class_priors),
        json::field("n_classes", &TrainedGaussianNB::n_classes),
        json::field("feature_names", &TrainedGaussianNB::feature_names));
    return f;
}

}  // namespace orvex
