// Quality measures: a score over a prediction and its attached truth, with
// the direction in which the score improves.
//
// Each measure is a stateless value. Besides `Measure::score` over a
// `Prediction`, the computations are exposed over plain spans (namespace
// `orvex::measure`) so that callers holding arrays score them without first
// building owning vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "prediction.h"

namespace orvex {

class Measure {
public:
    virtual ~Measure() = default;
    virtual std::string_view id() const = 0;
    // Throws OrvexException (IncompatiblePrediction) for a prediction of the
    // wrong form or without the fields the measure needs.
    virtual double score(const Prediction& p) const = 0;
    virtual bool maximize() const = 0;
};

template <class Self>
class MeasureBase : public Measure {
public:
    std::string_view id() const final { return Self::kId; }
    bool maximize() const final { return Self::kMaximize; }
};

#define ORVEX_DECLARE_MEASURE(Name, Id, Max)                     \
    class Name final : public MeasureBase<Name> {                \
    public:                                                      \
        static constexpr std::string_view kId = Id;              \
        static constexpr bool kMaximize = Max;                   \
        double score(const Prediction& p) const override;        \
    };
ORVEX_DECLARE_MEASURE(Accuracy, "classif.accuracy", true)
ORVEX_DECLARE_MEASURE(Precision, "classif.precision", true)
ORVEX_DECLARE_MEASURE(Recall, "classif.recall", true)
ORVEX_DECLARE_MEASURE(F1Score, "classif.f1", true)
ORVEX_DECLARE_MEASURE(BalancedAccuracy, "classif.balanced_accuracy", true)
ORVEX_DECLARE_MEASURE(CohensKappa, "classif.kappa", true)
ORVEX_DECLARE_MEASURE(Mcc, "classif.mcc", true)
ORVEX_DECLARE_MEASURE(AucRoc, "classif.auc", true)
ORVEX_DECLARE_MEASURE(LogLoss, "classif.logloss", false)
ORVEX_DECLARE_MEASURE(Brier, "classif.brier", false)
ORVEX_DECLARE_MEASURE(Rmse, "regr.rmse", false)
ORVEX_DECLARE_MEASURE(Mae, "regr.mae", false)
ORVEX_DECLARE_MEASURE(RSquared, "regr.rsq", true)
ORVEX_DECLARE_MEASURE(Mape, "regr.mape", false)
#undef ORVEX_DECLARE_MEASURE

// The measure behind a metric name ("accuracy", "rmse", "auc", ...; exact,
// case-sensitive), or null for a name that is not one of the fourteen.
std::unique_ptr<Measure> measure_by_name(std::string_view name);

// Per-sample class-probability rows, viewed without copying: one flat buffer
// (such as a `ProbabilityMatrix`), cut into rows of equal width or at given
// offsets.
class ProbaRows {
public:
    static ProbaRows dense(const double* data, std::size_t n_rows, std::size_t width);
    // `offsets` has n_rows + 1 entries; row i is data[offsets[i], offsets[i+1]).
    static ProbaRows ragged(const double* data, const std::size_t* offsets, std::size_t n_rows);

    std::size_t size() const { return n_rows_; }
    std::span<const double> row(std::size_t i) const {
        if (offsets_) return {data_ + offsets_[i], offsets_[i + 1] - offsets_[i]};
        return {data_ + i * width_, width_};
    }

private:
    const double* data_ = nullptr;
    const std::size_t* offsets_ = nullptr;
    std::size_t n_rows_ = 0, width_ = 0;
};

namespace measure {

using Labels = std::span<const std::uint64_t>;
using Values = std::span<const double>;

// Label measures: predicted labels, true labels.
double accuracy(Labels pred, Labels truth);
double precision(Labels pred, Labels truth);
double recall(Labels pred, Labels truth);
double f1(Labels pred, Labels truth);
double balanced_accuracy(Labels pred, Labels truth);
double cohens_kappa(Labels pred, Labels truth);
double mcc(Labels pred, Labels truth);

// Probability measures: true labels, probability rows. `auc_roc` needs rows
// covering every class up to the largest true label and `logloss` rows
// covering each row's true label; shorter rows fail with
// IncompatiblePrediction.
double auc_roc(Labels truth, const ProbaRows& proba);
double logloss(Labels truth, const ProbaRows& proba);
double brier(Labels truth, const ProbaRows& proba);
// Area under the ROC curve of scores against positive flags (equal lengths).
double auc_binary(Values scores, std::span<const std::uint8_t> positive);

// Regression measures: predicted values, true values.
double rmse(Values pred, Values truth);
double mae(Values pred, Values truth);
double rsquared(Values pred, Values truth);
double mape(Values pred, Values truth);

// Index of the first float that is not a valid class label (a non-negative
// integral value; -0.0 counts as 0), or `values.size()` when all are valid.
// The labels are written to `out` (resized), saturating at 2^64 - 1.
std::size_t to_class_labels(Values values, std::vector<std::uint64_t>& out);

}  // namespace measure

}  // namespace orvex
