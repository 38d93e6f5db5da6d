/*
 * Standardises feature columns for training and turns a stored linear classifier record into
 * scores, class predictions and feature importances. standardize_columns makes one pass for the
 * means and a second for the variances about those means, then writes the standardised copy in the
 * requested layout. The record keeps its models as one-dimensional arrays; prediction first checks
 * the input width and the record's consistency, then scores rows a block at a time, then maps the
 * scores through the link into labels and probabilities.
 */
#include "learner/linear/linear_classifier.h"

#include <algorithm>
#include <cmath>

#include "kernels/rules.h"

namespace orvex {

namespace {

// A fit writes the square root of a positive variance, or 1 for a constant
// column: nothing below 2^-537, the root of the smallest positive double
// (2^-1074).
constexpr double kSmallestDeviation = 0x1p-537;

}  // namespace

// Without weights every row counts once and the divisor is n; with weights each row's values are
// scaled by its weight and the divisor is the weight sum.
Standardized standardize_columns(const Matrix& x, const std::vector<double>* weights,
                                 StandardizedLayout layout) {
    const std::size_t n = x.rows(), p = x.cols();
    const double* s = weights ? weights->data() : nullptr;
    Standardized out;
    // Column sums run in row order; the row-major walk keeps one running sum
    // per column.
    std::vector<double> sum(p, 0.0);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double* xi = x.row(i);
        if (s) {
            total += s[i];
            for (std::size_t j = 0; j < p; ++j) sum[j] += s[i] * xi[j];
        } else {
            for (std::size_t j = 0; j < p; ++j) sum[j] += xi[j];
        }
    }
    if (!s) total = static_cast<double>(n);
    out.means.resize(p);
    for (std::size_t j = 0; j < p; ++j) out.means[j] = sum[j] / total;
    std::fill(sum.begin(), sum.end(), 0.0);
    // The second pass sums squared deviations from the finished means, so each variance is taken
    // about the mean the copy is centred on.
    for (std::size_t i = 0; i < n; ++i) {
        const double* xi = x.row(i);
        for (std::size_t j = 0; j < p; ++j) {
            const double d = xi[j] - out.means[j];
            sum[j] += s ? s[i] * (d * d) : d * d;
        }
    }
    out.stds.resize(p);
    for (std::size_t j = 0; j < p; ++j) {
        const double var = sum[j] / total;
        // A constant column such as [2, 2, 2] has mean 2 and variance 0, so it gets 1.0 and its
        // standardised values are all 0; a NaN variance fails the test and also gets 1.0.
        out.stds[j] = var > 0 ? std::sqrt(var) : 1.0;
    }
    if (layout == StandardizedLayout::ByRow) {
        out.u = Matrix(n, p);
        for (std::size_t i = 0; i < n; ++i) {
            const double* xi = x.row(i);
            double* ui = out.u.row(i);
            for (std::size_t j = 0; j < p; ++j) ui[j] = (xi[j] - out.means[j]) / out.stds[j];
        }
    } else {
        // The ByFeature copy is transposed: u(j, i) holds feature j of row i, so one feature's
        // values over consecutive rows lie side by side.
        out.u = Matrix(p, n);
        for (std::size_t i = 0; i < n; ++i) {
            const double* xi = x.row(i);
            for (std::size_t j = 0; j < p; ++j) out.u(j, i) = (xi[j] - out.means[j]) / out.stds[j];
        }
    }
    return out;
}

LinearClassifierRecord::LinearClassifierRecord(std::vector<std::vector<double>> models, std::uint64_t k,
                                               const Task& task, Standardized&& scale)
    : n_classes(k), feature_names(task.feature_names), scale_means(std::move(scale.means)),
      scale_stds(std::move(scale.stds)) {
    require_finite_fit(scale_means, "feature scales", task);
    require_finite_fit(scale_stds, "feature scales", task);
    for (const std::vector<double>& w : models) require_finite_fit(w, "weights", task);
    classifiers.reserve(models.size());
    // Each model vector is moved into a one-dimensional array of its own length, in model order.
    for (auto& w : models) classifiers.push_back(json::NdArray{{w.size()}, std::move(w)});
}

