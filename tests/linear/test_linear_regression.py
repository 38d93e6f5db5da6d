"""LinearRegression, Ridge, Lasso and ElasticNet: the worked values and error
texts, coordinate descent against a plain reimplementation to the last bit,
weights, importances, the model records with their load-time checks, and the
coefficients read from the model file against scikit-learn."""

import re

import numpy as np
import pytest

import _orvex
from linear_reference import coordinate_descent, data, fitted, train  # noqa: F401  (train is a fixture)
from model_records import array, saved, write_model
from peers import compare

LR, RIDGE, LASSO, EN = _orvex.LinearRegression, _orvex.Ridge, _orvex.Lasso, _orvex.ElasticNet
IDS = {LR: "linear_regression", RIDGE: "ridge", LASSO: "lasso", EN: "elastic_net"}
ALL = pytest.mark.parametrize("cls", [LR, RIDGE, LASSO, EN], ids=lambda c: c.__name__)
POSITION = re.compile(r" at line \d+ column \d+$")


def weights(model, tmp_path):
    return data(saved(model, tmp_path / "w.json"))


def problem(n=40, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)) * np.arange(1, p + 1) + 0.5
    y = x @ np.linspace(1.0, -0.5, p) + 2.0 + 0.3 * rng.normal(size=n)
    return x, y


# ---------------------------------------------------------------- worked values


def test_exact_line_and_record_layout(tmp_path):
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    m = fitted(LR, x, [1.0, 3.0, 5.0, 7.0])
    assert saved(m, tmp_path / "m.json") == {"model_type": "LinearRegression", "weights": array([2.0, 1.0]),
                                             "feature_names": ["x0"]}
    np.testing.assert_array_equal(m.predict(np.array([[10.0], [-1.0]])), [21.0, -1.0])
    assert m.predict(np.zeros((0, 1))).shape == (0,)


@pytest.mark.parametrize("cls", [RIDGE, LASSO, EN], ids=lambda c: c.__name__)
def test_regularized_record_names_its_learner(cls, tmp_path):
    rec = saved(fitted(cls, *problem()), tmp_path / "m.json")
    assert list(rec) == ["model_type", "weights", "feature_names", "learner_id"]
    assert (rec["model_type"], rec["learner_id"], rec["weights"]["dim"]) == ("RegularizedRegression", IDS[cls], [4])


# ---------------------------------------------------------------- errors


@ALL
def test_training_refusals(cls):
    x, y = problem(n=8, p=2)
    x[3, 1] = x[5, 0] = np.nan
    with pytest.raises(ValueError) as e:
        fitted(cls, x, y)
    assert str(e.value) == "invalid parameter: NaN found at row 3, column 1"
    with pytest.raises(ValueError) as e:
        fitted(cls, problem()[0], [0, 1] * 20)
    assert str(e.value) == f"invalid parameter: {IDS[cls]} does not support classification"
    m = fitted(cls, *problem())
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((2, 2)))
    assert str(e.value) == "dimension mismatch: expected 3, got 2"
    assert m.predict(np.zeros((0, 3))).shape == (0,)
    # A failed refit keeps the model in place.
    before = m.predict(problem()[0])
    with pytest.raises(ValueError):
        m.fit(x, y)
    np.testing.assert_array_equal(m.predict(problem()[0]), before)


@pytest.mark.parametrize("cls, params, expected", [
    (LR, {}, "numerical error: Singular matrix in normal equation"),
    (RIDGE, {"alpha": 0.0}, "numerical error: Singular matrix in Ridge"),
    (RIDGE, {"alpha": 1.0}, None),
    (LASSO, {"alpha": 0.1}, None),
    (EN, {"alpha": 0.1}, None),
])
def test_zero_column(cls, params, expected, tmp_path):
    x, y = problem()
    x[:, 1] = 0.0
    if expected:
        with pytest.raises(RuntimeError) as e:
            fitted(cls, x, y, **params)
        assert str(e.value) == expected
    else:
        assert weights(fitted(cls, x, y, **params), tmp_path)[1] == 0.0


# ---------------------------------------------------------------- coordinate descent


@pytest.mark.parametrize("cls, alpha, l1_ratio", [
    (LASSO, 0.05, 1.0), (LASSO, 0.4, 1.0), (LASSO, 0.0, 1.0), (EN, 0.3, 0.5), (EN, 0.2, 0.0), (EN, 0.1, 0.9)])
@pytest.mark.parametrize("weighted", [False, True])
def test_coordinate_descent_to_the_bit(cls, alpha, l1_ratio, weighted, tmp_path):
    x, y = problem(n=25, p=3, seed=5)
    s = np.random.default_rng(1).uniform(0.0, 3.0, size=25).tolist() if weighted else None
    params = {"alpha": alpha} if cls is LASSO else {"alpha": alpha, "l1_ratio": l1_ratio}
    expected, sweeps = coordinate_descent(x.tolist(), y.tolist(), s, alpha, l1_ratio)
    assert 1 < sweeps < 1000
    assert weights(fitted(cls, x, y, s, **params), tmp_path) == expected


