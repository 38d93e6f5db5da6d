"""The AutoTuner class: its settings, the errors of fit in their order, the
refit, what it reports of the search, and results that do not depend on the
thread count. What it shares with every learner class is in
tests/core/test_learner_contract.py."""
import numpy as np
import pytest

import _orvex
from interpreter import outputs_by_thread_count

NOT_FITTED = "Model not fitted. Call fit() first."
TUNER_NAMES = "unknown tuner '{}'; valid tuners: grid, random, bayesian, hyperband"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(60, 3))
    y = 2 * x[:, 0] + 0.1 * rng.normal(size=60)
    return x, y


def test_settings_are_kept_as_given():
    space = {"k": [1, 3, 5]}
    a = _orvex.AutoTuner("knn", space, tuner="hb")
    params = a.get_params()
    assert params == {"learner": "knn", "param_space": space, "tuner": "hb", "n_iter": 20, "n_initial": 5, "eta": 3,
                      "cv": 5, "metric": "rmse", "seed": 42}
    assert params["param_space"] is space
    assert list(params) == ["learner", "param_space", "tuner", "n_iter", "n_initial", "eta", "cv", "metric", "seed"]
    # Only fit reads the space and the metric.
    _orvex.AutoTuner("rf", 42, metric="mse")


@pytest.mark.parametrize("kwargs,text", [
    ({"learner": "xgb"}, "Unknown learner type: xgb"),
    ({"learner": "RF"}, "Unknown learner type: RF"),
    ({"tuner": "sweep"}, TUNER_NAMES.format("sweep")),
    ({"tuner": "Grid"}, TUNER_NAMES.format("Grid")),
])
def test_constructor_and_set_params_refuse_names(kwargs, text):
    with pytest.raises(ValueError) as e:
        _orvex.AutoTuner(**{"learner": "rf", "param_space": {}, **kwargs})
    assert str(e.value) == text
    a = _orvex.AutoTuner("knn", {})
    with pytest.raises(ValueError) as e:
        a.set_params(**kwargs)
    assert str(e.value) == text
    assert (a.get_params()["learner"], a.get_params()["tuner"]) == ("knn", "random")


def test_set_params_stops_at_the_first_bad_key():
    a = _orvex.AutoTuner("knn", {})
    with pytest.raises(ValueError) as e:
        a.set_params(n_iter=10, foo=1, cv=3)
    assert str(e.value) == "invalid parameter 'foo' for this estimator"
    assert (a.get_params()["n_iter"], a.get_params()["cv"]) == (10, 5)


GRID_TEXT = ("tuner='grid' requires every parameter to be a discrete list of values; parameter 'max_depth' is a "
             "continuous range — pass it as a list (e.g. [2, 4, 8]) or switch to tuner='random'/'bayesian'")
