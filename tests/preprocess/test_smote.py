"""Smote and SpatialSmote: the synthetic rows checked draw for draw against a
model of the seeded generator, the segment property, the classes that get
nothing, and the refusals with their texts."""
import math

import numpy as np
import pytest

import _orvex as ox
from generator_reference import Stream

NAN_TEXT = ("invalid parameter: resampling requires NaN-free features: SMOTE/ADASYN interpolate between k-nearest "
            "neighbours, and NaN corrupts both the distances and the synthetic samples -- impute missing values "
            "BEFORE resampling (note: a Pipeline's resampler stage runs before its transformers, so put the Imputer "
            "in its own earlier step)")
SPATIAL_NAN_TEXT = ("invalid parameter: resampling requires NaN-free features -- impute missing values before "
                    "SpatialSmote (its neighbour search and interpolation cannot handle NaN)")


def distance(a, b):
    """Euclidean distance summed left to right, as the library does (math.dist
    and, from Python 3.12, sum() round differently)."""
    s = 0.0
    for p, q in zip(a, b):
        s += (p - q) * (p - q)
    return math.sqrt(s)


def oversample_reference(x, y, k_neighbors, seed, coords=None, radius=None):
    """The documented draw order: per class in label order, per attempt a base
    row, then either d jitter reals (one-row class), nothing (no candidate), or
    a neighbour among the k' nearest and one gap."""
    rng, rows, labels, locs = Stream(seed), [list(r) for r in x], list(y), list(coords or [])
    counts = [list(y).count(c) for c in range(max(y) + 1)]
    target = max(counts)
    for c, m in enumerate(counts):
        deficit = target - m
        if deficit == 0 or m == 0:
            continue
        members = [i for i, v in enumerate(y) if v == c]
        k_eff = max(1, min(k_neighbors, m - 1))
        generated = attempts = 0
        while generated < deficit and attempts < 10 * deficit:
            b = members[rng.below(m)]
            attempts += 1
            cands = [j for j in members if j != b and (
                radius is None or distance(coords[b], coords[j]) <= radius)]
            if not cands:
                if m == 1:
                    rows.append([v + (rng.unit52() * 0.02 + -0.01) for v in x[b]])
                    labels.append(c)
                    locs.append(tuple(coords[b]) if coords else None)
                    generated += 1
                continue
            cands.sort(key=lambda j: (distance(x[j], x[b]), j))
            a = cands[rng.below(min(k_eff, len(cands)))]
            u = rng.unit52()
            rows.append([x[b][f] + u * (x[a][f] - x[b][f]) for f in range(len(x[b]))])
            labels.append(c)
            if coords:
                locs.append((coords[b][0] + u * (coords[a][0] - coords[b][0]),
                             coords[b][1] + u * (coords[a][1] - coords[b][1])))
            generated += 1
    return rows, labels, locs


# Classes of 5, 3, 1 and 2 rows with ties in distance, in two columns.
X = [[0.0, 0.0], [1.0, 0.5], [2.0, 1.0], [0.5, 0.25], [3.0, 3.0],
     [10.0, 10.0], [11.0, 10.0], [9.0, 10.0],
     [-5.0, 7.0],
     [4.0, -4.0], [4.5, -3.0]]
Y = [0, 0, 0, 0, 0, 1, 1, 1, 2, 3, 3]
COORDS = [(float(i), float(i % 3)) for i in range(len(Y))]


@pytest.mark.parametrize("k_neighbors, seed", [(5, 42), (1, 7), (0, 7), (2, 123)])
def test_smote_rows_follow_the_draws(k_neighbors, seed):
    xb, yb = ox.Smote(k_neighbors, seed).balance(np.array(X), Y)
    rows, labels, _ = oversample_reference(X, Y, k_neighbors, seed)
    assert yb == labels
    assert xb.tolist() == rows


@pytest.mark.parametrize("k_neighbors, seed, radius", [(5, 42, None), (1, 7, 2.5), (3, 9, 1.0), (2, 1, 0.0)])
def test_spatial_smote_rows_and_locations_follow_the_draws(k_neighbors, seed, radius):
    xb, yb, cb = ox.SpatialSmote(k_neighbors, seed, radius).balance(np.array(X), Y, COORDS)
    rows, labels, locs = oversample_reference(X, Y, k_neighbors, seed, COORDS, radius)
    assert yb == labels
    assert xb.tolist() == rows
    assert [tuple(p) for p in cb.tolist()] == locs


def test_smote_and_spatial_smote_without_radius_agree():
    xs, ys = ox.Smote(3, 5).balance(np.array(X), Y)
    xp, yp, _ = ox.SpatialSmote(3, 5).balance(np.array(X), Y, COORDS)
    assert ys == yp and np.array_equal(xs, xp)


def test_two_row_class_lies_on_the_segment():
    x = np.array([[0.0, 0.0]] * 6 + [[1.0, 2.0], [3.0, -2.0]])
    y = [0] * 6 + [1, 1]
    coords = [(0.0, 0.0)] * 6 + [(10.0, 10.0), (20.0, 30.0)]
    xb, yb, cb = ox.SpatialSmote(5, 3).balance(x, y, coords)
    assert yb == y + [1] * 4
    a, b = x[6], x[7]
    for row, loc in zip(xb[8:], cb[8:]):
        u = (row[0] - a[0]) / (b[0] - a[0])
        assert 0 <= u <= 1
        assert row == pytest.approx(a + u * (b - a), abs=1e-12)
        assert loc == pytest.approx(np.array(coords[6]) + u * (np.array(coords[7]) - coords[6]), abs=1e-9)


