#include "learner/ebm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "cancel.h"
#include "json_record.h"
#include "kernels.h"
#include "learner/objective.h"
#include "learner/tree/cart.h"
#include "learner/tree/gradient_boosting.h"
#include "learner/tree/tree_json.h"

namespace orvex {

namespace {

// A one-feature tree is a step function whose steps sit at its thresholds.
// `StepScorer` adds such trees to per-row scores without walking a tree per
// row: the rows come grouped by value (row i has values[group[i]], the values
// ascending with NaN, which goes right at every split, last), one forward
// sweep over the values finds each group's leaf, and every row then adds its
// group's leaf value. Rows still receive their trees one at a time, in order.
class StepScorer {
public:
    template <class Index>
    void add(const Tree& t, std::span<const double> values, const Index* group, double lr, std::vector<double>& s) {
        const std::size_t n = s.size();
        thresholds_.clear();
        for (const Tree::Node& nd : t.nodes)
            if (nd.kind == Tree::Kind::Split) thresholds_.push_back(nd.threshold);
        for (double th : thresholds_)
            if (std::isnan(th)) return walk_each(t, values, group, lr, s);
        std::sort(thresholds_.begin(), thresholds_.end());
        thresholds_.erase(std::unique(thresholds_.begin(), thresholds_.end()), thresholds_.end());
        // Step k holds the values in (thresholds[k-1], thresholds[k]]; its
        // upper end (or NaN above the last threshold) takes its path.
        const std::size_t m = thresholds_.size();
        steps_.resize(m + 1);
        for (std::size_t k = 0; k <= m; ++k) {
            const double rep = k < m ? thresholds_[k] : std::numeric_limits<double>::quiet_NaN();
            steps_[k] = t.leaf_node_for(&rep).value;
        }
        by_value_.resize(values.size());
        std::size_t k = 0;
        for (std::size_t r = 0; r < values.size(); ++r) {
            while (k < m && !(values[r] <= thresholds_[k])) ++k;
            by_value_[r] = steps_[k];
        }
        for (std::size_t i = 0; i < n; ++i) s[i] += by_value_[group[i]] * lr;
    }

private:
    template <class Index>
    static void walk_each(const Tree& t, std::span<const double> values, const Index* group, double lr,
                          std::vector<double>& s) {
        for (std::size_t i = 0; i < s.size(); ++i) s[i] += t.leaf_node_for(&values[group[i]]).value * lr;
    }

    std::vector<double> thresholds_, steps_, by_value_;
};

// Groups a prediction column by value: ascending distinct values, NaN last.
void group_by_value(std::span<const double> col, std::vector<std::size_t>& order, std::vector<double>& values,
                    std::vector<std::size_t>& group) {
    const std::size_t n = col.size();
    order.resize(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (less_nan_last(col[a], col[b])) return true;
        if (less_nan_last(col[b], col[a])) return false;
        return a < b;
    });
    values.clear();
    group.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const double v = col[order[p]];
        const bool same = !values.empty() && (std::isnan(v) ? std::isnan(values.back()) : v == values.back());
        if (!same) values.push_back(v);
        group[order[p]] = values.size() - 1;
    }
}

}  // namespace

std::unique_ptr<TrainedModel> EBM::train_classif(const ClassificationTask& task) {
    check_domains(config);
    refuse_weights(task, "EBM");
    check_no_nan(task.x);
    const std::size_t k = task.n_classes();
    if (k >= 3)
        raise_invalid(format("EBM only supports binary classification (got {} classes) -- multiclass would need one "
                             "EBM per class (one-vs-rest), not implemented; the previous behavior silently treated "
                             "any target as binary",
                             k));
    return train(task, Targets::of_labels(task.y), true, k);
}

std::unique_ptr<TrainedModel> EBM::train_regress(const RegressionTask& task) {
    check_domains(config);
    refuse_weights(task, "EBM");
    check_no_nan(task.x);
    return train(task, Targets::of_values(task.y), false, 0);
}

namespace {

// Classifiers boost the log-odds of class 1, regressors the squared error.
std::unique_ptr<Objective> ebm_objective(bool classifier) {
    ObjectiveSpec spec;
    spec.kind = classifier ? ObjectiveKind::BinaryLogistic : ObjectiveKind::SquaredError;
    spec.floors = FloorConvention::ExactTree;
    return make_objective(spec);
}

}  // namespace

