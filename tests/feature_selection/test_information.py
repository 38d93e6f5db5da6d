"""Equal-width discretisation, the information measures on bin lists, and
the filters built on them: information gain, mutual information and the four
greedy forward-selection filters."""
import math
import pathlib

import numpy as np
import pytest

import _orvex as ox
from peers import compare

DRIVER = pathlib.Path(__file__).with_name("information_driver.cpp")
GREEDY = ["filter_mrmr", "filter_jmi", "filter_jmim", "filter_cmim"]


# ------------------------------------------------------------ reference

def bins_of(values):
    """Ten equal-width bins over [min, max] (NaN ignored), NaN in bin 0."""
    v = np.asarray(values, dtype=float)
    finite = v[~np.isnan(v)]
    lo, hi = (finite.min(), finite.max()) if finite.size else (math.inf, -math.inf)
    width = hi - lo
    if not width >= 1e-10:
        width = 1e-10
    with np.errstate(invalid="ignore"):
        t = (v - lo) / width * 10
    return np.where(np.isnan(t) | (t < 0), 0, np.minimum(np.nan_to_num(t, posinf=9), 9)).astype(int)


def entropy(*lists):
    n = len(lists[0])
    _, counts = np.unique(np.stack(lists), axis=1, return_counts=True)
    q = counts / n
    return float(-(q * np.log(q)).sum())


def mi(a, b):
    return max(entropy(a) + entropy(b) - entropy(a, b), 0.0)


def cmi(x, y, z):
    return max(entropy(x, z) + entropy(y, z) - entropy(x, y, z) - entropy(z), 0.0)


def greedy_reference(x, y, rule):
    """Column indices in selection order, straight from the definitions."""
    yb = bins_of(y)
    cols = [bins_of(x[:, j]) for j in range(x.shape[1])]
    chosen = []
    while len(chosen) < len(cols):
        def value(j):
            f = cols[j]
            if not chosen:
                return mi(f, yb)
            if rule == "filter_mrmr":
                return mi(f, yb) - sum(mi(f, cols[s]) for s in chosen) / len(chosen)
            terms = [cmi(f, yb, cols[s]) + (mi(cols[s], yb) if rule in ("filter_jmi", "filter_jmim") else 0)
                     for s in chosen]
            return sum(terms) if rule == "filter_jmi" else min(terms)
        rest = [j for j in range(len(cols)) if j not in chosen]
        chosen.append(max(rest, key=lambda j: (value(j), -j)))
    return chosen


def scores_by_column(result):
    return {int(name[1:]): score for name, score in result}


def listed(values):
    return ",".join(repr(float(v)) for v in values)


# ------------------------------------------------------------ the measures

@pytest.mark.parametrize("values, expected", [
    (range(11), "0 1 2 3 4 5 6 7 8 9 9"),
    ([3, 3, 3], "0 0 0"),
    ([float("nan"), 1, 2], "0 0 9"),
    ([float("nan"), float("nan")], "0 0"),
    ([1, float("inf"), 2], "0 0 0"),
    ([-5, 0, 5], "0 5 9"),
    ([0, 0.1, 0.95, 1], "0 1 9 9"),
    ([2, 2 + 1e-11, 2 + 5e-11], "0 1 5"),  # a range below 1e-10 is widened to it
])
def test_equal_width_bins(core_program, values, expected):
    assert core_program(DRIVER)("bins", listed(values)) == [expected]


A = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
B = [0, 0, 9, 9, 4, 4, 1, 9, 0, 5]
C = [1, 2, 1, 2, 1, 2, 1, 2, 1, 2]
CONST = [4] * 10


@pytest.mark.parametrize("measure, lists, expected", [
    ("mi", [A, A], entropy(A)),                       # I(a; a) = H(a)
    ("mi", [B, B], entropy(bins_of(B))),
    ("mi", [A, CONST], 0.0),
    ("mi", [B, C], mi(bins_of(B), bins_of(C))),
    # a shorter second list: only the common positions count, over |a|
    ("mi", [A, [0, 9, 0, 9, 0]], 0.3 * math.log(10 / 3) + 0.2 * math.log(5)),
    ("joint", [B, C], entropy(bins_of(B), bins_of(C))),
    ("joint", [A, CONST], entropy(A)),
    ("cmi", [B, C, CONST], mi(bins_of(B), bins_of(C))),  # z constant: I(x; y)
    ("cmi", [B, C, B], 0.0),                             # x = z
    ("cmi", [A, B, C], cmi(bins_of(A), bins_of(B), bins_of(C))),
])
def test_information_measures(core_program, measure, lists, expected):
    got = float(core_program(DRIVER)(measure, *map(listed, lists))[0])
    assert got == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_mutual_information_matches_mutual_info_score(core_program, seed):
    metrics = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=200), rng.normal(size=200) + rng.normal(size=200) * (seed % 2)
    got = float(core_program(DRIVER)("mi", listed(a), listed(b))[0])
    compare("mutual information", got, metrics.mutual_info_score(bins_of(a), bins_of(b)))


