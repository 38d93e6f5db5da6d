"""GaussianNB: training statistics, the density and softmax rules with their
floors and tie rules, the model file with its load-time checks, and
scikit-learn's Gaussian naive Bayes as the peer."""

import math

import numpy as np
import pytest

import _orvex
from model_records import saved, write_model
from peers import compare

NB = _orvex.GaussianNB
LN_2PI = 1.8378770664093453


def fitted(x, y):
    m = NB()
    m.fit(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.int64))
    return m


def reference_proba(means, variances, priors, row):
    """The scores and softmax in the library's order of operations."""
    scores = []
    for mu, var, prior in zip(means, variances, priors):
        s = math.log(prior) if prior > 0 else -math.inf
        for xj, m, v in zip(row, mu, var):
            v = v if v > 1e-9 else 1e-9
            s += -0.5 * ((math.log(v) + (xj - m) ** 2 / v) + LN_2PI)
        scores.append(s)
    top = max(scores)
    e = [math.exp(s - top) for s in scores]
    total = -0.0
    for v in e:
        total += v
    return [v / total for v in e]


def test_statistics_and_probabilities_follow_the_formulas(tmp_path):
    x = [[0.0, 5.0], [2.0, 5.0], [10.0, 1.0], [14.0, 3.0], [13.0, 2.0]]
    m = fitted(x, [0, 0, 1, 1, 1])
    rec = saved(m, tmp_path / "m.json")
    assert list(rec) == ["model_type", "means", "variances", "class_priors", "n_classes", "feature_names"]
    assert rec["model_type"] == "GaussianNB" and rec["n_classes"] == 2 and rec["feature_names"] == ["x0", "x1"]
    assert rec["means"] == [[1.0, 5.0], [37 / 3, 2.0]]
    assert rec["class_priors"] == [0.4, 0.6]
    # Population variances; the constant feature of class 0 is stored as 0.
    assert rec["variances"][0] == [1.0, 0.0]
    np.testing.assert_allclose(rec["variances"][1], [np.var([10, 14, 13]), np.var([1, 3, 2])], rtol=1e-15)
    rows = np.array([[1.5, 5.0], [1.5, 5.1], [12.0, 2.5]])
    expected = [reference_proba(rec["means"], rec["variances"], rec["class_priors"], r) for r in rows]
    np.testing.assert_array_equal(m.predict_proba(rows), expected)
    np.testing.assert_array_equal(m.predict(rows), [0, 1, 1])


@pytest.mark.parametrize(
    "x, y, rows, proba, labels",
    [
        # A named class without rows: prior, means and variances 0, never predicted.
        ([[0.0], [1.0], [5.0], [6.0]], [0, 0, 2, 2], [[0.5]], None, [0]),
        # One class: probability 1 wherever the score is finite.
        ([[0.0], [1.0]], [0, 0], [[0.5], [100.0]], [[1.0], [1.0]], [0, 0]),
        # Identical statistics and priors: equal probabilities, the higher class wins.
        ([[0.0], [2.0], [0.0], [2.0]], [0, 0, 1, 1], [[1.0]], [[0.5, 0.5]], [1]),
        # NaN and infinite rows: NaN probabilities and the last class.
        ([[0.0], [1.0], [5.0], [6.0]], [0, 0, 1, 1], [[np.nan], [np.inf]], [[np.nan] * 2] * 2, [1, 1]),
    ],
    ids=["empty-class", "single-class", "tie", "nan-and-inf-rows"],
)
def test_edge_cases(x, y, rows, proba, labels):
    m = fitted(x, y)
    got = m.predict_proba(np.array(rows))
    if proba is not None:
        np.testing.assert_array_equal(got, proba)
    else:
        assert got[0][1] == 0.0 and got.shape == (1, 3)
    np.testing.assert_array_equal(m.predict(np.array(rows)), labels)


def test_one_row_per_class_floors_zero_variances(tmp_path):
    m = fitted([[0.0, 1.0], [3.0, 1.0]], [0, 1])
    rec = saved(m, tmp_path / "m.json")
    assert rec["variances"] == [[0.0, 0.0], [0.0, 0.0]]
    # With the 1e-9 floor a row matching class 1 exactly is certain.
    np.testing.assert_array_equal(m.predict_proba(np.array([[3.0, 1.0]])), [[0.0, 1.0]])


@pytest.mark.parametrize(
    "y, weights, x_nan, error, message",
    [
        ([0, 1, 0, 1], [1.0] * 4, True, ValueError,
         "invalid parameter: GaussianNB does not support sample weights yet; remove with_weights() or use a "
         "weight-aware learner"),
        ([0, 1, 0, 1], None, True, ValueError, "invalid parameter: NaN found at row 1, column 0"),
        ([0.5, 1.0, 0.0, 1.0], None, False, ValueError, "invalid parameter: gaussian_nb does not support regression"),
    ],
    ids=["weights-before-nan", "nan", "regression"],
)
def test_fit_refusals_keep_the_earlier_model(y, weights, x_nan, error, message):
    x = np.arange(8.0).reshape(4, 2)
    m = fitted(x, [0, 0, 1, 1])
    before = m.predict_proba(x)
    if x_nan:
        x = x.copy()
        x[1, 0] = x[2, 1] = np.nan
    with pytest.raises(error) as e:
        m.fit(x, np.array(y), sample_weight=weights)
    assert str(e.value) == message
    np.testing.assert_array_equal(m.predict_proba(np.arange(8.0).reshape(4, 2)), before)


