"""DecisionTree: the CART builder seen through the Python class (and, for
the builder's thresholds on infinite values, through the model files of the
other tree learners).

The class has neither predict_proba nor feature_importances_, so tree shape,
leaf probabilities and raw importances are read from the saved model file.
"""
import numpy as np
import pytest

import _orvex
from booster_records import ZERO_DEPTH, nodes, saved
from peers import compare

EPS = 2.220446049250313e-16


def fit(x, y, sample_weight=None, max_depth=10):
    m = _orvex.DecisionTree(max_depth=max_depth)
    m.fit(np.asarray(x, dtype=np.float64), y, sample_weight=sample_weight)
    return m


def record(model, tmp_path):
    return saved(model, tmp_path / "tree.json")


def splits(node):
    """Pre-order list of (feature, threshold)."""
    return [(n["Split"]["feature"], n["Split"]["threshold"]) for n in nodes(node) if "Split" in n]


def leaves(node):
    return [n["Leaf"] for n in nodes(node) if "Leaf" in n]


def col(values):
    return np.asarray(values, dtype=np.float64).reshape(-1, 1)


# ---------------------------------------------------------------------------
# Main road


def test_classification_fit_predict_save_load(tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 4))
    y = (x[:, 1] + 0.5 * x[:, 2] > 0).astype(np.int64)
    m = fit(x, y)
    pred = m.predict(x)
    assert pred.dtype == np.float64 and pred.shape == (300,)
    assert np.mean(pred == y) > 0.95
    path = tmp_path / "m.json"
    rec = saved(m, path)
    loaded = _orvex.DecisionTree.load(str(path), is_classif=True)
    x_new = rng.normal(size=(50, 4))
    np.testing.assert_array_equal(loaded.predict(x_new), m.predict(x_new))
    assert rec["model_type"] == "DecisionTree" and rec["is_classifier"] is True
    assert rec["feature_names"] == ["x0", "x1", "x2", "x3"]


def test_regression_leaves_are_means(tmp_path):
    x = col([0, 1, 2, 10, 11, 12])
    y = np.array([1.0, 2.0, 3.0, 10.0, 11.0, 12.0])
    m = fit(x, y, max_depth=1)
    np.testing.assert_array_equal(m.predict(col([-5, 5.9, 6.1, 50])), [2.0, 2.0, 11.0, 11.0])
    rec = record(m, tmp_path)
    assert rec["is_classifier"] is False
    assert splits(rec["root"]) == [(0, 6.0)]
    assert leaves(rec["root"]) == [{"Value": 2.0}, {"Value": 11.0}]


def test_routing_equal_goes_left_nan_goes_right():
    m = fit(col([0, 1, 2, 3]), np.array([0, 0, 1, 1]))  # threshold 1.5
    np.testing.assert_array_equal(m.predict(col([1.5, np.nextafter(1.5, 2), np.nan])), [0, 1, 1])


# ---------------------------------------------------------------------------
# Builder edge cases


def test_pure_node_is_a_single_leaf_with_probability_one(tmp_path):
    x = np.arange(12, dtype=np.float64).reshape(6, 2)
    m = fit(x, np.array([2, 2, 2, 2, 2, 2]))
    rec = record(m, tmp_path)
    assert rec["root"] == {"Leaf": {"Class": [2, [0.0, 0.0, 1.0]]}}
    np.testing.assert_array_equal(m.predict(x), 2.0)


def test_one_row_is_a_single_leaf(tmp_path):
    rec = record(fit([[1.0, 2.0]], np.array([3.5])), tmp_path)
    assert rec["root"] == {"Leaf": {"Value": 3.5}}


@pytest.mark.parametrize(
    "values, separable",
    [
        ([1e-17, 2e-17], False),  # closer than epsilon: equal for the builder
        ([0.0, EPS / 2], False),
        ([0.0, EPS], True),
        ([1e6, 1e6 + 1e-9], True),  # large values further apart than epsilon
        ([-0.0, 0.0], False),
    ],
)
def test_epsilon_decides_whether_two_values_can_be_separated(tmp_path, values, separable):
    x = col(values * 3)
    y = np.array([0, 1] * 3)
    m = fit(x, y)
    rec = record(m, tmp_path)
    if separable:
        assert splits(rec["root"]) == [(0, (values[0] + values[1]) * 0.5)]
        np.testing.assert_array_equal(m.predict(col(values)), [0, 1])
    else:
        # 3 against 3: the tie goes to the higher class
        assert rec["root"] == {"Leaf": {"Class": [1, [0.5, 0.5]]}}


