"""AdaBoost's own behaviour: the SAMME rounds over decision stumps, their
tie rules and stopping, the model file, and its scores against scikit-learn
(the shared learner surface is checked in the contract table)."""
import json
import math

import numpy as np
import pytest

import _orvex as ox
from peers import compare

ERRORLESS = 23.025850929840455  # ln((1 - 1e-10) / 1e-10)
LN2 = 0.6931471805599453


def record(model, tmp_path):
    path = tmp_path / "m.json"
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def stumps(model, tmp_path):
    rec = record(model, tmp_path)
    return [(s["feature"], s["threshold"], s["left_class"], s["right_class"]) for s in rec["stumps"]], rec["alphas"]


def fit(x, y, **kwargs):
    m = ox.AdaBoost(**kwargs)
    m.fit(np.asarray(x, dtype=float).reshape(len(y), -1), np.asarray(y, dtype=np.int64))
    return m


TINY = 1.0000000000000002  # 1 + 2^-52
ROUNDS = [
    # The worked example: thresholds 1.5, 2.5, 3.5 are scored; 2.5 has no error and ends training.
    ("separable", [1, 2, 3, 4], [0, 0, 1, 1], {}, [(0, 2.5, 0, 1)], [ERRORLESS]),
    # Two features that separate equally well: the lower feature.
    ("feature tie", [[1, 1], [2, 2], [3, 3], [4, 4]], [0, 0, 1, 1], {}, [(0, 2.5, 0, 1)], [ERRORLESS]),
    # Within a feature, equal errors at two positions (1.5 and 3.5): the lower threshold.
    ("position tie", [1, 2, 3, 4], [0, 1, 1, 0], {"n_estimators": 1}, [(0, 1.5, 0, 1)], [math.log(3)]),
    # Equal left weights of classes 0 and 1: the higher class.
    ("class tie", [1, 1, 2], [0, 1, 1], {"n_estimators": 1}, [(0, 1.5, 1, 1)], [math.log(2)]),
    # Closer than 2^-52: never split; exactly 2^-52: a split whose midpoint rounds to the lower value.
    ("tiny gap", [1e-20, 2e-20], [0, 1], {}, [], []),
    ("gap of one ulp", [1.0, TINY], [0, 1], {}, [(0, 1.0, 0, 1)], [ERRORLESS]),
    # A midpoint that rounds up to the upper value is replaced by the lower one.
    ("midpoint rounds up", [TINY, 1.0000000000000004], [0, 1], {}, [(0, TINY, 0, 1)], [ERRORLESS]),
    # Between huge values the sum overflows: the midpoint is taken from halves.
    ("huge values", [1e308, 1.5e308], [0, 1], {}, [(0, 1.25e308, 0, 1)], [ERRORLESS]),
    # Infinite values give no finite threshold, and two equal infinities no gap.
    ("infinite values", [1, math.inf, math.inf], [0, 1, 1], {}, [], []),
    ("minus infinity", [-math.inf, -math.inf, 0, 1], [0, 0, 1, 1], {"n_estimators": 1}, [(0, 0.5, 0, 1)],
     [math.log(3)]),
    # The best error reaches the stop level (0.5 for two classes): the stump is not kept.
    ("stop level", [[0, 0], [0, 1], [1, 0], [1, 1]], [0, 1, 1, 0], {}, [], []),
    # One class: the stop level is 0, so no round keeps a stump.
    ("one class", [1, 2, 3], [0, 0, 0], {}, [], []),
    ("constant feature", [5, 5, 5], [0, 1, 2], {}, [], []),
    ("one row", [5], [1], {}, [], []),
    # No round (a learning rate without a positive finite vote is refused:
    # tests/core/test_param_domains.py).
    ("no rounds", [1, 2, 3, 4], [0, 0, 1, 1], {"n_estimators": 0}, [], []),
    # Three classes: every vote carries ln 2.
    ("three classes", [1, 2, 3, 4], [0, 1, 2, 2], {"n_estimators": 1}, [(0, 1.5, 0, 2)], [math.log(3) + LN2]),
]


@pytest.mark.parametrize("x, y, kwargs, kept, alphas", [c[1:] for c in ROUNDS], ids=[c[0] for c in ROUNDS])
def test_rounds(x, y, kwargs, kept, alphas, tmp_path):
    m = fit(x, y, **kwargs)
    got, got_alphas = stumps(m, tmp_path)
    assert got == kept
    assert got_alphas == pytest.approx(alphas, rel=1e-15, abs=0)


def test_prediction_is_the_softmax_of_the_votes():
    m = fit([1, 2, 3, 4], [0, 0, 1, 1])
    r = math.exp(-ERRORLESS)
    np.testing.assert_allclose(m.predict_proba(np.array([[0.0], [9.0]])),
                               [[1 / (1 + r), r / (1 + r)], [r / (1 + r), 1 / (1 + r)]], rtol=1e-15)
    np.testing.assert_array_equal(m.predict(np.array([[0.0], [9.0], [np.nan]])), [0, 1, 1])  # NaN goes right


@pytest.mark.parametrize("y, proba, label", [([0, 0, 0], [1.0], 0), ([0, 1, 2], [1 / 3] * 3, 2)],
                         ids=["one class", "no stump"])
