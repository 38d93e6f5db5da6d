"""ThresholdedClassifier's own behaviour: a fixed threshold, or one tuned on
held-out rows for a label measure, applied to the class-1 probabilities of a
base trained on all rows (the shared composite surface is checked in the
contract table)."""
import math

import numpy as np
import pytest

import _orvex as ox
from peers import compare

EPS = 2.0 ** -52
SCORES = {"f1": ox.f1_score, "balanced_accuracy": ox.balanced_accuracy_score, "accuracy": ox.accuracy_score,
          "precision": ox.precision_score, "recall": ox.recall_score, "mcc": ox.mcc_score,
          "kappa": ox.cohens_kappa_score}


def classification(n=160, seed=0, noise=0.8):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, (x[:, 0] + 0.5 * x[:, 1] + noise * rng.normal(size=n) > 0.6).astype(np.int64)


def shuffled(n, seed):
    """The rows in the order of the seeded shuffle that every holdout and fold of this seed uses."""
    return [test[0] for _, test in ox.CrossValidation(n, seed).splits(n)]


def tuned(probs, truth, score):
    """The search over the candidates: the probabilities, 0 and max + 1, sorted, runs within one machine
    epsilon of their first member merged; the first strictly best score wins, starting from 0.5."""
    finite = [p for p in probs if not math.isnan(p)]
    top = max(finite) if finite else math.nan
    candidates = sorted(list(probs) + [0.0, top + 1 if math.isfinite(top) else 1.0])
    merged = []
    for c in candidates:
        if not merged or abs(c - merged[-1]) > EPS:
            merged.append(c)
    best, best_t = -math.inf, 0.5
    for t in merged:
        s = score(list(truth), [1 if p >= t else 0 for p in probs])
        if s > best:
            best, best_t = s, t
    return best_t


def held_out_threshold(base, x, y, metric, seed, cut):
    """The threshold tuned on the rows after the first `cut` of the seeded order, with the base trained on the
    rows before them."""
    order = shuffled(len(y), seed)
    fit_rows, calib_rows = order[:cut], order[cut:]
    part = ox.CostSensitiveClassifier(base, [[0, 1], [1, 0]])  # the same base, trained on the fit rows only
    part.fit(x[fit_rows], y[fit_rows])
    probs = part.predict_proba(x[calib_rows])[:, 1]
    return tuned(probs, y[calib_rows], SCORES[metric])


@pytest.mark.parametrize("metric", list(SCORES))
@pytest.mark.parametrize("base, calib_fraction, seed", [
    ("logistic_regression", 0.3, 42), ("gaussian_nb", 0.5, 7), ("random_forest", 0.25, 3)])
def test_tuned_threshold_is_the_best_on_the_held_out_rows(metric, base, calib_fraction, seed):
    x, y = classification()
    m = ox.ThresholdedClassifier(base, metric=metric, calib_fraction=calib_fraction, seed=seed)
    m.fit(x, y)
    cut = math.floor((1 - calib_fraction) * len(y))
    assert m.best_threshold_ == held_out_threshold(base, x, y, metric, seed, cut)
    # The model applied is the base trained on every row.
    whole = ox.CostSensitiveClassifier(base, [[0, 1], [1, 0]])
    whole.fit(x, y)
    proba = whole.predict_proba(x)
    np.testing.assert_array_equal(m.predict_proba(x), proba)
    np.testing.assert_array_equal(m.predict(x), (proba[:, 1] >= m.best_threshold_).astype(float))


# Thresholds outside [0, 1] are refused (tests/core/test_param_domains.py).
@pytest.mark.parametrize("threshold, expect", [(0.3, None), (0, np.ones), (1, None)])
def test_fixed_threshold_labels_the_class_one_probabilities(threshold, expect):
    x, y = classification()
    m = ox.ThresholdedClassifier("logistic_regression", threshold=threshold, calib_fraction=1.5)
    m.fit(x, y)
    assert m.best_threshold_ == threshold
    proba = m.predict_proba(x)
    labels = (proba[:, 1] >= threshold).astype(float) if expect is None else expect(len(y))
    np.testing.assert_array_equal(m.predict(x), labels)


def test_labels_all_one_still_train_as_two_classes():
    x, _ = classification()
    m = ox.ThresholdedClassifier("logistic_regression")
    m.fit(x, np.ones(len(x), dtype=np.int64))
    assert m.best_threshold_ == 0.0  # labelling every row positive is always a candidate