@pytest.mark.parametrize("config, sweeps", [({"max_iter": 0}, 0), ({"tol": 0.0, "max_iter": 7}, 7),
                                            ({"tol": -1.0, "max_iter": 3}, 3), ({"max_iter": 2}, 2)])
def test_sweep_count(train, config, sweeps):
    x, y = problem(n=12, p=2, seed=2)
    rec = train("elastic_net", x, y, **{"alpha": 0.05, **config})
    expected, ran = coordinate_descent(x.tolist(), y.tolist(), None, 0.05, 0.5, config.get("tol", 1e-6),
                                       config["max_iter"])
    assert ran == sweeps and data(rec) == expected
    if sweeps == 0:
        assert expected == [0.0, 0.0, 0.0]


def test_strong_lasso_keeps_only_the_mean(train):
    x, y = problem(n=30, p=3, seed=3)
    w = np.random.default_rng(0).uniform(0.5, 2.0, size=30)
    coef = data(train("lasso", x, y, w, alpha=1e6))
    assert coef[:3] == [0.0, 0.0, 0.0]
    assert coef[3] == pytest.approx(np.average(y, weights=w), rel=1e-14)
    m = fitted(LASSO, x, y, alpha=1e6)
    assert m.feature_importances_ is None


@pytest.mark.parametrize("cls", [LASSO, EN], ids=lambda c: c.__name__)
def test_infinite_feature_is_refused_as_the_cause_of_a_nan_model(cls):
    # inf * 0 is NaN: every fit, hence every feature's step, is NaN, so the
    # intercept would become NaN and every prediction with it.
    x, y = problem(n=20, p=2)
    x[3, 1] = np.inf
    with pytest.raises(RuntimeError) as e:
        fitted(cls, x, y, alpha=0.01)
    assert str(e.value) == ("numerical error: the fitted coefficients are not finite: the feature value inf at row 3, "
                            "column 1 makes them overflow; replace infinite values before fit")


def test_elastic_net_without_l1_reaches_ridge(train):
    x, y = problem(n=30, p=3, seed=4)
    en = data(train("elastic_net", x, y, alpha=0.2, l1_ratio=0.0, tol=1e-13, max_iter=100000))
    ridge = data(train("ridge", x, y, alpha=0.2 * 30))
    np.testing.assert_allclose(en, ridge, rtol=1e-9)


# ---------------------------------------------------------------- weights


@ALL
def test_weights(cls, tmp_path):
    x, y = problem(n=30)
    params = {"alpha": 0.2} if cls is not LR else {}
    plain = weights(fitted(cls, x, y, **params), tmp_path)
    # Doubling every weight doubles each sum exactly: nothing changes (ridge's
    # penalty is not scaled, so it matches the unweighted fit with alpha / 2).
    doubled = weights(fitted(cls, x, y, [2.0] * 30, **params), tmp_path)
    if cls is RIDGE:
        assert doubled == weights(fitted(cls, x, y, alpha=0.1), tmp_path)
    else:
        assert doubled == plain
    # A zero weight removes the row.
    w = [1.0] * 30
    w[7] = 0.0
    keep = [i for i in range(30) if i != 7]
    assert weights(fitted(cls, x, y, w, **params), tmp_path) == weights(fitted(cls, x[keep], y[keep], **params),
                                                                      tmp_path)


# ---------------------------------------------------------------- importances and records


def regularized(values, names=("x0", "x1"), learner_id="lasso"):
    return {"model_type": "RegularizedRegression", "weights": array(values), "feature_names": list(names),
            "learner_id": learner_id}


@pytest.mark.parametrize("cls", [LASSO, EN], ids=lambda c: c.__name__)
@pytest.mark.parametrize("values, expected", [
    ([3.0, -1.0, 7.0], [("x0", 0.75), ("x1", 0.25)]),
    ([0.0, -0.0, 7.0], None),
])
def test_importances(cls, values, expected, tmp_path):
    m = cls.load(write_model(tmp_path / "m.json", regularized(values, learner_id="anything")))
    assert m.feature_importances_ == expected
    np.testing.assert_array_equal(m.predict(np.array([[1.0, 2.0]])), [7.0 + 1.0 * values[0] + 2.0 * values[1]])


def test_regularized_files_load_in_every_regularized_class(tmp_path):
    x, y = problem()
    ridge = fitted(RIDGE, x, y, alpha=5.0)
    path = str(tmp_path / "ridge.json")
    ridge.save(path)
    for cls in (RIDGE, LASSO, EN):
        loaded = cls.load(path, is_classif=True)
        np.testing.assert_array_equal(loaded.predict(x), ridge.predict(x))
        assert loaded.get_params() == cls().get_params()
    with pytest.raises(ValueError) as e:
        LR.load(path)
    assert str(e.value) == f"expected a 'LinearRegression' model in {path}, found 'RegularizedRegression'"
    with pytest.raises(TypeError) as e:
        LASSO.load(path, is_classif=1)
    assert str(e.value).startswith("argument 'is_classif': ")


