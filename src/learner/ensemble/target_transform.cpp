/*
 * Fits a regressor on a transformed copy of the targets and maps its predictions back. Training
 * first checks every target for finiteness and domain, then rewrites task.y in place and records
 * the kind in a FittedTargetTransform; for standardisation it also records the mean and spread.
 * The task is then moved into a fresh base learner. TrainedTargetTransformRegressor runs the
 * base's predict and passes each value through FittedTargetTransform::inverse. in_domain decides
 * each refusal and domain_name supplies its text, so the two must agree kind by kind.
 */
#include "learner/ensemble/target_transform.h"

#include <cmath>
#include <variant>

#include "cancel.h"
#include "error.h"

namespace orvex {

namespace {

constexpr const char* kName = "TargetTransformRegressor";

// The domain a target must lie in, and its name in the refusal; none for
// standardisation.
bool in_domain(TargetTransformKind kind, double y) {
    // Log excludes 0 because log(0) is -infinity. Log1p allows down to just above -1. Sqrt allows
    // 0, whose root is 0.
    switch (kind) {
        case TargetTransformKind::Log: return y > 0;
        case TargetTransformKind::Log1p: return y > -1;
        case TargetTransformKind::Sqrt: return y >= 0;
        case TargetTransformKind::Standardize: return true;
    }
    return true;
}

const char* domain_name(TargetTransformKind kind) {
    switch (kind) {
        case TargetTransformKind::Log: return "y > 0";
        case TargetTransformKind::Log1p: return "y > -1";
        case TargetTransformKind::Sqrt: return "y >= 0";
        case TargetTransformKind::Standardize: break;
    }
    return "";
}

}  // namespace

const char* transform_name(TargetTransformKind kind) {
    switch (kind) {
        case TargetTransformKind::Log: return "log";
        case TargetTransformKind::Log1p: return "log1p";
        case TargetTransformKind::Sqrt: return "sqrt";
        case TargetTransformKind::Standardize: return "standardize";
    }
    return "";
}

// Each case undoes its forward step: exp(log y) = y, expm1(log1p y) = y, and squaring undoes sqrt.
// Standardisation maps v back by v * std + mean; for example, mean 10, std 2 and v = 1.5 give 13.
// A negative predicted v under Sqrt still squares to a positive value, such as -2 to 4.
double FittedTargetTransform::inverse(double v) const {
    switch (kind) {
        case TargetTransformKind::Log: return std::exp(v);
        case TargetTransformKind::Log1p: return std::expm1(v);
        case TargetTransformKind::Sqrt: return v * v;
        case TargetTransformKind::Standardize: return v * std + mean;
    }
    return v;
}

std::unique_ptr<TrainedModel> TargetTransformRegressor::train_classif(const ClassificationTask&) {
    // This always raises: the learner declares only regression support, and a classification task
    // is refused outright.
    raise_invalid(
        "TargetTransformRegressor is a regression-only wrapper (target transforms like log/sqrt have no meaning for "
        "class labels); use train_regress");
}

std::unique_ptr<TrainedModel> TargetTransformRegressor::train_regress(const RegressionTask& task) {
    // The caller's task stays as it is: the transform works on a copy.
    return train_regress_owned(RegressionTask(task));
}

std::unique_ptr<TrainedModel> TargetTransformRegressor::train_regress_owned(RegressionTask&& task) {
    refuse_weights(task, kName);
    const char* name = transform_name(transform);
    // All targets are checked before any is transformed. Finiteness is tested first, so a NaN is
    // reported as non-finite rather than as outside the domain.
    for (std::size_t i = 0; i < task.y.size(); ++i) {
        const double y = task.y[i];
        if (!std::isfinite(y))
            raise_invalid(format("target_transform({}): target contains non-finite value {} at index {}; targets must "
                                 "be finite",
                                 name, y, i));
        if (!in_domain(transform, y))
            raise_invalid(format("target_transform({}): target value {} at index {} is outside the transform's "
                                 "domain (requires {})",
                                 name, y, i, domain_name(transform)));
    }

    // The non-standardising kinds keep the defaults mean 0 and std 1, which their inverses never
    // read.
    FittedTargetTransform fitted{transform};
    std::vector<double>& t = task.y;
    switch (transform) {
        case TargetTransformKind::Log:
            for (double& v : t) v = std::log(v);
            break;
        case TargetTransformKind::Log1p:
            for (double& v : t) v = std::log1p(v);
            break;
        case TargetTransformKind::Sqrt:
            for (double& v : t) v = std::sqrt(v);
            break;
        case TargetTransformKind::Standardize: {
            const double n = static_cast<double>(t.size());
            double sum = 0;
            for (double v : t) sum += v;
            const double mean = sum / n;
            double ss = 0;
            for (double v : t) ss += (v - mean) * (v - mean);
            // Population variance (divided by n, not n - 1). For example, y = {2, 4, 6} gives mean
            // 4, ss 8, var 8/3, sd about 1.633, and transformed targets of about {-1.22, 0, 1.22}.
            const double var = ss / n;
            // A constant target has variance 0. It gets sd 1, so every transformed target is 0 and
            // the inverse adds back the mean.
            const double sd = var > 0 ? std::sqrt(var) : 1.0;
            for (double& v : t) v = (v - mean) / sd;
            fitted.mean = mean;
            fitted.std = sd;
            break;
        }
    }
    cancel_point();
    std::unique_ptr<Learner> learner = base_();
    // The task, with its rewritten targets, is moved into the base's owned training path, so the
    // features are not copied again here.
    return std::make_unique<TrainedTargetTransformRegressor>(fitted, learner->train_regress_owned(std::move(task)));
}

Prediction TrainedTargetTransformRegressor::predict(const Matrix& x) const {
    Prediction pred = base_->predict(x);
    base_values(pred, kName);
    // std::get would throw std::bad_variant_access on a non-regression prediction; base_values is
    // called on pred first.
    auto& r = std::get<RegressionPrediction>(pred);
    for (double& v : r.values) v = transform_.inverse(v);
    return pred;
}

}  // namespace orvex
