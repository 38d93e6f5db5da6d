"""DBSCAN: the inclusive radius, labels next to scikit-learn's, the parameter
edge cases and the refusal of non-finite input."""
import numpy as np
import pytest

import _orvex as ox

RNG = np.random.default_rng(11)
DATA = np.vstack([RNG.normal(c, 0.4, size=(60, 2)) for c in ([0, 0], [3, 3], [0, 4])] +
                 [RNG.uniform(-2, 6, size=(30, 2))])
# A grid: many distances exactly at the radius.
GRID = np.array([[i, j] for i in range(8) for j in range(5)], dtype=float)


@pytest.mark.parametrize("x, eps, min_pts", [
    (DATA, 0.3, 5), (DATA, 0.5, 4), (DATA, 0.2, 1), (GRID, 1.0, 5), (GRID, 1.0, 4), (GRID, np.sqrt(2.0), 9),
])
def test_labels_next_to_scikit_learn(x, eps, min_pts):
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    ours = ox.DBSCAN(eps, min_pts).fit_predict(x)
    assert ours == sklearn_cluster.DBSCAN(eps=eps, min_samples=min_pts).fit_predict(x).tolist()


@pytest.mark.parametrize("x, eps, min_pts, labels", [
    # Row 1 is the only core row and claims both ends as border rows.
    ([[0.0], [1.0], [2.0]], 1.0, 3, [0, 0, 0]),
    ([[0.0], [1.0], [2.0]], 0.999, 3, [-1, -1, -1]),
    # min_pts 1: connected components, no noise.
    ([[0.0], [0.5], [5.0], [5.4], [9.0]], 0.5, 1, [0, 0, 1, 1, 2]),
    # eps 0 joins equal rows only (a NaN or negative eps is refused:
    # tests/core/test_param_domains.py).
    ([[0.0], [0.0], [1.0]], 0.0, 0, [0, 0, 1]),
    ([[0.0], [0.0], [1.0]], 0.0, 2, [0, 0, -1]),
    # A small far group stays noise.
    ([[0.0], [0.1], [0.2], [0.3], [50.0], [50.1]], 0.2, 3, [0, 0, 0, 0, -1, -1]),
])
def test_worked_examples(x, eps, min_pts, labels):
    assert ox.DBSCAN(eps, min_pts).fit_predict(np.array(x)) == labels


@pytest.mark.parametrize("n, min_pts, labels", [(4, 3, [0, 0, 0, 0]), (2, 3, [-1, -1]), (0, 3, [])])
def test_zero_columns_and_no_rows(n, min_pts, labels):
    assert ox.DBSCAN(0.0, min_pts).fit_predict(np.zeros((n, 0))) == labels


def test_non_finite_input_is_refused():
    with pytest.raises(ValueError) as e:
        ox.DBSCAN(1.0).fit_predict(np.array([[0.0, 1.0], [2.0, np.inf]]))
    assert str(e.value) == "invalid parameter: inf found at row 1, column 1"


def test_signature_and_scoring_with_noise():
    assert ox.DBSCAN.__text_signature__ == "(eps, min_pts=5)"
    labels = ox.DBSCAN(0.3, 5).fit_predict(DATA)
    assert -1 in labels
    assert -1 <= ox.KMeans(1).silhouette_score(DATA, labels) <= 1
