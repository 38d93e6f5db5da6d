"""The explanation methods of the learner classes: permutation importance and
SHAP values against plain reimplementations driven by the generator's
reference stream, SHAP against the closed form of an additive model, and
split conformal intervals against a NumPy recomputation."""

import json
import math

import numpy as np
import pytest

import _orvex
from generator_reference import Stream

SHAP_ORDER_SEED = 0x5EED0F5A9


@pytest.fixture(scope="module")
def reg():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(40, 3))
    y = 2 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=40)
    m = _orvex.GradientBoosting(n_estimators=10)
    m.fit(x, y)
    return m, x, y


@pytest.fixture(scope="module")
def clf():
    rng = np.random.default_rng(6)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] - x[:, 2] > 0).astype(np.int64)
    m = _orvex.RandomForest(n_estimators=10)
    m.fit(x, y)
    return m, x, y


# ---------------------------------------------------------------- permutation importance


def reference_importance(model, x, y, n_repeats, seed):
    def rmse(pred):
        return _orvex.rmse_score(y, pred)

    base = rmse(model.predict(x))
    rows = []
    for j in range(x.shape[1]):
        scores = []
        for r in range(n_repeats):
            col = list(x[:, j])
            Stream((seed + j * n_repeats + r) % 2**64).shuffle(col)
            xs = x.copy()
            xs[:, j] = col
            scores.append(rmse(model.predict(xs)))
        imp = sum(scores) / n_repeats - base
        sd = math.sqrt(sum(((s - base) - imp) ** 2 for s in scores) / n_repeats)
        rows.append({"feature": f"f{j}", "importance": imp, "std_dev": sd})
    return sorted(rows, key=lambda d: -d["importance"])


@pytest.mark.parametrize("seed, n_repeats", [(42, 5), (2**64 - 1, 3)])
def test_permutation_importance_matches_the_reference(reg, seed, n_repeats):
    m, x, y = reg
    got = m.permutation_importance(x, y, n_repeats=n_repeats, seed=seed)
    assert got == reference_importance(m, x, y, n_repeats, seed)
    assert [list(d) for d in got] == [["feature", "importance", "std_dev"]] * 3


def test_permutation_importance_edges(reg, clf):
    m, x, y = reg
    nan_rows = m.permutation_importance(x, y, n_repeats=0)
    assert [d["feature"] for d in nan_rows] == ["f0", "f1", "f2"]
    assert all(math.isnan(d["importance"]) and math.isnan(d["std_dev"]) for d in nan_rows)
    one = m.permutation_importance(x[:1], y[:1], feature_names=["a", "b", "c"])
    assert one == [{"feature": n, "importance": 0.0, "std_dev": 0.0} for n in "abc"]
    c, cx, cy = clf
    rows = c.permutation_importance(cx, cy, metric="accuracy")
    assert rows[0]["feature"] in ("f0", "f2") and rows[-1]["importance"] <= rows[0]["importance"]


@pytest.mark.parametrize("call, exc, text", [
    (lambda m, x, y: m.permutation_importance(x, y, metric="foo"), ValueError, "Unknown metric: foo"),
    (lambda m, x, y: m.permutation_importance(x, "not numbers", metric="foo"), ValueError, "Unknown metric: foo"),
    (lambda m, x, y: m.permutation_importance(x, y, feature_names=["a"]), ValueError,
     "dimension mismatch: expected 3, got 1"),
    (lambda m, x, y: m.permutation_importance(x, y[:-1]), ValueError, "dimension mismatch: expected 40, got 39"),
    (lambda m, x, y: m.permutation_importance(x[:0], y[:0]), RuntimeError, "empty dataset"),
    (lambda m, x, y: m.shap_values(x, y, feature_names=["a", "b"]), ValueError,
     "dimension mismatch: expected 3, got 2"),
    (lambda m, x, y: m.conformal_predict(x, y, x, alpha=0), ValueError,
     "invalid parameter: conformal alpha must be in (0, 1), got 0"),
    (lambda m, x, y: m.conformal_predict(x, y, x, alpha=1.0), ValueError,
     "invalid parameter: conformal alpha must be in (0, 1), got 1"),
    (lambda m, x, y: m.conformal_predict(x[:0], [], x), RuntimeError, "empty dataset"),
    (lambda m, x, y: m.conformal_predict(x[:5], y[:3], x), ValueError, "dimension mismatch: expected 3, got 5"),
])
def test_regressor_refusals(reg, call, exc, text):
    m, x, y = reg
    with pytest.raises(exc) as e:
        call(m, x, y)
    assert str(e.value) == text


