"""CalibratedClassifier's own behaviour: the holdout split, the calibrated
probabilities and labels, and its scores against scikit-learn (the shared
composite surface is checked in the contract table; the isotonic and Platt
fits on hand-picked scores in test_meta_core.py)."""
import numpy as np
import pytest

import _orvex as ox
from peers import compare


def classification(n=200, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1] + 0.5 * rng.normal(size=n), np.linspace(-1, 1, classes - 1))
    return x, y.astype(np.int64)


@pytest.mark.parametrize("fraction, n, text", [
    (0.0, 50, "CalibratedClassifier calib_fraction must be in (0, 1), got 0"),
    (1.0, 50, "CalibratedClassifier calib_fraction must be in (0, 1), got 1"),
    (float("nan"), 50, "CalibratedClassifier calib_fraction must be in (0, 1), got NaN"),
    (1.5, 50, "CalibratedClassifier calib_fraction must be in (0, 1), got 1.5"),
    # 1 - 1e-17 rounds to 1: the split's own refusal.
    (1e-17, 50, "Holdout ratio must be in (0, 1), got 1"),
    # floor(0.7 * 1) = 0 rows to fit on.
    (0.3, 1, "CalibratedClassifier: the fit/calibration split left an empty side (0 fit, 1 calib rows from 1 "
             "samples); use more data or a different calib_fraction"),
])
def test_split_refusals(fraction, n, text):
    x, y = classification(n=n)
    m = ox.CalibratedClassifier("decision_tree", calib_fraction=fraction)
    with pytest.raises(ValueError) as e:
        m.fit(x, y)
    assert str(e.value) == "invalid parameter: " + text


def test_three_rows_split_into_one_fit_and_two_calibration_rows():
    m = ox.CalibratedClassifier("decision_tree", calib_fraction=0.5)
    m.fit(np.array([[0.0], [1.0], [2.0]]), np.array([0, 1, 1]))
    assert m.predict_proba(np.zeros((1, 1))).shape == (1, 2)


@pytest.mark.parametrize("method", ["platt", "isotonic"])
def test_binary_rows_are_one_minus_p_and_p_and_keep_the_ranking(method):
    x, y = classification(n=400)
    m = ox.CalibratedClassifier("gaussian_nb", method=method)
    m.fit(x, y)
    x_new = np.random.default_rng(3).normal(size=(300, 4))
    p = m.predict_proba(x_new)
    np.testing.assert_array_equal(p[:, 0], 1 - p[:, 1])
    np.testing.assert_array_equal(m.predict(x_new), (p[:, 1] >= 0.5).astype(float))
    # The base refitted on all rows is the registry's default: its ranking is kept (ties allowed for isotonic).
    base = ox.GaussianNB()
    base.fit(x, y)
    order = np.argsort(base.predict_proba(x_new)[:, 1], kind="stable")
    assert np.all(np.diff(p[order, 1]) >= 0)


@pytest.mark.parametrize("method", ["platt", "isotonic"])
def test_multiclass_rows_are_normalised_calibrated_values(method):
    x, y = classification(n=300, classes=3)
    m = ox.CalibratedClassifier("gaussian_nb", method=method)
    m.fit(x, y)
    p = m.predict_proba(x)
    assert p.shape == (300, 3)
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=1e-12)
    best = p.max(axis=1)
    np.testing.assert_array_equal(m.predict(x), [max(c for c in range(3) if p[i, c] == best[i]) for i in range(300)])


def test_one_class_gives_probability_one():
    x, _ = classification(n=30)
    m = ox.CalibratedClassifier("decision_tree")
    m.fit(x, np.zeros(30, dtype=np.int64))
    np.testing.assert_array_equal(m.predict_proba(x[:3]), [[1.0]] * 3)
    np.testing.assert_array_equal(m.predict(x[:3]), [0, 0, 0])


@pytest.mark.parametrize("base, reports", [("random_forest", True), ("knn", False)])
def test_importances_are_the_base_models(base, reports):
    x, y = classification()
    m = ox.CalibratedClassifier(base)
    m.fit(x, y)
    imp = m.feature_importances_
    assert (imp is not None) == reports
    if reports:
        assert [name for name, _ in imp] == ["x0", "x1", "x2", "x3"]


def test_method_is_checked_by_constructor_set_params_and_kept_as_given():
    text = 'unknown calibration method "{}"; valid methods: platt, isotonic'
    with pytest.raises(ValueError) as e:
        ox.CalibratedClassifier("knn", method="Platt")
    assert str(e.value) == text.format("Platt")
    m = ox.CalibratedClassifier("knn", method="isotonic")
    with pytest.raises(ValueError) as e:
        m.set_params(seed=7, method="sigmoid")
    assert str(e.value) == text.format("sigmoid")
    assert m.get_params() == {"base": "knn", "method": "isotonic", "calib_fraction": 0.3, "seed": 7}


def test_conformal_intervals_are_refused_for_the_classifier():
    x, y = classification()
    m = ox.CalibratedClassifier("knn")
    m.fit(x, y)
    with pytest.raises(RuntimeError) as e:
        m.conformal_predict(x, y.astype(float), x)
    assert str(e.value) == "conformal_predict is only available for regression models"


# ---------------------------------------------------------------- against scikit-learn


@pytest.mark.parametrize("method, peer_method", [("platt", "sigmoid"), ("isotonic", "isotonic")])
def test_brier_score_is_on_par_with_scikit_learn_calibration(method, peer_method, held_out):
    calibration = pytest.importorskip("sklearn.calibration")
    bayes = pytest.importorskip("sklearn.naive_bayes")
    x, y, x_test, y_test = held_out("load_breast_cancer", 2)
    ours = ox.CalibratedClassifier("gaussian_nb", method=method)
    ours.fit(x, y)
    theirs = calibration.CalibratedClassifierCV(bayes.GaussianNB(), method=peer_method, cv=3).fit(x, y)
    raw = bayes.GaussianNB().fit(x, y)

    def brier(p):
        return np.mean((p[:, 1] - y_test) ** 2)
    ours_b, theirs_b = brier(ours.predict_proba(x_test)), brier(theirs.predict_proba(x_test))
    compare("calibrated brier", ours_b, theirs_b)
    assert ours_b < brier(raw.predict_proba(x_test))
