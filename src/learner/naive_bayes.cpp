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

GaussianTerms gaussian_terms(const TrainedGaussianNB& r) {
    const std::size_t k = r.n_classes, d = r.feature_names.size();
    GaussianTerms t;
    t.mean.resize(d * k), t.var.resize(d * k), t.log_var.resize(d * k), t.log_prior.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        t.log_prior[c] = std::log(r.class_priors[c]);
        for (std::size_t j = 0; j < d; ++j) {
            const double v = r.variances[c][j] > kVarianceFloor ? r.variances[c][j] : kVarianceFloor;
            t.mean[j * k + c] = r.means[c][j];
            t.var[j * k + c] = v;
            t.log_var[j * k + c] = std::log(v);
        }
    }
    return t;
}

// Sets the k scores of one row: each class's log prior plus the log
// densities of the row's d values, from the terms laid out as GaussianTerms
// holds them. The terms never share memory with the scores: saying so lets
// the compiler leave out overlap checks. (Saying it of the row as well lets
// it interleave the loops of two features, which made two-class models 10%
// slower.)
void row_scores(const double* __restrict mean, const double* __restrict var, const double* __restrict log_var,
                const double* __restrict log_prior, const double* row, std::size_t d, std::size_t k, double* s) {
    for (std::size_t c = 0; c < k; ++c) s[c] = log_prior[c];
    for (std::size_t j = 0; j < d; ++j) {
        const double xj = row[j];
        const double* mu = mean + j * k;
        const double* v = var + j * k;
        const double* lv = log_var + j * k;
        for (std::size_t c = 0; c < k; ++c) {
            const double dev = xj - mu[c];
            const double t = dev * dev / v[c];
            s[c] += -0.5 * ((lv[c] + t) + kLn2Pi);
        }
    }
}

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
    const GaussianTerms& terms = terms_.get([&] {
        if (auto why = inconsistency()) raise_invalid("inconsistent GaussianNB model: " + *why);
        return gaussian_terms(*this);
    });
    const std::size_t k = n_classes, n = x.rows();
    ProbabilityMatrix proba(n, k);
    ClassificationPrediction out;
    out.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double* s = proba.row(i).data();
        row_scores(terms.mean.data(), terms.var.data(), terms.log_var.data(), terms.log_prior.data(), x.row(i), d, k,
                   s);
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
    // A fit writes each class's share of the training rows, and some class has
    // rows: a negative prior, or none above 0, makes every probability NaN.
    bool any = false;
    for (std::size_t c = 0; c < n_classes; ++c) {
        if (!(class_priors[c] >= 0 && class_priors[c] <= 1))
            return format("class prior {} is {}: a prior is a share of the training rows, from 0 to 1", c,
                          class_priors[c]);
        any = any || class_priors[c] > 0;
    }
    if (!any) return "every class prior is 0: some class must hold training rows";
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
