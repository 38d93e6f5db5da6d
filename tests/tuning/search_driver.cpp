// Prints what the learner factories build from parameter maps and what the
// grid, random and Hyperband searches do with fixed inputs, one
// "key<TAB>value" line each, for the Python tests to check. The searches run
// on an echo learner whose score is a value of its configuration, so the
// tests can recompute every draw, rung and survivor.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "learner/catboost/catboost.h"
#include "learner/knn.h"
#include "learner/lightgbm/lightgbm.h"
#include "learner/linear/regularized.h"
#include "learner/tree/decision_tree.h"
#include "learner/tree/extra_trees.h"
#include "learner/tree/random_forest.h"
#include "learner/xgboost/xgboost.h"
#include "resample/resample.h"
#include "tuning/factory.h"
#include "tuning/search.h"
#include "../driver_lines.h"

using namespace orvex;
using namespace orvex::tuning;
using namespace orvex::test;

namespace {

// Quiet NaN serves as a depth, as a seed and as Hyperband choice values below.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

void line(const std::string& key, const std::string& value) { std::printf("%s\t%s\n", key.c_str(), value.c_str()); }

// An empty optional prints 'none', else the count through fmt_num, so no limit is told apart from
// any number.
std::string depth(const std::optional<std::size_t>& d) { return d ? fmt_num(static_cast<std::uint64_t>(*d)) : "none"; }

std::string objective(const XGBObjective& o) {
    switch (o.kind) {
        case XGBObjective::Kind::SquaredError: return "squared_error";
        case XGBObjective::Kind::Huber: return "huber " + fmt_num(o.delta);
        case XGBObjective::Kind::Poisson: return "poisson";
    }
    return "?";
}

// The tuned fields of a built learner, with its identifier first.
std::string describe(const Learner& l) {
    // Casts are tried one type at a time and the first match decides; a learner matching none
    // shows only its id.
    std::string s = l.id();
    if (const auto* x = dynamic_cast<const XGBoost*>(&l)) {
        const auto& c = x->config;
        for (double v : {double(c.n_estimators), double(c.max_depth), c.learning_rate, c.lambda, c.alpha, c.gamma,
                         c.subsample, c.colsample_bytree, double(c.seed)})
            add(s, fmt_num(v));
        add(s, objective(c.objective));
    } else if (const auto* g = dynamic_cast<const LightGBM*>(&l)) {
        const auto& c = g->config;
        add(s, fmt_num(std::uint64_t(c.n_estimators)) + " " + fmt_num(std::uint64_t(c.num_leaves)) + " " +
                   fmt_num(c.learning_rate) + " " + depth(c.max_depth) + " " + fmt_num(c.seed));
    } else if (const auto* b = dynamic_cast<const CatBoost*>(&l)) {
        const auto& c = b->config;
        add(s, fmt_num(std::uint64_t(c.n_estimators)) + " " + fmt_num(std::uint64_t(c.depth)) + " " +
                   fmt_num(c.learning_rate) + " " + fmt_num(c.lambda) + " " + fmt_num(c.seed));
    } else if (const auto* f = dynamic_cast<const RandomForest*>(&l)) {
        add(s, fmt_num(std::uint64_t(f->config.n_estimators)) + " " + depth(f->config.max_depth) + " " +
                   fmt_num(std::uint64_t(f->config.min_samples_split)) + " " +
                   fmt_num(std::uint64_t(f->config.min_samples_leaf)) + " " + fmt_num(f->config.seed));
    } else if (const auto* e = dynamic_cast<const ExtraTrees*>(&l)) {
        add(s, fmt_num(std::uint64_t(e->config.n_estimators)) + " " + depth(e->config.max_depth) + " " +
                   fmt_num(e->config.seed));
    } else if (const auto* t = dynamic_cast<const DecisionTree*>(&l)) {
        add(s, depth(t->config.max_depth));
    } else if (const auto* r = dynamic_cast<const Ridge*>(&l)) {
        add(s, fmt_num(r->config.alpha));
    } else if (const auto* k = dynamic_cast<const KNearestNeighbors*>(&l)) {
        add(s, fmt_num(k->config.k));
    }
    return s;
}

void factories() {
    for (const char* name : {"xgboost", "lightgbm", "catboost", "rf", "random_forest", "et", "extra_trees", "dt",
                             "decision_tree", "ridge", "knn"}) {
        // The factory is called with an empty map, so each line shows that learner's defaults, and
        // the pairs rf/random_forest, et/extra_trees and dt/decision_tree can be compared.
        line(std::string("factory ") + name, describe(*(*learner_factory(name))({})));
        std::string params;
        // Each tunable prints as name:kind, and any kind other than Count or Real prints as text.
        for (const TunableParam& p : tunable_params(name))
            add(params, std::string(p.name) + (p.kind == ParamKind::Count ? ":count" : p.kind == ParamKind::Real
                                                                                           ? ":real"
                                                                                           : ":text"));
        line(std::string("tunable ") + name, params);
    }
    // A case variant, a short form, an unknown name and the empty string; each prints 'built' if a
    // factory comes back, else 'none' and the size of its tunable list.
    for (const char* name : {"RF", "xgb", "svm", ""})
        line(std::string("factory unknown ") + name,
             learner_factory(name) ? "built" : "none " + std::to_string(tunable_params(name).size()));

    const auto dt = *learner_factory("dt");
    // Depths of each kind: fractional, negative, bool, int, NaN, negative int and far past any
    // integer range; each is shown as built and as trained_count reports it.
    const std::vector<std::pair<std::string, ParamValue>> depths = {
        {"4.9", ParamValue::Float(4.9)},   {"-3", ParamValue::Float(-3.0)},   {"true", ParamValue::Bool(true)},
        {"int 7", ParamValue::Int(7)},     {"nan", ParamValue::Float(kNaN)},  {"int -2", ParamValue::Int(-2)},
        {"huge", ParamValue::Float(1e300)},
    };
    for (const auto& [key, v] : depths) {
        line("depth " + key, describe(*dt({{"max_depth", v}})));
        const auto count = trained_count("max_depth", v);
        line("reported depth " + key, count ? fmt_num(*count) : "as given");
    }
    // Other names with values of a wrong kind or range; the key carries v.debug(), so each line
    // names both.
    for (const auto& [name, v] : std::vector<std::pair<std::string, ParamValue>>{
             {"learning_rate", ParamValue::Float(7.9)}, {"max_depth", ParamValue::Bool(true)},
             {"seed", ParamValue::Float(kNaN)}, {"n_estimators", ParamValue::Float(-0.5)},
             {"k", ParamValue::Str("x")}}) {
        const auto count = trained_count(name, v);
        line("reported " + name + " " + v.debug(), count ? fmt_num(*count) : "as given");
    }
    const auto xgb = *learner_factory("xgboost");
    // Int and Bool given for float fields show whether the factory converts them.
    line("xgboost rate int", describe(*xgb({{"learning_rate", ParamValue::Int(1)}, {"alpha", ParamValue::Bool(false)}})));
    // objective() prints the delta only for Huber, so these three lines show when huber_delta
    // reaches the config.
    line("xgboost delta alone", describe(*xgb({{"huber_delta", ParamValue::Float(2.5)}})));
    line("xgboost huber", describe(*xgb({{"huber_delta", ParamValue::Float(2.5)}, {"objective", ParamValue::Str("huber")}})));
    line("xgboost poisson", describe(*xgb({{"huber_delta", ParamValue::Float(2.5)}, {"objective", ParamValue::Str("poisson")}})));
    // lambda_ and depth are not names describe() prints for XGBoost while seed is; the line shows
    // which of the three change the fields.
    line("xgboost ignored keys",
         describe(*xgb({{"lambda_", ParamValue::Float(9)}, {"seed", ParamValue::Int(1)}, {"depth", ParamValue::Int(2)}})));
    // Shows what the LightGBM factory makes of a fractional Float depth and an Int leaf count.
    line("lightgbm tuned", describe(*(*learner_factory("lightgbm"))({{"max_depth", ParamValue::Float(3.5)},
                                                                     {"num_leaves", ParamValue::Int(7)}})));
    line("catboost tuned", describe(*(*learner_factory("catboost"))({{"depth", ParamValue::Float(4)},
                                                                     {"lambda", ParamValue::Float(0.5)}})));
    // k of 3.99 shows whether the count is truncated or rounded; ridge then gets a negative alpha.
    line("knn tuned", describe(*(*learner_factory("knn"))({{"k", ParamValue::Float(3.99)}})));
    line("ridge tuned", describe(*(*learner_factory("ridge"))({{"alpha", ParamValue::Float(-0.5)}})));
    // Text for a numeric depth, an Int objective and an unknown objective name, each under report
    // with an 'abort' key.
    report("abort text depth", [&] { dt({{"max_depth", ParamValue::Str("huber")}}); });
    report("abort objective int", [&] { xgb({{"objective", ParamValue::Int(3)}}); });
    report("abort objective name", [&] { xgb({{"objective", ParamValue::Str("quantile")}}); });

    const ParamSpace texts{{"max_depth", Choice{{ParamValue::Int(3), ParamValue::Str("huber")}}},
                           {"n_estimators", Choice{{ParamValue::Str("many")}}}};
    // The same text-valued space is checked for rf and for ridge; 'ok' prints only if
    // check_tunable_values returns.
    report("values rf", [&] { check_tunable_values("rf", texts); line("values rf", "ok"); });
    report("values ridge", [&] { check_tunable_values("ridge", texts); line("values ridge", "ok"); });
    // For xgboost: a text Choice for objective, a Uniform alpha and a gamma Choice mixing Bool and
    // Float.
    const ParamSpace objective_texts{{"objective", Choice{{ParamValue::Str("huber")}}},
                                     {"alpha", Uniform{0, 1}},
                                     {"gamma", Choice{{ParamValue::Bool(true), ParamValue::Float(0.5)}}}};
    report("values xgboost", [&] { check_tunable_values("xgboost", objective_texts); line("values xgboost", "ok"); });
}

// A learner whose prediction of every row is its configuration's "v"; its
// training counts itself and fails when "fail" is true.
struct EchoModel final : TrainedModel {
    double v;
    explicit EchoModel(double v) : v(v) {}
    Prediction predict(const Matrix& x) const override {
        // One value per row and no second field; the measures read element 0 as the score.
        return RegressionPrediction{std::vector<double>(x.rows(), v), std::nullopt};
    }
};

// The counters are atomic so trainings running at once add without a race; each counted run resets
// them first.
std::atomic<std::uint64_t> g_trainings{0};
std::atomic<std::uint64_t> g_training_rows{0};

struct Echo final : Learner {
    double v = 0;
    bool fail = false;
    std::int64_t index = 0;
    std::string id() const override { return "echo"; }
    std::unique_ptr<TrainedModel> train_regress(const RegressionTask& task) override {
        // The raise comes before the counters, so a failing trial adds nothing; the message
        // carries the index so the test can tell which failure surfaced.
        if (fail) raise_invalid(format("trial {} failed", index));
        g_trainings.fetch_add(1);
        // Rows are summed so the Hyperband lines show the total data the rungs trained on.
        g_training_rows.fetch_add(task.n_rows());
        return std::make_unique<EchoModel>(v);
    }
    LearnerProperties properties() const override { return {}; }
};

ParamLearnerFactory echo_factory() {
    return [](const ParamMap& p) {
        auto l = std::make_unique<Echo>();
        // v, fail and i are each read with 0.0 as fallback, so a map without them gives a passing
        // echo of 0; the cast truncates i toward zero.
        l->v = param_f64(p, "v", 0.0);
        l->fail = param_f64(p, "fail", 0.0) != 0.0;
        l->index = static_cast<std::int64_t>(param_f64(p, "i", 0.0));
        return l;
    };
}

// The mean prediction, so a trial's score is its "v".
template <bool Max>
struct EchoMeasure final : Measure {
    std::string_view id() const override { return Max ? "echo.max" : "echo.min"; }
    // at(0) throws if no rows were predicted; every row equals v, so the first row is also the
    // mean and the score.
    double score(const Prediction& p) const override { return std::get<RegressionPrediction>(p).values.at(0); }
    bool maximize() const override { return Max; }
};

RegressionTask rows(std::size_t n) {
    std::vector<double> x(n), y(n);
    // x and y both run 0 to n-1 in one column; n decides how many folds a split can fill.
    for (std::size_t i = 0; i < n; ++i) x[i] = y[i] = static_cast<double>(i);
    return RegressionTask::make("t", Matrix(n, 1, std::move(x)), std::move(y));
}

std::string scores(const TuneResult& r) {
    std::string s;
    // Scores follow all_results as stored, so the test sees the order in which the search records
    // trials.
    for (const auto& [params, score] : r.all_results) add(s, fmt_num(score));
    return s;
}

std::string best(const TuneResult& r) {
    std::string s = fmt_num(r.best_score) + " " + r.measure;
    for (std::string_view name : sorted_names(r.best_params))
        add(s, std::string(name) + "=" + r.best_params.at(std::string(name)).debug());
    return s;
}

void plans() {
    // 243 is 3^5; r of 0 and 1, eta above r, and r equal to eta test the plan's edges, each rung
    // printed as bracket:configs x folds.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {{5, 3},  {10, 2}, {20, 3}, {243, 3},
                                                                         {0, 3},  {1, 3},  {4, 9},  {2, 2}};
    for (const auto& [r, eta] : cases) {
        std::string s;
        for (const Hyperband::Rung& rung : Hyperband::plan(r, eta))
            add(s, fmt_num(rung.bracket) + ":" + fmt_num(rung.configs) + "x" + fmt_num(rung.folds));
        line("plan " + fmt_num(r) + " " + fmt_num(eta), s);
    }
}