def test_one_row_class_gets_jittered_copies_at_its_location():
    x = np.array([[0.0, 0.0]] * 5 + [[2.0, -3.0]])
    y = [0] * 5 + [1]
    xb, yb, cb = ox.SpatialSmote(seed=11).balance(x, y, [(1.0, 1.0)] * 5 + [(7.0, 8.0)])
    assert yb == y + [1] * 4
    offsets = xb[6:] - x[5]
    assert np.all(offsets >= -0.01) and np.all(offsets < 0.01)
    assert cb[6:].tolist() == [[7.0, 8.0]] * 4


@pytest.mark.parametrize("y", [[0, 0, 1, 1], [3, 3, 3, 3]])
def test_balanced_input_comes_back_unchanged(y):
    x = np.array([[1.0], [2.0], [3.0], [4.0]])
    xb, yb = ox.Smote().balance(x, y)
    assert yb == y and all(type(v) is int for v in yb)
    assert xb.tolist() == x.tolist() and xb is not x


def test_absent_label_stays_absent():
    x = np.arange(6.0).reshape(6, 1)
    _, yb = ox.Smote().balance(x, [0, 0, 0, 2, 2, 0])
    assert 1 not in yb and yb.count(0) == yb.count(2) == 4


def test_radius_below_every_distance_gives_the_class_nothing():
    x = np.arange(6.0).reshape(6, 1)
    y = [0, 0, 0, 0, 1, 1]
    coords = [(0.0, 0.0), (0.0, 1.0), (0.0, 2.0), (0.0, 3.0), (5.0, 0.0), (9.0, 0.0)]
    _, yb, _ = ox.SpatialSmote(max_spatial_distance=3.9).balance(x, y, coords)
    assert yb == y
    # A neighbour at exactly the radius is a candidate.
    _, yb, _ = ox.SpatialSmote(max_spatial_distance=4.0).balance(x, y, coords)
    assert yb == y + [1, 1]


def test_infinite_features_are_accepted():
    x = np.array([[0.0], [1.0], [2.0], [np.inf], [5.0]])
    xb, yb = ox.Smote().balance(x, [0, 0, 0, 1, 1])
    assert len(yb) == 6


@pytest.mark.parametrize("call, text", [
    (lambda x, y: ox.Smote().balance(x, y), NAN_TEXT),
    (lambda x, y: ox.SpatialSmote().balance(x, y, [(0.0, 0.0)] * len(y)), SPATIAL_NAN_TEXT),
])
def test_nan_feature_is_refused(call, text):
    x = np.array([[0.0, 1.0], [2.0, np.nan], [3.0, 4.0]])
    with pytest.raises(ValueError) as e:
        call(x, [0, 0, 1])
    assert str(e.value) == text


@pytest.mark.parametrize("x, y, exc, text", [
    (np.zeros((0, 2)), [], RuntimeError, "empty dataset"),
    (np.zeros((3, 2)), [0, 1], ValueError, "dimension mismatch: expected 3, got 2"),
    (np.zeros((2, 0)), [0, 1], ValueError, "invalid parameter: features must have at least 1 column"),
    (np.zeros((2, 1)), [0, -1], ValueError,
     "negative class label -1 at index 1; class labels must be non-negative integers"),
])
def test_task_refusals(x, y, exc, text):
    with pytest.raises(exc) as e:
        ox.Smote().balance(x, y)
    assert str(e.value) == text


def test_spatial_smote_coords_must_match_the_rows():
    with pytest.raises(ValueError) as e:
        ox.SpatialSmote().balance(np.zeros((3, 1)), [0, 0, 1], [(0.0, 0.0)] * 2)
    assert str(e.value) == "coords length (2) must match number of samples (3)"


def test_signatures():
    assert ox.Smote.__text_signature__ == "(k_neighbors=5, seed=42)"
    assert ox.SpatialSmote.__text_signature__ == "(k_neighbors=5, seed=42, max_spatial_distance=None)"


def test_inputs_are_not_changed():
    x = np.array([[0.0], [1.0], [2.0], [9.0]])
    y = np.array([0, 0, 0, 1])
    ox.Smote().balance(x, y)
    assert x.tolist() == [[0.0], [1.0], [2.0], [9.0]] and y.tolist() == [0, 0, 0, 1]


def test_core_refusals_out_of_python_reach(core_program):
    run = core_program("tests/cluster/cluster_driver.cpp")
    lines = dict(line.split("\t") for line in run("refusals"))
    weighted = ("invalid parameter: resampling a weighted task is not supported; the synthetic samples' weights "
                "are undefined \u2014 remove with_weights() before ")
    assert lines["smote weighted"] == weighted + "SMOTE"
    assert lines["spatial smote weighted"] == weighted + "SpatialSmote"
    assert lines["spatial smote pairs"] == "dimension mismatch: expected 3, got 1"
    assert lines["spatial smote coordinate"] == (
        "invalid parameter: non-finite coordinate at index 1: (1, inf) \u2014 every sample needs a finite "
        "georeference")
