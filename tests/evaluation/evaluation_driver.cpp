// Prints what the resampling core, the resampled benchmark and the numeric
// helpers give for fixed inputs, one "key<TAB>value" line each, for the
// Python tests to check (these pieces have no Python surface of their own).
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "error.h"
#include "learner/registry.h"
#include "measure/measure.h"
#include "parallel.h"
#include "resample/resample.h"
#include "kernels/rules.h"
#include "stats/stats.h"

using namespace orvex;

namespace {

// This file has its own join: integers go through std::to_string, doubles through fmt_num,
// separated by single spaces.
std::string join(const std::vector<std::uint64_t>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
    return s;
}

std::string join(const std::vector<double>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + fmt_num(v[i]);
    return s;
}

// One line per fold: the train indices, then " | ", then the test indices.
void print_folds(const std::string& key, const std::vector<Fold>& folds) {
    for (std::size_t k = 0; k < folds.size(); ++k)
        std::printf("%s fold %zu\t%s | %s\n", key.c_str(), k, join(folds[k].train).c_str(), join(folds[k].test).c_str());
}

// Unlike the shared report in driver_lines.h, this one adds the error's debug text after " | ", so
// both forms are checked.
template <class F>
void report(const std::string& key, F&& f) {
    try {
        f();
    } catch (const OrvexException& e) {
        std::printf("%s\terror %s | %s\n", key.c_str(), e.error().display().c_str(), e.error().debug().c_str());
    } catch (const PreconditionError& e) {
        std::printf("%s\tabort %s\n", key.c_str(), e.what());
    }
}

// Prints the learner id, the measure ids, one score line per fold in fold order, and then the mean
// scores.
void print_result(const std::string& key, const BenchmarkResult& r) {
    std::string ids;
    for (const std::string& m : r.measure_ids) ids += (ids.empty() ? "" : " ") + m;
    std::printf("%s learner\t%s\n%s measures\t%s\n", key.c_str(), r.learner_id.c_str(), key.c_str(), ids.c_str());
    for (std::size_t f = 0; f < r.fold_scores.size(); ++f)
        std::printf("%s scores %zu\t%s\n", key.c_str(), f, join(r.fold_scores[f]).c_str());
    std::printf("%s mean\t%s\n", key.c_str(), join(r.mean_scores()).c_str());
}

// 30 rows, 3 columns of small exact values (the middle one integer codes);
// the Python side rebuilds them.
Matrix bench_x() {
    // Column 0 holds (i*37)%17 / 4, a multiple of 0.25 from 0 to 4. Column 1 holds (i*5+3)%9, an
    // integer from 0 to 8. Column 2 holds (i*37+22)%17 / 4. For i = 1 the row is 0.75, 8, 2.
    Matrix x(30, 3);
    for (std::size_t i = 0; i < 30; ++i) {
        x(i, 0) = static_cast<double>((i * 37) % 17) / 4.0;
        x(i, 1) = static_cast<double>((i * 5 + 3) % 9);
        x(i, 2) = static_cast<double>((i * 37 + 22) % 17) / 4.0;
    }
    return x;
}

// The same with row i's first feature replaced by i, so that a learner can
// tell which rows it was given.
Matrix row_id_x() {
    Matrix x = bench_x();
    // Row i's first feature becomes i, from 0 to 29, so the printed values are the row indices.
    for (std::size_t i = 0; i < x.rows(); ++i) x(i, 0) = static_cast<double>(i);
    return x;
}

// A model that answers row i's first feature (as a label or value) and
// attaches a truth of its own, which the benchmark must replace.
struct EchoModel final : TrainedModel {
    // Set by SpyLearner to match the kind of task it was trained on.
    bool classif;
    Prediction predict(const Matrix& x) const override {
        if (classif) {
            ClassificationPrediction p;
            // The label is the first feature truncated and taken mod 3. On row_id_x, row 4 gives
            // label 1.
            for (std::size_t i = 0; i < x.rows(); ++i) p.labels.push_back(static_cast<std::uint64_t>(x(i, 0)) % 3);
            // A truth of all 7s (all 1e9 for regression) makes a score taken against the model's
            // own truth stand apart from one taken against the task's labels.
            p.truth = std::vector<std::uint64_t>(x.rows(), 7);
            return p;
        }
        RegressionPrediction p;
        for (std::size_t i = 0; i < x.rows(); ++i) p.values.push_back(x(i, 0));
        p.truth = std::vector<double>(x.rows(), 1e9);
        return p;
    }
};

// Prints every sub-task it is handed.
struct SpyLearner final : Learner {
    std::string id() const override { return "spy"; }
    LearnerProperties properties() const override { return {true, true, true}; }