@pytest.mark.parametrize("y", [[0, 1, 2] * 4, [0.0, 1.0, 7.0] * 4], ids=["classification", "regression"])
def test_values_epsilon_apart_split_where_a_value_between_them_is_missing(tmp_path, y):
    # Column 1 holds 0, EPS / 2 and EPS: neighbours closer than epsilon, so
    # the root cannot split on it. Once column 0 has sent the EPS / 2 rows
    # away, 0 and EPS are neighbours in the node and epsilon apart.
    x = np.array([[0.0, 0.0], [0.0, EPS], [1.0, EPS / 2]] * 4)
    m = fit(x, np.array(y))
    assert splits(record(m, tmp_path)["root"]) == [(0, 0.5), (1, EPS / 2)]
    np.testing.assert_array_equal(m.predict(x), y)


def test_threshold_at_a_zero_below_infinity_is_positive_zero(tmp_path):
    # Nothing between a zero and inf: the threshold is the zero itself, read
    # as +0.0 whichever sign the rows carry.
    rec = record(fit(col([-0.0, np.inf, -0.0, np.inf]), np.array([0, 1, 0, 1])), tmp_path)
    [(feature, threshold)] = splits(rec["root"])
    assert (feature, threshold, np.copysign(1.0, threshold)) == (0, 0.0, 1.0)


def test_equal_gains_pick_first_feature_then_lowest_threshold(tmp_path):
    # Both columns separate the rows identically; within column 0 the
    # thresholds 0.5 and 2.5 have the same gain (mirror images).
    x = np.array([[0, 5], [1, 6], [2, 7], [3, 8]], dtype=np.float64)
    y = np.array([0, 1, 1, 0])
    rec = record(fit(x, y, max_depth=1), tmp_path)
    assert splits(rec["root"]) == [(0, 0.5)]
    # Reversed column order: the first column is still preferred.
    rec = record(fit(x[:, ::-1].copy(), y, max_depth=1), tmp_path)
    assert splits(rec["root"]) == [(0, 5.5)]


def test_xor_has_no_positive_gain_and_stays_a_leaf(tmp_path):
    x = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=np.float64)
    rec = record(fit(np.repeat(x, 5, axis=0), np.repeat([0, 1, 1, 0], 5), max_depth=None), tmp_path)
    assert rec["root"] == {"Leaf": {"Class": [1, [0.5, 0.5]]}}
    assert rec["feature_importances"] == [0.0, 0.0]


@pytest.mark.parametrize(
    "labels, expected_class",
    [([0, 1], 1), ([2, 0, 2, 0], 2), ([0, 1, 2, 1, 2, 0], 2), ([1, 1, 0], 1)],
)
def test_class_ties_go_to_the_highest_index(labels, expected_class):
    x = np.zeros((len(labels), 2))  # identical rows: never split
    m = fit(x, np.array(labels))
    np.testing.assert_array_equal(m.predict(x[:1]), [expected_class])


def test_negative_and_positive_zero_targets_give_one_zero_leaf(tmp_path):
    rec = record(fit(col([0, 1, 2, 3]), np.array([0.0, -0.0, 0.0, -0.0]), max_depth=None), tmp_path)
    assert rec["root"] == {"Leaf": {"Value": 0.0}}


LOWEST, HIGHEST = np.finfo(np.float64).min, np.finfo(np.float64).max


@pytest.mark.parametrize(
    "column, y, thresholds, predictions",
    [
        ([-np.inf, -1.0, 1.0, np.inf, np.inf], [0.0, 1.0, 2.0, 3.0, 3.0], [0.0, LOWEST, 1.0], None),
        # -inf against a finite value: the lowest finite double, not the midpoint -inf
        ([-np.inf, 2.0], [0.0, 1.0], [LOWEST], None),
        # nothing finite separates -inf from the lowest finite double: never split
        ([-np.inf, LOWEST, 0.0], [0.0, 1.0, 5.0], [LOWEST / 2], [0.5, 0.5, 5.0]),
        ([-np.inf, LOWEST], [0.0, 1.0], [], [0.5, 0.5]),
        ([-np.inf, np.inf], [0.0, 1.0], [HIGHEST], None),
        ([1.0, np.inf], [0.0, 1.0], [1.0], None),
    ],
)
def test_infinite_feature_values_route_as_trained_with_finite_thresholds(tmp_path, column, y, thresholds,
                                                                         predictions):
    x, y = col(column), np.array(y)
    m = fit(x, y, max_depth=None)
    np.testing.assert_array_equal(m.predict(x), y if predictions is None else predictions)
    path = tmp_path / "tree.json"
    assert splits(saved(m, path)["root"]) == [(0, t) for t in thresholds]
    np.testing.assert_array_equal(_orvex.DecisionTree.load(str(path)).predict(x), m.predict(x))


