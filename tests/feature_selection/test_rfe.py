"""Recursive feature elimination: its arguments and refusals, its elimination
rules, and its selections next to scikit-learn's RFE."""
import numpy as np
import pytest

import _orvex as ox

LEARNERS = ["decision_tree", "random_forest", "extra_trees", "xgboost", "ridge"]


def regression_data(seed, n=200, p=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    coef = np.array([3.0, 0.0, -2.0, 0.5, 0.0, 1.0, 0.2, 0.0])[:p]
    return x, x @ coef + 0.1 * rng.normal(size=n)


@pytest.mark.parametrize("learner", LEARNERS)
def test_each_learner_keeps_the_informative_columns(learner):
    x, y = regression_data(0)
    result = ox.rfe(x, y, learner, 2)
    assert result == [("f0", 0), ("f2", 2)]
    assert ox.rfe(x=x, y=y, learner_type=learner, n_features=2, feature_names=list("abcdef")) == [("a", 0), ("c", 2)]


def test_classification_from_a_list_of_integers():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(150, 4))
    labels = (x[:, 3] > 0).astype(int) + (x[:, 1] > 1).astype(int)
    assert ox.rfe(x, labels.tolist(), "decision_tree", 1) == [("f3", 3)]
    # a float64 array is regression even when every value is whole
    assert ox.rfe(x, labels.astype(float), "ridge", 1) == [("f3", 3)]
    with pytest.raises(ValueError) as e:
        ox.rfe(x, labels.tolist(), "ridge", 1)
    assert str(e.value) == "invalid parameter: ridge does not support classification"


def test_negative_labels_refused():
    x = np.ones((3, 4))
    with pytest.raises(ValueError) as e:
        ox.rfe(x, [0, -2, 1], "decision_tree", 2)
    assert str(e.value) == "negative class label -2 at index 1; class labels must be non-negative integers"


@pytest.mark.parametrize("n_features", [3, 4, 10])
def test_nothing_to_eliminate_keeps_every_column(n_features):
    x, y = regression_data(2, p=3)
    assert ox.rfe(x, y, "ridge", n_features, ["a", "b", "c", "d"]) == [("a", 0), ("b", 1), ("c", 2)]


@pytest.mark.parametrize("n_features", [1, 3, 5])
@pytest.mark.parametrize("x, y, error, text", [
    (np.empty((0, 3)), [], RuntimeError, "empty dataset"),
    (np.ones((4, 3)), [1.0, 2.0], ValueError, "dimension mismatch: expected 4, got 2"),
    (np.ones((2, 3)), [1.0, 2.0, 3.0], ValueError, "dimension mismatch: expected 2, got 3"),
])
def test_data_refused_whether_or_not_columns_go(n_features, x, y, error, text):
    with pytest.raises(error) as e:
        ox.rfe(x, y, "ridge", n_features)
    assert str(e.value) == text


def test_feature_names_must_name_every_column():
    x, y = regression_data(3, p=4)
    with pytest.raises(ValueError) as e:
        ox.rfe(x, y, "ridge", 2, ["a", "b", "c"])
    assert str(e.value) == "dimension mismatch: expected 4, got 3"


def test_unknown_learner():
    with pytest.raises(RuntimeError) as e:
        ox.rfe(np.ones((2, 2)), "y is not read", "Ridge")
    assert str(e.value) == "Unknown learner for RFE: Ridge"


@pytest.mark.parametrize("bad, error", [(dict(n_features=-1), OverflowError), (dict(feature_names="ab"), TypeError),
                                        (dict(y="ab"), TypeError), (dict(y=[0.5, "a"]), TypeError)])
def test_argument_values_refused(bad, error):
    args = dict(x=np.ones((2, 2)), y=[0.5, 1.5], learner_type="ridge", n_features=1) | bad
    with pytest.raises(error):
        ox.rfe(**args)


def test_zero_features_and_no_columns():
    x, y = regression_data(4, p=3)
    assert ox.rfe(x, y, "ridge", 0) == []
    assert ox.rfe(np.empty((5, 0)), np.ones(5), "ridge", 0) == []


def test_importance_ties_and_missing_importances():
    x, y = regression_data(5, p=4)
    # the two constant columns tie at importance 0: the first of them goes
    tied = np.column_stack([x[:, 0], np.ones(len(x)), np.ones(len(x))])
    assert ox.rfe(tied, y, "decision_tree", 2) == [("f0", 0), ("f2", 2)]
    # a constant target leaves the tree without splits, hence without
    # importances: the last column goes each step
    assert ox.rfe(x, np.full(len(x), 2.0), "decision_tree", 2) == [("f0", 0), ("f1", 1)]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("keep", [1, 3, 5])
def test_ridge_selection_matches_sklearn(seed, keep):
    fs = pytest.importorskip("sklearn.feature_selection")
    lm = pytest.importorskip("sklearn.linear_model")
    x, y = regression_data(seed, p=8)
    ref = fs.RFE(lm.Ridge(alpha=1.0), n_features_to_select=keep, step=1).fit(x, y)
    assert [c for _, c in ox.rfe(x, y, "ridge", keep)] == np.flatnonzero(ref.support_).tolist()


@pytest.mark.parametrize("seed", range(3))
def test_decision_tree_selection_matches_sklearn(seed):
    fs = pytest.importorskip("sklearn.feature_selection")
    tree = pytest.importorskip("sklearn.tree")
    x, y = regression_data(seed, n=300, p=6)
    ref = fs.RFE(tree.DecisionTreeRegressor(random_state=0), n_features_to_select=3, step=1).fit(x, y)
    assert [c for _, c in ox.rfe(x, y, "decision_tree", 3)] == np.flatnonzero(ref.support_).tolist()