@pytest.mark.parametrize("call, exc, text", [
    (lambda m, x, y: m.permutation_importance(x, y), RuntimeError,
     "incompatible prediction: RMSE requires regression prediction with truth"),
    (lambda m, x, y: m.permutation_importance(x, -np.ones_like(y)), ValueError,
     "negative class label -1 at index 0; class labels must be non-negative integers"),
    (lambda m, x, y: m.shap_values(x, y, target_class=2), ValueError,
     "invalid parameter: target_class 2 out of range"),
    (lambda m, x, y: m.conformal_predict(x, y, x), RuntimeError,
     "conformal_predict is only available for regression models"),
])
def test_classifier_refusals(clf, call, exc, text):
    m, x, y = clf
    with pytest.raises(exc) as e:
        call(m, x, y)
    assert str(e.value) == text


def test_a_classifier_loaded_as_a_regressor_has_no_regression_output(clf, tmp_path):
    m, x, y = clf
    m.save(str(tmp_path / "c.json"))
    as_reg = _orvex.RandomForest.load(str(tmp_path / "c.json"))
    with pytest.raises(RuntimeError) as e:
        as_reg.shap_values(x, y.astype(float))
    assert str(e.value) == "incompatible prediction: Expected regression"
    with pytest.raises(RuntimeError) as e:
        as_reg.conformal_predict(x, y, x)
    assert str(e.value) == "incompatible prediction: Expected regression prediction"


# ---------------------------------------------------------------- SHAP


def reference_shap(predict_one, x, n_background):
    """The sampling written out one prediction at a time."""
    n, p = x.shape
    idx = list(range(n))
    if n > 1:
        Stream(42).shuffle(idx)
    bg = idx[:min(n, n_background)]
    base = sum(predict_one(x[b]) for b in bg) / len(bg)
    orders = Stream(SHAP_ORDER_SEED)
    out = []
    for i in range(n):
        values = [0.0] * p
        order = list(range(p))
        for b in bg:
            for _ in range(3):
                if p > 1:
                    orders.shuffle(order)
                work = x[b].copy()
                prev = predict_one(work)
                for k in order:
                    work[k] = x[i, k]
                    new = predict_one(work)
                    values[k] += new - prev
                    prev = new
        out.append([v / (3 * len(bg)) for v in values])
    return np.array(out), base


def test_shap_regression_matches_the_one_row_reference(reg):
    m, x, y = reg
    got = m.shap_values(x[:6], y[:6], n_background=4, feature_names=["a", "b", "c"])
    want, base = reference_shap(lambda r: m.predict(r.reshape(1, -1))[0], x[:6], 4)
    assert list(got) == ["values", "base_value", "feature_names", "global_importance"]
    np.testing.assert_array_equal(got["values"], want)
    assert got["base_value"] == base and got["feature_names"] == ["a", "b", "c"]
    mean_abs = np.abs(want).sum(axis=0) / 6
    assert got["global_importance"] == [(n, v) for n, v in zip("abc", mean_abs)]
    np.testing.assert_allclose(got["values"].sum(axis=1) + base, m.predict(x[:6]), atol=1e-12)


def test_shap_classifier_explains_the_target_class_probability(clf):
    m, x, y = clf
    got = m.shap_values(x[:4], y[:4], n_background=3, target_class=0)
    want, base = reference_shap(lambda r: m.predict_proba(r.reshape(1, -1))[0, 0], x[:4], 3)
    np.testing.assert_array_equal(got["values"], want)
    np.testing.assert_allclose(got["values"].sum(axis=1) + got["base_value"], m.predict_proba(x[:4])[:, 0],
                               atol=1e-12)


