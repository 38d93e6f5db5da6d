// What logistic regression and the linear SVM share: the column
// standardisation they train on, and the five-field record of one linear
// model per class (a single model for two classes) over standardised
// features, with its scores and feature importances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_record.h"
#include "learner/learner.h"
#include "learner/linear/scores.h"
#include "task/task.h"

namespace orvex {

// How the standardised copy is laid out: row-major for a learner that visits
// whole rows (the SVM's shuffled steps), one row per feature for one that
// scores blocks of consecutive rows side by side (logistic regression).
enum class StandardizedLayout : std::uint8_t { ByRow, ByFeature };

// Per-column mean and deviation (population variance; 1.0 where the variance
// is not above 0, NaN included) and the standardised copy of the features.
// With weights, means and variances are weighted and divided by the weight
// sum.
struct Standardized {
    std::vector<double> means, stds;
    Matrix u;  // (x - mean) / std: rows x features, or features x rows (ByFeature)
};
Standardized standardize_columns(const Matrix& x, const std::vector<double>* weights,
                                 StandardizedLayout layout = StandardizedLayout::ByRow);

// The models a task of `n_classes` classes trains: one (class 1 against
// class 0) for two classes, else one per class against all others.
inline std::size_t linear_models_for(std::uint64_t n_classes) { return n_classes == 2 ? 1 : n_classes; }
// The class model c scores against the rest.
inline std::uint64_t positive_class(std::uint64_t n_classes, std::size_t c) { return n_classes == 2 ? 1 : c; }

struct LinearClassifierRecord : TrainedModel {
    // Model c: one weight per feature in standardised units, the bias last.
    std::vector<json::NdArray> classifiers;
    std::uint64_t n_classes = 0;
    std::vector<std::string> feature_names;
    std::vector<double> scale_means, scale_stds;

    // S_j = sum over the models of |w_c,j|, shared out over the features.
    std::optional<FeatureImportances> feature_importance() const override;

    // Why the record cannot be used for prediction, or none: lengths that
    // disagree, or a deviation below any a fit gives (every row would score
    // as the same class). With `raw_allowed`, empty deviations mean unscaled
    // features.
    std::optional<std::string> record_inconsistency(bool raw_allowed) const;

protected:
    // How a model's score becomes a probability and a label.
    enum class Link : std::uint8_t {
        // p = 1 / (1 + exp(-z)). Two classes: label p >= 0.5, probabilities
        // [1 - p, p]. Otherwise the largest p wins and the probabilities are
        // the p over their sum (uniform when the sum is not positive).
        Logistic,
        // Two classes: label z >= 0, probabilities [1 - p, p] with p as above.
        // Otherwise the largest score wins and the probabilities are the
        // softmax of the scores.
        Hinge,
    };
    // The prediction of a record trained for `link`; `kind` names the
    // record in the refusal of an inconsistent one. Class picks scan in
    // class order with ties (and NaN) going to the later class.
    Prediction predict_classes(const Matrix& x, Link link, const char* kind) const;

    LinearClassifierRecord() = default;
    LinearClassifierRecord(std::vector<std::vector<double>> models, std::uint64_t k, const Task& task,
                           Standardized&& scale);

    // The score b_c + sum_j w_c,j u_j of every model for every row
    // (row-major, rows x models), accumulated from the bias in feature
    // order; u is the standardised row, or the raw row when there are no
    // deviations.
    std::vector<double> scores(const Matrix& x) const;
};

// The record's five fields in file order, for a record kind named `text`
// ("struct TrainedFoo") whose scale lists have the presence `scales`.
inline auto linear_classifier_fields(std::string_view text, json::Presence scales) {
    using LC = LinearClassifierRecord;
    return json::record<LC>(text, json::field("classifiers", &LC::classifiers),
                            json::field("n_classes", &LC::n_classes), json::field("feature_names", &LC::feature_names),
                            json::field("scale_means", &LC::scale_means, scales),
                            json::field("scale_stds", &LC::scale_stds, scales));
}

}  // namespace orvex