def test_a_model_without_stumps_gives_equal_probabilities_and_the_last_class(y, proba, label):
    m = fit([5, 5, 5], y)
    np.testing.assert_allclose(m.predict_proba(np.array([[1.0]])), [proba], rtol=1e-15)
    assert m.predict(np.array([[1.0]]))[0] == label


@pytest.mark.parametrize("x, y, weights, text", [
    (np.array([[0.0], [1.0], [2.0], [np.nan], [4.0]]), [0, 1, 0, 1, 0], None,
     "invalid parameter: NaN found at row 3, column 0"),
    (np.zeros((4, 1)), [0, 1, 0, 1], [1.0] * 4, "invalid parameter: AdaBoost does not support sample weights yet; "
                                                "remove with_weights() or use a weight-aware learner"),
    (np.zeros((4, 1)), [0.5, 1.0, 0.0, 1.0], None, "invalid parameter: adaboost does not support regression"),
])
def test_training_refusals(x, y, weights, text):
    m = ox.AdaBoost()
    with pytest.raises(ValueError) as e:
        m.fit(x, np.asarray(y), sample_weight=weights)
    assert str(e.value) == text
    with pytest.raises(RuntimeError):
        m.predict(x)  # nothing was kept


def test_wrong_column_count_is_a_dimension_mismatch():
    m = fit([1, 2, 3, 4], [0, 0, 1, 1])
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((1, 2)))
    assert str(e.value) == "dimension mismatch: expected 1, got 2"


# ---------------------------------------------------------------- model files


def write(tmp_path, model):
    path = tmp_path / "edited.json"
    path.write_text(json.dumps({"format_version": 1, "orvex_version": "3.2.0", "model": model}))
    return str(path)


BASE = {"model_type": "AdaBoost", "stumps": [{"feature": 0, "threshold": 2.5, "left_class": 0, "right_class": 1}],
        "alphas": [1.0], "n_classes": 2, "feature_names": ["x0"]}


def test_a_record_with_extra_alphas_pairs_them_up_and_a_stump_may_be_a_list(tmp_path):
    loaded = ox.AdaBoost.load(write(tmp_path, {**BASE, "stumps": [[0, 2.5, 0, 1]], "alphas": [1.0, 50.0]}))
    p = loaded.predict_proba(np.array([[0.0]]))[0]
    np.testing.assert_allclose(p, [1 / (1 + math.exp(-1)), 1 / (1 + math.e)], rtol=1e-15)


@pytest.mark.parametrize("change, text", [
    ({"n_classes": None}, "JSON error: missing field `n_classes`"),
    ({"stumps": [{"feature": 0, "threshold": 2.5, "left_class": 0}]}, "JSON error: missing field `right_class`"),
    ({"n_classes": 0}, "JSON error: AdaBoost: a classifier needs at least one class"),
    ({"stumps": [[1, 2.5, 0, 1]]}, "JSON error: AdaBoost: stump 0 tests feature 1 of a model with 1 feature(s)"),
    ({"stumps": [[0, 2.5, 0, 2]]}, "JSON error: AdaBoost: stump 0 names classes 0 and 2 of a model with 2 class(es)"),
])
def test_records_that_prediction_cannot_use_are_refused_at_load(change, text, tmp_path):
    model = {k: v for k, v in {**BASE, **change}.items() if v is not None}
    with pytest.raises(RuntimeError) as e:
        ox.AdaBoost.load(write(tmp_path, model))
    assert str(e.value).startswith(text)


def test_a_loaded_model_is_a_classifier_whatever_is_classif_says(tmp_path):
    m = fit([1, 2, 3, 4], [0, 0, 1, 1])
    path = str(tmp_path / "m.json")
    m.save(path)
    loaded = ox.AdaBoost.load(path, is_classif=False)
    x = np.array([[1.0], [2.0], [3.0], [4.0]])
    with pytest.raises(RuntimeError) as e:
        loaded.conformal_predict(x, [0.0, 0.0, 1.0, 1.0], x)
    assert str(e.value) == "conformal_predict is only available for regression models"
    # Its class labels are read as labels, so a classification measure scores them.
    imp = loaded.permutation_importance(x, np.array([0, 0, 1, 1]), metric="accuracy", n_repeats=1)
    assert imp[0]["importance"] > 0


# ---------------------------------------------------------------- against scikit-learn


@pytest.mark.parametrize("dataset", ["load_breast_cancer", "load_wine", "load_iris"])
def test_held_out_accuracy_is_on_par_with_scikit_learn_samme_stumps(dataset, held_out):
    ensemble = pytest.importorskip("sklearn.ensemble")
    tree = pytest.importorskip("sklearn.tree")
    x, y, x_test, y_test = held_out(dataset, 0)
    ours = ox.AdaBoost(n_estimators=50, learning_rate=0.5)
    ours.fit(x, y)
    theirs = ensemble.AdaBoostClassifier(tree.DecisionTreeClassifier(max_depth=1), n_estimators=50,
                                         learning_rate=0.5, random_state=0).fit(x, y)
    ours_acc, theirs_acc = np.mean(ours.predict(x_test) == y_test), theirs.score(x_test, y_test)
    compare("adaboost accuracy", ours_acc, theirs_acc)
