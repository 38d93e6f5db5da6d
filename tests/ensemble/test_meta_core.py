"""Calibration and stacking through a C++ driver: the isotonic and Platt fits
on hand-picked scores, and calibrated and stacked predictions from base
models that no registry learner gives (no probabilities, fewer classes than
the task, the other prediction kind, a wrong row count)."""
import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent
THIRD = "0.3333333333333333"


@pytest.fixture(scope="module")
def out(driver_lines):
    return driver_lines(HERE / "meta_driver.cpp")


CASES = [
    # Knots "score:value". Equal scores are pooled first, whatever order their labels come in.
    ("isotonic tie 1 0", "0.5:0.5"),
    ("isotonic tie 0 1", "0.5:0.5"),
    ("isotonic two knots", "0.25:0 0.75:1"),
    ("isotonic violators", "0.1:0 0.2:0.5 0.3:0.5 0.4:1"),
    ("isotonic tie then violator", "0.1:0.75 0.2:0.75"),
    # Scores within 2^-52 of the last knot update its value and keep its score.
    ("isotonic near tie", "0.5:0.5 0.6:1"),
    ("isotonic no row", "0:0.5"),
    ("isotonic no positive", "0.1:0 0.9:0"),
    ("isotonic NaN score", "0.3:0 0.7:1"),
    ("isotonic only NaN", "0:0.5"),
    # Below the first knot, at it, between knots, beyond the last, NaN (the last knot's value).
    ("apply isotonic", "0 0 0.5 1 1"),
    ("apply one knot", "0.25 0.25"),
    ("apply clamped", "0 1"),
    ("platt no row", "0 0"),
    ("platt rising", "1 1"),
    ("platt absent class", "1"),
    # Missing entries of short probability rows count as 0.
    ("calibrated short rows labels", "1 0"),
    ("calibrated short rows proba", "0.2 0.8 0 0.6 0.4 0"),
    ("calibrated binary short rows labels", "0 0"),
    ("calibrated binary short rows proba", "1 0 1 0"),
    # Two classes: [1 - p, p], label 1 exactly when p >= 0.5.
    ("calibrated binary labels", "1 0"),
    ("calibrated binary proba", "0.5 0.5 0.75 0.25"),
    # Calibrated values all 0: every class 1/K, label K - 1.
    ("calibrated all zero labels", "2 2"),
    ("calibrated all zero proba", " ".join([THIRD] * 6)),
    ("calibrated no proba", "error incompatible prediction: CalibratedClassifier requires a base learner that "
                            "produces probabilities"),
    ("calibrated regression", "error incompatible prediction: CalibratedClassifier requires classification "
                              "predictions"),
    ("calibrated wrong rows", "abort CalibratedClassifier: a base model predicted 1 row(s) for 2 row(s)"),
    # Meta features row by row: base-major blocks of K; no probabilities or the other kind leave zeros; a base
    # with fewer classes fills what it has.
    ("stacking classification values", "0.5 0.25 0.25 0 0 0 0 0 0 0.5 0.5 0 0.125 0.75 0.125 0 0 0 0 0 0 0.25 "
                                       "0.75 0"),
    ("stacking regression values", "7 0 8 0"),
    ("stacking wrong rows", "abort Stacking: a base model predicted 1 row(s) for 2 row(s)"),
    ("stacking without bases", "error invalid parameter: features must have at least 1 column"),
]


@pytest.mark.parametrize("key, expected", CASES, ids=[k for k, _ in CASES])
def test_meta_pieces(out, key, expected):
    assert out[key] == expected