LINEAR = {"model_type": "LinearRegression", "weights": array([1.0, 2.0]), "feature_names": ["x0"]}


@pytest.mark.parametrize("model, expected", [
    ({"model_type": "LinearRegression", "feature_names": ["x0"]}, "missing field `weights`"),
    ({"model_type": "LinearRegression"}, "missing field `weights`"),
    ({**regularized([1.0, 2.0, 3.0]), "learner_id": None}, "invalid type: null, expected a string"),
    ({k: v for k, v in regularized([1.0, 2.0, 3.0]).items() if k != "learner_id"}, "missing field `learner_id`"),
    (["LinearRegression", array([1.0])], "invalid length 1, expected struct TrainedLinearRegression with 2 elements"),
    (["LinearRegression", array([1.0, 2.0]), ["x0"], "extra"], "invalid length 3, expected 2 elements in sequence"),
    (["RegularizedRegression", array([1.0, 2.0]), ["x0"]],
     "invalid length 2, expected struct TrainedRegularizedRegression with 3 elements"),
    ({**LINEAR, "weights": {"v": 2, "dim": [2], "data": [1.0, 2.0]}}, "unknown array version: 2"),
    ({**LINEAR, "weights": array([1.0, 2.0], dim=[3])}, "data and dimension must match in size"),
    ({**LINEAR, "weights": array([1.0, None])}, "invalid type: null, expected f64"),
    # Records whose lengths do not fit together cannot predict: refused at load.
    ({**LINEAR, "weights": array([1.0])},
     "LinearRegression: 1 weights for 1 features (one per feature and the intercept are needed)"),
    ({**LINEAR, "feature_names": []},
     "LinearRegression: 2 weights for 0 features (one per feature and the intercept are needed)"),
    ({**LINEAR, "weights": array([1.0, 2.0], dim=[1, 2])},
     "LinearRegression: weights must be one-dimensional, not 2-dimensional"),
    (regularized([1.0, 2.0]),
     "RegularizedRegression: 2 weights for 2 features (one per feature and the intercept are needed)"),
])
def test_record_errors(model, expected, tmp_path):
    cls = LR if (model[0] if isinstance(model, list) else model["model_type"]) == "LinearRegression" else LASSO
    with pytest.raises(RuntimeError) as e:
        cls.load(write_model(tmp_path / "m.json", model))
    assert POSITION.sub("", str(e.value)) == "JSON error: " + expected


@pytest.mark.parametrize("model, cls", [
    (["LinearRegression", array([2.0, 1.0]), ["x0"]], LR),
    (["RegularizedRegression", array([2.0, 1.0]), ["x0"], "hand-made"], RIDGE),
    ({"feature_names": ["x0"], "other": [1, {"a": 2}], "weights": array([2.0, 1.0]), "model_type": "LinearRegression"},
     LR),
])
def test_accepted_record_forms(model, cls, tmp_path):
    np.testing.assert_array_equal(cls.load(write_model(tmp_path / "m.json", model)).predict(np.array([[3.0]])), [7.0])


# ---------------------------------------------------------------- scikit-learn


@pytest.mark.parametrize("cls, params, peer, peer_params", [
    (LR, {}, "LinearRegression", {}),
    (RIDGE, {"alpha": 3.0}, "Ridge", {"alpha": 3.0}),
    (LASSO, {"alpha": 0.05}, "Lasso", {"alpha": 0.05}),
    (EN, {"alpha": 0.05, "l1_ratio": 0.3}, "ElasticNet", {"alpha": 0.05, "l1_ratio": 0.3}),
])
@pytest.mark.parametrize("weighted", [False, True])
def test_coefficients_match_scikit_learn(cls, params, peer, peer_params, weighted, tmp_path):
    linear_model = pytest.importorskip("sklearn.linear_model")
    x, y = problem(n=200, p=5, seed=9)
    w = np.random.default_rng(2).uniform(0.1, 3.0, size=200) if weighted else None
    ours = weights(fitted(cls, x, y, None if w is None else w.tolist(), **params), tmp_path)
    if peer in ("Lasso", "ElasticNet"):
        peer_params = {**peer_params, "tol": 1e-12, "max_iter": 100_000}
    theirs = getattr(linear_model, peer)(**peer_params).fit(x, y, sample_weight=w)
    expected = np.r_[theirs.coef_, theirs.intercept_]
    if cls in (LR, RIDGE):
        compare("least squares", ours, expected)
    else:
        compare("coordinate descent", ours, expected)