std::unique_ptr<TrainedEBM> EBM::train(const Task& task, const Targets& y, bool classifier,
                                       std::uint64_t n_classes) const {
    check_tree_storage("n_rounds", config.n_rounds);  // one tree per round in every shape function
    const std::size_t n = task.n_rows(), p = task.n_cols();
    const std::unique_ptr<Objective> objective = ebm_objective(classifier);
    const double intercept = objective->initial_scores(y, {})[0];
    // One single-column copy per feature, made once and reused every round.
    std::vector<TreeData> columns;
    columns.reserve(p);
    for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> col(n);
        for (std::size_t i = 0; i < n; ++i) col[i] = task.x(i, j);
        columns.emplace_back(std::move(col), n, 1);
    }

    TreeBuilder b(TreeSettings(config.max_depth, 2, config.min_samples_leaf), 1);
    // Every feature is a candidate and thresholds are exhaustive: the builds
    // draw nothing, so the model does not depend on the seed.
    Rng rng(config.seed);

    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::vector<double> score(n, intercept), residual(n);
    StepScorer scorer;
    std::vector<std::vector<Tree>> shapes(p);
    for (auto& s : shapes) s.reserve(reserve_hint(config.n_rounds));
    const double lr = config.learning_rate;
    for (std::size_t round = 0; round < config.n_rounds; ++round) {
        for (std::size_t j = 0; j < p; ++j) {
            cancel_point();
            // Residuals include the trees of the earlier features this round.
            objective->gradients(score, y, {}, Direction::Descent, residual, {});
            b.feature_importances.assign(1, 0.0);
            Tree t = b.build_regressor(columns[j], residual, rows, 0, rng);
            scorer.add(t, {columns[j].distinct(0), columns[j].n_distinct(0)}, columns[j].ranks(0), lr, score);
            shapes[j].push_back(std::move(t));
        }
    }

    auto rec = std::make_unique<TrainedEBM>();
    rec->shape_trees = std::move(shapes);
    rec->intercept = intercept;
    rec->learning_rate = lr;
    rec->feature_names = task.feature_names;
    rec->is_classifier = classifier;
    rec->n_classes = n_classes;
    return rec;
}

LearnerProperties EBM::properties() const {
    // classification, regression, weights, proba, NaN, categorical, importance, serializable
    return {true, true, false, true, false, false, true, true};
}

double count_node_importance(const Tree& tree) {
    // Children follow their parent in the node list, so one backward pass
    // sees both children before the split that adds them.
    const std::size_t m = tree.nodes.size();
    if (m == 0) return 0.0;
    std::vector<double> sum(m, 0.0);
    for (std::size_t i = m; i-- > 0;) {
        const Tree::Node& nd = tree.nodes[i];
        if (nd.kind == Tree::Kind::Split)
            sum[i] = sum[nd.left] + sum[nd.right];
        else if (nd.kind == Tree::Kind::ValueLeaf)
            sum[i] = std::fabs(nd.value);
    }
    return sum[0];
}

std::optional<std::string> TrainedEBM::inconsistency() const {
    if (shape_trees.size() > feature_names.size())
        return format("{} shape functions for {} feature names", shape_trees.size(), feature_names.size());
    for (std::size_t j = 0; j < shape_trees.size(); ++j)
        if (auto why = malformed_trees(shape_trees[j], 1)) return format("feature {}: {}", j, *why);
    return std::nullopt;
}

Prediction TrainedEBM::predict(const Matrix& x) const {
    if (x.cols() != feature_names.size()) raise(OrvexError::dimension_mismatch(feature_names.size(), x.cols()));
    if (auto why = inconsistency()) raise_invalid("inconsistent EBM model: " + *why);
    const std::size_t n = x.rows();
    std::vector<double> s(n, intercept), col(n), values;
    std::vector<std::size_t> order, group;
    StepScorer scorer;
    for (std::size_t j = 0; j < shape_trees.size(); ++j) {
        if (shape_trees[j].empty()) continue;
        for (std::size_t i = 0; i < n; ++i) col[i] = x(i, j);
        group_by_value(col, order, values, group);
        for (const Tree& t : shape_trees[j]) scorer.add(t, values, group.data(), learning_rate, s);
    }
    return ebm_objective(is_classifier)->to_prediction(std::move(s));
}

std::optional<FeatureImportances> TrainedEBM::feature_importance() const {
    if (shape_trees.empty()) return std::nullopt;
    std::vector<double> imp(shape_trees.size(), 0.0);
    for (std::size_t j = 0; j < shape_trees.size(); ++j)
        for (const Tree& t : shape_trees[j]) imp[j] += count_node_importance(t);
    return normalized_importances(feature_names, imp);
}

// ---------------------------------------------------------------------------
// Model-file form

const json::Fields<TrainedEBM>& TrainedEBM::fields() {
    static const auto f = json::record<TrainedEBM>(
        "struct TrainedEBM",
        json::field("shape_trees", &TrainedEBM::shape_trees),
        json::field("intercept", &TrainedEBM::intercept),
        json::field("learning_rate", &TrainedEBM::learning_rate),
        json::field("feature_names", &TrainedEBM::feature_names),
        json::field("is_classifier", &TrainedEBM::is_classifier),
        json::field("n_classes", &TrainedEBM::n_classes));
    return f;
}

}  // namespace orvex
