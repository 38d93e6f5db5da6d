"""IsolationForest: scores and path lengths checked draw for draw against a
model of the seeded generator, the contamination threshold, and the
refusals of input that has no defined score."""
import math

import numpy as np
import pytest

import _orvex as ox
from generator_reference import Stream


def c(t):
    if t <= 1:
        return 0.0
    if t == 2:
        return 1.0
    return 2.0 * (math.log(t - 1.0) + 0.5772156649) - 2.0 * (t - 1.0) / t


def iforest_reference(x, n_estimators, max_samples, seed):
    """Subsample with replacement, then depth-first trees (left subtree with
    its draws before the right one), split values from 52-bit draws."""
    rng, n, d = Stream(seed), len(x), len(x[0])
    psi = max_samples if max_samples is not None else min(n, 256)
    limit = math.ceil(math.log2(psi)) + 2

    def build(rows, depth):
        if len(rows) < 2 or depth >= limit:
            return depth + c(len(rows))
        f = rng.below(d)
        lo, hi = min(x[r][f] for r in rows), max(x[r][f] for r in rows)
        if abs(hi - lo) < 2.220446049250313e-16:
            return depth + c(len(rows))
        s = rng.unit52() * (hi - lo) + lo
        left = [r for r in rows if x[r][f] < s]
        right = [r for r in rows if x[r][f] >= s]
        if not left or not right:
            return depth + c(len(rows))
        return (f, s, build(left, depth + 1), build(right, depth + 1))

    totals = [0.0] * n
    for _ in range(n_estimators):
        tree = build([rng.below(n) for _ in range(psi)], 0)
        for r in range(n):
            node = tree
            while isinstance(node, tuple):
                node = node[2] if x[r][node[0]] < node[1] else node[3]
            totals[r] += node
    return [2.0 ** (-(t / n_estimators) / c(psi)) for t in totals]


RNG = np.random.default_rng(5)
X = np.vstack([RNG.normal(0, 1, size=(40, 3)), [[6.0, 6.0, 6.0], [-5.0, 7.0, 0.0]]])


@pytest.mark.parametrize("n_estimators, max_samples, seed", [
    (3, None, 42), (5, 7, 1), (2, 500, 9), (4, 2, 3),
])
def test_scores_follow_the_draws(n_estimators, max_samples, seed):
    scores, _ = ox.IsolationForest(n_estimators, max_samples, 0.1, seed).fit_predict(X)
    assert scores == pytest.approx(iforest_reference(X.tolist(), n_estimators, max_samples, seed), rel=1e-15)


def test_identical_rows_score_alike_and_all_reach_the_threshold():
    # Every tree is one leaf of the whole subsample: path c(psi), score 1/2.
    scores, labels = ox.IsolationForest(contamination=0.1).fit_predict(np.ones((20, 2)))
    assert len(set(scores)) == 1 and scores[0] == pytest.approx(0.5, rel=1e-14)
    assert labels == [1] * 20


@pytest.mark.parametrize("contamination", [0.0, 0.1, 0.12, 0.5, 1.0])
def test_contamination_threshold(contamination):
    scores, labels = ox.IsolationForest(50, contamination=contamination, seed=4).fit_predict(X[:25])
    m = math.ceil(contamination * 25)
    threshold = sorted(scores, reverse=True)[m - 1] if m >= 1 else 0.5
    assert labels == [int(s >= threshold) for s in scores]
    assert sum(labels) >= m


def test_planted_outliers_rank_first_next_to_scikit_learn():
    ensemble = pytest.importorskip("sklearn.ensemble")
    scores, labels = ox.IsolationForest(200, seed=3).fit_predict(X)
    peer = -ensemble.IsolationForest(n_estimators=200, random_state=3).fit(X).score_samples(X)
    assert set(np.argsort(scores)[-2:]) == set(np.argsort(peer)[-2:]) == {40, 41}
    assert labels[40] == labels[41] == 1


def test_large_subsample_and_no_rows():
    scores, labels = ox.IsolationForest(2, max_samples=10**6).fit_predict(X[:30])
    assert len(scores) == 30 and all(0 < s <= 1 for s in scores)
    assert ox.IsolationForest().fit_predict(np.zeros((0, 3))) == ([], [])
    assert ox.IsolationForest(max_samples=50).fit_predict(np.zeros((0, 3))) == ([], [])


@pytest.mark.parametrize("kwargs, x, text", [
    ({"n_estimators": 0}, X, "IsolationForest requires n_estimators >= 1, got 0"),
    ({"contamination": -0.01}, X, "contamination must be in [0, 1], got -0.01"),
    ({"contamination": 1.5}, X, "contamination must be in [0, 1], got 1.5"),
    ({"contamination": float("nan")}, X, "contamination must be in [0, 1], got NaN"),
    ({"max_samples": 1}, X, "IsolationForest needs a subsample of at least 2 rows, got 1 (max_samples=1, "
                            "n_samples=42); with fewer every score is undefined"),
    ({"max_samples": 0}, X, "IsolationForest needs a subsample of at least 2 rows, got 0 (max_samples=0, "
                            "n_samples=42); with fewer every score is undefined"),
    ({}, X[:1], "IsolationForest needs a subsample of at least 2 rows, got 1 (max_samples=None, n_samples=1); "
                "with fewer every score is undefined"),
    ({}, np.zeros((5, 0)), "features must have at least 1 column"),
    ({}, np.array([[0.0], [np.inf]]), "inf found at row 1, column 0"),
    ({}, np.array([[0.0], [1.0], [np.nan]]), "NaN found at row 2, column 0"),
])
def test_refusals(kwargs, x, text):
    with pytest.raises(ValueError) as e:
        ox.IsolationForest(**kwargs).fit_predict(x)
    assert str(e.value) == "invalid parameter: " + text


def test_signature():
    assert ox.IsolationForest.__text_signature__ == "(n_estimators=100, max_samples=None, contamination=0.1, seed=42)"
