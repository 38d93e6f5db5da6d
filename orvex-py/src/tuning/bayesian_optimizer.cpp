// The BayesianOptimizer class: holds only the trial counts and the seed;
// every `optimize` call names the learner, the space, the data, the metric
// and the folds, builds a fresh core optimiser and runs one search with the
// interpreter lock released.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/frame.h"
#include "measures.h"
#include "resample/resample.h"
#include "framework/tool_class.h"
#include "tuning/bayesian.h"
#include "tuning/learner_factory.h"
#include "tuning/param_space.h"

namespace orvex::py {
namespace {

using tuning::TuneResult;

// The only state an optimizer keeps. Everything else arrives with each optimize call, so one
// object can run searches on different learners and data.
struct OptimizerSettings {
    std::uint64_t n_iter = 30;
    std::uint64_t n_initial = 5;
    std::uint64_t seed = 42;
};

// Builds the result dict. It holds one (params, score) tuple per trial, in all_results order.
PyObject* result_dict(const TuneResult& r) {
    Ref dict = Ref::check(PyDict_New());
    // The Ref is taken by value, so the dict gets its own reference and the local one is released
    // when `put` returns. A null value or a failed insertion throws PyErrSet.
    const auto put = [&](const char* key, Ref value) {
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw PyErrSet{};
    };
    put("best_params", Ref::check(param_map_to_dict(r.best_params)));
    put("best_score", Ref::check(PyFloat_FromDouble(r.best_score)));
    put("measure", Ref::check(py_str(r.measure)));
    Ref trials = Ref::check(PyList_New(static_cast<Py_ssize_t>(r.all_results.size())));
    for (std::size_t i = 0; i < r.all_results.size(); ++i) {
        Ref params = Ref::check(param_map_to_dict(r.all_results[i].first));
        Ref score = Ref::check(PyFloat_FromDouble(r.all_results[i].second));
        // PyList_SetItem takes over the tuple's reference, hence release(). The list was created
        // at full size, so each slot is filled exactly once.
        PyList_SetItem(trials.get(), static_cast<Py_ssize_t>(i),
                       Ref::check(PyTuple_Pack(2, params.get(), score.get())).release());
    }
    put("all_results", std::move(trials));
    return dict.release();
}

PyObject* optimize(const OptimizerSettings& s, std::string learner_type, PyObject* param_space, Array2 x,
                   PyObject* y, std::string metric, std::uint64_t n_folds, std::uint64_t cv_seed) {
    // The learner, the space, its validation and the measure are all resolved before `x` and `y`
    // are read. Bad names therefore raise ValueError before any data is converted.
    tuning::BayesianOptimizer opt;
    opt.factory = make_learner_factory(learner_type);
    opt.space = build_param_space(param_space);
    validate_param_space(learner_type, opt.space);
    const std::unique_ptr<Measure> measure = resolve_measure(metric);
    opt.n_iter = s.n_iter;
    opt.n_initial = s.n_initial;
    opt.seed = s.seed;
    // Fixed here rather than exposed. A gamma of 0.25 is the best-quarter split the docstring
    // describes, and 24 is the candidate count per proposal.
    opt.gamma = 0.25;
    opt.n_candidates = 24;
    // One CrossValidation object is shared by every trial, so all configurations are scored on the
    // same folds for a given cv_seed.
    const CrossValidation cv(n_folds, cv_seed);
    Matrix features = x.to_matrix();
    TuneResult result;
    // Integer targets select a classification search, and anything else is read as a float
    // regression target. Per the docstring, booleans also count as integer here.
    if (is_integer(y)) {
        std::vector<std::uint64_t> labels = extract_class_labels(y);
        const ClassificationTask task = ClassificationTask::make("bo", std::move(features), std::move(labels));
        // Only the search itself runs without the interpreter lock. The task is built before it,
        // and the result is converted to Python objects after it, with the lock held.
        result = without_gil([&] { return opt.tune_classif(task, cv, *measure); });
    } else {
        std::vector<double> values = extract_regression_target(y);
        const RegressionTask task = RegressionTask::make("bo", std::move(features), std::move(values));
        result = without_gil([&] { return opt.tune_regress(task, cv, *measure); });
    }
    return result_dict(result);
}

const char* const kOptimizeDoc =
    "Optimize hyperparameters using Bayesian TPE.\n"
    "\n"
    "Runs `n_iter` trials, each scoring one configuration of `learner_type` by\n"
    "k-fold cross-validation: the first max(n_initial, 4) configurations are\n"
    "drawn at random, every later one is proposed by a tree-structured Parzen\n"
    "estimator from the trials so far (the best quarter against the rest).\n"
    "\n"
    "Args:\n"
    "    learner_type: the learner to tune: \"xgboost\", \"lightgbm\", \"catboost\",\n"
    "        \"rf\"/\"random_forest\", \"et\"/\"extra_trees\", \"dt\"/\"decision_tree\",\n"
    "        \"ridge\" or \"knn\".\n"
    "    param_space: dict mapping each hyperparameter to its values:\n"
    "        - (low, high): a uniform range (always tried as floats; count\n"
    "          parameters such as max_depth are truncated toward zero);\n"
    "        - [v1, v2, ...]: a list of choices (bool, int, float or str);\n"
    "        - {\"type\": \"uniform\" | \"loguniform\", \"low\": ..., \"high\": ...} or\n"
    "          {\"type\": \"choice\", \"values\": [...]}.\n"
    "        Every name must be tunable for the learner (ValueError lists the\n"
    "        tunable ones). For \"xgboost\", \"objective\" must be a list of\n"
    "        objective names (squared_error, huber, poisson), and \"huber_delta\"\n"
    "        may be tuned only when \"huber\" is among them.\n"
    "    x: 2-D float64 array of features, one row per sample.\n"
    "    y: targets; integers or booleans make a classification search, floats a\n"
    "        regression search.\n"
    "    metric: the score to optimize: r2, f1, mae, auc, mcc, rmse, mape, kappa,\n"
    "        brier, recall, logloss, accuracy, precision or balanced_accuracy\n"
    "        (minimized or maximized as the metric requires).\n"
    "    n_folds: number of cross-validation folds (at least 2).\n"
    "    cv_seed: seed of the fold shuffle; every trial is scored on the same\n"
    "        folds.\n"
    "\n"
    "Returns:\n"
    "    dict with \"best_params\", \"best_score\", \"measure\" (the metric's\n"
    "    identifier, e.g. \"regr.rmse\") and \"all_results\" (one\n"
    "    (params, score) tuple per trial, in trial order). The same arguments\n"
    "    give the same result.";

// Settings default to 30 trials, 5 initial draws and seed 42. optimize defaults to the rmse
// metric, 5 folds and cv_seed 42.
const DeclaredTool kBayesianOptimizer{
    ToolClass<OptimizerSettings>("BayesianOptimizer")
        .param("n_iter", &OptimizerSettings::n_iter, 30)
        .param("n_initial", &OptimizerSettings::n_initial, 5)
        .param("seed", &OptimizerSettings::seed, 42)
        .method("optimize", kOptimizeDoc, optimize, {"learner_type"}, {"param_space"}, {"x"}, {"y"},
                {"metric", std::string("rmse")}, {"n_folds", 5}, {"cv_seed", 42})};

}  // namespace
}  // namespace orvex::py
