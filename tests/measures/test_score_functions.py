import math

import numpy as np
import pytest

import _orvex as ox

LABEL_FNS = ["accuracy_score", "precision_score", "recall_score", "f1_score", "balanced_accuracy_score",
             "cohens_kappa_score", "mcc_score"]
REGRESSION_FNS = ["rmse_score", "mae_score", "r2_score", "mape_score"]


def score(name, *args, **kwargs):
    return getattr(ox, name)(*args, **kwargs)


# ------------------------------------------------------------ pinned values

NAN = float("nan")
ROWS4 = [[0.9, 0.1], [0.6, 0.4], [0.65, 0.35], [0.2, 0.8]]

PINNED = [
    ("accuracy_score", [0, 1, 0], [0, 1, 1], 2 / 3),
    ("precision_score", [0, 1, 0], [0, 1, 1], 0.75),
    ("recall_score", [0, 1, 0], [0, 1, 1], 0.75),
    ("f1_score", [0, 1, 0], [0, 1, 1], 2 / 3),
    ("balanced_accuracy_score", [0, 1, 0], [0, 1, 1], 0.75),
    # a class seen only among the predictions is present for precision,
    # recall and F1, but not for balanced accuracy
    ("precision_score", [0, 0], [2, 2], 0.0),
    ("recall_score", [0, 0], [2, 2], 0.0),
    ("f1_score", [0, 0], [2, 2], 0.0),
    ("balanced_accuracy_score", [0, 0], [2, 2], 0.0),
    ("balanced_accuracy_score", [0, 1], [1, 1], 0.5),
    ("recall_score", [0, 1], [1, 1], 0.5),
    ("balanced_accuracy_score", [1, 1], [1, 2], 0.5),
    ("recall_score", [1, 1], [1, 2], 0.25),
    # empty and constant inputs
    ("accuracy_score", [], [], NAN),
    ("precision_score", [], [], 0.0),
    ("recall_score", [], [], 0.0),
    ("f1_score", [], [], 0.0),
    ("balanced_accuracy_score", [], [], 0.0),
    ("cohens_kappa_score", [], [], 1.0),
    ("cohens_kappa_score", [0, 0], [0, 0], 1.0),
    ("mcc_score", [0, 1], [0, 0], 0.0),
    ("mcc_score", [], [], 0.0),
    ("auc_roc_score", [0, 1, 1, 0], [0.1, 0.4, 0.35, 0.8], 0.5),
    ("auc_roc_score", [0, 1, 1, 0], ROWS4, 0.5),
    ("auc_roc_score", [0, 1, 1, 0], [0.3] * 4, 0.5),
    ("auc_roc_score", [0, 0, 0], [[0.2, 0.8]] * 3, 0.5),
    ("auc_roc_score", [], [], 0.5),
    ("logloss_score", [0], [[0.0, 1.0]], -math.log(1e-15)),
    ("logloss_score", [0], [[1.0, 0.0]], -math.log(1 - 1e-15)),
    ("logloss_score", [0], [[NAN, 1.0]], -math.log(1e-15)),
    ("logloss_score", [], [], NAN),
    ("brier_score", [0, 1], [[1, 0], [0, 1]], 0.0),
    ("brier_score", [1, 0], [[1, 0], [0, 1]], 2.0),
    ("brier_score", [1], [0.8], 0.2 ** 2 + 0.2 ** 2),
    ("brier_score", [2], [[0.5, 0.5]], 0.5),  # label beyond the row: nothing compared with 1
    ("brier_score", [], [], NAN),
    ("r2_score", [3, 3], [1, 5], 0.0),
    ("r2_score", [3, 3], [3, 3], 0.0),
    ("r2_score", [], [], 0.0),
    ("mape_score", [0, 2], [5, 1], 0.25),
    ("mape_score", [], [], NAN),
    ("rmse_score", [], [], NAN),
    ("mae_score", [], [], NAN),
]


@pytest.mark.parametrize("name, y_true, second, expected", PINNED)
def test_pinned_values(name, y_true, second, expected):
    got = score(name, y_true, second)
    assert type(got) is float
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, abs=1e-12)


def test_multiclass_auc_skips_classes_absent_from_truth():
    rows = [[0.7, 0.2, 0.1, 0.0], [0.2, 0.5, 0.3, 0.0], [0.1, 0.2, 0.7, 0.0]]
    # truth 0, 2, 2 with T = 2: class 1 has no positive and is skipped, not
    # scored 0.5
    got = ox.auc_roc_score([0, 2, 2], rows)
    class0 = 1.0  # 0.7 above both negatives
    class2 = 1.0  # 0.3 and 0.7 above 0.1
    assert got == (class0 + class2) / 2
    # class 1 ties its positive with a negative: half credit
    assert ox.auc_roc_score([0, 2, 1], rows) == pytest.approx((1.0 + 0.25 + 0.5) / 3)


def test_predicted_labels_accept_negative_zero_and_saturate():
    assert ox.accuracy_score([0, 1], [0, -0.0]) == 0.5
    assert ox.accuracy_score([2 ** 64 - 1], [1e300]) == 1.0


@pytest.mark.parametrize("value, shown", [(1.5, "1.5"), (-1.0, "-1"), (NAN, "NaN"), (math.inf, "inf"),
                                          (-math.inf, "-inf")])
def test_non_label_predictions(value, shown):
    with pytest.raises(ValueError, match=r"^y_pred must contain non-negative integer class labels, got "
                                         + shown.replace(".", r"\.") + "$"):
        ox.f1_score([0, 1], [0, value])


# ------------------------------------------------------------ argument errors

