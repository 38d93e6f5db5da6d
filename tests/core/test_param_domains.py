"""Hyperparameters outside their range are refused before any work, with one
text, on every path that builds the learner: the Python class, the tuners
(which build registry learners from a parameter map) and the composites.
Values at the edge of a range that still mean something keep training."""
import math
from pathlib import Path

import numpy as np
import pytest

import _orvex as ox

HERE = Path(__file__).parent
NAN, INF = math.nan, math.inf


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 3))
    labels = (x[:, 0] + 0.3 * rng.normal(size=60) > 0).astype(np.int64)
    values = 2 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=60)
    return x, labels, values


def text(name, rule, value):
    return f"invalid parameter: {name} must be {rule}, got {value}"


POSITIVE = "positive and finite"
PENALTY = "finite and at least 0"
UNIT = "in [0, 1]"

# (id, factory, classification task, parameter, rule, bad value, shown value)
REFUSED = [
    *[(f"{cls}-{v}", getattr(ox, cls), classif, {"learning_rate": v}, "learning_rate", POSITIVE, shown)
      for cls, classif in [("XGBoost", True), ("XGBoost", False), ("LightGBM", True), ("LightGBM", False),
                           ("CatBoost", True), ("CatBoost", False), ("GradientBoosting", True),
                           ("GradientBoosting", False), ("AdaBoost", True)]
      for v, shown in [(-0.1, "-0.1"), (0.0, "0"), (NAN, "NaN")]],
    ("CatBoost-inf", ox.CatBoost, False, {"learning_rate": INF}, "learning_rate", POSITIVE, "inf"),
    ("AdaBoost-inf", ox.AdaBoost, True, {"learning_rate": INF}, "learning_rate", POSITIVE, "inf"),
    ("QuantileGB", ox.QuantileGB, False, {"learning_rate": -1.0}, "learning_rate", POSITIVE, "-1"),
    ("EBM", ox.EBM, True, {"learning_rate": 0.0}, "learning_rate", POSITIVE, "0"),
    ("LinearSVM-rate", ox.LinearSVM, True, {"learning_rate": -0.01}, "learning_rate", POSITIVE, "-0.01"),
    ("LinearSVM-c", ox.LinearSVM, True, {"c": -1.0}, "c", "at least 0", "-1"),
    ("LinearSVM-c-nan", ox.LinearSVM, True, {"c": NAN}, "c", "at least 0", "NaN"),
    ("XGBoost-lambda", ox.XGBoost, False, {"lambda_": -1.0}, "lambda", "at least 0", "-1"),
    ("XGBoost-alpha", ox.XGBoost, False, {"alpha": NAN}, "alpha", "at least 0", "NaN"),
    ("XGBoost-gamma", ox.XGBoost, False, {"gamma": -0.5}, "gamma", "at least 0", "-0.5"),
    ("CatBoost-lambda", ox.CatBoost, False, {"lambda_": -2.0}, "lambda", "at least 0", "-2"),
    ("LightGBM-top_rate", ox.LightGBM, False, {"top_rate": 1.5}, "top_rate", UNIT, "1.5"),
    ("LightGBM-other_rate", ox.LightGBM, False, {"other_rate": -0.1}, "other_rate", UNIT, "-0.1"),
    *[(f"{cls}-alpha-{v}", getattr(ox, cls), False, {"alpha": v}, "alpha", PENALTY, shown)
      for cls in ["Ridge", "Lasso", "ElasticNet"] for v, shown in [(NAN, "NaN"), (-1.0, "-1"), (INF, "inf")]],
    *[(f"ElasticNet-l1_ratio-{v}", ox.ElasticNet, False, {"l1_ratio": v}, "l1_ratio", UNIT, shown)
      for v, shown in [(2.0, "2"), (-0.5, "-0.5"), (NAN, "NaN")]],
    *[(f"ObliqueTree-{c}", getattr(ox, c), True, {"n_projections": 0}, "n_projections", "at least 1", "0")
      for c in ["ObliqueTree", "ObliqueForest"]],
    ("DeepForest-depth", ox.DeepForest, True, {"max_depth": 0}, "max_depth", "at least 1", "0"),
    *[(f"GeoXGBoost-alpha-{v}", None, False, {"alpha": v}, "alpha", "finite", shown)
      for v, shown in [(NAN, "NaN"), (INF, "inf"), (-INF, "-inf")]],
    ("GeoXGBoost-rate", None, False, {"learning_rate": 0.0}, "learning_rate", POSITIVE, "0"),
    *[(f"DBSCAN-{v}", ox.DBSCAN, None, {"eps": v}, "eps", "at least 0", shown)
      for v, shown in [(NAN, "NaN"), (-0.5, "-0.5"), (-INF, "-inf")]],
    *[(f"ELM-{v}", ox.ExtremeLearningMachine, False, {"regularization": v}, "regularization", PENALTY, shown)
      for v, shown in [(NAN, "NaN"), (-1.0, "-1"), (INF, "inf")]],
    *[(f"DynamicEnsemble-{v}", lambda **kw: ox.DynamicEnsemble(["logistic_regression", "gaussian_nb"], **kw), True,
       {"dsel_fraction": v}, "dsel_fraction", UNIT, shown) for v, shown in [(NAN, "NaN"), (1.5, "1.5"), (-0.1, "-0.1")]],
]


