"""LogisticRegression and LinearSVM: training against plain
reimplementations to the last bit (the SVM's visiting order from the
generator's reference stream), the prediction rules with their ties and NaN,
weights, the model records with their load-time checks, and scikit-learn."""

import math
import re

import numpy as np
import pytest

import _orvex
from linear_reference import fitted, logistic_model, one_vs_rest, score, standardize, svm_model, train  # noqa: F401
from model_records import array, saved, write_model
from peers import compare

LOGIT, SVM = _orvex.LogisticRegression, _orvex.LinearSVM
POSITION = re.compile(r" at line \d+ column \d+$")
WEIGHT_REFUSAL = ("invalid parameter: LinearSVM does not support sample weights yet; remove with_weights() or use a "
                  "weight-aware learner")


def problem(n=20, p=2, classes=2, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)) * np.arange(1, p + 1) + 1.0
    s = x[:, 0] - 0.5 * x[:, -1] + 1.5 * rng.normal(size=n)
    y = np.digitize(s, np.quantile(s, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.int64)
    return x, y


def models(rec):
    return [c["data"] for c in rec["classifiers"]]


# ---------------------------------------------------------------- training to the bit


@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("weighted", [False, True])
def test_logistic_training_to_the_bit(classes, weighted, tmp_path):
    x, y = problem(classes=classes)
    s = np.random.default_rng(5).uniform(0.0, 2.0, size=len(y)).tolist() if weighted else None
    means, stds, u = standardize(x.tolist(), s)
    expected = [logistic_model(u, t, s)[0] for t in one_vs_rest(y, classes, 1.0, 0.0)]
    rec = saved(fitted(LOGIT, x, y, s), tmp_path / "m.json")
    assert list(rec) == ["model_type", "classifiers", "n_classes", "feature_names", "scale_means", "scale_stds"]
    assert rec["n_classes"] == classes and rec["feature_names"] == ["x0", "x1"]
    assert (rec["scale_means"], rec["scale_stds"]) == (means, stds)
    assert [c["dim"] for c in rec["classifiers"]] == [[3]] * len(expected)
    assert models(rec) == expected


@pytest.mark.parametrize("classes", [2, 3])
def test_logistic_stops_after_the_first_small_gradient(classes, train):
    # With a large step some models converge (their last step stays applied)
    # while the others run on to max_iter.
    x, y = problem(classes=classes)
    _, _, u = standardize(x.tolist())
    runs = [logistic_model(u, t, None, learning_rate=3.0) for t in one_vs_rest(y, classes, 1.0, 0.0)]
    assert any(ran < 1000 for _, ran in runs)
    rec = train("logistic_regression", x, y, classif=True, learning_rate=3.0)
    assert models(rec) == [w for w, _ in runs]
    stop = min(ran for _, ran in runs) - 1
    assert models(train("logistic_regression", x, y, classif=True, learning_rate=3.0, max_iter=stop)) == [
        logistic_model(u, t, None, learning_rate=3.0, max_iter=stop)[0] for t in one_vs_rest(y, classes, 1.0, 0.0)]


@pytest.mark.parametrize("classes, max_iter, seed", [(2, 15, 42), (3, 10, 7), (3, 4, 2**64 - 2)])
def test_svm_training_to_the_bit(classes, max_iter, seed, tmp_path):
    x, y = problem(classes=classes, n=15)
    means, stds, u = standardize(x.tolist())
    targets = one_vs_rest(y, classes, 1.0, -1.0)
    # Model k shuffles with seed + k (wrapping at 2^64).
    expected = [svm_model(u, t, max_iter, (seed + k) % 2**64, 1.0, 0.01) for k, t in enumerate(targets)]
    rec = saved(fitted(SVM, x, y, max_iter=max_iter, seed=seed), tmp_path / "m.json")
    assert (rec["scale_means"], rec["scale_stds"], rec["n_classes"]) == (means, stds, classes)
    assert models(rec) == expected
    # The same seed gives the same record; another seed another one.
    assert saved(fitted(SVM, x, y, max_iter=max_iter, seed=seed), tmp_path / "m.json") == rec
    assert models(saved(fitted(SVM, x, y, max_iter=max_iter, seed=seed ^ 1), tmp_path / "m.json")) != expected


def test_svm_single_row_and_first_step(tmp_path):
    # One row: nothing to shuffle. The first visit always violates the margin
    # (z = 0), so it moves the bias by y * rate and each weight by u * y * rate.
    x = np.array([[1.0, 2.0], [3.0, 1.0]])
    rec = saved(fitted(SVM, x, np.array([0, 1]), max_iter=1, learning_rate=0.5, c=1e300), tmp_path / "m.json")
    _, _, u = standardize(x.tolist())
    assert models(rec) == [svm_model(u, [-1.0, 1.0], 1, 42, 1e300, 0.5)]
    one = saved(fitted(SVM, x[:1], np.array([0]), max_iter=5), tmp_path / "m.json")
    assert models(one) == [svm_model([[0.0, 0.0]], [1.0], 5, 42, 1.0, 0.01)]


# ---------------------------------------------------------------- prediction rules


def test_logistic_probabilities_follow_the_record(tmp_path):
    x, y = problem(classes=3, n=30)
    m = fitted(LOGIT, x, y)
    rec = saved(m, tmp_path / "m.json")
    xq = np.random.default_rng(1).normal(size=(10, 2)) * 3
    for row, proba, label in zip(xq, m.predict_proba(xq), m.predict(xq)):
        u = [(v - mu) / sd for v, mu, sd in zip(row.tolist(), rec["scale_means"], rec["scale_stds"])]
        p = [1.0 / (math.exp(-score(w, u)) + 1.0) for w in models(rec)]
        total = p[0] + p[1] + p[2]
        assert proba.tolist() == [v / total for v in p]
        assert label == max(range(3), key=lambda c: (p[c], c))


@pytest.mark.parametrize("cls", [LOGIT, SVM], ids=lambda c: c.__name__)
@pytest.mark.parametrize("classes", [2, 3])
def test_untrained_models_and_nan_rows(cls, classes, train, tmp_path):
    # No iterations: every weight 0, every score 0. Two classes give label 1
    # at [0.5, 0.5]; more give the last class (ties go to the later class)
    # with uniform probabilities. A row whose scores are all NaN also goes to
    # the last class, uniform for logistic regression and NaN for the SVM's
    # softmax.
    x, y = problem(classes=classes)
    rec = train("logistic_regression" if cls is LOGIT else "linear_svm", x, y, classif=True, max_iter=0)
    assert all(v == 0.0 for m in models(rec) for v in m)
    m = cls.load(write_model(tmp_path / "m.json", rec), is_classif=True)
    xq = np.array([[0.5, 1.0], [np.nan, 1.0]])
    if classes == 2:
        np.testing.assert_array_equal(m.predict(xq[:1]), [1.0])
        np.testing.assert_array_equal(m.predict_proba(xq[:1]), [[0.5, 0.5]])
    else:
        np.testing.assert_array_equal(m.predict(xq), [2.0, 2.0])
        np.testing.assert_array_equal(m.predict_proba(xq[:1]), np.full((1, 3), 1 / 3))
        nan_row = m.predict_proba(xq[1:])
        if cls is LOGIT:
            np.testing.assert_array_equal(nan_row, np.full((1, 3), 1 / 3))
        else:
            assert np.isnan(nan_row).all()


@pytest.mark.parametrize("cls", [LOGIT, SVM], ids=lambda c: c.__name__)
def test_nan_rows_of_a_trained_model(cls):
    x, y = problem()
    m = fitted(cls, x, y)
    xq = np.array([[np.nan, 1.0]])
    np.testing.assert_array_equal(m.predict(xq), [0.0])
    assert np.isnan(m.predict_proba(xq)).all()
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((1, 3)))
    assert str(e.value) == "dimension mismatch: expected 2, got 3"
    assert m.predict_proba(np.zeros((0, 2))).shape == (0, 2)


