"""Boosting objectives and the shared numeric kernels, on hand-computed values:
starting scores, gradients and hessians (with their floors and clamps), the
output transforms and the two argmax tie rules."""
import math
import pathlib

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
NAN = math.nan
E30 = math.exp(30)
LN_1E15 = math.log(1e-15)
P40 = 1 / (1 + math.exp(40))  # logistic(-40): a probability far below the floors


@pytest.fixture(scope="module")
def out(core_program):
    table = {}
    for line in core_program(HERE / "objective_driver.cpp")():
        key, _, value = line.partition("\t")
        table.setdefault(key, []).append(value)
    return table


def values(out, key):
    (line,) = out[key]
    return [float(v) for v in line.split()] if line else []


@pytest.mark.parametrize("key, expected", [
    # Mean, weighted mean (1 + 2 + 3 + 18) / 6, and the plain mean when the weights sum to 0.
    ("start.squared", [3.0]),
    ("start.squared_w", [4.0]),
    ("start.squared_zero_w", [3.0]),
    ("start.huber_w", [4.0]),
    # Log of the mean; a zero mean is floored at 1e-15.
    ("start.poisson", [math.log(3.0)]),
    ("start.poisson_zero", [LN_1E15]),
    # Lower empirical quantile: ceil(0.25 * 4) = 1st smallest.
    ("start.pinball", [1.0]),
    # Log-odds of the share of class 1: the exact-tree boosters floor both
    # shares, the histogram boosters only 1 - p.
    ("start.logistic_ones.exact", [-LN_1E15]),
    ("start.logistic_zeros.exact", [LN_1E15]),
    ("start.logistic_w.exact", [math.log(0.75 / 0.25)]),
    ("start.logistic_ones.hist", [-LN_1E15]),
    ("start.logistic_zeros.hist", [-math.inf]),
    ("start.logistic_w.hist", [math.log(0.75 / 0.25)]),
    # Class shares 2/4, 1/4, 1/4, 0 (floored). Weights of 1e-20: the exact
    # convention divides by their plain total, the histogram one by
    # max(total, 1e-15); a zero total falls back to counts (exact) or leaves
    # every share at 0 (histogram).
    ("start.softmax.exact", [math.log(0.5), math.log(0.25), math.log(0.25), LN_1E15]),
    ("start.softmax_tiny_w.exact", [math.log(0.5), math.log(0.25), math.log(0.25), LN_1E15]),
    ("start.softmax_zero_w.exact", [math.log(0.5), math.log(0.25), math.log(0.25), LN_1E15]),
    ("start.softmax.hist", [math.log(0.5), math.log(0.25), math.log(0.25), LN_1E15]),
    ("start.softmax_tiny_w.hist", [math.log(2e-20 / 1e-15), math.log(1e-20 / 1e-15), math.log(1e-20 / 1e-15),
                                   LN_1E15]),
    ("start.softmax_zero_w.hist", [LN_1E15] * 4),
])
def test_starting_scores(out, key, expected):
    np.testing.assert_array_equal(values(out, key), expected)


# (key, gradient, hessian); the descent direction is the negated gradient.
@pytest.mark.parametrize("key, g, h", [
    # F = [0.5, 2], y = [1, 1]; with weights [2, 3] both are scaled.
    ("squared", [-0.5, 1.0], [1.0, 1.0]),
    ("squared_w", [-1.0, 3.0], [2.0, 3.0]),
    # delta 1: the residual F - y clamped to [-1, 1]; a NaN residual stays NaN.
    ("huber", [-0.5, -1.0, 1.0, NAN], [1.0] * 4),
    # mu = exp(min(F, 30)) (NaN counts as 30); hessian max(mu, 1e-15).
    ("poisson", [0.0, 1.0, E30, E30, -2.0], [1.0, 2.0, E30, E30, 1e-15]),
    # q = 0.25: below the target -q, on or above it 1 - q.
    ("pinball", [-0.25, 0.75, 0.75], [1.0] * 3),
    # F = [0, 40, -40], labels [1, 0, 0]: the exact convention floors
    # p (1 - p), the histogram one only 1 - p.
    ("logistic.exact", [-0.5, 1.0, P40], [0.25, 1e-15, 1e-15]),
    ("logistic.hist", [-0.5, 1.0, P40], [0.25, 1e-15, P40]),
    # Rows [0, 0, 0] (label 2) and [1000, 0, 0] (label 0), one block per class.
    ("softmax", [1 / 3, 0.0, 1 / 3, 0.0, 1 / 3 - 1, 0.0], [(1 / 3) * (1 - 1 / 3), 1e-15] * 3),
    ("softmax_w", [2 / 3, 0.0, 2 / 3, 0.0, 2 * (1 / 3 - 1), 0.0],
     [2 * ((1 / 3) * (1 - 1 / 3)), 1e-15] * 3),
])
def test_gradients_and_hessians(out, key, g, h):
    np.testing.assert_array_equal(values(out, key + ".g"), g)
    np.testing.assert_array_equal(values(out, key + ".h"), h)
    np.testing.assert_array_equal(values(out, key + ".d"), [-v for v in g])


