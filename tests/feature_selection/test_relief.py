"""The Relief filter (RReliefF form) next to a direct transcription of its
definition, and its edge cases."""
import math

import numpy as np
import pytest

import _orvex as ox


def spread(v):
    v = np.asarray(v, dtype=float)
    v = v[~np.isnan(v)]
    w = v.max() - v.min() if v.size else math.nan
    return w if w >= 1e-10 else 1e-10


def relief_reference(x, y):
    n, p = x.shape
    k = min(n - 1, 10)
    rng_f = np.array([spread(x[:, f]) for f in range(p)])
    rng_y = spread(y)
    a, b = np.zeros(p), np.zeros(p)
    n_dc = w_total = 0.0
    for i in range(n):
        d = [(math.sqrt(sum(((x[i, f] - x[j, f]) / rng_f[f]) ** 2 for f in range(p))), j) for j in range(n) if j != i]
        d.sort(key=lambda t: t[0])  # stable: equal distances keep row order
        sigma = d[k - 1][0]
        sigma = sigma if sigma >= 1e-10 else 1e-10
        for dist, j in d[:k]:
            w = math.exp(-(dist * dist) / (sigma * sigma))
            dy = abs(y[i] - y[j]) / rng_y
            n_dc += dy * w
            w_total += w
            df = np.abs(x[i] - x[j]) / rng_f
            a += dy * df * w
            b += df * (1 - dy) * w
    dd = max(w_total - n_dc, 0.0)
    return [(a[f] / n_dc if n_dc > 1e-10 else 0) - (b[f] / dd if dd > 1e-10 else 0) for f in range(p)]


def weights(x, y):
    got = {int(n[1:]): s for n, s in ox.filter_relief(x, list(y), [], x.shape[1])}
    return [got[f] for f in range(x.shape[1])]


@pytest.mark.parametrize("n, p, grid, classes", [
    (6, 3, False, 0),     # fewer than ten neighbours
    (25, 4, False, 0),    # ten nearest of 24
    (25, 4, True, 3),     # integer grid: many equal distances, labels 0..2
    (40, 2, True, 2),     # duplicate rows at distance 0
])
def test_relief_matches_definition(n, p, grid, classes):
    rng = np.random.default_rng(n + p)
    x = rng.integers(0, 3, size=(n, p)).astype(float) if grid else rng.normal(size=(n, p))
    y = rng.integers(0, classes, size=n).astype(float) if classes else x[:, 0] - x[:, 1] + rng.normal(size=n)
    assert weights(x, y) == pytest.approx(relief_reference(x, y), rel=1e-9, abs=1e-12)


def test_two_rows_one_neighbour():
    x = np.array([[0.0, 0.0, 5.0], [1.0, 2.0, 5.0]])
    assert weights(x, [0, 1]) == pytest.approx([1.0, 1.0, 0.0])


@pytest.mark.parametrize("rows", [0, 1])
def test_no_neighbour_weighs_every_column_zero(rows):
    x = np.arange(rows * 3, dtype=float).reshape(rows, 3)
    assert weights(x, list(range(rows))) == [0.0, 0.0, 0.0]


def test_constant_target_penalises_every_varying_column():
    rng = np.random.default_rng(4)
    x = np.column_stack([rng.normal(size=20), np.full(20, 3.0), rng.normal(size=20)])
    w = weights(x, np.zeros(20))
    assert w[1] == 0.0 and w[0] < 0 and w[2] < 0
    assert w == pytest.approx(relief_reference(x, np.zeros(20)), rel=1e-9)


def test_no_columns():
    assert ox.filter_relief(np.empty((3, 0)), [0, 1, 2], [], 5) == []