def test_svm_labels_by_the_sign_and_softmax_for_more_classes(tmp_path):
    rec = {"model_type": "LinearSVM", "classifiers": [array([1.0, -2.0])], "n_classes": 2, "feature_names": ["a"]}
    m = SVM.load(write_model(tmp_path / "m.json", rec), is_classif=True)
    xq = np.array([[2.0], [1.9], [-0.0]])
    np.testing.assert_array_equal(m.predict(xq), [1.0, 0.0, 0.0])
    p = [1 / (math.exp(-s) + 1) for s in (0.0, 1.9 - 2.0, -2.0)]
    np.testing.assert_array_equal(m.predict_proba(xq), [[1 - q, q] for q in p])
    # Three classes: ties go to the later class; the probabilities are the
    # softmax of the scores (raw features: the file has no scale lists).
    rec = {"model_type": "LinearSVM", "classifiers": [array([1.0, 0.0]), array([1.0, 0.0]), array([-1.0, 0.0])],
           "n_classes": 3, "feature_names": ["a"]}
    m = SVM.load(write_model(tmp_path / "m3.json", rec), is_classif=True)
    np.testing.assert_array_equal(m.predict(np.array([[2.0], [-1.0], [0.0]])), [1.0, 2.0, 2.0])
    e = math.exp(-4.0)
    np.testing.assert_array_equal(m.predict_proba(np.array([[2.0]])), [[1 / (2 + e), 1 / (2 + e), e / (2 + e)]])