    // Prints the first feature of each row as its id, which is meaningful with row_id_x. It ends
    // without a newline, so the train methods can finish the line.
    static void print_task(const char* kind, const Task& t) {
        std::vector<double> row_ids;
        for (std::size_t i = 0; i < t.n_rows(); ++i) row_ids.push_back(t.x(i, 0));
        std::string names, types;
        for (const std::string& n : t.feature_names) names += n + ",";
        // Each type prints as "C" plus its category count, such as "C9,", or as "N,".
        for (const FeatureType& ft : t.feature_types)
            types += ft.is_categorical() ? "C" + std::to_string(ft.n_categories) + "," : "N,";
        std::printf("spy %s\tid=%s|names=%s|types=%s|rows=%s|w=%s", kind, t.id.c_str(), names.c_str(), types.c_str(),
                    join(row_ids).c_str(), t.weights ? join(*t.weights).c_str() : "none");
    }
    std::unique_ptr<TrainedModel> train_classif(const ClassificationTask& t) override {
        print_task("classif", t);
        std::string classes;
        for (const std::string& c : t.class_names) classes += c + ",";
        std::printf("|y=%s|classes=%s\n", join(t.y).c_str(), classes.c_str());
        auto m = std::make_unique<EchoModel>();
        m->classif = true;
        return m;
    }
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& t) override {
        print_task("regress", t);
        std::printf("|y=%s\n", join(t.y).c_str());
        auto m = std::make_unique<EchoModel>();
        m->classif = false;
        return m;
    }
};

}  // namespace

