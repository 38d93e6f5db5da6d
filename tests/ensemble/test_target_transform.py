"""TargetTransformRegressor's own behaviour: the base learns the transformed
target and its predictions come back through the inverse (the shared
composite surface is checked in the contract table)."""
import numpy as np
import pytest

import _orvex as ox
from peers import compare


def data(n=80, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.1 * rng.normal(size=n))


FORWARD = {"log": np.log, "log1p": np.log1p, "sqrt": np.sqrt}
INVERSE = {"log": np.exp, "log1p": np.expm1, "sqrt": np.square}


@pytest.mark.parametrize("transform", ["log", "log1p", "sqrt"])
def test_base_learns_the_transformed_target(transform):
    x, y = data()
    m = ox.TargetTransformRegressor("linear_regression", transform=transform)
    m.fit(x, y)
    base = ox.LinearRegression()
    base.fit(x, FORWARD[transform](y))
    np.testing.assert_allclose(m.predict(x), INVERSE[transform](base.predict(x)), rtol=1e-14)


def test_standardize_uses_the_population_deviation():
    # Targets 1, 2, 3, 4: mean 2.5, std sqrt(1.25). A one-leaf tree learns the mean of the
    # standardised targets (0), so it comes back as the mean; a deep tree gives back each target.
    x = np.arange(4.0).reshape(-1, 1)
    y = np.array([1.0, 2.0, 3.0, 4.0])
    deep = ox.TargetTransformRegressor("decision_tree", transform="standardize")
    deep.fit(x, y)
    np.testing.assert_allclose(deep.predict(x), y, rtol=0, atol=1e-12)
    knn = ox.TargetTransformRegressor("knn", transform="standardize")
    knn.fit(x, y)  # five neighbours of four rows: every row predicts the mean of all
    np.testing.assert_allclose(knn.predict(x), np.full(4, 2.5), rtol=0, atol=1e-12)


def test_constant_target_under_standardize_comes_back_as_the_mean():
    x, _ = data(20)
    m = ox.TargetTransformRegressor("ridge", transform="standardize")
    m.fit(x, np.full(20, 7.25))
    np.testing.assert_allclose(m.predict(x), 7.25, rtol=0, atol=1e-12)


DOMAIN = [
    # transform, targets, message (None: trains)
    ("log", [1.0, 2.0, 3.0, 0.0, 5.0],
     "target_transform(log): target value 0 at index 3 is outside the transform's domain (requires y > 0)"),
    ("log1p", [1.0, -1.0], "target_transform(log1p): target value -1 at index 1 is outside the transform's domain "
                           "(requires y > -1)"),
    ("log1p", [1.0, -0.5], None),
    ("sqrt", [0.0, -0.0, 2.5], None),
    ("sqrt", [1.0, -2.5], "target_transform(sqrt): target value -2.5 at index 1 is outside the transform's domain "
                          "(requires y >= 0)"),
    ("standardize", [-1e300, 0.0, 1e300], None),
]


@pytest.mark.parametrize("transform, targets, message", DOMAIN)
def test_targets_outside_the_domain_are_refused(transform, targets, message):
    y = np.array(targets)
    x = np.arange(len(y), dtype=float).reshape(-1, 1)
    m = ox.TargetTransformRegressor("ridge", transform=transform)
    if message is None:
        m.fit(x, y)
        return
    with pytest.raises(ValueError) as e:
        m.fit(x, y)
    assert str(e.value) == "invalid parameter: " + message
    with pytest.raises(RuntimeError):
        m.predict(x)


def test_non_finite_targets_are_stopped_by_the_frame():
    x = np.zeros((2, 1))
    with pytest.raises(ValueError) as e:
        ox.TargetTransformRegressor("ridge").fit(x, np.array([-1.0, np.nan]))
    assert str(e.value) == ("regression target contains non-finite value NaN at index 1; targets must be finite -- "
                            "impute or filter missing values before fit")


def test_whole_float_targets_train_as_regression():
    x, _ = data(10)
    m = ox.TargetTransformRegressor("ridge")
    m.fit(x, np.arange(1.0, 11.0))
    assert m.predict(x).shape == (10,)


@pytest.mark.parametrize("ctor, message", [
    (lambda: ox.TargetTransformRegressor("ridge", transform="Log"),
     'unknown transform "Log"; valid transforms: log, log1p, sqrt, standardize'),
    (lambda: ox.TargetTransformRegressor("ridge").set_params(transform="exp"),
     'unknown transform "exp"; valid transforms: log, log1p, sqrt, standardize'),
])
def test_unknown_transforms_are_refused(ctor, message):
    with pytest.raises(ValueError) as e:
        ctor()
    assert str(e.value) == message


def test_set_params_applies_keys_in_order():
    m = ox.TargetTransformRegressor("ridge")
    with pytest.raises(ValueError):
        m.set_params(transform="sqrt", base="no_such_learner")
    assert m.get_params() == {"base": "ridge", "transform": "sqrt"}
    with pytest.raises(ValueError):
        m.set_params(transform="nope")
    assert m.get_params()["transform"] == "sqrt"


def test_importances_are_the_base_models():
    x, y = data()
    m = ox.TargetTransformRegressor("lasso")
    m.fit(x, y * 100)
    base = ox.Lasso()
    base.fit(x, np.log(y * 100))
    assert m.feature_importances_ == base.feature_importances_
    knn = ox.TargetTransformRegressor("knn")
    knn.fit(x, y)
    assert knn.feature_importances_ is None


@pytest.mark.parametrize("transform, func, inverse", [
    ("log", np.log, np.exp), ("log1p", np.log1p, np.expm1), ("sqrt", np.sqrt, np.square)])
def test_agrees_with_scikit_learn_on_diabetes(held_out, transform, func, inverse):
    compose = pytest.importorskip("sklearn.compose")
    linear = pytest.importorskip("sklearn.linear_model")
    x, y, x_test, y_test = held_out("load_diabetes", 3)
    ours = ox.TargetTransformRegressor("linear_regression", transform=transform)
    ours.fit(x, y)
    peer = compose.TransformedTargetRegressor(linear.LinearRegression(), func=func, inverse_func=inverse,
                                              check_inverse=False).fit(x, y)
    compare("target transform", ours.predict(x_test), peer.predict(x_test))


def test_standardize_agrees_with_scikit_learn_with_a_forest(held_out):
    compose = pytest.importorskip("sklearn.compose")
    ensemble = pytest.importorskip("sklearn.ensemble")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    x, y, x_test, y_test = held_out("load_diabetes", 4)
    ours = ox.TargetTransformRegressor("random_forest", transform="standardize")
    ours.fit(x, y)
    peer = compose.TransformedTargetRegressor(ensemble.RandomForestRegressor(n_estimators=100, max_depth=10,
                                                                             random_state=0),
                                              transformer=preprocessing.StandardScaler()).fit(x, y)
    r2 = lambda p: 1 - np.sum((y_test - p) ** 2) / np.sum((y_test - y_test.mean()) ** 2)
    compare("target transform r2", r2(ours.predict(x_test)), r2(peer.predict(x_test)))