# ---------------------------------------------------------------- classes and weights


@pytest.mark.parametrize("cls", [LOGIT, SVM], ids=lambda c: c.__name__)
def test_class_counts(cls, tmp_path):
    x, _ = problem(n=12)
    # One class: one model; every row is class 0 with probability 1.
    one = fitted(cls, x, np.zeros(12, dtype=np.int64), **({"max_iter": 20} if cls is SVM else {}))
    assert len(models(saved(one, tmp_path / "m.json"))) == 1
    np.testing.assert_array_equal(one.predict_proba(x[:3]), np.ones((3, 1)))
    # Labels 0 and 2: three classes, three models, three columns.
    y = np.array([0, 2] * 6)
    m = fitted(cls, x, y)
    assert len(models(saved(m, tmp_path / "m.json"))) == 3 and m.predict_proba(x).shape == (12, 3)
    # Boolean targets are two classes.
    assert saved(fitted(cls, x, y == 2), tmp_path / "m.json")["n_classes"] == 2


def test_constant_column_keeps_a_zero_weight(tmp_path):
    x, y = problem(classes=3)
    x[:, 1] = 3.0
    rec = saved(fitted(LOGIT, x, y), tmp_path / "m.json")
    assert rec["scale_stds"][1] == 1.0 and all(m[1] == 0.0 for m in models(rec))


def test_logistic_weights(tmp_path):
    x, y = problem(classes=3, n=24)
    w = np.random.default_rng(0).uniform(0.5, 2.0, size=24)
    base = saved(fitted(LOGIT, x, y, w.tolist()), tmp_path / "m.json")
    assert saved(fitted(LOGIT, x, y, (2 * w).tolist()), tmp_path / "m.json") == base
    w[5] = 0.0
    keep = [i for i in range(24) if i != 5]
    assert saved(fitted(LOGIT, x, y, w.tolist()), tmp_path / "m.json") == saved(
        fitted(LOGIT, x[keep], y[keep], w[keep].tolist()), tmp_path / "m.json")


@pytest.mark.parametrize("cls, ident", [(LOGIT, "logistic_regression"), (SVM, "linear_svm")])
def test_training_refusals(cls, ident):
    x, y = problem()
    with pytest.raises(ValueError) as e:
        fitted(cls, x, y.astype(float))
    assert str(e.value) == f"invalid parameter: {ident} does not support regression"
    x[4, 1] = x[9, 0] = np.nan
    with pytest.raises(ValueError) as e:
        fitted(cls, x, y)
    assert str(e.value) == "invalid parameter: NaN found at row 4, column 1"


def test_svm_refuses_weights_first():
    x, y = problem()
    x[0, 0] = np.nan
    with pytest.raises(ValueError) as e:
        fitted(SVM, x, y, [1.0] * 20)
    assert str(e.value) == WEIGHT_REFUSAL
    with pytest.raises(ValueError) as e:
        fitted(SVM, x, y, [1.0] * 3)
    assert str(e.value) == "sample_weight has 3 element(s) but x has 20 sample(s); one weight per sample is required"


def test_svm_without_penalty_weight():
    # c = 0: the first margin violation makes every feature weight NaN, a
    # model that could only predict NaN.
    x, y = problem()
    with pytest.raises(RuntimeError) as e:
        fitted(SVM, x, y, c=0.0, max_iter=3)
    assert str(e.value) == ("numerical error: the fitted weights are not finite: c = 0 makes the penalty 1 / (c n) "
                            "infinite; use a larger c")


