/*
 * Trains a stacked ensemble. For each base factory and each cross-validation fold, a fresh base
 * learner trains on the fold's training rows and predicts its test rows, and write_meta places
 * those out-of-fold outputs into one zero-filled meta matrix whose columns are grouped by base.
 * The meta learner then trains on that matrix against the original targets, and each base is
 * trained again on every row. At prediction, TrainedStacking rebuilds the same column layout from
 * the refitted bases' outputs and passes it to the meta model. Classification and regression share
 * one template and differ only in the number of columns per base.
 */
#include "learner/ensemble/stacking.h"

#include <type_traits>
#include <variant>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "resample/resample.h"
#include "task/subset.h"

namespace orvex {

namespace {

constexpr const char* kName = "Stacking";

// Writes base b's prediction for the listed rows (`rows[j]` is the meta row
// of prediction row j) into its meta columns: k probabilities per row for
// classification (k = 0: one value per row for regression). A prediction of
// the other kind, or without probabilities, writes nothing.
void write_meta(Matrix& meta, const Prediction& p, std::size_t b, std::size_t k,
                const std::vector<std::uint64_t>* rows) {
    // During training this is the fold's test-row count; at prediction rows is nullptr, and every
    // meta row receives one prediction row.
    const std::size_t n = rows ? rows->size() : meta.rows();
    // With a row map, prediction row j lands on meta row rows[j]. For example, fold test rows {4,
    // 9} send predictions 0 and 1 to meta rows 4 and 9.
    auto meta_row = [&](std::size_t j) { return meta.row(rows ? (*rows)[j] : j); };
    if (k == 0) {
        const auto* r = std::get_if<RegressionPrediction>(&p);
        if (!r) return;
        require_base_rows(r->values.size(), n, kName);
        for (std::size_t j = 0; j < n; ++j) meta_row(j)[b] = r->values[j];
        return;
    }
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (!c || !c->probabilities) return;
    const ProbabilityMatrix& proba = *c->probabilities;
    require_base_rows(proba.rows, n, kName);
    for (std::size_t j = 0; j < n; ++j) {
        // Base b's block starts at column b * k. For example, with k = 3, base 2 fills columns 6,
        // 7 and 8.
        double* to = meta_row(j) + b * k;
        for (std::size_t cls = 0; cls < k; ++cls) to[cls] = probability_or_zero(proba, j, cls);
    }
}

// Starting every cell at 0 is what leaves a base's columns at 0 when write_meta returns without
// writing.
Matrix zeros(std::size_t rows, std::size_t cols) {
    return Matrix(rows, cols, std::vector<double>(checked_product(rows, cols), 0.0));
}

}  // namespace

template <class TaskT>
std::unique_ptr<TrainedModel> Stacking::train(const TaskT& task) {
    constexpr bool classif = std::is_same_v<TaskT, ClassificationTask>;
    refuse_weights(task, kName);
    const std::size_t n = task.n_rows();
    // The folds are computed once and shared by every base, so all bases see the same train/test
    // partition of the rows.
    const std::vector<Fold> folds = CrossValidation(config.cv_folds, config.cv_seed).splits(n);
    std::size_t k = 0;
    if constexpr (classif) k = task.n_classes();
    // For regression k stays 0, which is how write_meta tells the two kinds apart; per_base is
    // still 1. For example, 3 bases on a 4-class task give 12 meta columns.
    const std::size_t per_base = classif ? k : 1;
    Matrix meta = zeros(n, checked_product(bases_.size(), per_base));

    for (std::size_t b = 0; b < bases_.size(); ++b) {
        for (const Fold& fold : folds) {
            cancel_point();
            // Each fold gets a new learner from the factory, so no state carries over between
            // folds.
            std::unique_ptr<Learner> learner = bases_[b]();
            const std::unique_ptr<TrainedModel> model = train_base_rows(*learner, task, fold.train);
            write_meta(meta, model->predict(select_rows(task.x, fold.test)), b, k, &fold.test);
        }
    }

    std::unique_ptr<TrainedModel> meta_model;
    {
        // The meta matrix is moved into the meta task because it is not read again. The block
        // releases the meta task before the bases are refitted.
        const TaskT meta_task = TaskT::make("meta", std::move(meta), task.y);
        std::unique_ptr<Learner> learner = meta_();
        meta_model = train_base(*learner, meta_task);
    }
    // Refits are stored in base order, which must match the column blocks that predict rebuilds.
    std::vector<std::unique_ptr<TrainedModel>> refits;
    refits.reserve(bases_.size());
    for (const LearnerFactory& factory : bases_) {
        cancel_point();
        std::unique_ptr<Learner> learner = factory();
        refits.push_back(train_base(*learner, task));
    }
    std::optional<std::size_t> n_classes;
    // Only classification sets n_classes; predict reads its presence to choose k columns per base
    // or 1.
    if constexpr (classif) n_classes = k;
    return std::make_unique<TrainedStacking>(n_classes, std::move(refits), std::move(meta_model));
}

std::unique_ptr<TrainedModel> Stacking::train_classif(const ClassificationTask& task) { return train(task); }
std::unique_ptr<TrainedModel> Stacking::train_regress(const RegressionTask& task) { return train(task); }

Prediction TrainedStacking::predict(const Matrix& x) const {
    // value_or(0) makes k = 0 for a regression model, so write_meta writes one value per base.
    const std::size_t k = n_classes_.value_or(0);
    Matrix meta = zeros(x.rows(), checked_product(bases_.size(), n_classes_ ? k : 1));
    for (std::size_t b = 0; b < bases_.size(); ++b) write_meta(meta, bases_[b]->predict(x), b, k, nullptr);
    return meta_->predict(meta);
}

}  // namespace orvex