@pytest.mark.parametrize("kwargs, n, labels, message", [
    ({}, 20, "zeros", "ThresholdedClassifier is binary-only, but the task has 1 classes"),
    ({}, 21, "three", "ThresholdedClassifier is binary-only, but the task has 3 classes"),
    ({}, 1, "one", "ThresholdedClassifier: the fit/tuning split left an empty side (0 fit, 1 calib rows from 1 "
                   "samples)"),
    ({"calib_fraction": 1.0}, 20, "two", "ThresholdedClassifier calib_fraction must be in (0, 1), got 1"),
    ({"calib_fraction": 0.0}, 20, "two", "ThresholdedClassifier calib_fraction must be in (0, 1), got 0"),
    ({"calib_fraction": math.nan}, 20, "two", "ThresholdedClassifier calib_fraction must be in (0, 1), got NaN"),
    ({"calib_fraction": 2.0 ** -54}, 20, "two", "Holdout ratio must be in (0, 1), got 1"),
    ({"calib_fraction": 0.999}, 20, "two", "ThresholdedClassifier: the fit/tuning split left an empty side (0 fit, "
                                           "20 calib rows from 20 samples)"),
])
def test_refusals_at_fit(kwargs, n, labels, message):
    x = np.random.default_rng(1).normal(size=(n, 2))
    y = {"zeros": np.zeros(n), "three": np.arange(n) % 3, "one": np.ones(n), "two": np.arange(n) % 2}[labels]
    m = ox.ThresholdedClassifier("logistic_regression", **kwargs)
    with pytest.raises(ValueError) as e:
        m.fit(x, y.astype(np.int64))
    assert str(e.value) == "invalid parameter: " + message
    with pytest.raises(RuntimeError) as e:
        m.best_threshold_
    assert str(e.value) == "Model not fitted. Call fit() first."


@pytest.mark.parametrize("n, fit_rows", [(2, 1), (4, 2), (10, 7)])
def test_split_sizes_follow_the_held_out_share(n, fit_rows):
    # At the default 0.3 held out, 2 rows split 1 and 1 (any other split
    # leaves a side empty, which fails), 4 rows 2 and 2, 10 rows 7 and 3. On
    # these rows a split one row either way tunes another threshold.
    x, y = classification(n, seed=1, noise=0.0)
    m = ox.ThresholdedClassifier("logistic_regression")
    m.fit(x, y)
    if n == 2:
        return
    at = {cut: held_out_threshold("logistic_regression", x, y, "f1", 42, cut) for cut in range(fit_rows - 1, fit_rows + 2)}
    assert m.best_threshold_ == at[fit_rows] and at[fit_rows] not in (at[fit_rows - 1], at[fit_rows + 1])


def test_float_targets_are_refused_before_anything_else():
    x, y = classification()
    m = ox.ThresholdedClassifier("logistic_regression")
    with pytest.raises(ValueError) as e:
        m.fit(x, y.astype(float), sample_weight=np.ones(3))
    assert str(e.value) == "ThresholdedClassifier is binary-classification only; pass integer 0/1 labels"


@pytest.mark.parametrize("ctor", [
    lambda: ox.ThresholdedClassifier("logistic_regression", metric="auc"),
    lambda: ox.ThresholdedClassifier("logistic_regression", threshold=0.5, metric="F1"),
    lambda: ox.ThresholdedClassifier("logistic_regression").set_params(metric="rmse"),
])
def test_unknown_metrics_are_refused(ctor):
    with pytest.raises(ValueError) as e:
        ctor()
    assert str(e.value).startswith('unknown threshold metric "')
    assert str(e.value).endswith('"; valid metrics: f1, balanced_accuracy, accuracy, precision, recall, mcc, kappa')


def test_set_params_leaves_the_fitted_threshold():
    x, y = classification()
    m = ox.ThresholdedClassifier("logistic_regression", threshold=0.8)
    m.fit(x, y)
    before = m.predict(x)
    m.set_params(threshold=None, metric="recall", calib_fraction=0.4, seed=9)
    assert m.best_threshold_ == 0.8
    np.testing.assert_array_equal(m.predict(x), before)
    assert m.get_params() == {"base": "logistic_regression", "threshold": None, "metric": "recall",
                              "calib_fraction": 0.4, "seed": 9}
    m.set_params(threshold=1)
    assert m.get_params()["threshold"] == 1.0
    m.fit(x, y)
    assert m.best_threshold_ == 1.0


def test_best_threshold_reads_under_the_class_doc():
    assert ox.ThresholdedClassifier.best_threshold_.__doc__.startswith("The decision threshold the fitted model")


def test_tuned_f1_agrees_with_scikit_learn_on_breast_cancer(held_out):
    model_selection = pytest.importorskip("sklearn.model_selection")
    linear = pytest.importorskip("sklearn.linear_model")
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    x, y, x_test, y_test = held_out("load_breast_cancer", 6)
    ours = ox.ThresholdedClassifier("logistic_regression", metric="f1")
    ours.fit(x, y.astype(np.int64))
    base = pipeline.make_pipeline(preprocessing.StandardScaler(), linear.LogisticRegression(max_iter=1000))
    peer = model_selection.TunedThresholdClassifierCV(base, scoring="f1", cv=model_selection.ShuffleSplit(
        n_splits=1, test_size=0.3, random_state=0), refit=True).fit(x, y)
    f1 = lambda pred: ox.f1_score(list(y_test), [int(p) for p in pred])
    compare("thresholded f1", f1(ours.predict(x_test)), f1(peer.predict(x_test)))