@pytest.mark.parametrize("call, error, prefixed", [
    (lambda: SVM(max_iter=10.0), TypeError, True),
    (lambda: SVM(max_iter=-1), OverflowError, True),
    (lambda: SVM().set_params(max_iter=10.0), TypeError, False),
    (lambda: SVM().set_params(max_iter=-1), OverflowError, False),
    (lambda: SVM(seed=2**64), OverflowError, False),
])
def test_svm_integer_parameters(call, error, prefixed):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith("argument 'max_iter': ") == prefixed


def test_svm_seed_takes_booleans():
    assert SVM(seed=True).get_params()["seed"] == 1


# ---------------------------------------------------------------- records


def classifier_record(kind, classifiers=None, n_classes=2, names=("a", "b"), means=(0.0, 0.0), stds=(1.0, 1.0)):
    if classifiers is None:
        classifiers = [array([1.0, 2.0, 0.5])]
    rec = {"model_type": kind, "classifiers": classifiers, "n_classes": n_classes,
           "feature_names": list(names)}
    if means is not None:
        rec["scale_means"] = list(means)
    if stds is not None:
        rec["scale_stds"] = list(stds)
    return rec


BOTH = ["LogisticRegression", "LinearSVM"]
BELOW_ROOT = "below the square root of any positive variance (a constant column has 1)"


@pytest.mark.parametrize("kind, model, expected", [
    *[(k, classifier_record(k, classifiers=[]), f"{k}: 0 classifiers for 2 classes (expected 1)") for k in BOTH],
    *[(k, classifier_record(k, n_classes=0, classifiers=[]), f"{k}: n_classes must be at least 1") for k in BOTH],
    *[(k, classifier_record(k, n_classes=3), f"{k}: 1 classifiers for 3 classes (expected 3)") for k in BOTH],
    *[(k, classifier_record(k, classifiers=[array([1.0, 2.0])]),
       f"{k}: classifier 0 must hold 3 values (one per feature and the bias)") for k in BOTH],
    *[(k, classifier_record(k, classifiers=[array([1.0, 2.0, 3.0, 4.0], dim=[2, 2])]),
       f"{k}: classifier 0 must hold 3 values (one per feature and the bias)") for k in BOTH],
    *[(k, classifier_record(k, means=[0.0]), f"{k}: 1 scale means and 2 scale deviations for 2 features")
      for k in BOTH],
    # Deviations no fit writes, with which every row scores as one class.
    *[(k, classifier_record(k, stds=(1.0, 0.0)), f"{k}: scale deviation 1 is 0, {BELOW_ROOT}") for k in BOTH],
    *[(k, classifier_record(k, stds=(5e-324, 1.0)),
       f"{k}: scale deviation 0 is {np.format_float_positional(5e-324)}, {BELOW_ROOT}") for k in BOTH],
    # Just below the smallest a fit writes (2^-537, the root of 2^-1074).
    ("LogisticRegression", classifier_record("LogisticRegression", stds=(1.0, np.nextafter(2.0**-537, 0))),
     f"LogisticRegression: scale deviation 1 is {np.format_float_positional(np.nextafter(2.0**-537, 0))}, "
     f"{BELOW_ROOT}"),
    ("LinearSVM", classifier_record("LinearSVM", means=None),
     "LinearSVM: 0 scale means and 2 scale deviations for 2 features"),
    ("LogisticRegression", classifier_record("LogisticRegression", stds=None), "missing field `scale_stds`"),
    ("LogisticRegression", classifier_record("LogisticRegression", stds=None, means=None),
     "missing field `scale_means`"),
    ("LinearSVM", {"model_type": "LinearSVM", "classifiers": [], "n_classes": 2}, "missing field `feature_names`"),
    ("LogisticRegression", ["LogisticRegression", [array([1.0])], 2, [], []],
     "invalid length 4, expected struct TrainedLogisticRegression with 5 elements"),
    ("LogisticRegression", ["LogisticRegression", [array([1.0])], 2, [], [], [], 7],
     "invalid length 6, expected 5 elements in sequence"),
    ("LinearSVM", ["LinearSVM", [array([1.0])], 2],
     "invalid length 2, expected struct TrainedLinearSVM with 5 elements"),
    ("LinearSVM", ["LinearSVM", [array([1.0])], 2, [], [], [], 7], "invalid length 6, expected 5 elements in sequence"),
    ("LogisticRegression", {**classifier_record("LogisticRegression"), "n_classes": -1},
     "invalid value: integer `-1`, expected u64"),
])
def test_record_errors(kind, model, expected, tmp_path):
    cls = LOGIT if kind == "LogisticRegression" else SVM
    with pytest.raises(RuntimeError) as e:
        cls.load(write_model(tmp_path / "m.json", model), is_classif=True)
    assert POSITION.sub("", str(e.value)) == "JSON error: " + expected