# The tools and splitters that take a number with a range.
@pytest.mark.parametrize("call, shown", [
    (lambda x, t, y, c: ox.RLearner("ridge", "logistic_regression", "ridge", cv_folds=2,
                                    residual_clip=NAN).estimate(x, t, y), text("residual_clip", "a number", "NaN")),
    (lambda x, t, y, c: ox.SpatialSmote(max_spatial_distance=NAN).balance(x, t, c),
     text("max_spatial_distance", "at least 0", "NaN")),
    (lambda x, t, y, c: ox.SpatialSmote(max_spatial_distance=-1.0).balance(x, t, c),
     text("max_spatial_distance", "at least 0", "-1")),
    (lambda x, t, y, c: ox.SpatialBufferCV(2, c, NAN).splits(len(c)), text("buffer_distance", "a number", "NaN")),
], ids=["residual_clip", "spatial-radius-nan", "spatial-radius-negative", "buffer-nan"])
def test_tools_refuse_values_without_meaning(call, shown, data):
    x, labels, values = data
    coords = [(float(i), 0.0) for i in range(len(x))]
    with pytest.raises(ValueError) as e:
        call(x, labels, values, coords)
    assert str(e.value) == shown


def located(**kwargs):
    # A tiny sub-minimum neighbourhood keeps the spatial fit quick.
    return ox.GeoXGBoost(bandwidth=3, n_estimators=3, **kwargs)


def run(factory, classif, kwargs, data):
    x, labels, values = data
    if factory is None:
        coords = np.column_stack([np.arange(60.0), np.zeros(60)])
        located(**kwargs).fit(x, values, coords)
    elif classif is None:
        factory(**kwargs).fit_predict(x)
    else:
        factory(**kwargs).fit(x, labels if classif else values)


