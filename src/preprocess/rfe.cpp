#include "preprocess/rfe.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "error.h"
#include "kernels.h"
#include "learner/registry.h"
#include "task/task.h"

namespace orvex {

namespace {

// The learners elimination can drive; each is built with its registry
// defaults.
constexpr std::array<std::string_view, 5> kRfeLearners = {"decision_tree", "random_forest", "extra_trees", "xgboost",
                                                          "ridge"};

// A copy of the listed columns of x, in the listed order.
Matrix columns_of(const Matrix& x, const std::vector<std::uint64_t>& cols) {
    Matrix out(x.rows(), cols.size());
    for (std::size_t i = 0; i < x.rows(); ++i) {
        const double* src = x.row(i);
        double* dst = out.row(i);
        for (std::size_t c = 0; c < cols.size(); ++c) dst[c] = src[cols[c]];
    }
    return out;
}

// Position of the least important entry: ties go to the earliest, and a NaN
// ranks after every number (it is taken only when every entry is NaN).
std::size_t least_important(const FeatureImportances& imp) {
    std::size_t least = 0;
    for (std::size_t i = 1; i < imp.size(); ++i)
        if (less_nan_last(imp[i].second, imp[least].second)) least = i;
    return least;
}

}  // namespace

LearnerFactory make_rfe_factory(std::string_view learner_type) {
    if (std::find(kRfeLearners.begin(), kRfeLearners.end(), learner_type) == kRfeLearners.end())
        raise(OrvexError::other(format("Unknown learner for RFE: {}", learner_type)));
    return [id = std::string(learner_type)] { return learner_from_id(id); };
}

void RFE::fit(const Matrix& x, const std::vector<double>& y) {
    selected_.reset();
    // The same refusals as the tasks built below, also when no column has to
    // go and no task is built.
    if (x.rows() == 0) raise(OrvexError::empty_dataset());
    if (y.size() != x.rows()) raise(OrvexError::dimension_mismatch(x.rows(), y.size()));

    std::vector<std::uint64_t> remaining(x.cols());
    std::iota(remaining.begin(), remaining.end(), std::uint64_t{0});
    std::vector<std::uint64_t> labels;
    if (is_classif_) {
        labels.resize(y.size());
        std::transform(y.begin(), y.end(), labels.begin(), saturating_u64);
    }
    while (remaining.size() > n_features_) {
        std::vector<std::string> names(remaining.size());
        for (std::size_t c = 0; c < remaining.size(); ++c) names[c] = format("f{}", remaining[c]);
        const std::unique_ptr<Learner> learner = factory_();
        std::unique_ptr<TrainedModel> model;
        if (is_classif_) {
            const ClassificationTask task =
                ClassificationTask::make("rfe", columns_of(x, remaining), labels).with_feature_names(std::move(names));
            model = learner->train_classif(task);
        } else {
            const RegressionTask task =
                RegressionTask::make("rfe", columns_of(x, remaining), y).with_feature_names(std::move(names));
            model = learner->train_regress(task);
        }
        const std::optional<FeatureImportances> imp = model->feature_importance();
        model.reset();
        if (imp && !imp->empty()) {
            ORVEX_REQUIRE(imp->size() == remaining.size(), "a learner reported importances for another column count");
            remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(least_important(*imp)));
        } else {
            remaining.pop_back();
        }
    }
    selected_ = std::move(remaining);
}

std::vector<std::pair<std::string, std::uint64_t>> rfe_select(
    const LearnerFactory& factory, const Matrix& x, const std::vector<double>& y, bool is_classif,
    std::uint64_t n_features, const std::optional<std::vector<std::string>>& feature_names) {
    if (feature_names && feature_names->size() < x.cols())
        raise(OrvexError::dimension_mismatch(x.cols(), feature_names->size()));
    RFE rfe(factory, n_features, is_classif);
    rfe.fit(x, y);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::uint64_t c : *rfe.selected())
        out.emplace_back(feature_names ? (*feature_names)[c] : format("f{}", c), c);
    return out;
}

}  // namespace orvex