@pytest.mark.parametrize("cls", [LOGIT, SVM], ids=["logistic", "svm"])
def test_the_smallest_deviation_a_fit_writes_loads(cls, tmp_path):
    # Column 0 takes 0 and 2 sqrt(m), m the smallest positive double: its
    # variance is m, its deviation sqrt(m), the least any fit writes.
    a = 2 * math.sqrt(5e-324)
    x = np.array([[0.0, 0.0], [a, 1.0], [0.0, 2.0], [a, 3.0]] * 3)
    m = fitted(cls, x, np.array([0, 1, 0, 1] * 3))
    rec = saved(m, tmp_path / "m.json")
    assert rec["scale_stds"][0] == math.sqrt(5e-324)
    loaded = cls.load(str(tmp_path / "m.json"), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))


@pytest.mark.parametrize("model", [
    ["LinearSVM", [array([2.0, 1.0])], 2, ["a"]],
    ["LinearSVM", [array([2.0, 1.0])], 2, ["a"], [5.0]],               # means without deviations: unscaled
    {"model_type": "LinearSVM", "classifiers": [array([2.0, 1.0])], "n_classes": 2, "feature_names": ["a"]},
])
def test_svm_records_without_scales_score_raw_features(model, tmp_path):
    m = SVM.load(write_model(tmp_path / "m.json", model), is_classif=True)
    q = 1 / (math.exp(-(1.0 + 2.0 * 3.0)) + 1)
    np.testing.assert_array_equal(m.predict_proba(np.array([[3.0]])), [[1 - q, q]])


def test_importances_and_kinds(tmp_path):
    rec = classifier_record("LinearSVM", classifiers=[array([1.0, -3.0, 9.0]), array([2.0, 0.0, 9.0]),
                                                      array([-1.0, 1.0, 9.0])], n_classes=3)
    path = write_model(tmp_path / "svm.json", rec)
    assert SVM.load(path).feature_importances_ == [("a", 0.5), ("b", 0.5)]
    zero = write_model(tmp_path / "zero.json", classifier_record("LinearSVM", classifiers=[array([0.0, -0.0, 1.0])]))
    assert SVM.load(zero).feature_importances_ is None
    with pytest.raises(ValueError) as e:
        LOGIT.load(path)
    assert str(e.value) == f"expected a 'LogisticRegression' model in {path}, found 'LinearSVM'"


# ---------------------------------------------------------------- scikit-learn


def test_logistic_regression_matches_scikit_learn():
    linear_model = pytest.importorskip("sklearn.linear_model")
    rng = np.random.default_rng(8)
    x = rng.normal(size=(400, 3)) * [1.0, 3.0, 0.5]
    y = (x @ [0.4, -0.1, 0.6] + rng.logistic(size=400) > 0).astype(np.int64)
    ours = fitted(LOGIT, x, y).predict_proba(x)
    theirs = linear_model.LogisticRegression(C=np.inf, tol=1e-12, max_iter=10_000).fit(x, y).predict_proba(x)
    compare("logistic regression", ours, theirs)


def test_linear_svm_agrees_with_scikit_learn():
    svm = pytest.importorskip("sklearn.svm")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    rng = np.random.default_rng(9)
    x = rng.normal(size=(600, 4)) * [1.0, 2.0, 0.5, 3.0] + 2.0
    y = (x[:, 0] - x[:, 1] + 0.5 * x[:, 3] + rng.normal(size=600) > 1.0).astype(np.int64)
    ours = fitted(SVM, x, y).predict(x)
    xs = preprocessing.StandardScaler().fit_transform(x)
    theirs = svm.LinearSVC(C=1.0, loss="hinge", max_iter=100_000).fit(xs, y).predict(xs)
    compare("svm labels", ours, theirs)