void searches() {
    // Forty rows with y = x; the fold errors further down use 3 and 4 rows instead.
    const RegressionTask task = rows(40);
    const CrossValidation cv(4, 1);
    const EchoMeasure<true> high;
    const EchoMeasure<false> low;
    const ParamSpace space{{"v", Uniform{0, 1}}};

    // Six iterations from seed 21; the one const object runs three times, so the lines show
    // whether each run restarts from the seed.
    const RandomSearch random{echo_factory(), space, 6, 21};
    line("random draws", scores(random.tune_regress(task, cv, high)));
    line("random best max", best(random.tune_regress(task, cv, high)));
    line("random best min", best(random.tune_regress(task, cv, low)));
    g_trainings = 0;
    report("random n_iter 0", [&] { RandomSearch{echo_factory(), space, 0, 21}.tune_regress(task, cv, high); });
    line("random n_iter 0 trainings", fmt_num(g_trainings.load()));
    report("random bad space",
           [&] { RandomSearch{echo_factory(), {{"v", Uniform{1, 0}}}, 3, 21}.tune_regress(task, cv, high); });

    g_trainings = 0;
    // The counts of results, best params and trainings show what a search over an empty grid runs.
    const TuneResult empty = GridSearch{echo_factory(), {}}.tune_regress(task, cv, high);
    line("grid empty", fmt_num(std::uint64_t(empty.all_results.size())) + " " +
                           fmt_num(std::uint64_t(empty.best_params.size())) + " " + fmt_num(g_trainings.load()));
    // v holds 0.5 at positions 0 and 2, crossed with two w values, so max ties four configurations
    // and min ties two at 0.2; the lines show which tie wins.
    const ParamGrid ties{{"v", {ParamValue::Float(0.5), ParamValue::Float(0.2), ParamValue::Float(0.5)}},
                         {"w", {ParamValue::Int(1), ParamValue::Int(2)}}};
    line("grid ties max", best(GridSearch{echo_factory(), ties}.tune_regress(task, cv, high)));
    line("grid ties min", best(GridSearch{echo_factory(), ties}.tune_regress(task, cv, low)));
    // Configurations 7, 13 and 31 fail; the lowest one is the error on any
    // number of threads.
    ParamGrid failing_grid;
    for (std::int64_t i = 0; i < 40; ++i) failing_grid["i"].push_back(ParamValue::Int(i));
    // v stays 0, so every passing trial scores 0.
    const auto fail_at = [](const ParamMap& p) {
        auto l = std::make_unique<Echo>();
        l->index = p.at("i").int_value();
        l->fail = l->index == 7 || l->index == 13 || l->index == 31;
        return std::unique_ptr<Learner>(std::move(l));
    };
    report("grid first error", [&] { GridSearch{fail_at, failing_grid}.tune_regress(task, cv, high); });
    // Three rows can't fill four folds; report shows what the grid search does with that.
    report("grid too many folds", [&] {
        GridSearch{echo_factory(), {{"v", {ParamValue::Float(1)}}}}.tune_regress(rows(3), CrossValidation(4, 1), high);
    });

    // Two of the plans printed above run for real, with both counters reset per pair.
    for (const auto& [r, eta] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 3}, {10, 2}}) {
        g_trainings = 0;
        g_training_rows = 0;
        const Hyperband hb{echo_factory(), space, r, eta, 17};
        const std::string key = "hyperband " + fmt_num(r) + " " + fmt_num(eta);
        // Trainings are counted over the max run alone; the min runs follow, the last printing the
        // best.
        line(key + " max", scores(hb.tune_regress(task, high)));
        line(key + " trainings", fmt_num(g_trainings.load()) + " " + fmt_num(g_training_rows.load()));
        line(key + " min", scores(hb.tune_regress(task, low)));
        line(key + " best min", best(hb.tune_regress(task, low)));
    }
    // Two NaN values among three finite ones, seed 5; the lines show where NaN scores rank among
    // survivors and whether one can be best.
    const ParamSpace with_nan{{"v", Choice{{ParamValue::Float(kNaN), ParamValue::Float(0.25), ParamValue::Float(0.75),
                                             ParamValue::Float(kNaN), ParamValue::Float(0.5)}}}};
    for (bool maximize : {true, false}) {
        const Hyperband hb{echo_factory(), with_nan, 10, 2, 5};
        const TuneResult res = maximize ? hb.tune_regress(task, high) : hb.tune_regress(task, low);
        line(std::string("hyperband nan ") + (maximize ? "max" : "min"), scores(res));
        line(std::string("hyperband nan best ") + (maximize ? "max" : "min"), best(res));
    }
    // eta 1 with a reversed space shows which check reports first; the lines after try eta 0, a
    // bad space alone, and only four rows.
    report("hyperband eta 1", [&] { Hyperband{echo_factory(), {{"v", Uniform{1, 0}}}, 5, 1, 1}.tune_regress(task, high); });
    report("hyperband eta 0", [&] { Hyperband{echo_factory(), space, 5, 0, 1}.tune_regress(task, high); });
    report("hyperband bad space", [&] { Hyperband{echo_factory(), {{"v", Uniform{1, 0}}}, 5, 3, 1}.tune_regress(task, high); });
    report("hyperband too many folds", [&] { Hyperband{echo_factory(), space, 5, 3, 1}.tune_regress(rows(4), high); });

    // A real learner through the shared trial evaluation.
    const RegressionTask lin = rows(30);
    const Rmse rmse;
    // knn with k of 1 on y = x over the same split, scored by RMSE.
    line("evaluate knn", fmt_num(evaluate_trial(*learner_factory("knn"), {{"k", ParamValue::Int(1)}}, lin, cv, rmse)));
    report("evaluate ridge classif", [&] {
        // Ridge receives a four-row classification task split two ways; report shows what
        // evaluate_trial does.
        const ClassificationTask c = ClassificationTask::make("c", Matrix(4, 1, {0, 1, 2, 3}), {0, 1, 0, 1});
        const Accuracy acc;
        evaluate_trial(*learner_factory("ridge"), {}, c, CrossValidation(2, 1), acc);
    });
}

}  // namespace

int main() {
    factories();
    plans();
    searches();
    // 'done' is printed last so the test can tell the run got to the end.
    line("done", "1");
    return 0;
}