@pytest.mark.parametrize(
    "name, params",
    [
        ("RandomForest", {"n_estimators": 3, "max_depth": None}),
        ("QuantileForest", {"n_estimators": 3, "min_samples_leaf": 1}),
        ("GradientBoosting", {"n_estimators": 3}),
        ("QuantileGB", {"n_estimators": 3}),
        ("EBM", {"n_rounds": 3}),
    ],
)
def test_tree_learners_save_models_trained_on_minus_inf(tmp_path, name, params):
    # The builder the tree learners share once put thresholds at -inf, which
    # a model file refuses.
    x = np.array([[-np.inf, 0.0], [-np.inf, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0]] * 3)
    y = np.array([-5.0, -5.0, 1.0, 2.0, 3.0, 4.0] * 3)
    m = getattr(_orvex, name)(**params)
    m.fit(x, y)
    path = str(tmp_path / "m.json")
    m.save(path)
    np.testing.assert_array_equal(getattr(_orvex, name).load(path).predict(x), m.predict(x))


@pytest.mark.parametrize("max_depth, max_splits", [(1, 1), (2, 3), (3, 7)])
def test_max_depth_bounds_the_tree(tmp_path, max_depth, max_splits):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200, 3))
    y = rng.normal(size=200)
    rec = record(fit(x, y, max_depth=max_depth), tmp_path)
    assert 1 <= len(splits(rec["root"])) <= max_splits


def test_max_depth_zero_is_refused():
    m = _orvex.DecisionTree(max_depth=0)
    with pytest.raises(ValueError) as e:
        m.fit(np.zeros((3, 1)), np.array([0, 1, 0]))
    assert str(e.value) == ZERO_DEPTH


def test_unlimited_depth_fits_distinct_rows_exactly():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(500, 3))
    y = rng.integers(0, 4, size=500)
    np.testing.assert_array_equal(fit(x, y, max_depth=None).predict(x), y)


def test_raw_importance_is_gain_times_node_size(tmp_path):
    # Root: Gini 0.5 -> two pure halves, gain 0.5 over 4 rows.
    rec = record(fit(np.array([[0, 7], [1, 7], [2, 7], [3, 7.0]]), np.array([0, 0, 1, 1])), tmp_path)
    assert rec["feature_importances"] == [2.0, 0.0]


# ---------------------------------------------------------------------------
# Sample weights


def test_integer_weights_equal_duplicated_rows(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(40, 3))
    y = rng.integers(0, 3, size=40)
    w = rng.integers(1, 4, size=40).astype(np.float64)
    weighted = record(fit(x, y, sample_weight=w, max_depth=None), tmp_path)
    dup = record(fit(np.repeat(x, w.astype(int), axis=0), np.repeat(y, w.astype(int)), max_depth=None), tmp_path)
    assert splits(weighted["root"]) == splits(dup["root"])
    for a, b in zip(leaves(weighted["root"]), leaves(dup["root"])):
        assert a["Class"][0] == b["Class"][0]
        np.testing.assert_allclose(a["Class"][1], b["Class"][1], rtol=1e-12)
    np.testing.assert_allclose(weighted["feature_importances"], dup["feature_importances"], rtol=1e-9)


def test_zero_weight_rows_are_left_out(tmp_path):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(60, 2))
    y = x[:, 0] * 2 + rng.normal(size=60)
    w = np.ones(60)
    w[::3] = 0.0
    keep = w > 0
    weighted = record(fit(x, y, sample_weight=w, max_depth=None), tmp_path)
    subset = record(fit(x[keep], y[keep], max_depth=None), tmp_path)
    assert weighted["root"] == subset["root"]
    assert weighted["feature_importances"] == subset["feature_importances"]


