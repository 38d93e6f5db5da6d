"""The ten filter functions: what they share (arguments, ranking, names,
refusals) and the scores of the variance, correlation and ANOVA F filters,
next to scikit-learn's."""
import math

import numpy as np
import pytest

import _orvex as ox
from peers import compare

FILTERS = ["filter_variance", "filter_correlation", "filter_anova_f", "filter_information_gain",
           "filter_mutual_information", "filter_mrmr", "filter_jmi", "filter_jmim", "filter_cmim", "filter_relief"]
CLASS_FILTERS = ["filter_anova_f", "filter_information_gain"]
CONTINUOUS_FILTERS = [f for f in FILTERS if f not in CLASS_FILTERS]

CLASS_TARGET_TEXT = ("invalid parameter: this filter scores features against a discrete class target, but "
                     "target[{}] = {} is not a non-negative integer class label; for a continuous target use the "
                     "correlation, mutual_info, or relief filter instead")


def scores_by_column(result):
    """{column index: score} of a result named f0, f1, ..."""
    return {int(name[1:]): score for name, score in result}


def mixed_data(seed, n=300, p=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)) * rng.uniform(0.1, 5, size=p)
    labels = rng.integers(0, 3, size=n)
    x[:, 0] += labels  # one column that separates the classes
    x[:, 1] = 0.5 * x[:, 0] + rng.normal(size=n)
    return x, labels


@pytest.mark.parametrize("name", FILTERS)
def test_arguments(name):
    fn = getattr(ox, name)
    x = np.array([[1.0, 5.0], [2.0, 3.0], [4.0, 0.0], [3.0, 1.0]])
    y = [0, 1, 1, 0]
    positional = fn(x, y, ["a", "b"], 2)
    assert fn(x=x, y=y, feature_names=["a", "b"], k=2) == positional
    assert sorted(n for n, _ in positional) == ["a", "b"]
    assert all(type(n) is str and type(s) is float for n, s in positional)
    # k counts the columns returned; it never changes the scores
    assert fn(x, y, ["a", "b"]) == positional
    assert fn(x, y, ["a", "b"], 0) == []
    assert fn(x, y, ["a", "b"], 1) == positional[:1]
    # names are used only when there is exactly one per column
    for names in ([], ["a"], ["a", "b", "c"]):
        assert fn(x, y, names, 2) == [(f"f{['a', 'b'].index(n)}", s) for n, s in positional]
    assert fn(np.empty((4, 0)), y, [], 3) == []


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("y_len", [2, 5])
def test_target_length_must_match_the_rows(name, y_len):
    x = np.arange(12.0).reshape(4, 3)
    with pytest.raises(ValueError) as e:
        getattr(ox, name)(x, list(range(y_len)), [], 3)
    assert str(e.value) == f"dimension mismatch: expected 4, got {y_len}"


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("bad", [dict(x=np.ones((2, 2), dtype=np.float32)), dict(y="ab"), dict(y=["a", "b"]),
                                 dict(feature_names="ab"), dict(feature_names=None)])
def test_argument_types_refused(name, bad):
    args = dict(x=np.ones((2, 2)), y=[0, 1], feature_names=["a", "b"], k=2) | bad
    with pytest.raises(TypeError):
        getattr(ox, name)(**args)


@pytest.mark.parametrize("name", FILTERS)
def test_negative_k_refused(name):
    with pytest.raises(OverflowError):
        getattr(ox, name)(np.ones((2, 2)), [0, 1], [], -1)


@pytest.mark.parametrize("name", CLASS_FILTERS)
@pytest.mark.parametrize("target, index, shown", [
    ([0, 1, 2.5], 2, "2.5"),
    ([-1, 0, 1], 0, "-1"),
    ([0, float("nan"), 1], 1, "NaN"),
    ([0, 1, float("inf")], 2, "inf"),
    ([0, 1, -float("inf")], 2, "-inf"),
    ([0, 1e-300, 1], 1, "0." + "0" * 299 + "1"),
])
def test_class_target_check(name, target, index, shown):
    with pytest.raises(ValueError) as e:
        getattr(ox, name)(np.arange(6.0).reshape(3, 2), target, [], 2)
    assert str(e.value) == CLASS_TARGET_TEXT.format(index, shown)


@pytest.mark.parametrize("name", CLASS_FILTERS)
def test_negative_zero_is_class_zero(name):
    x = np.array([[1.0], [2.0], [3.0]])
    assert getattr(ox, name)(x, [-0.0, 0.0, -0.0], [], 1) == [("f0", 0.0)]


