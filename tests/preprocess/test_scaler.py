"""StandardScaler: population statistics per column, against scikit-learn
where both define the same numbers, and the cases where the two differ."""

import math

import numpy as np
import pytest

import _orvex
from peers import compare


def fitted(x):
    s = _orvex.StandardScaler()
    assert s.fit(x) is None
    return s


def test_matches_scikit_learn_on_ordinary_data():
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    rng = np.random.default_rng(3)
    x = rng.normal(loc=[0.0, 5.0, -3.0], scale=[1.0, 0.01, 250.0], size=(500, 3))
    other = rng.normal(size=(7, 3))
    ref = preprocessing.StandardScaler().fit(x)
    ours = fitted(x)
    compare("scaler", ours.transform(other), ref.transform(other))
    compare("scaler", _orvex.StandardScaler().fit_transform(x), ref.transform(x))


def test_inputs_are_left_alone_and_transform_keeps_the_state():
    x = np.asfortranarray(np.arange(12.0).reshape(4, 3))[::-1]  # any strides
    before = x.copy()
    s = fitted(x)
    first = s.transform(x)
    np.testing.assert_array_equal(s.fit_transform(x), first)
    np.testing.assert_array_equal(s.transform(x), first)
    np.testing.assert_array_equal(x, before)
    assert first.dtype == np.float64 and first.flags.c_contiguous


@pytest.mark.parametrize("column, expected", [
    # Exactly zero variance: std 1, so every score is 0.
    ([3.0, 3.0, 3.0], [0.0, 0.0, 0.0]),
    # A NaN makes the mean NaN (and the std 1): the whole column is NaN.
    ([1.0, math.nan, 2.0], [math.nan] * 3),
    # Tiny non-zero deviations keep their tiny std (no tolerance): the mean
    # rounds to 1, the variance is 2**-105.
    ([1.0, 1.0 + 2.0**-52], [0.0, 2.0**-52 / math.sqrt(2.0**-105)]),
    # The population deviation (divisor n): sqrt(2/3) for 1, 2, 3.
    ([1.0, 2.0, 3.0], [-1.0 / math.sqrt(2.0 / 3.0), 0.0, 1.0 / math.sqrt(2.0 / 3.0)]),
])
def test_column_edges(column, expected):
    x = np.column_stack([column, np.arange(len(column), dtype=float)])
    got = fitted(x).transform(x)
    np.testing.assert_array_equal(got[:, 0], expected)
    assert not np.isnan(got[:, 1]).any()


def test_shapes_without_rows_or_columns():
    # No rows to fit: every mean is 0/0, so everything later is NaN.
    s = fitted(np.empty((0, 2)))
    assert np.isnan(s.transform(np.ones((3, 2)))).all()
    assert s.transform(np.empty((0, 2))).shape == (0, 2)
    # No columns: fitted with width 0.
    s = fitted(np.empty((4, 0)))
    assert s.transform(np.empty((5, 0))).shape == (5, 0)
    with pytest.raises(ValueError) as e:
        s.transform(np.ones((1, 2)))
    assert str(e.value) == "dimension mismatch: expected 0, got 2"


def test_refusals_and_refit():
    with pytest.raises(RuntimeError) as e:
        _orvex.StandardScaler().transform(np.ones((2, 2)))
    assert str(e.value) == "model not trained"
    s = fitted(np.ones((3, 2)))
    with pytest.raises(ValueError) as e:
        s.transform(np.ones((3, 3)))
    assert str(e.value) == "dimension mismatch: expected 2, got 3"
    # A later fit replaces the statistics and their number.
    s.fit(np.array([[0.0, 1.0, 2.0], [2.0, 3.0, 4.0]]))
    np.testing.assert_array_equal(s.transform(np.array([[1.0, 2.0, 3.0]])), [[0.0, 0.0, 0.0]])
