// Prints what the pieces every composite shares give for fixed inputs (the
// base factory, training by task kind, the checks of base predictions, row
// and column subsets of a task) and the bagging paths that no registry base
// reaches from Python (members without probabilities), one "key<TAB>value"
// line each, for the Python tests to check.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "learner/composite.h"
#include "learner/ensemble/bagging.h"
#include "task/subset.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::test;

namespace {

// Prints each part of a task on its own key line: the flattened features, shape, id, names, types
// and weights. After those it prints the labels and class names for classification, or the targets
// otherwise.
void print_task(const std::string& key, const Task& t) {
    std::printf("%s x\t%s\n", key.c_str(), join(t.x.data()).c_str());
    std::printf("%s shape\t%zu %zu\n", key.c_str(), t.n_rows(), t.n_cols());
    std::printf("%s id\t%s\n", key.c_str(), t.id.c_str());
    std::printf("%s names\t%s\n", key.c_str(), join(t.feature_names).c_str());
    std::string types;
    // A categorical column shows as "cat" followed by its category count, for example "cat3".
    // Every other column shows as "num".
    for (const FeatureType& f : t.feature_types) add(types, f.is_categorical() ? "cat" + fmt_num(f.n_categories) : "num");
    std::printf("%s types\t%s\n", key.c_str(), types.c_str());
    // Prints "none" when the task carries no weights at all, so this differs from a list of zeros.
    std::printf("%s weights\t%s\n", key.c_str(), t.weights ? join(*t.weights).c_str() : "none");
    // A task that is not a ClassificationTask is treated as a RegressionTask by the static_cast in
    // the else branch.
    if (const auto* c = dynamic_cast<const ClassificationTask*>(&t)) {
        std::printf("%s y\t%s\n", key.c_str(), join(c->y).c_str());
        std::printf("%s classes\t%s\n", key.c_str(), join(c->class_names).c_str());
    } else {
        std::printf("%s y\t%s\n", key.c_str(), join(static_cast<const RegressionTask&>(t).y).c_str());
    }
}

// 3 rows x 2 columns, the second column categorical, labels 0, 2, 0 (three
// classes), weights 1, 0, 3.
ClassificationTask small_classif() {
    // The weight of 0 on the middle row is what the "rows zero weight" case relies on, when it
    // picks that row twice.
    return ClassificationTask::make("parent", Matrix(3, 2, {0, 1, 10, 2, 20, 0}), {0, 2, 0})
        .with_feature_names({"a", "b"})
        .with_categorical_features({1})
        .with_weights({1, 0, 3});
}

// Same features and id as small_classif, with no categorical column and no weights. Its real
// targets are 0.5, 1.5 and 2.5.
RegressionTask small_regress() {
    return RegressionTask::make("parent", Matrix(3, 2, {0, 1, 10, 2, 20, 0}), {0.5, 1.5, 2.5})
        .with_feature_names({"a", "b"});
}

// A trained model that predicts fixed labels (and probabilities when given).
struct Fixed final : TrainedModel {
    // Returned unchanged by predict, whatever the input, so a member's row count is set by p and
    // not by the matrix.
    Prediction p;
    std::optional<FeatureImportances> imp;
    Prediction predict(const Matrix&) const override { return p; }
    std::optional<FeatureImportances> feature_importance() const override { return imp; }
};

// Makes a Fixed member with the given labels. When probabilities are given, the matrix has one row
// per label and proba->size() / labels columns: two labels and six values give 2 x 3. An empty
// label list must not be paired with probabilities, because the division would be by zero.
std::unique_ptr<TrainedModel> labels(std::vector<std::uint64_t> l, std::optional<std::vector<double>> proba = {},
                                     std::optional<FeatureImportances> imp = {}) {
    auto m = std::make_unique<Fixed>();
    ClassificationPrediction c;
    c.labels = std::move(l);
    if (proba) {
        ProbabilityMatrix pm(c.labels.size(), proba->size() / c.labels.size());
        pm.data = std::move(*proba);
        c.probabilities = std::move(pm);
    }
    m->p = std::move(c);
    m->imp = std::move(imp);
    return m;
}

// A classification prediction prints its labels and its probabilities, or "none". A regression
// prediction prints only its values.
void print_prediction(const std::string& key, const Prediction& p) {
    if (const auto* c = std::get_if<ClassificationPrediction>(&p)) {
        std::printf("%s labels\t%s\n", key.c_str(), join(c->labels).c_str());
        std::printf("%s proba\t%s\n", key.c_str(), c->probabilities ? join(c->probabilities->data).c_str() : "none");
    } else {
        std::printf("%s values\t%s\n", key.c_str(), join(std::get<RegressionPrediction>(p).values).c_str());
    }
}

// Prints the importances as name=value pairs joined by spaces, or "none" when the model gives no
// importances.
void print_importances(const std::string& key, const std::optional<FeatureImportances>& imp) {
    if (!imp) {
        std::printf("%s\tnone\n", key.c_str());
        return;
    }
    std::string s;
    for (const auto& [name, v] : *imp) {
        add(s, name);
        s += '=';
        s += fmt_num(v);
    }
    std::printf("%s\t%s\n", key.c_str(), s.c_str());
}

}  // namespace