def test_shap_of_an_additive_model_is_its_closed_form():
    # For f(x) = c + sum_j g_j(x_j), every order gives feature j the same
    # switch: the value is mean over background rows b of f(b with x_j) - f(b).
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30, 3))
    y = np.sin(x[:, 0]) + x[:, 1] ** 2 - x[:, 2]
    m = _orvex.EBM(n_rounds=30, learning_rate=0.2)
    m.fit(x, y)
    got = m.shap_values(x, y, n_background=8)["values"]
    idx = list(range(30))
    Stream(42).shuffle(idx)
    bg = x[idx[:8]]
    want = np.empty_like(x)
    for j in range(3):
        for i in range(30):
            switched = bg.copy()
            switched[:, j] = x[i, j]
            want[i, j] = np.mean(m.predict(switched) - m.predict(bg))
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_shap_of_a_linear_model_is_its_closed_form(tmp_path):
    # f(x) = b + w.x: feature j always contributes w_j (x_j - background_j).
    rng = np.random.default_rng(3)
    x = rng.normal(size=(25, 4))
    y = x @ np.array([1.5, -2.0, 0.0, 0.25]) + 0.3
    m = _orvex.LinearRegression()
    m.fit(x, y)
    m.save(str(tmp_path / "lr.json"))
    w = np.array(json.loads((tmp_path / "lr.json").read_text())["model"]["weights"]["data"])
    got = m.shap_values(x, y, n_background=10)
    idx = list(range(25))
    Stream(42).shuffle(idx)
    mean_bg = x[idx[:10]].mean(axis=0)
    np.testing.assert_allclose(got["values"], (x - mean_bg) * w[:-1], atol=1e-12)  # bias last


def test_shap_edges(reg):
    m, x, y = reg
    one = m.shap_values(x[:1], y[:1])
    assert one["base_value"] == m.predict(x[:1])[0] and not one["values"].any()
    every = m.shap_values(x[:5], y[:5], n_background=100)
    assert every["base_value"] == pytest.approx(m.predict(x[:5]).mean(), abs=1e-15)
    empty = m.shap_values(x[:3], y[:3], n_background=0)
    assert math.isnan(empty["base_value"]) and np.isnan(empty["values"]).all()
    constant = x[:5].copy()
    constant[:, 1] = 0.5
    assert not m.shap_values(constant, y[:5])["values"][:, 1].any()
    again = m.shap_values(x[:5], y[:5])
    np.testing.assert_array_equal(again["values"], m.shap_values(x[:5], y[:5])["values"])


# ---------------------------------------------------------------- conformal intervals


def conformal_width(residuals, alpha):
    n = len(residuals)
    k = math.ceil((1 - alpha) * (n + 1))
    return math.inf if k > n else sorted(residuals)[k - 1]


@pytest.mark.parametrize("n, alpha, rank", [(4, 0.1, None), (9, 0.1, 9), (19, 0.1, 18), (1, 0.5, 1), (1, 0.1, None),
                                            (25, 0.2, 21)])
def test_conformal_width_is_the_ranked_residual(reg, n, alpha, rank):
    m, x, y = reg
    got = m.conformal_predict(x[:n], y[:n], x[30:], alpha=alpha)
    residuals = np.abs(m.predict(x[:n]) - y[:n])
    width = math.inf if rank is None else np.sort(residuals)[rank - 1]
    assert got["interval_width"] == width == conformal_width(residuals, alpha)
    assert list(got) == ["predictions", "lower", "upper", "interval_width", "alpha"] and got["alpha"] == alpha
    np.testing.assert_array_equal(got["predictions"], m.predict(x[30:]))
    np.testing.assert_array_equal(got["lower"], got["predictions"] - width)
    np.testing.assert_array_equal(got["upper"], got["predictions"] + width)


def test_quantile_forest_conformal_needs_no_flag():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(50, 2))
    y = x[:, 0] + rng.normal(size=50)
    q = _orvex.QuantileForest(n_estimators=5)
    q.fit(x, y)
    got = q.conformal_predict(x[:20], y[:20], x[20:])
    assert got["interval_width"] == conformal_width(np.abs(q.predict(x[:20]) - y[:20]), 0.1)
    assert q.shap_values(x[:3], y[:3], n_background=2)["values"].shape == (3, 2)


# ---------------------------------------------------------------- SplitConformal