def test_output_transforms(out):
    np.testing.assert_array_equal(values(out, "pred.squared"), [1.5, -2.0])
    # exp(min(s, 30)); a NaN score stays NaN (it must not pass for the cap).
    np.testing.assert_array_equal(values(out, "pred.poisson"), [1.0, math.exp(math.log(3.0)), E30, NAN])
    # Label 1 from p >= 0.5; a NaN probability gives label 0.
    p = 1 / (1 + math.exp(1))
    assert values(out, "pred.logistic.labels") == [1, 0, 0]
    assert values(out, "pred.logistic.shape") == [3, 2]
    np.testing.assert_array_equal(values(out, "pred.logistic.proba"), [0.5, 0.5, 1 - p, p, NAN, NAN])
    # Equal largest probabilities give the later class; a NaN row moves to the last.
    assert values(out, "pred.softmax.labels") == [1, 2]
    assert values(out, "pred.softmax.shape") == [2, 3]
    np.testing.assert_allclose(values(out, "pred.softmax.proba")[:3], [0.4, 0.4, 0.2], rtol=1e-15)
    assert all(math.isnan(v) for v in values(out, "pred.softmax.proba")[3:])


@pytest.mark.parametrize("key, expected", [
    # Mean of (F - y)^2 (not halved): residuals 0, 0, 2, 0.
    ("loss.squared", 1.0),
    # Weighted: sum(w l) / sum(w) = 4 / 6; all-zero weights divide by 1e-12.
    ("loss.squared_w", 4 / 6),
    ("loss.squared_zero_w", 0.0),
    # Huber with delta 1: residual 2 is linear, 1 * (2 - 0.5).
    ("loss.huber", 1.5 / 4),
    # Poisson exp(min(F, 30)) - y F: (1 - 0) and (e^30 - 80).
    ("loss.poisson", (1 + (E30 - 80)) / 2),
    # Log loss with the probability clamped to [1e-15, 1 - 1e-15]: label 1 at
    # score 0 costs ln 2, label 0 at a probability rounding to 1 costs
    # -ln(1e-15).
    ("loss.logistic", (math.log(2) - math.log(1 - (1 - 1e-15))) / 2),
    ("loss.softmax", (math.log(2) - LN_1E15) / 2),
])
def test_mean_losses(out, key, expected):
    assert values(out, key) == [pytest.approx(expected, rel=1e-12)]


def test_argmax_tie_rules(out):
    # Inputs [2, 5, 5], [NaN, 1], [1, NaN], [3, 1, 2]: the soft-vote rule never
    # lets a NaN lead or be replaced, the boosting rule moves on at any NaN.
    assert out["argmax_ties_last"] == ["2", "0", "0", "0"]
    assert out["argmax_not_below"] == ["2", "1", "1", "0"]


@pytest.mark.parametrize("key, text", [
    ("start.pinball_w", "invalid parameter: the pinball objective does not support sample weights"),
    ("spec.huber_negative", "invalid parameter: huber_delta must be a non-negative number, got -1"),
    ("spec.huber_nan", "invalid parameter: huber_delta must be a non-negative number, got NaN"),
    ("spec.huber_zero", "accepted"),
    ("spec.pinball_one", "invalid parameter: quantile must be in (0, 1), got 1"),
    ("spec.softmax_no_class", "invalid parameter: a softmax objective needs at least one class"),
])
def test_refusals(out, key, text):
    assert out[key] == [text]