@pytest.mark.parametrize("name, second_name", [("f1_score", "y_pred"), ("rmse_score", "y_pred"),
                                               ("auc_roc_score", "y_proba"), ("logloss_score", "y_proba")])
def test_length_mismatch(name, second_name):
    second = [[0.5, 0.5]] if "proba" in second_name else [0]
    with pytest.raises(ValueError) as e:
        score(name, [0, 1], second)
    assert str(e.value) == f"length mismatch: y_true has 2 elements but {second_name} has 1"


def test_probability_argument_errors():
    with pytest.raises(ValueError, match="^y_proba contains an empty row$"):
        ox.brier_score([0], [[]])
    with pytest.raises(ValueError, match=r"^y_true\[0\] = 0 but y_proba rows only cover 0 classes$"):
        ox.logloss_score([0], [[]])
    with pytest.raises(ValueError, match=r"^y_true\[0\] = 2 but y_proba rows only cover 2 classes$"):
        ox.logloss_score([2], [[0.5, 0.5]])
    with pytest.raises(TypeError, match="^argument 'y_proba': "):
        ox.logloss_score([0, 1], [0.2, 0.7])
    for name in ("auc_roc_score", "brier_score"):
        with pytest.raises(ValueError, match="one-dimensional.*two-dimensional"):
            score(name, [0], "ab")
        with pytest.raises(ValueError, match="one-dimensional.*two-dimensional"):
            score(name, [0, 1], [[0.5, 0.5], 0.3])


def test_auc_checks_row_width_against_labels():
    # Rows must cover every class up to the largest true label; reading past
    # a row would score memory that is not there.
    with pytest.raises(ValueError) as e:
        ox.auc_roc_score([0, 3, 1], [[0.5, 0.5]] * 3)
    assert str(e.value) == "y_true has labels up to 3 but y_proba row 0 only covers 2 classes"
    with pytest.raises(ValueError, match="labels up to 2 but y_proba row 1 only covers 2 classes"):
        ox.auc_roc_score([0, 2], [[0.2, 0.3, 0.5], [0.5, 0.5]])
    with pytest.raises(ValueError, match="labels up to 18446744073709551615"):
        ox.auc_roc_score([0, 2 ** 64 - 1], [0.3, 0.6])


@pytest.mark.parametrize("call, exc, text", [
    (lambda: ox.accuracy_score([0]), TypeError, "missing required argument 'y_pred'"),
    (lambda: ox.accuracy_score([0], [0], [0]), TypeError, "at most 2"),
    (lambda: ox.accuracy_score([0], y_proba=[0]), TypeError, "unexpected keyword argument 'y_proba'"),
    (lambda: ox.accuracy_score(y_true=[0], y_pred=[0.0]), None, None),
    (lambda: ox.auc_roc_score(y_true=[0, 1], y_proba=[0.2, 0.8]), None, None),
    (lambda: ox.accuracy_score([-1], [0]), OverflowError, None),
    (lambda: ox.accuracy_score(np.array([-1]), [0]), OverflowError, None),
    (lambda: ox.accuracy_score([0.0], [0]), TypeError, "argument 'y_true'"),
    (lambda: ox.accuracy_score("01", [0, 1]), TypeError, "argument 'y_true'"),
    (lambda: ox.rmse_score([1.0], ["a"]), TypeError, "argument 'y_pred'"),
])
def test_argument_conversion(call, exc, text):
    if exc is None:
        assert isinstance(call(), float)
    else:
        with pytest.raises(exc, match=text):
            call()


def test_docstrings_and_signatures():
    for name in LABEL_FNS + REGRESSION_FNS:
        fn = getattr(ox, name)
        assert fn.__text_signature__ == "(y_true, y_pred)"
        assert fn.__doc__ in (None, "") or name == "mape_score"
    for name in ("auc_roc_score", "brier_score", "logloss_score"):
        assert getattr(ox, name).__text_signature__ == "(y_true, y_proba)"
        assert getattr(ox, name).__doc__


# ------------------------------------------------------------ huge labels

def test_huge_labels_score_like_small_ones():
    # Tables are sized by the labels present: relabelling classes to huge
    # values changes no score and allocates nothing large.
    rng = np.random.default_rng(3)
    small_true = rng.integers(0, 3, 200)
    small_pred = rng.integers(0, 3, 200)
    huge = np.array([0, 10 ** 18, 2 ** 64 - 1], dtype=np.uint64)
    for name in LABEL_FNS:
        expected = score(name, small_true.tolist(), small_pred.astype(float).tolist())
        got = score(name, huge[small_true], huge[small_pred].astype(float))
        assert got == pytest.approx(expected, abs=1e-12), name
    # predicted labels saturate at 2^64 - 1 and still count as that class
    assert ox.precision_score([2 ** 64 - 1, 0], [1e25, 0.0]) == 1.0


# ------------------------------------------------------------ numpy fast paths

def test_numpy_inputs_agree_with_lists():
    rng = np.random.default_rng(5)
    t = rng.integers(0, 4, 300)
    p = rng.integers(0, 4, 300)
    proba = rng.dirichlet(np.ones(4), 300)
    for name in LABEL_FNS:
        assert score(name, t, p.astype(np.float32)) == score(name, t.tolist(), p.tolist())
    for name in ("auc_roc_score", "brier_score", "logloss_score"):
        a = score(name, t.astype(np.uint8), proba)
        assert a == score(name, t.tolist(), proba.tolist())
        # non-contiguous and integer-typed arrays take the general path
        assert a == score(name, t, np.asfortranarray(proba))
    yt, yp = rng.normal(size=300), rng.normal(size=300)
    for name in REGRESSION_FNS:
        assert score(name, yt, yp) == score(name, yt.tolist(), yp.tolist())
