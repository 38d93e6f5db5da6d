"""KMeans: k-means++ seeding checked draw for draw, restarts, the iteration
edge cases, refusals with their texts; silhouette_score next to
scikit-learn's."""
import math

import numpy as np
import pytest

import _orvex as ox
from generator_reference import Stream
from peers import compare

NON_FINITE = "invalid parameter: {} found at row {}, column {}"


def sq_distance(a, b):
    s = 0.0
    for p, q in zip(a, b):
        s += (p - q) * (p - q)
    r = math.sqrt(s)
    return r * r


def seeding_reference(x, k, seed):
    """k-means++ as documented: the first seed uniform, then each by its
    squared distance (53-bit draw), the smallest unchosen row once all are 0."""
    rng, n = Stream(seed), len(x)
    chosen = [rng.below(n)]
    d = [sq_distance(r, x[chosen[0]]) for r in x]
    while len(chosen) < k:
        total = 0.0
        for v in d:
            total += v
        if not total > 0:
            pick = min(i for i in range(n) if i not in chosen)
        else:
            target, run, pick = total * rng.f64(), 0.0, n - 1
            for i, v in enumerate(d):
                run += v
                if run >= target:
                    pick = i
                    break
        chosen.append(pick)
        d = [min(v, sq_distance(r, x[pick])) for v, r in zip(d, x)]
    return chosen


RNG = np.random.default_rng(3)
BLOBS = np.vstack([RNG.normal(c, 0.6, size=(40, 3)) for c in ([0, 0, 0], [4, 4, 0], [0, 5, 5], [6, 0, 6])])


@pytest.mark.parametrize("x, k, seed", [
    (BLOBS, 4, 42),
    (BLOBS[:17], 5, 9),
    (np.array([[0.0], [0.0], [0.0], [5.0], [5.0]]), 4, 1),  # fewer distinct rows than k
])
def test_max_iter_zero_keeps_the_seed_rows(x, k, seed):
    labels, centroids = ox.KMeans(k, max_iter=0, n_init=1, seed=seed).fit_predict(x)
    assert labels == [0] * len(x)
    assert centroids.tolist() == [x[i].tolist() for i in seeding_reference(x.tolist(), k, seed)]


def inertia(x, labels, centroids):
    return sum(sq_distance(r, centroids[l]) for r, l in zip(x.tolist(), labels))


def test_restarts_keep_the_lowest_inertia():
    labels, centroids = ox.KMeans(6, n_init=3, seed=7).fit_predict(BLOBS)
    runs = [ox.KMeans(6, n_init=1, seed=s).fit_predict(BLOBS) for s in (7, 8, 9)]
    inertias = [inertia(BLOBS, l, c.tolist()) for l, c in runs]
    best = runs[inertias.index(min(inertias))]
    assert labels == best[0] and np.array_equal(centroids, best[1])
    # n_init = 0 runs once, seeded with seed.
    zero = ox.KMeans(6, n_init=0, seed=7).fit_predict(BLOBS)
    assert zero[0] == runs[0][0] and np.array_equal(zero[1], runs[0][1])


def test_separated_groups_and_single_cluster():
    x = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [10.0, 10.0], [10.0, 11.0], [11.0, 11.0]])
    labels, centroids = ox.KMeans(2, seed=5).fit_predict(x)
    assert len(set(labels[:3])) == 1 and len(set(labels[3:])) == 1 and labels[0] != labels[3]
    assert centroids[labels[0]].tolist() == x[:3].mean(axis=0).tolist()
    assert centroids[labels[3]].tolist() == pytest.approx(x[3:].mean(axis=0).tolist(), abs=1e-12)
    labels, centroids = ox.KMeans(1).fit_predict(x)
    assert labels == [0] * 6 and centroids.shape == (1, 2)
    assert centroids[0].tolist() == pytest.approx(x.mean(axis=0).tolist())


def test_k_equal_to_n_and_lloyd_against_scikit_learn():
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    labels, centroids = ox.KMeans(len(BLOBS[:9]), seed=2).fit_predict(BLOBS[:9])
    assert sorted(labels) == list(range(9))
    # From our own seeds, Lloyd's iterations end where scikit-learn's do.
    seeds = ox.KMeans(4, max_iter=0, n_init=1, seed=4).fit_predict(BLOBS)[1]
    ours = ox.KMeans(4, n_init=1, seed=4).fit_predict(BLOBS)
    peer = sklearn_cluster.KMeans(4, init=seeds, n_init=1, tol=0, algorithm="lloyd", max_iter=300).fit(BLOBS)
    assert ours[0] == peer.labels_.tolist()
    compare("kmeans centroids", ours[1], peer.cluster_centers_)


@pytest.mark.parametrize("make, x, exc, text", [
    (lambda: ox.KMeans(0), None, ValueError, "k must be at least 1"),
    (lambda: ox.KMeans(4), np.zeros((3, 2)), ValueError, "invalid parameter: k=4 > n_samples=3"),
    (lambda: ox.KMeans(1), np.zeros((0, 2)), ValueError, "invalid parameter: k=1 > n_samples=0"),
    # A NaN anywhere is named before any infinity.
    (lambda: ox.KMeans(2), np.array([[0.0, np.inf], [np.nan, 2.0], [np.inf, 0.0]]), ValueError,
     NON_FINITE.format("NaN", 1, 0)),
    (lambda: ox.KMeans(2), np.array([[0.0, 1.0], [1.0, -np.inf]]), ValueError, NON_FINITE.format("-inf", 1, 1)),
])
def test_refusals(make, x, exc, text):
    with pytest.raises(exc) as e:
        make().fit_predict(x)
    assert str(e.value) == text


def test_signature_and_parameters_accepted():
    assert ox.KMeans.__text_signature__ == "(k, max_iter=300, n_init=10, seed=42)"
    ox.KMeans(2, max_iter=0, n_init=0)


LABELLINGS = [
    ox.KMeans(4, seed=1).fit_predict(BLOBS)[0],
    [i % 3 for i in range(len(BLOBS))],
    [0] + [1] * (len(BLOBS) - 1),          # a cluster of one row
    [7, -3, 2, 2, 7, 5] * (len(BLOBS) // 6) + [5] * (len(BLOBS) % 6),  # sparse labels
]


@pytest.mark.parametrize("labels", LABELLINGS)
def test_silhouette_next_to_scikit_learn(labels):
    metrics = pytest.importorskip("sklearn.metrics")
    score = ox.KMeans(2).silhouette_score(BLOBS, labels)
    keep = np.array(labels) >= 0
    compare("silhouette", score, metrics.silhouette_score(BLOBS[keep], np.array(labels)[keep]))


@pytest.mark.parametrize("x, labels", [
    (BLOBS[:5], [-1] * 5),
    (BLOBS[:5], [3, 3, 3, -1, 3]),
    (np.zeros((0, 3)), []),
    # Two clusters at one point: a = b = 0 for every row.
    (np.ones((4, 2)), [0, 0, 1, 1]),
])
def test_degenerate_silhouettes_score_zero(x, labels):
    assert ox.KMeans(1).silhouette_score(x, labels) == 0.0


def test_silhouette_label_count_must_match():
    with pytest.raises(ValueError) as e:
        ox.KMeans(1).silhouette_score(np.zeros((3, 1)), [0, 1])
    assert str(e.value) == "labels has 2 entries but x has 3 rows -- pass the labels fit_predict returned for this same x"