@pytest.mark.parametrize("name", CONTINUOUS_FILTERS)
def test_continuous_target_accepted(name):
    x = np.array([[1.0, 0.0], [2.0, 1.0], [0.0, 3.0]])
    assert len(getattr(ox, name)(x, [0.5, 1.7, -3.0], [], 2)) == 2


def test_ranking_ties_keep_column_order_and_nan_goes_last():
    # variances 1.25, 0, NaN, 1.25, NaN, 0
    x = np.array([[1.0, 7, np.nan, 4, 1, 2], [2, 7, 1, 3, 1, 2], [3, 7, 1, 2, np.nan, 2], [4, 7, 1, 1, 1, 2]])
    result = ox.filter_variance(x, [0, 0, 0, 0], [], 6)
    assert [n for n, _ in result] == ["f0", "f3", "f1", "f5", "f2", "f4"]
    assert [s for _, s in result][:4] == [1.25, 1.25, 0.0, 0.0]
    assert all(math.isnan(s) for _, s in result[4:])


@pytest.mark.parametrize("seed", range(3))
def test_variance_matches_variance_threshold(seed):
    fs = pytest.importorskip("sklearn.feature_selection")
    x, labels = mixed_data(seed)
    ours = scores_by_column(ox.filter_variance(x, labels.tolist(), [], 100))
    ref = fs.VarianceThreshold().fit(x).variances_
    compare("variance filter", [ours[j] for j in range(x.shape[1])], ref)


@pytest.mark.parametrize("seed", range(3))
def test_correlation_matches_r_regression(seed):
    fs = pytest.importorskip("sklearn.feature_selection")
    x, _ = mixed_data(seed)
    y = x[:, 0] * 2 - x[:, 3] + np.random.default_rng(seed).normal(size=x.shape[0])
    ours = scores_by_column(ox.filter_correlation(x, y, [], 100))
    ref = np.abs(fs.r_regression(x, y))
    compare("correlation filter", [ours[j] for j in range(x.shape[1])], ref)


@pytest.mark.parametrize("seed", range(3))
def test_anova_f_matches_f_classif(seed):
    fs = pytest.importorskip("sklearn.feature_selection")
    x, labels = mixed_data(seed)
    ours = scores_by_column(ox.filter_anova_f(x, labels.tolist(), [], 100))
    ref = fs.f_classif(x, labels)[0]
    compare("anova filter", [ours[j] for j in range(x.shape[1])], ref)
    # class codes follow first appearance; the labels themselves do not matter
    relabelled = scores_by_column(ox.filter_anova_f(x, (7 - 2 * labels).tolist(), [], 100))
    compare("anova filter", [relabelled[j] for j in range(x.shape[1])], ref)


# (filter, x columns, y, expected score per column)
WORKED = [
    ("filter_variance", [[1, 2, 3, 4], [5, 5, 5, 5]], [0, 0, 0, 0], [1.25, 0.0]),
    ("filter_correlation", [[1, 2, 3, 4], [4, 1, 3, 2]], [3, 3, 3, 3], [0.0, 0.0]),
    ("filter_correlation", [[1, 2, 3, 4], [5, 5, 5, 5]], [1, 2, 3, 4], [1.0, 0.0]),
    ("filter_correlation", [[1, 2, 3, 4]], [-1, -2, -3, -4], [1.0]),
    ("filter_anova_f", [[1, 2, 3, 4], [9, 8, 7, 6]], [2, 2, 2, 2], [0.0, 0.0]),
    # constant within each class: perfect separation
    ("filter_anova_f", [[1, 1, 3, 3], [1, 2, 3, 4]], [0, 0, 1, 1], [math.inf, 8.0]),
    # constant overall: no signal at all
    ("filter_anova_f", [[5, 5, 5, 5], [0.1, 0.1, 0.1, 0.1]], [0, 0, 1, 1], [0.0, 0.0]),
    # as many classes as rows
    ("filter_anova_f", [[1, 2, 4]], [0, 1, 2], [math.inf]),
]


@pytest.mark.parametrize("name, columns, y, expected", WORKED)
def test_worked_values(name, columns, y, expected):
    x = np.array(columns, dtype=float).T
    ours = scores_by_column(getattr(ox, name)(x, y, [], len(columns)))
    assert [ours[j] for j in range(len(columns))] == pytest.approx(expected, rel=1e-12)


def test_nan_in_a_column_scores_nan_there_only():
    x = np.array([[1.0, 1.0], [np.nan, 2.0], [3.0, 4.0], [4.0, 3.0]])
    for name in ["filter_variance", "filter_correlation", "filter_anova_f"]:
        got = scores_by_column(getattr(ox, name)(x, [0, 1, 0, 1], [], 2))
        assert math.isnan(got[0]) and not math.isnan(got[1]), name
