// Drives the forest learners through the core interfaces that Python does not
// reach: the registry's configurations, refusals through the Learner
// interface, a classifier trained on a task declaring more classes than its
// labels use (as the layered forests that build on these learners do), and the
// tree data of a fit whose borrowed array takes a NaN after the fit's own
// check (another thread writing to the caller's array).
#include <cmath>
#include <cstdio>
#include <variant>
#include <vector>

#include "learner/quantile_forest.h"
#include "learner/registry.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/random_forest.h"

using namespace orvex;

namespace {

Matrix grid(std::size_t n) {
    Matrix x(n, 3);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 3; ++j) x(i, j) = static_cast<double>((i * (j + 3)) % 17);
    return x;
}

template <class F>
void refusal(const char* what, F&& f) {
    try {
        f();
        std::printf("%s: accepted\n", what);
    } catch (const OrvexException& e) {
        std::printf("%s: %s\n", what, e.what());
    }
}

void print_config(const char* id, const ForestConfig& c) {
    std::printf("%s: depth %s, auto %d, trees %zu, split %zu, leaf %zu, seed %llu\n", id,
                c.max_depth ? "set" : "none", c.max_features == MaxFeatures::automatic(), c.n_estimators,
                c.min_samples_split, c.min_samples_leaf, static_cast<unsigned long long>(c.seed));
}

}  // namespace

int main() {
    std::vector<std::uint64_t> labels(40);
    std::vector<double> targets(40);
    for (std::size_t i = 0; i < 40; ++i) {
        labels[i] = i % 3 == 0;
        targets[i] = static_cast<double>(i % 7);
    }
    auto rf = learner_from_id("random_forest");
    auto et = learner_from_id("extra_trees");
    auto qf = learner_from_id("quantile_forest");
    std::printf("ids: %s %s %s\n", rf->id().c_str(), et->id().c_str(), qf->id().c_str());
    print_config("random_forest", dynamic_cast<RandomForest&>(*rf).config);
    print_config("extra_trees", dynamic_cast<ExtraTrees&>(*et).config);
    const QuantileForest::Config& q = dynamic_cast<QuantileForest&>(*qf).config;
    std::printf("quantile_forest: depth %s, auto %d, trees %zu, leaf %zu, seed %llu\n", q.max_depth ? "set" : "none",
                q.max_features == MaxFeatures::automatic(), q.n_estimators, q.min_samples_leaf,
                static_cast<unsigned long long>(q.seed));

    refusal("quantile_forest classification",
            [&] { qf->train_classif(ClassificationTask::make("c", grid(40), labels)); });
    refusal("quantile_forest weights",
            [&] { qf->train_regress(RegressionTask::make("r", grid(40), targets).with_weights(std::vector(40, 1.0))); });
    ForestConfig empty;
    empty.n_estimators = 0;
    refusal("random_forest without trees",
            [&] { RandomForest(empty).train_classif(ClassificationTask::make("c", grid(40), labels)); });

    // Four declared classes, labels 0 and 1 only: every probability row has four entries.
    ForestConfig c;
    c.max_depth = 3;
    c.n_estimators = 5;
    c.seed = 9;
    ClassificationTask task =
        ClassificationTask::make("c", grid(40), labels).with_class_names({"a", "b", "c", "d"});
    for (Learner* l : {static_cast<Learner*>(new RandomForest(c)), static_cast<Learner*>(new ExtraTrees(c))}) {
        std::unique_ptr<Learner> own(l);
        const Prediction p = own->train_classif(task)->predict(grid(6));
        const auto& cp = std::get<ClassificationPrediction>(p);
        std::printf("%s: %zu rows of %zu probabilities\n", own->id().c_str(), cp.probabilities->rows,
                    cp.probabilities->cols);
    }

    // The array passes the fit's check, then takes a NaN before its columns
    // are ranked: one column at a time (the tree) and on the pool (forests).
    const Matrix values = grid(40);
    std::vector<double> lent(values.data().begin(), values.data().end());
    const Matrix x = Matrix::borrow(40, 3, lent.data());
    check_no_nan(x);
    lent[7 * 3 + 2] = std::nan("");
    refusal("tree data with a late NaN", [&] { const TreeData data(x); });
    refusal("forest data with a late NaN", [&] { const TreeData data(x, /*parallel_columns=*/true); });
    return 0;
}