# ------------------------------------------------------------ the filters

def test_information_gain_and_mutual_information_of_labelled_columns():
    labels = list(range(11))
    x = np.column_stack([labels, [7.0] * 11, [0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1]]).astype(float)
    gain = scores_by_column(ox.filter_information_gain(x, labels, [], 3))
    info = scores_by_column(ox.filter_mutual_information(x, labels, [], 3))
    # information gain keeps every label apart; only the column is binned, so
    # labels 9 and 10 (one bin of the column) stay undecided
    assert gain[0] == pytest.approx(math.log(11) - 2 / 11 * math.log(2), abs=1e-12)
    # mutual information bins the labels too: 9 and 10 share bin 9
    assert info[0] == pytest.approx(entropy(bins_of(labels)), abs=1e-12)
    assert gain[1] == info[1] == 0.0
    assert gain[2] == pytest.approx(mi(bins_of(x[:, 2]), np.array(labels)), abs=1e-12)


@pytest.mark.parametrize("name", ["filter_information_gain", "filter_mutual_information"])
def test_single_class_and_nan_values(name):
    x = np.array([[1.0, np.nan], [2.0, 1.0], [3.0, 2.0], [np.nan, 0.0]])
    assert scores_by_column(getattr(ox, name)(x, [1, 1, 1, 1], [], 2)) == {0: 0.0, 1: 0.0}
    got = scores_by_column(getattr(ox, name)(x, [0, 1, 1, 0], [], 2))
    # NaN counts as a value of bin 0
    assert got[0] == pytest.approx(mi(bins_of(x[:, 0]), np.array([0, 1, 1, 0])), abs=1e-12)
    assert got[1] == pytest.approx(mi(bins_of(x[:, 1]), np.array([0, 1, 1, 0])), abs=1e-12)


def test_labels_zero_and_one_fall_into_the_outer_bins():
    x = np.array([[0.0], [1.0], [0.0], [1.0]])
    expected = entropy([0, 9, 0, 9])
    assert ox.filter_mutual_information(x, [0, 1, 0, 1], [], 1)[0][1] == pytest.approx(expected, abs=1e-12)
    assert ox.filter_information_gain(x, [0, 1, 0, 1], [], 1)[0][1] == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("seed", range(3))
def test_information_gain_matches_mutual_info_score(seed):
    metrics = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 4, size=500)
    x = rng.normal(size=(500, 5)) + labels[:, None] * rng.uniform(0, 1, size=5)
    gain = scores_by_column(ox.filter_information_gain(x, labels.tolist(), [], 5))
    for j in range(5):
        compare("mutual information", gain[j], metrics.mutual_info_score(bins_of(x[:, j]), labels))


@pytest.mark.parametrize("name", GREEDY)
def test_greedy_scores_count_down_from_p(name):
    rng = np.random.default_rng(0)
    result = getattr(ox, name)(rng.normal(size=(40, 5)), rng.normal(size=40).tolist(), [], 3)
    assert [s for _, s in result] == [5.0, 4.0, 3.0]


@pytest.mark.parametrize("name", GREEDY)
@pytest.mark.parametrize("seed", range(4))
def test_greedy_selection_follows_the_rules(name, seed):
    rng = np.random.default_rng(seed)
    n, p = 120, 7
    x = rng.normal(size=(n, p))
    x[:, 3] = x[:, 1] + 0.05 * rng.normal(size=n)  # a near-copy of column 1
    y = x[:, 1] + x[:, 4] + 0.5 * rng.normal(size=n)
    if seed % 2:
        y = (y > 0).astype(float)  # class labels are binned like any target
    result = getattr(ox, name)(x, y.tolist(), [], p)
    assert [int(c[1:]) for c, _ in result] == greedy_reference(x, y, name)


@pytest.mark.parametrize("name", GREEDY)
def test_greedy_constant_target_chooses_column_zero_first(name):
    rng = np.random.default_rng(1)
    result = getattr(ox, name)(rng.normal(size=(30, 4)), [2.0] * 30, [], 4)
    assert result[0] == ("f0", 4.0)


def test_mrmr_values_a_duplicate_lower():
    rng = np.random.default_rng(2)
    base = rng.normal(size=200)
    other = rng.normal(size=200)
    y = base + 0.5 * other
    # column 1 repeats column 0, the most relevant one
    x = np.column_stack([base, base, other])
    order = [c for c, _ in ox.filter_mrmr(x, y.tolist(), [], 3)]
    assert order[1] == "f2"