FIT_ERRORS = [
    # (constructor arguments, exception, text): space, metric, search and trial errors, in the order fit meets them.
    (("rf", 42), ValueError, "param_space must be a dict"),
    (("rf", {"max_depth": [2]}, "random", 2, 5, 3, 5, "mse"), ValueError, "Unknown metric: mse"),
    (("dt", {"max_depth": (2, 8)}, "grid"), ValueError, GRID_TEXT),
    # A text under a numeric parameter is refused with the space, before any trial.
    (("dt", {"max_depth": [3, "huber"]}), ValueError,
     "invalid parameter: parameter 'max_depth' takes a number; got Str(\"huber\") in its choice list"),
    (("dt", {"max_depth": [2]}, "random", 0), ValueError,
     "invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)"),
    (("dt", {"max_depth": (2.0, 8.0)}, "hyperband", 20, 5, 1), ValueError,
     "invalid parameter: Hyperband eta must be >= 2, got 1"),
    # The rounded bracket count near 2^64 would need a power beyond 64 bits.
    *[(("ridge", {"alpha": (0.1, 1.0)}, "hb", 20, 5, eta, cv), ValueError,
       f"invalid parameter: Hyperband with R = {cv} folds and eta = {eta} would draw {eta}^{s} configurations in its "
       "first bracket, more than 2^64 - 1")
      for eta, cv, s in [(2, 2**64 - 1, 64), (4, 2**64 - 2048, 32), (2**32, 2**64 - 1, 2)]],
    (("ridge", {"alpha": (0.1, 1.0)}, "hb", 20, 5, 2, 2**63), MemoryError,
     "could not allocate more than 18446744073709551615 bytes for 9223372036854775808 configurations"),
    (("dt", {"max_depth": [2]}, "random", 3, 5, 3, 1), ValueError,
     "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
    (("dt", {"max_depth": (8, 2)}, "bayesian"), ValueError,
     "invalid parameter: param 'max_depth': Uniform bounds must be finite with low <= high, got (8, 2)"),
    (("dt", {"max_depth": []}, "random"), ValueError,
     "invalid parameter: param 'max_depth': Choice requires at least one value"),
]


@pytest.mark.parametrize("args,exc,text", FIT_ERRORS)
def test_fit_errors(data, args, exc, text):
    with pytest.raises(exc) as e:
        _orvex.AutoTuner(*args).fit(*data)
    assert str(e.value) == text


def test_task_kind_and_weights_are_the_learners_to_refuse(data):
    x, y = data
    labels = (y > 0).astype(np.int64)
    with pytest.raises(RuntimeError) as e:
        _orvex.AutoTuner("dt", {"max_depth": [2]}, n_iter=2).fit(x, labels)
    assert str(e.value) == "incompatible prediction: RMSE requires regression prediction with truth"
    with pytest.raises(ValueError) as e:
        _orvex.AutoTuner("ridge", {"alpha": [1.0]}, n_iter=2, metric="accuracy").fit(x, labels)
    assert str(e.value) == "invalid parameter: ridge does not support classification"
    with pytest.raises(ValueError) as e:
        _orvex.AutoTuner("knn", {"k": [1, 3]}, n_iter=2).fit(x, y, sample_weight=np.ones(len(y)))
    assert str(e.value) == ("invalid parameter: KNearestNeighbors does not support sample weights yet; remove "
                            "with_weights() or use a weight-aware learner")
    a = _orvex.AutoTuner("dt", {"max_depth": [1, 3]}, tuner="grid", metric="accuracy")
    a.fit(x, labels)
    assert a.predict_proba(x).shape == (len(x), 2)


def test_refit_and_score_use_the_weights(data):
    """One configuration: its score is the mean of its weighted folds, and the refit is that learner trained on
    every row with every weight."""
    x, y = data
    w = np.linspace(0.0, 2.0, len(y))
    a = _orvex.AutoTuner("dt", {"max_depth": [3]}, tuner="grid", cv=4, seed=7)
    a.fit(x, y, sample_weight=w)
    scores = []
    for train, test in _orvex.CrossValidation(4, 7).splits(len(y)):
        tree = _orvex.DecisionTree(max_depth=3)
        tree.fit(x[train], y[train], sample_weight=w[train])
        scores.append(_orvex.rmse_score(y[test], tree.predict(x[test])))
    assert a.best_score_ == pytest.approx(np.mean(scores), rel=1e-12)
    tree = _orvex.DecisionTree(max_depth=3)
    tree.fit(x, y, sample_weight=w)
    np.testing.assert_array_equal(a.predict(x), tree.predict(x))
    assert a.best_params_ == {"max_depth": 3}


@pytest.mark.parametrize("space,name,kind", [
    ({"max_depth": (2, 8)}, "max_depth", int),
    ({"learning_rate": (0.01, 0.3)}, "learning_rate", float),
])
def test_best_params_types(data, space, name, kind):
    learner = "dt" if name == "max_depth" else "lightgbm"
    a = _orvex.AutoTuner(learner, space, n_iter=3, cv=3)
    a.fit(*data)
    assert type(a.best_params_[name]) is kind


def test_best_params_report_what_was_trained(data):
    """A drawn depth below zero trains as 0 (the depth a factory gives it), so that is what is reported too."""
    x, y = data
    b = _orvex.AutoTuner("dt", {"max_depth": (-3.0, -0.5)}, n_iter=2, cv=3)
    b.fit(x, y)
    assert b.best_params_ == {"max_depth": 0}
    stump = _orvex.AutoTuner("dt", {"max_depth": [0]}, tuner="grid", cv=3)
    stump.fit(x, y)
    np.testing.assert_array_equal(b.predict(x), stump.predict(x))


def test_fitted_state(data, tmp_path):
    x, y = data
    a = _orvex.AutoTuner("rf", {"max_depth": [2, 4], "n_estimators": [5]}, tuner="grid", cv=3)
    path = tmp_path / "m.json"
    for call in (lambda: a.predict(x), lambda: a.best_params_, lambda: a.best_score_, lambda: a.feature_importances_,
                 lambda: a.save(str(path))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NOT_FITTED
    a.fit(x, y)
    first, score = a.predict(x), a.best_score_
    a.fit(x, y)
    np.testing.assert_array_equal(a.predict(x), first)
    assert (a.best_score_, a.best_params_) == (score, {"max_depth": 4, "n_estimators": 5})
    assert [name for name, _ in a.feature_importances_] == ["x0", "x1", "x2"]
    with pytest.raises(NotImplementedError):
        a.save(str(path))
    assert not path.exists()
    # New settings act at the next fit only; a failed fit keeps the last model.
    a.set_params(learner="xgboost", metric="mse")
    np.testing.assert_array_equal(a.predict(x), first)
    with pytest.raises(ValueError):
        a.fit(x, y)
    np.testing.assert_array_equal(a.predict(x), first)
    assert a.best_score_ == score
    knn = _orvex.AutoTuner("knn", {"k": [2]}, tuner="grid", cv=3)
    knn.fit(x, y)
    assert knn.feature_importances_ is None


def test_space_changes_reach_the_next_fit(data):
    space = {"max_depth": [1]}
    a = _orvex.AutoTuner("dt", space, tuner="grid", cv=3)
    a.fit(*data)
    space["max_depth"] = [5]
    a.fit(*data)
    assert a.best_params_ == {"max_depth": 5}


SCRIPT = """
import numpy as np, _orvex
rng = np.random.default_rng(5)
x = rng.normal(size=(80, 4)); y = x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=80)
for tuner in ("grid", "random", "bayesian", "hyperband"):
    space = {"max_depth": [2, 3, 4], "n_estimators": [4, 8]} if tuner == "grid" else \\
        {"max_depth": (2, 6), "n_estimators": [4, 8]}
    a = _orvex.AutoTuner("rf", space, tuner=tuner, n_iter=6, cv=3, seed=11)
    a.fit(x, y)
    print(tuner, sorted(a.best_params_.items()), repr(a.best_score_), a.predict(x[:5]).tolist())
"""


def test_results_do_not_depend_on_thread_count():
    one, four = outputs_by_thread_count(SCRIPT)
    assert one == four
    assert len(one.splitlines()) == 4