def test_class_surface():
    with pytest.raises(TypeError):
        NB(1)
    with pytest.raises(TypeError):
        NB(k=1)
    with pytest.raises(ValueError) as e:
        NB().set_params(k=1)
    assert str(e.value) == "invalid parameter 'k' for this estimator"
    m = fitted([[0.0], [1.0]], [0, 1])
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((1, 2)))
    assert str(e.value) == "dimension mismatch: expected 1, got 2"


RECORD = {"model_type": "GaussianNB", "means": [[0.0], [4.0]], "variances": [[1.0], [1.0]], "class_priors": [0.5, 0.5],
          "n_classes": 2, "feature_names": ["a"]}


@pytest.mark.parametrize(
    "model",
    [dict(RECORD, extra=[1, 2]), ["GaussianNB", [[0.0], [4.0]], [[1.0], [1.0]], [0.5, 0.5], 2, ["a"]]],
    ids=["extra-key", "array-form"],
)
def test_hand_made_records_load(tmp_path, model):
    m = NB.load(write_model(tmp_path / "m.json", model))
    np.testing.assert_array_equal(m.predict(np.array([[1.0], [3.0], [2.0]])), [0, 1, 1])


@pytest.mark.parametrize(
    "model, message",
    [
        ({k: v for k, v in RECORD.items() if k != "class_priors"}, "missing field `class_priors`"),
        (["GaussianNB", [[0.0]], [[1.0]], [1.0], 1], "invalid length 4, expected struct TrainedGaussianNB with 5 elements"),
        (dict(RECORD, n_classes=3), "GaussianNB: 2 means, 2 variances and 2 priors for 3 classes"),
        (dict(RECORD, n_classes=0, means=[], variances=[], class_priors=[]),
         "GaussianNB: a classifier needs at least one class"),
        (dict(RECORD, variances=[[1.0], []]), "GaussianNB: class 1 has 1 means and 0 variances for 1 features"),
        (dict(RECORD, feature_names=["a", "b"]), "GaussianNB: class 0 has 1 means and 1 variances for 2 features"),
        (dict(RECORD, class_priors=[0.5, None]), "invalid type: null"),
        # Priors no fit writes, with which every probability would be NaN (or
        # a prior above 1, which no share of the rows is).
        (dict(RECORD, class_priors=[0.55, -0.55]),
         "GaussianNB: class prior 1 is -0.55: a prior is a share of the training rows, from 0 to 1"),
        (dict(RECORD, class_priors=[1.5, 0.0]),
         "GaussianNB: class prior 0 is 1.5: a prior is a share of the training rows, from 0 to 1"),
        (dict(RECORD, class_priors=[0.0, 0.0]), "GaussianNB: every class prior is 0: some class must hold training rows"),
    ],
    ids=["missing", "short-array", "fewer-classes-than-stated", "no-class", "short-variances", "more-names",
         "null-number", "negative-prior", "prior-above-1", "no-positive-prior"],
)
def test_unusable_records_are_refused_at_load(tmp_path, model, message):
    with pytest.raises(RuntimeError) as e:
        NB.load(write_model(tmp_path / "m.json", model))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


@pytest.mark.parametrize("y", [[0, 0, 2, 2], [1, 1, 1, 1]], ids=["prior-0", "prior-1"])
def test_the_edge_priors_a_fit_writes_load(tmp_path, y):
    # A named class without rows has prior 0, a class holding every row 1.
    x = np.array([[0.0], [1.0], [5.0], [6.0]])
    m = fitted(x, y)
    path = str(tmp_path / "m.json")
    m.save(path)
    np.testing.assert_array_equal(NB.load(path).predict_proba(x), m.predict_proba(x))


def test_matches_scikit_learn(tmp_path):
    sk = pytest.importorskip("sklearn.naive_bayes")
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 6)) * [1, 2, 3, 1, 5, 1]
    y = rng.integers(0, 3, size=600)
    x += y[:, None] * [0.5, 0.0, 1.0, -0.5, 0.0, 0.2]
    ours = fitted(x, y)
    # No smoothing: the variances are the plain population variances.
    peer = sk.GaussianNB(var_smoothing=0.0).fit(x, y)
    rec = saved(ours, tmp_path / "m.json")
    compare("nb means", rec["means"], peer.theta_)
    compare("nb variances", rec["variances"], peer.var_)
    compare("nb priors", rec["class_priors"], peer.class_prior_)
    x_test = rng.normal(size=(300, 6)) * 2
    compare("nb probabilities", ours.predict_proba(x_test), peer.predict_proba(x_test))
    np.testing.assert_array_equal(ours.predict(x_test), peer.predict(x_test))


def test_load_keeps_the_callers_task_flag(tmp_path):
    x = np.random.default_rng(0).normal(size=(40, 3))
    y = (x[:, 0] > 0).astype(np.int64)
    path = str(tmp_path / "m.json")
    fitted(x, y).save(path)
    # The file stores no task flag: without is_classif the explanation
    # methods treat the classifier as a regressor; prediction is unaffected.
    as_regressor, as_classifier = NB.load(path), NB.load(path, is_classif=True)
    np.testing.assert_array_equal(as_regressor.predict_proba(x), as_classifier.predict_proba(x))
    with pytest.raises(RuntimeError) as e:
        as_regressor.shap_values(x[:2], y[:2], n_background=2)
    assert str(e.value) == "incompatible prediction: Expected regression"
    assert as_classifier.shap_values(x[:2], y[:2], n_background=2)["values"].shape == (2, 3)
