#include "preprocess/rfe.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "cancel.h"
#include "error.h"
#include "kernels/rules.h"
#include "task/subset.h"
#include "task/task.h"

namespace orvex {

namespace {

// The learners elimination can drive; each is built in its registry
// configuration.
constexpr std::array<std::string_view, 5> kRfeLearners = {"decision_tree", "random_forest", "extra_trees", "xgboost",
                                                          "ridge"};

// Position of the least important entry: ties go to the earliest, and a NaN
// ranks after every number (it is taken only when every entry is NaN).
std::size_t least_important(const FeatureImportances& imp) {
    std::size_t least = 0;
    for (std::size_t i = 1; i < imp.size(); ++i)
        if (less_nan_last(imp[i].second, imp[least].second)) least = i;
    return least;
}

// The task of every column, each named "f{}" with its index; the steps train
// on column subsets of it.
template <class T>
T whole_task(Matrix&& x, std::vector<typename decltype(T::y)::value_type>&& y) {
    std::vector<std::string> names(x.cols());
    for (std::size_t c = 0; c < names.size(); ++c) names[c] = format("f{}", c);
    return T::make("rfe", std::move(x), std::move(y)).with_feature_names(std::move(names));
}

}  // namespace

LearnerFactory make_rfe_factory(std::string_view learner_type) {
    if (std::find(kRfeLearners.begin(), kRfeLearners.end(), learner_type) == kRfeLearners.end())
        raise(OrvexError::other(format("Unknown learner for RFE: {}", learner_type)));
    return LearnerFactory(std::string(learner_type), "RFE");
}

void RFE::fit(Matrix x, const std::vector<double>& y) {
    selected_.reset();
    // The same refusals as the tasks built below, also when no column has to
    // go and no task is built.
    if (x.rows() == 0) raise(OrvexError::empty_dataset());
    if (y.size() != x.rows()) raise(OrvexError::dimension_mismatch(x.rows(), y.size()));

    std::vector<std::uint64_t> remaining(x.cols());
    std::iota(remaining.begin(), remaining.end(), std::uint64_t{0});
    if (remaining.size() > n_features_) {
        std::optional<ClassificationTask> classif;
        std::optional<RegressionTask> regress;
        if (is_classif_) {
            std::vector<std::uint64_t> labels(y.size());
            std::transform(y.begin(), y.end(), labels.begin(), saturating_u64);
            classif = whole_task<ClassificationTask>(std::move(x), std::move(labels));
        } else {
            regress = whole_task<RegressionTask>(std::move(x), std::vector<double>(y));
        }
        while (remaining.size() > n_features_) {
            cancel_point();
            const std::unique_ptr<Learner> learner = factory_();
            std::unique_ptr<TrainedModel> model =
                classif ? train_base(*learner, column_subset(*classif, remaining))
                        : train_base(*learner, column_subset(*regress, remaining));
            const std::optional<FeatureImportances> imp = model->feature_importance();
            model.reset();
            if (imp && !imp->empty()) {
                ORVEX_REQUIRE(imp->size() == remaining.size(),
                              "a learner reported importances for another column count");
                remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(least_important(*imp)));
            } else {
                remaining.pop_back();
            }
        }
    }
    selected_ = std::move(remaining);
}

std::vector<std::pair<std::string, std::uint64_t>> rfe_select(
    const LearnerFactory& factory, Matrix x, const std::vector<double>& y, bool is_classif,
    std::uint64_t n_features, const std::optional<std::vector<std::string>>& feature_names) {
    const std::size_t p = x.cols();
    if (feature_names && feature_names->size() < p) raise(OrvexError::dimension_mismatch(p, feature_names->size()));
    RFE rfe(factory, n_features, is_classif);
    rfe.fit(std::move(x), y);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::uint64_t c : *rfe.selected())
        out.emplace_back(feature_names ? (*feature_names)[c] : format("f{}", c), c);
    return out;
}

}  // namespace orvex