std::optional<std::string> LinearClassifierRecord::record_inconsistency(bool raw_allowed) const {
    const std::size_t p = feature_names.size();
    if (n_classes == 0) return std::string("n_classes must be at least 1");
    // Two classes need one classifier, three classes need three.
    if (classifiers.size() != linear_models_for(n_classes))
        return format("{} classifiers for {} classes (expected {})", classifiers.size(), n_classes,
                      linear_models_for(n_classes));
    for (std::size_t c = 0; c < classifiers.size(); ++c) {
        const json::NdArray& w = classifiers[c];
        if (w.dim.size() != 1 || w.data.size() != p + 1)
            return format("classifier {} must hold {} values (one per feature and the bias)", c, p + 1);
    }
    // With raw scaling allowed, empty deviations mark unscaled features and the means are not
    // checked.
    if (raw_allowed && scale_stds.empty()) return std::nullopt;
    if (scale_means.size() != p || scale_stds.size() != p)
        return format("{} scale means and {} scale deviations for {} features", scale_means.size(), scale_stds.size(),
                      p);
    // The negated comparison also rejects a NaN deviation, which fails every comparison.
    for (std::size_t j = 0; j < p; ++j)
        if (!(scale_stds[j] >= kSmallestDeviation))
            return format("scale deviation {} is {}, below the square root of any positive variance (a constant "
                          "column has 1)",
                          j, scale_stds[j]);
    return std::nullopt;
}

std::vector<double> LinearClassifierRecord::scores(const Matrix& x) const {
    const std::size_t p = feature_names.size();
    const std::size_t n = x.rows(), k = classifiers.size();
    // Scores are row-major, rows by models: model c of row i lands at i * k + c.
    std::vector<double> out(checked_product(n, k));
    // Rows are standardised a block at a time into a small buffer.
    constexpr std::size_t kBlock = 16 * kScoreRows;
    // With no deviations the buffer stays empty and the raw rows are scored directly.
    std::vector<double> u(scale_stds.empty() ? 0 : checked_product(kBlock, p));
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        // The last block may be shorter: with n = kBlock + 3 the second block holds 3 rows.
        const std::size_t rows = std::min(kBlock, n - i0);
        const double* block = x.row(i0);
        if (!scale_stds.empty()) {
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t j = 0; j < p; ++j) u[r * p + j] = (block[r * p + j] - scale_means[j]) / scale_stds[j];
            block = u.data();
        }
        // Each call fills one model's column of `out`, stepping k values from row to row.
        for (std::size_t c = 0; c < k; ++c)
            linear_scores(block, rows, p, classifiers[c].data.data(), out.data() + i0 * k + c, k);
    }
    return out;
}

Prediction LinearClassifierRecord::predict_classes(const Matrix& x, Link link, const char* kind) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    // Only a Hinge record may carry empty deviations.
    if (auto why = record_inconsistency(link == Link::Hinge))
        raise_invalid(format("inconsistent {} model: {}", kind, *why));
    const std::size_t n = x.rows();
    std::vector<double> v = scores(x);
    ClassificationPrediction out;
    out.labels.resize(n);
    ProbabilityMatrix& probs = out.probabilities.emplace();
    // Two classes have a single model, so k is 1 and v[i] is row i's only score.
    if (n_classes == 2) {
        probs = ProbabilityMatrix(n, 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double q = logistic(v[i]);
            out.labels[i] = (link == Link::Logistic ? q >= 0.5 : v[i] >= 0) ? 1 : 0;
            probs.data[2 * i] = 1.0 - q;
            probs.data[2 * i + 1] = q;
        }
        return out;
    }
    const std::size_t k = classifiers.size();
    if (link == Link::Logistic)
        for (double& z : v) z = logistic(z);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = v.data() + i * k;
        // The label is taken before the row is overwritten by its probabilities.
        out.labels[i] = argmax_not_below(row, k);
        if (link == Link::Hinge) {
            softmax_into(row, k, row);
            continue;
        }
        double sum = 0;
        for (std::size_t c = 0; c < k; ++c) sum += row[c];
        if (sum > 0)
            for (std::size_t c = 0; c < k; ++c) row[c] /= sum;
        else
            std::fill(row, row + k, 1.0 / static_cast<double>(k));
    }
    probs.rows = n;
    probs.cols = k;
    // The score buffer is reused as the probability storage.
    probs.data = std::move(v);
    return out;
}

std::optional<FeatureImportances> LinearClassifierRecord::feature_importance() const {
    const std::size_t p = feature_names.size();
    std::vector<double> total(p, 0.0);
    for (const json::NdArray& w : classifiers) {
        // A model shorter than the feature count yields no importances; only the first p weights
        // count, so the bias at index p is left out.
        if (w.data.size() < p) return std::nullopt;
        for (std::size_t j = 0; j < p; ++j) total[j] += std::fabs(w.data[j]);
    }
    return normalized_importances(feature_names, total);
}

}  // namespace orvex