@pytest.mark.parametrize("factory, classif, kwargs, name, rule, shown", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_out_of_range_values_are_refused_by_name(factory, classif, kwargs, name, rule, shown, data):
    with pytest.raises(ValueError) as e:
        run(factory, classif, kwargs, data)
    assert str(e.value) == text(name, rule, shown)


def test_a_refused_fit_keeps_the_fitted_model(data):
    x, labels, _ = data
    m = ox.XGBoost(n_estimators=5)
    m.fit(x, labels)
    before = m.predict_proba(x)
    m.set_params(learning_rate=NAN)
    with pytest.raises(ValueError):
        m.fit(x, labels)
    np.testing.assert_array_equal(m.predict_proba(x), before)


@pytest.mark.parametrize("make, shown", [
    (lambda: ox.ThresholdedClassifier("logistic_regression", threshold=1.5), text("threshold", UNIT, "1.5")),
    (lambda: ox.ThresholdedClassifier("logistic_regression", threshold=-0.2), text("threshold", UNIT, "-0.2")),
    (lambda: ox.ThresholdedClassifier("logistic_regression", threshold=NAN), text("threshold", UNIT, "NaN")),
    (lambda: ox.CostSensitiveClassifier("logistic_regression", [[0, 1], [-1, 0]]),
     text("cost_matrix[1][0]", PENALTY, "-1")),
    (lambda: ox.CostSensitiveClassifier("logistic_regression", [[0, INF], [1, 0]]),
     text("cost_matrix[0][1]", PENALTY, "inf")),
    (lambda: ox.CostSensitiveClassifier("logistic_regression", [[NAN, 1], [1, 0]]),
     text("cost_matrix[0][0]", PENALTY, "NaN")),
    (lambda: ox.DeepForest(max_layers=0),
     "invalid parameter: max_layers must be at least 1; a cascade without layers cannot predict"),
], ids=["threshold-above", "threshold-below", "threshold-nan", "cost-negative", "cost-inf", "cost-nan",
        "cascade-without-layers"])
def test_composites_refuse_their_own_values(make, shown, data):
    with pytest.raises(ValueError) as e:
        run(make, True, {}, data)
    assert str(e.value) == shown


# The tuners build registry learners from a parameter map: the learner refuses
# the value, whichever search asked for it.
@pytest.mark.parametrize("learner, space, shown", [
    ("ridge", {"alpha": [-1.0]}, text("alpha", PENALTY, "-1")),
    ("xgboost", {"learning_rate": [0.0]}, text("learning_rate", POSITIVE, "0")),
    ("lightgbm", {"learning_rate": [NAN]}, text("learning_rate", POSITIVE, "NaN")),
    ("catboost", {"lambda": [-1.0]}, text("lambda", "at least 0", "-1")),
    ("xgboost", {"subsample": [0.0]}, "invalid parameter: subsample must be in (0, 1], got 0"),
])
@pytest.mark.parametrize("tuner", ["grid", "random", "hb"])
def test_tuners_refuse_through_the_registry_learner(learner, space, shown, tuner, data):
    x, _, values = data
    with pytest.raises(ValueError) as e:
        ox.AutoTuner(learner, space, tuner=tuner, cv=2, n_iter=2).fit(x, values)
    assert str(e.value) == shown


def test_bayesian_optimizer_refuses_through_the_registry_learner(data):
    x, _, values = data
    with pytest.raises(ValueError) as e:
        ox.BayesianOptimizer(n_iter=2, n_initial=1, seed=3).optimize("xgboost", {"learning_rate": [-0.5]}, x,
                                                                      values, metric="rmse", n_folds=2)
    assert str(e.value) == text("learning_rate", POSITIVE, "-0.5")


# Edges of each range that still give a model.
@pytest.mark.parametrize("factory, classif, kwargs", [
    (ox.Ridge, False, {"alpha": 0.0}),
    (ox.Lasso, False, {"alpha": 0.0}),
    (ox.ElasticNet, False, {"l1_ratio": 0.0}),
    (ox.ElasticNet, False, {"l1_ratio": 1.0}),
    (ox.XGBoost, False, {"lambda_": 0.0, "gamma": INF}),
    (ox.LightGBM, False, {"top_rate": 0.0, "other_rate": 1.0}),
    (ox.AdaBoost, True, {"learning_rate": 1e-12}),
    (ox.LinearSVM, True, {"c": INF}),
    (ox.GradientBoosting, False, {"n_estimators": 0, "max_depth": 0}),
    (ox.ObliqueTree, True, {"max_depth": 0, "n_projections": 1}),
    (ox.DeepForest, True, {"max_depth": 1, "max_layers": 1, "n_estimators_per_forest": 2}),
    (lambda **kw: ox.ThresholdedClassifier("logistic_regression", **kw), True, {"threshold": 0.0}),
    (lambda **kw: ox.ThresholdedClassifier("logistic_regression", **kw), True, {"threshold": 1.0}),
    (lambda **kw: ox.CostSensitiveClassifier("logistic_regression", **kw), True, {"cost_matrix": [[0, 0], [0, 0]]}),
    (None, False, {"alpha": 1.5}),
    (None, False, {"alpha": -0.5}),
    (ox.DBSCAN, None, {"eps": 0.0}),
    (ox.DBSCAN, None, {"eps": INF}),
    (ox.ExtremeLearningMachine, False, {"regularization": 0.0, "n_hidden": 10}),
    (lambda **kw: ox.DynamicEnsemble(["logistic_regression", "gaussian_nb"], **kw), True, {"dsel_fraction": 0.0}),
    (lambda **kw: ox.DynamicEnsemble(["logistic_regression", "gaussian_nb"], **kw), True, {"dsel_fraction": 1.0}),
], ids=["ridge-0", "lasso-0", "l1_ratio-0", "l1_ratio-1", "xgb-gamma-inf", "goss-edges", "ada-tiny",
        "svm-c-inf", "gb-no-rounds", "oblique-one", "cascade-one", "threshold-0", "threshold-1", "costs-0",
        "geo-alpha-above", "geo-alpha-below", "dbscan-0", "dbscan-inf", "elm-0", "dsel-0", "dsel-1"])
def test_edges_with_a_meaning_still_train(factory, classif, kwargs, data):
    run(factory, classif, kwargs, data)


# A rate inside its range can still overflow the training scores: the fit is
# refused instead of predicting NaN for every row.
STEPS_TOO_LARGE = ("numerical error: the fitted scores are not finite: the learning rate or the sample weights are too "
                   "large in magnitude; lower them before fit")
INPUTS_TOO_LARGE = ("numerical error: the fitted scores are not finite: the features, targets or sample weights are too "
                    "large in magnitude; scale them before fit")


@pytest.mark.parametrize("make, target, shown", [
    (lambda: ox.XGBoost(n_estimators=5, learning_rate=1e308), "binary", STEPS_TOO_LARGE),
    (lambda: ox.XGBoost(n_estimators=5, learning_rate=1e308), "classes", STEPS_TOO_LARGE),
    (lambda: ox.LightGBM(n_estimators=5, learning_rate=1e308), "binary", STEPS_TOO_LARGE),
    (lambda: ox.LightGBM(n_estimators=5, learning_rate=1e308), "classes", STEPS_TOO_LARGE),
    (lambda: ox.CatBoost(n_estimators=5, learning_rate=1e308), "binary", STEPS_TOO_LARGE),
    (lambda: ox.CatBoost(n_estimators=5, learning_rate=1e308), "classes", STEPS_TOO_LARGE),
    (lambda: ox.GradientBoosting(n_estimators=5, learning_rate=1e308), "classes", STEPS_TOO_LARGE),
    (lambda: ox.EBM(n_rounds=5, learning_rate=1e200), "values", INPUTS_TOO_LARGE),
], ids=["xgb-binary", "xgb-classes", "lgbm-binary", "lgbm-classes", "catboost-binary", "catboost-classes", "gb-classes", "ebm-regress"])
def test_scores_that_overflow_are_refused_not_predicted_as_nan(make, target, shown, data):
    x, labels, values = data
    y = {"binary": labels, "classes": np.digitize(x[:, 1], [-0.5, 0.5]).astype(np.int64), "values": values}[target]
    with pytest.raises(RuntimeError) as e:
        make().fit(x, y)
    assert str(e.value) == shown


# Fields that the Python classes fix, refused by the core learners all the same.
def test_core_fields_beyond_the_classes(driver_lines):
    got = driver_lines(HERE / "param_domain_driver.cpp")
    assert got == {
        "logistic learning_rate 0": "error " + text("learning_rate", POSITIVE, "0"),
        "logistic tol NaN": "error " + text("tol", "a number", "NaN"),
        "logistic tol -1": "ok",
        "catboost prior_weight -1": "error " + text("prior_weight", PENALTY, "-1"),
        "catboost prior_weight 0": "ok",
        "gradient_boosting subsample 0": "error " + text("subsample", "in (0, 1]", "0"),
        "gradient_boosting min_samples_split 0": "error " + text("min_samples_split", "at least 1", "0"),
        "decision_tree min_samples_split 0": "error " + text("min_samples_split", "at least 1", "0"),
        "decision_tree min_samples_split 1": "ok",
        "random_forest min_samples_split 0": "error " + text("min_samples_split", "at least 1", "0"),
        "lightgbm row_sample_rate NaN": "error " + text("row_sample_rate", UNIT, "NaN"),
        "lightgbm col_sample_rate 1.5": "error " + text("col_sample_rate", UNIT, "1.5"),
        "lightgbm min_child_weight -1": "error " + text("min_child_weight", "at least 0", "-1"),
        "xgboost min_child_weight NaN": "error " + text("min_child_weight", "at least 0", "NaN"),
        "mondrian_forest n_trees 0": "error " + text("n_trees", "at least 1", "0"),
        "adaptive_rf n_trees 0": "error " + text("n_trees", "at least 1", "0"),
        "kriging n_lags 0": "error " + text("n_lags", "at least 1", "0"),
        "kriging n_neighbors 0": "error " + text("n_neighbors", "at least 1", "0"),
    }