int main() {
    // ---------------------------------------------------------- schemes
    print_folds("cv 10 3 42", CrossValidation(3, 42).splits(10));
    // Includes edge cases: ratio 0.999, a single row, and zero rows.
    for (auto [ratio, n, seed] : std::vector<std::tuple<double, std::uint64_t, std::uint64_t>>{
             {0.7, 10, 42}, {0.5, 3, 1}, {0.999, 10, 42}, {0.5, 1, 9}, {0.9, 1, 3}, {0.5, 0, 42}, {0.3, 2, 5}})
        print_folds("holdout " + fmt_num(ratio) + " " + std::to_string(n) + " " + std::to_string(seed),
                    Holdout(ratio, seed).splits(n));
    // The ratio boundaries 0 and 1, a negative, NaN, infinity and 1.5. A line prints only when
    // Holdout refuses.
    for (double ratio : {0.0, 1.0, -0.5, std::nan(""), std::numeric_limits<double>::infinity(), 1.5})
        report("holdout refuses " + fmt_num(ratio), [&] { Holdout(ratio, 1).splits(10); });

    // ---------------------------------------------------------- numerics
    for (double v : {std::nan(""), -1.0, -0.0, 0.75, 1e10, 18446744073709549568.0, 18446744073709551616.0, 1e300,
                     std::numeric_limits<double>::infinity()})
        std::printf("saturating %s\t%llu\n", fmt_num(v).c_str(), static_cast<unsigned long long>(saturating_u64(v)));
    // %.17g prints enough digits to pin each double exactly.
    for (double v : {0.1, 0.25, 0.5, 1.0, 2.0, 3.5, 10.0, 171.5, 1000.0})
        std::printf("ln_gamma %s\t%.17g\n", fmt_num(v).c_str(), ln_gamma(v));

    // ---------------------------------------------------------- benchmark
    std::vector<std::uint64_t> labels(30);
    std::vector<double> targets(30);
    for (std::size_t i = 0; i < 30; ++i) {
        // Labels (i*7 + i/4) % 3 and targets ((i*13) % 11) * 0.5. For i = 5 that gives label 0 and
        // target 5.
        labels[i] = (i * 7 + i / 4) % 3;
        targets[i] = static_cast<double>((i * 13) % 11) * 0.5;
    }
    const ClassificationTask ctask = ClassificationTask::make("bench", bench_x(), labels);
    const RegressionTask rtask = RegressionTask::make("bench", bench_x(), targets);
    const Accuracy accuracy;
    const BalancedAccuracy balanced;
    const Rmse rmse;
    const Mae mae;
    // Four folds with seed 7, shared by the tree cases and the concurrency check.
    const CrossValidation cv(4, 7);

    report("tree classif", [&] {
        print_result("tree classif", resample_classif(*learner_from_id("decision_tree"), ctask, cv, {accuracy, balanced}));
    });
    report("tree regress", [&] {
        print_result("tree regress", resample_regress(*learner_from_id("decision_tree"), rtask, cv, {rmse, mae}));
    });
    report("tree holdout", [&] {
        print_result("tree holdout", resample_classif(*learner_from_id("decision_tree"), ctask, Holdout(0.7, 3), {accuracy}));
    });

    // Many calls at once over one task, scheme and measure set, each with its
    // own learner, give the serial result.
    {
        // The serial baseline. Each of the 16 parallel runs gets its own learner from
        // learner_from_id and writes only its own slot of the pre-sized scores vector.
        const BenchmarkResult serial = resample_classif(*learner_from_id("decision_tree"), ctask, cv, {accuracy, balanced});
        std::vector<std::vector<std::vector<double>>> scores(16);
        parallel_for(16, [&](std::size_t i) {
            scores[i] = resample_classif(*learner_from_id("decision_tree"), ctask, cv, {accuracy, balanced}).fold_scores;
        });
        bool same = true;
        // fold_scores are compared with ==, so the parallel runs must match the baseline exactly,
        // not just approximately.
        for (const auto& s : scores) same = same && s == serial.fold_scores;
        std::printf("concurrent calls agree\t%s\n", same ? "yes" : "no");
    }

    // What the learner is handed, and what the predictions are scored against.
    {
        std::vector<double> weights(30);
        // Weights i % 5, so rows 0, 5, 10 and so on weigh zero.
        for (std::size_t i = 0; i < 30; ++i) weights[i] = static_cast<double>(i % 5);
        ClassificationTask spy_c = ClassificationTask::make("spied", row_id_x(), labels);
        std::move(spy_c)
            .with_feature_names({"a", "b", "c"})
            .with_feature_types({FeatureType::numeric(), FeatureType::categorical(9), FeatureType::numeric()})
            .with_class_names({"no", "yes", "maybe", "never"})
            .with_weights(weights);
        RegressionTask spy_r = RegressionTask::make("spied", row_id_x(), targets);
        std::move(spy_r).with_feature_names({"a", "b", "c"}).with_categorical_features({1});
        SpyLearner spy;
        // The spy prints each training sub-task. Its EchoModel predictions are then scored with
        // accuracy.
        report("spy classif", [&] { print_result("spy classif", resample_classif(spy, spy_c, CrossValidation(3, 5), {accuracy})); });
        report("spy regress", [&] { print_result("spy regress", resample_regress(spy, spy_r, CrossValidation(3, 5), {mae})); });
    }

    // Refusals, each ending the call before any score exists.
    {
        // Only row 0 has a nonzero weight (2.0). Any fold whose training rows leave out row 0 is
        // left with zero weights only.
        std::vector<double> one_positive(30, 0.0);
        one_positive[0] = 2.0;
        ClassificationTask lonely = ClassificationTask::make("bench", bench_x(), labels);
        std::move(lonely).with_weights(one_positive);
        report("zero-weight fold", [&] { resample_classif(*learner_from_id("decision_tree"), lonely, CrossValidation(3, 5), {accuracy}); });
        // The "ebm" learner is run on the same task that has one weighted row.
        report("learner refuses", [&] { resample_classif(*learner_from_id("ebm"), lonely, cv, {accuracy}); });
        // A ratio of 0.01 of 30 rows is 0.3 of a row.
        report("empty training list", [&] { resample_classif(*learner_from_id("decision_tree"), ctask, Holdout(0.01, 1), {accuracy}); });
        // Thirty-one folds for a task of thirty rows.
        report("scheme refuses", [&] { resample_regress(*learner_from_id("decision_tree"), rtask, CrossValidation(31, 1), {rmse}); });
        // rmse, a regression measure, is asked of a classification run.
        report("measure refuses", [&] { resample_classif(*learner_from_id("decision_tree"), ctask, cv, {accuracy, rmse}); });
        ClassificationTask bad_types = ClassificationTask::make("bench", bench_x(), labels);
        // Leaves two feature types for three columns.
        bad_types.feature_types.pop_back();
        report("feature types refused", [&] { resample_classif(*learner_from_id("decision_tree"), bad_types, cv, {accuracy}); });
    }

    // mean_scores on hand-made results.
    {
        // The fold scores 0.75 and 0.25 average to 0.5.
        BenchmarkResult r{"x", {"m"}, {{0.75}, {0.25}}};
        std::printf("mean two folds\t%s\n", join(r.mean_scores()).c_str());
        // Two measure ids with no folds at all.
        r = BenchmarkResult{"x", {"m1", "m2"}, {}};
        std::printf("mean no folds\t%s\n", join(r.mean_scores()).c_str());
        // The per-measure averages of these two folds are 1.5 and 20.
        r = BenchmarkResult{"x", {"m1", "m2"}, {{1.0, 10.0}, {2.0, 30.0}}};
        std::printf("mean two measures\t%s\n", join(r.mean_scores()).c_str());
    }
    return 0;
}