def test_split_conformal_class():
    sc = _orvex.SplitConformal()
    assert sc.alpha == 0.1
    with pytest.raises(RuntimeError) as e:
        sc.interval_width
    assert str(e.value) == "not calibrated. Call calibrate_from_predictions(cal_pred, cal_truth) first."
    with pytest.raises(RuntimeError):
        sc.predict_interval([1.0])
    pred, truth = np.arange(9.0), np.arange(9.0) + np.array([0, 1, 0, 2, 0, 3, 0, 0.5, 0])
    assert sc.calibrate_from_predictions(pred, truth) is None
    assert sc.interval_width == 3.0
    lower, upper = sc.predict_interval([1.0, -2.0])
    np.testing.assert_array_equal(lower, [-2.0, -5.0])
    np.testing.assert_array_equal(upper, [4.0, 1.0])
    empty = sc.predict_interval([])
    assert isinstance(empty, tuple) and empty[0].shape == (0,) and empty[1].shape == (0,)
    for args, text in [(([], []), "calibration set is empty; conformal calibration needs at least "
                                   "ceil((n+1)(1-alpha)) <= n held-out samples for a finite interval"),
                       (([1.0, 2.0], [1.0]), "length mismatch: cal_pred has 2 elements but cal_truth has 1")]:
        with pytest.raises(ValueError) as e:
            sc.calibrate_from_predictions(*args)
        assert str(e.value) == text
    assert sc.interval_width == 3.0  # failed calibrations keep the width
    sc.calibrate_from_predictions([0.0] * 4, [1.0] * 4)
    assert sc.interval_width == math.inf  # too few rows for the rank


NAN = float("nan")
NAN_RESIDUAL = ("invalid parameter: conformal calibration residual at index {} is NaN (prediction {}, truth {}); "
                "predictions and truths must not be NaN")


# A NaN residual would give a NaN width, or (sorted last) a finite width that
# silently ignores the row; the first one is refused. Two equal infinities
# have no residual either.
@pytest.mark.parametrize("pred, truth, text", [
    ([1.0, NAN, 2.0, NAN], [1.0, 2.0, 3.0, 4.0], NAN_RESIDUAL.format(1, "NaN", 2)),
    ([1.0, 2.0, 3.0], [1.0, 2.0, NAN], NAN_RESIDUAL.format(2, 3, "NaN")),
    ([math.inf, 0.5], [math.inf, 1.0], NAN_RESIDUAL.format(0, "inf", "inf")),
])
def test_nan_calibration_data_is_refused(pred, truth, text):
    sc = _orvex.SplitConformal(alpha=0.5)
    sc.calibrate_from_predictions([0.0, 0.0], [1.0, 3.0])
    with pytest.raises(ValueError) as e:
        sc.calibrate_from_predictions(pred, truth)
    assert str(e.value) == text
    assert sc.interval_width == 3.0  # the earlier calibration stands


def test_conformal_predict_refuses_nan_calibration_targets():
    x = np.arange(8.0).reshape(4, 2)
    m = _orvex.DecisionTree()
    m.fit(x, np.full(4, 3.0))  # predicts 3 everywhere
    with pytest.raises(ValueError) as e:
        m.conformal_predict(x, [3.0, 1.0, NAN, NAN], x)
    assert str(e.value) == NAN_RESIDUAL.format(2, 3, "NaN")
    # An infinite truth with a finite prediction is an infinite residual, not an error.
    got = m.conformal_predict(x, [math.inf, 3.0, 3.0, 3.0], x, alpha=0.5)
    assert got["interval_width"] == 0.0


@pytest.mark.parametrize("alpha, shown", [(1.0, "1"), (0.0, "0"), (float("nan"), "NaN"), (-0.5, "-0.5")])
def test_split_conformal_refuses_alpha(alpha, shown):
    with pytest.raises(ValueError) as e:
        _orvex.SplitConformal(alpha=alpha)
    assert str(e.value) == f"alpha must be in (0, 1), got {shown}"


def test_split_conformal_docs():
    cls = _orvex.SplitConformal
    assert cls.__text_signature__ == "(alpha=0.1)"
    assert cls.__doc__.startswith("Model-free split conformal prediction for regression.\n\nCalibrates on")
    assert cls.calibrate_from_predictions.__text_signature__ == "($self, cal_pred, cal_truth)"
    assert cls.predict_interval.__doc__.startswith("Wrap point predictions in the calibrated \u00b1 interval.")
    assert cls.alpha.__doc__ == "The miscoverage level this predictor was constructed with."