def test_weights_shift_the_majority(tmp_path):
    x = np.zeros((3, 1))
    m = fit(x, np.array([0, 0, 1]), sample_weight=np.array([1.0, 1.0, 5.0]))
    assert record(m, tmp_path)["root"] == {"Leaf": {"Class": [1, [2 / 7, 5 / 7]]}}


def test_weighted_regression_leaf_is_weighted_mean(tmp_path):
    m = fit(np.zeros((3, 1)), np.array([1.0, 2.0, 4.0]), sample_weight=np.array([1.0, 1.0, 2.0]))
    assert record(m, tmp_path)["root"] == {"Leaf": {"Value": 11.0 / 4.0}}


# ---------------------------------------------------------------------------
# Errors


def test_nan_is_named_by_the_first_in_row_order():
    x = np.zeros((5, 6))
    x[3, 0] = np.nan
    x[2, 5] = np.nan
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 2, column 5$"):
        fit(x, np.array([0, 1, 0, 1, 0]))


def test_nan_at_predict_goes_right():
    m = fit(col([0, 1, 2, 3]), np.array([1.0, 1.0, 5.0, 5.0]))
    np.testing.assert_array_equal(m.predict(col([np.nan])), [5.0])


@pytest.mark.parametrize("n_cols", [2, 4])
def test_predict_with_wrong_column_count(n_cols):
    m = fit(np.zeros((4, 3)), np.array([0, 1, 0, 1]))
    with pytest.raises(ValueError, match=rf"^dimension mismatch: expected 3, got {n_cols}$"):
        m.predict(np.zeros((2, n_cols)))


def test_empty_predict_gives_empty_array():
    m = fit(col([0, 1]), np.array([0, 1]))
    assert m.predict(np.zeros((0, 1))).shape == (0,)


# ---------------------------------------------------------------------------
# Deep trees: built without recursion


def test_chain_shaped_tree_ten_thousand_deep():
    # Alternating labels along one feature: every node's best split (the
    # lowest of two equal gains) peels off its first row, so the tree is a
    # chain as deep as the data.
    n = 10000
    x = col(np.arange(n))
    y = np.arange(n) % 2
    m = fit(x, y, max_depth=None)
    np.testing.assert_array_equal(m.predict(x), y)


def test_unlimited_depth_on_200k_rows_with_unique_targets():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(200_000, 2))
    y = rng.permutation(200_000).astype(np.float64)
    m = fit(x, y, max_depth=None)
    np.testing.assert_array_equal(m.predict(x), y)


# ---------------------------------------------------------------------------
# Against scikit-learn, on data where the two algorithms coincide: values
# exact in float32 (its working precision), far apart, no ties in gain at the
# depths compared, test points never on a threshold.


@pytest.mark.parametrize("max_depth", [1, 3, 6])
def test_matches_sklearn_classifier(max_depth):
    tree = pytest.importorskip("sklearn.tree")
    rng = np.random.default_rng(6)
    x = rng.permutation(4000 * 5).reshape(4000, 5) / 64.0
    y = ((x[:, 0] - x[:, 3] + rng.normal(scale=80, size=4000)) > 0).astype(np.int64) + (x[:, 2] > 200)
    ours = fit(x, y, max_depth=max_depth)
    ref = tree.DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(x, y)
    x_test = rng.integers(0, 20000, size=(2000, 5)) / 64.0 + 1 / 256  # never on a threshold
    # A leaf whose top classes tie answers with the highest class here and
    # with the lowest in scikit-learn; compare the others.
    top2 = np.sort(ref.predict_proba(x_test), axis=1)[:, -2:]
    clear = top2[:, 1] > top2[:, 0]
    assert clear.mean() > 0.9
    np.testing.assert_array_equal(ours.predict(x_test)[clear], ref.predict(x_test)[clear])


@pytest.mark.parametrize("max_depth", [1, 3, 6])
def test_matches_sklearn_regressor(max_depth):
    tree = pytest.importorskip("sklearn.tree")
    rng = np.random.default_rng(7)
    x = rng.permutation(3000 * 4).reshape(3000, 4) / 64.0
    y = np.sin(x[:, 0] / 20) + 0.01 * x[:, 1] + rng.normal(scale=0.1, size=3000)
    ours = fit(x, y, max_depth=max_depth)
    ref = tree.DecisionTreeRegressor(max_depth=max_depth, random_state=0).fit(x, y)
    x_test = rng.integers(0, 12000, size=(2000, 4)) / 64.0 + 1 / 256
    compare("tree regression", ours.predict(x_test), ref.predict(x_test))