int main() {
    // --- the factory
    const LearnerFactory tree("decision_tree", "Bagging");
    // Two calls of the same factory, compared below.
    std::unique_ptr<Learner> a = tree(), b = tree();
    std::printf("factory id\t%s %s\n", a->id().c_str(), tree.id().c_str());
    // Prints 1 when the two calls returned different objects.
    std::printf("factory fresh\t%d\n", a.get() != b.get() ? 1 : 0);
    // report prints only on an error or abort, so this case prints nothing if the factory builds
    // the learner.
    report("factory refused", [] { LearnerFactory("bagging", "Stacking")(); });

    // --- training by task kind
    report("train_base classif", [&] {
        // Trains the tree made by `a` on the weighted three-class task, then predicts one row.
        print_prediction("train_base classif", train_base(*a, small_classif())->predict(Matrix(1, 2, {20, 0})));
    });
    report("train_base regress", [&] {
        print_prediction("train_base regress", train_base(*a, small_regress())->predict(Matrix(1, 2, {10, 2})));
    });
    // A ridge learner is given a classification task. Only its refusal is printed.
    report("train_base wrong kind", [] { train_base(*LearnerFactory("ridge", "Bagging")(), small_classif()); });

    // --- checks of base predictions
    const Prediction regression = RegressionPrediction{{1.0, 2.0}, std::nullopt};
    const Prediction no_proba = ClassificationPrediction{{0, 1}, std::nullopt, std::nullopt};
    report("probabilities of regression", [&] { base_probabilities(regression, "CalibratedClassifier"); });
    report("probabilities missing", [&] {
        // The same missing-probabilities case as the next one, but with a trailing hint argument,
        // so the two outputs can be compared.
        base_probabilities(no_proba, "CalibratedClassifier", " (e.g. logistic_regression, random_forest)");
    });
    report("probabilities missing plain", [&] { base_probabilities(no_proba, "ThresholdedClassifier"); });
    report("values of classification", [&] { base_values(no_proba, "TargetTransformRegressor"); });
    // The only check in this group that prints a line on success.
    report("values", [&] { std::printf("values\t%s\n", join(base_values(regression, "X")).c_str()); });

    // --- row and column subsets
    const std::vector<std::uint64_t> rows{2, 0, 2};
    report("rows", [&] { print_task("rows", row_subset(small_classif(), rows)); });
    report("rows regress", [&] { print_task("rows regress", row_subset(small_regress(), std::vector<std::uint64_t>{1})); });
    // Row 1 has weight 0, so taking it twice gives a subset whose weights are all zero.
    report("rows zero weight", [&] { row_subset(small_classif(), std::vector<std::uint64_t>{1, 1}); });
    report("rows empty", [&] { row_subset(small_classif(), std::vector<std::uint64_t>{}); });
    // Index 3 is one past the last of the three rows.
    report("rows outside", [&] { row_subset(small_classif(), std::vector<std::uint64_t>{3}); });
    // Columns reordered with a repeat, so the categorical column appears twice.
    const std::vector<std::uint64_t> cols{1, 0, 1};
    report("columns", [&] { print_task("columns", column_subset(small_classif(), cols)); });
    report("columns regress", [&] {
        print_task("columns regress", column_subset(small_regress(), std::vector<std::uint64_t>{0}));
    });
    report("columns empty", [&] { column_subset(small_classif(), std::vector<std::uint64_t>{}); });
    // Index 2 is one past the last of the two columns.
    report("columns outside", [&] { column_subset(small_classif(), std::vector<std::uint64_t>{2}); });

    // --- bagging through the core learner
    Bagging bag(LearnerFactory("decision_tree", "Bagging"), {3, 7});
    report("bagging weighted", [&] { bag.train_classif(small_classif()); });
    // Zero members is tried twice: with the weighted classification task and with the unweighted
    // regression task.
    bag.config.n_estimators = 0;
    report("bagging zero members weighted", [&] { bag.train_classif(small_classif()); });
    report("bagging zero members", [&] { bag.train_regress(small_regress()); });
    // Restored to three members before the importance case.
    bag.config.n_estimators = 3;
    report("bagging importance names", [&] {
        const auto model = bag.train_regress(small_regress());
        print_importances("bagging importance names", model->feature_importance());
    });
    Bagging wrong(LearnerFactory("ridge", "Bagging"), {3, 7});
    report("bagging member fails", [&] {
        ClassificationTask t = small_classif();
        // Dropping the weights makes this run differ from the weighted cases above only in its
        // ridge base.
        t.weights.reset();
        wrong.train_classif(t);
    });

    // --- combining members that a registry base does not give
    const Matrix two(2, 1);
    report("vote", [&] {
        std::vector<std::unique_ptr<TrainedModel>> m;
        // Row 0 gets the votes 0, 1, 1, 0 and row 1 gets 2, 2, 0, 0, a two-two tie in each row.
        // Only the first member has probabilities.
        m.push_back(labels({0, 2}, std::vector<double>{1, 0, 0, 0, 0, 1}));
        m.push_back(labels({1, 2}));
        m.push_back(labels({1, 0}));
        m.push_back(labels({0, 0}));
        print_prediction("vote", TrainedBagging(std::move(m), 3).predict(two));
    });
    report("mean proba", [&] {
        std::vector<std::unique_ptr<TrainedModel>> m;
        // The two members' probability lists add up entry by entry to 1, so their mean is 0.5 in
        // every entry, while their labels disagree on row 0.
        m.push_back(labels({0, 1}, std::vector<double>{0.75, 0.25, 0.5, 0.5}));
        m.push_back(labels({1, 1}, std::vector<double>{0.25, 0.75, 0.5, 0.5}));
        print_prediction("mean proba", TrainedBagging(std::move(m), 2).predict(two));
    });
    report("regression member in classification", [&] {
        std::vector<std::unique_ptr<TrainedModel>> m;
        m.push_back(labels({1, 1}, std::vector<double>{0, 1, 0, 1}));
        auto r = std::make_unique<Fixed>();
        // A regression member placed among classification members.
        r->p = RegressionPrediction{{0.0, 0.0}, std::nullopt};
        m.push_back(std::move(r));
        print_prediction("regression member in classification", TrainedBagging(std::move(m), 2).predict(two));
    });
    report("importances", [&] {
        std::vector<std::unique_ptr<TrainedModel>> m;
        m.push_back(labels({0, 0}));
        // The first member gives no importances, and the other two use names that do not overlap
        // (p, q and r, s).
        m.push_back(labels({0, 0}, {}, FeatureImportances{{"p", 0.25}, {"q", 0.75}}));
        m.push_back(labels({0, 0}, {}, FeatureImportances{{"r", 0.75}, {"s", 0.25}}));
        print_importances("importances", TrainedBagging(std::move(m), 1).feature_importance());
    });
    report("importances zero", [&] {
        std::vector<std::unique_ptr<TrainedModel>> m;
        // A single member whose importances are all zero.
        m.push_back(labels({0, 0}, {}, FeatureImportances{{"p", 0.0}, {"q", 0.0}}));
        print_importances("importances zero", TrainedBagging(std::move(m), 1).feature_importance());
    });
    report("importances none", [&] {
        std::vector<std::unique_ptr<TrainedModel>> m;
        // A single member with no importances at all.
        m.push_back(labels({0, 0}));
        print_importances("importances none", TrainedBagging(std::move(m), 1).feature_importance());
    });
    // Printed once every case has run, marking the end of the output.
    std::printf("done\t1\n");
    return 0;
}
