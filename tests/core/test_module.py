"""Module registration, the learner registry and its Python functions."""
import shutil
import subprocess

import pytest

import _orvex
from interpreter import run_python

REGISTRATION_ORDER = [
    "XGBoost", "CatBoost", "LightGBM", "RandomForest", "ExtraTrees", "DecisionTree",
    "LogisticRegression", "LinearRegression", "Ridge", "KNearestNeighbors", "GaussianNB",
    "GeoXGBoost", "KrigingHybrid", "AdaBoost", "EBM", "Lasso", "ElasticNet", "GradientBoosting",
    "HoeffdingTree", "AdaptiveRandomForest", "MondrianForest", "DeepForest",
    "ExtremeLearningMachine", "LinearSVM", "ObliqueTree", "ObliqueForest", "QuantileForest",
    "QuantileGB", "Bagging", "Stacking", "DynamicEnsemble", "CostSensitiveClassifier",
    "TargetTransformRegressor", "CalibratedClassifier", "ThresholdedClassifier", "AutoTuner",
    "registered_learner_ids", "learner_properties", "TLearner", "SLearner", "XLearner",
    "RLearner", "DrLearner", "KMeans", "DBSCAN", "IsolationForest", "CsvLoader",
    "SplitConformal", "StandardScaler", "Smote", "SpatialSmote", "CrossValidation",
    "SpatialBlockCV", "SpatialBufferCV", "StratifiedCV", "GroupCV", "TimeSeriesCV",
    "accuracy_score", "rmse_score", "r2_score", "mae_score", "f1_score", "precision_score",
    "recall_score", "auc_roc_score", "balanced_accuracy_score", "cohens_kappa_score",
    "mcc_score", "brier_score", "mape_score", "logloss_score", "wilcoxon_signed_rank",
    "bootstrap_ci", "sign_test", "filter_variance", "filter_correlation", "filter_anova_f",
    "filter_information_gain", "filter_mutual_information", "filter_mrmr", "filter_jmi",
    "filter_jmim", "filter_cmim", "filter_relief", "BayesianOptimizer", "rfe",
]

IDS = [
    "adaboost", "adaptive_random_forest", "catboost", "decision_tree", "deep_forest", "ebm",
    "elastic_net", "elm", "extra_trees", "gaussian_nb", "gradient_boosting", "hoeffding_tree",
    "knn", "lasso", "lightgbm", "linear_regression", "linear_svm", "logistic_regression",
    "mondrian_forest", "mondrian_tree", "oblique_forest", "oblique_tree", "quantile_forest",
    "quantile_gb", "random_forest", "ridge", "xgboost",
]

FLAG_KEYS = ["supports_classification", "supports_regression", "supports_weights",
             "supports_proba", "supports_nan", "supports_categorical",
             "provides_feature_importance", "serializable"]

# C R W P N K I S per identifier.
FLAGS = {
    "adaboost": "10010001", "adaptive_random_forest": "10010001", "catboost": "11111111",
    "decision_tree": "11110011", "deep_forest": "10010000", "ebm": "11010011",
    "elastic_net": "01100011", "elm": "11110001", "extra_trees": "11110011",
    "gaussian_nb": "10010001", "gradient_boosting": "11110011", "hoeffding_tree": "10010001",
    "knn": "11010001", "lasso": "01100011", "lightgbm": "11111111",
    "linear_regression": "01100011", "linear_svm": "10010011",
    "logistic_regression": "10110011", "mondrian_forest": "11010001",
    "mondrian_tree": "11010001", "oblique_forest": "11010011", "oblique_tree": "11010011",
    "quantile_forest": "01000011", "quantile_gb": "01000001", "random_forest": "11110011",
    "ridge": "01100011", "xgboost": "11111111",
}


def test_all_lists_registered_names_in_registration_order():
    names = _orvex.__all__
    assert len(names) == len(set(names))
    positions = [REGISTRATION_ORDER.index(n) for n in names]
    assert positions == sorted(positions)
    for name in names:
        assert hasattr(_orvex, name)
    assert "DecisionTree" in names and "registered_learner_ids" in names


def test_module_has_nothing_else():
    assert _orvex.__doc__ == ""
    public = {n for n in dir(_orvex) if not n.startswith("__")}
    assert public == set(_orvex.__all__)
    assert not hasattr(_orvex, "__version__")
    assert not hasattr(_orvex, "PyBayesianOptimizer")


def test_shared_object_exports_only_its_init_function():
    # Any other exported symbol (the core's, nanobind's, an inlined standard
    # library template) could bind to another extension's copy in the same
    # process.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm")
    out = subprocess.run([nm, "-D", "--defined-only", _orvex.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit__orvex"]


def test_second_initialisation_raises_import_error():
    code = (
        "import importlib, sys, _orvex\n"
        "del sys.modules['_orvex']\n"
        "try:\n"
        "    importlib.import_module('_orvex')\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
        "print(_orvex.DecisionTree().get_params())\n"
    )
    lines = run_python(code).splitlines()
    assert lines[0] == "ImportError: _orvex may only be initialised once per interpreter process"
    assert lines[1] == "{'max_depth': 10}"  # the first module stays usable


def test_registered_learner_ids_is_a_fresh_list():
    first = _orvex.registered_learner_ids()
    assert first == IDS
    first.clear()
    assert _orvex.registered_learner_ids() == IDS
    with pytest.raises(TypeError):
        _orvex.registered_learner_ids(1)


@pytest.mark.parametrize("learner_id", IDS)
def test_learner_properties_table(learner_id):
    props = _orvex.learner_properties(learner_id)
    assert list(props) == FLAG_KEYS
    assert [int(v) for v in props.values()] == [int(c) for c in FLAGS[learner_id]]
    assert all(type(v) is bool for v in props.values())


@pytest.mark.parametrize("bad", ["XGBoost", "", " ridge", "bagging", "kriging_hybrid"])
def test_learner_properties_unknown_id(bad):
    with pytest.raises(ValueError) as e:
        _orvex.learner_properties(bad)
    assert str(e.value) == f'unknown learner id "{bad}"; valid ids: ' + ", ".join(IDS)


@pytest.mark.parametrize("call", [lambda: _orvex.learner_properties(3),
                                  lambda: _orvex.learner_properties(),
                                  lambda: _orvex.learner_properties(ident="ridge")])
def test_learner_properties_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_learner_properties_by_keyword():
    assert _orvex.learner_properties(id="xgboost")["supports_nan"] is True


@pytest.mark.parametrize("fn, sig", [
    ("registered_learner_ids", "()"),
    ("learner_properties", "(id)"),
])
def test_function_signatures(fn, sig):
    assert getattr(_orvex, fn).__text_signature__ == sig
