"""Bagging's own behaviour: bootstrap members seeded seed + i and averaged
(the shared composite surface is checked in the contract table)."""
import numpy as np
import pytest

import _orvex as ox
from generator_reference import Stream
from peers import compare

MODEL_NOT_FITTED = "Model not fitted. Call fit() first."


def regression(n=120, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, x[:, 0] - 2 * x[:, 1] + 0.3 * rng.normal(size=n)


def classification(n=120, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, np.digitize(x[:, 0] + 0.5 * x[:, 1], np.linspace(-1, 1, classes - 1)).astype(np.int64)


def test_members_are_seeded_seed_plus_index():
    # The mean of two members equals the mean of one member at seed s and one at seed s + 1.
    x, y = regression()
    pair = ox.Bagging("decision_tree", n_estimators=2, seed=5)
    pair.fit(x, y)
    singles = []
    for seed in (5, 6):
        one = ox.Bagging("decision_tree", n_estimators=1, seed=seed)
        one.fit(x, y)
        singles.append(one.predict(x))
    np.testing.assert_array_equal(pair.predict(x), (singles[0] + singles[1]) / 2)
    assert not np.array_equal(singles[0], singles[1])  # the samples differ


def test_seed_wraps_at_2_64():
    x, y = regression()
    last = ox.Bagging("decision_tree", n_estimators=2, seed=2**64 - 1)
    last.fit(x, y)
    first = ox.Bagging("decision_tree", n_estimators=1, seed=0)
    first.fit(x, y)
    alone = ox.Bagging("decision_tree", n_estimators=1, seed=2**64 - 1)
    alone.fit(x, y)
    np.testing.assert_array_equal(last.predict(x), (alone.predict(x) + first.predict(x)) / 2)


def test_one_member_is_its_bootstrap_model():
    # A linear target is fitted exactly by every member, whatever rows it drew.
    rng = np.random.default_rng(1)
    x = rng.normal(size=(50, 3))
    y = 1.5 + x @ np.array([2.0, -1.0, 0.5])
    m = ox.Bagging("linear_regression", n_estimators=1)
    m.fit(x, y)
    np.testing.assert_allclose(m.predict(x), y, rtol=0, atol=1e-9)


@pytest.mark.parametrize("infinite", [False, True], ids=["finite", "with-inf"])
@pytest.mark.parametrize("make", [classification, regression], ids=["classification", "regression"])
def test_a_tree_member_is_the_tree_of_its_bootstrap_sample(make, infinite):
    # Members train on the drawn rows of the task itself (finite features) or
    # on a copy of them; either way each is the tree of its sample, repeats
    # and tied values included.
    x, y = make(n=150, seed=3)
    x = np.round(x, 1)
    if infinite:
        x[7, 2] = np.inf
    draws = Stream(9)
    rows = [draws.below(150) for _ in range(150)]
    member = ox.Bagging("decision_tree", n_estimators=1, seed=9)
    member.fit(x, y)
    tree = ox.DecisionTree(max_depth=None)
    tree.fit(x[rows], y[rows])
    x_new = np.round(np.random.default_rng(4).normal(size=(200, 3)), 2)
    np.testing.assert_array_equal(member.predict(x_new), tree.predict(x_new))


def test_a_one_row_task_gives_every_member_that_row():
    m = ox.Bagging("decision_tree", n_estimators=3)
    m.fit(np.array([[1.0, 2.0]]), [1])
    # Two classes from the largest label; the one row makes every member certain of class 1.
    np.testing.assert_array_equal(m.predict_proba(np.zeros((2, 2))), [[0.0, 1.0], [0.0, 1.0]])


def test_probabilities_are_the_members_mean_with_every_class():
    # Class 2 is rare: members whose sample misses it still give it a column.
    x, y = classification(n=60, classes=3)
    y[:2] = 3
    m = ox.Bagging("decision_tree", n_estimators=7, seed=3)
    m.fit(x, y)
    p = m.predict_proba(x)
    assert p.shape == (60, 4)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    # Seven members: every mean is a multiple of 1/7 (pure leaves).
    np.testing.assert_allclose(p * 7, np.round(p * 7), atol=1e-12)
    best = p.max(axis=1)
    # Labels are the largest mean, ties to the higher class.
    expected = [max(c for c in range(4) if p[i, c] == best[i]) for i in range(60)]
    np.testing.assert_array_equal(m.predict(x), expected)


def test_equal_mean_probabilities_go_to_the_higher_class():
    # Two identical rows with different labels: a member that drew both is split 1/2 : 1/2.
    x = np.zeros((2, 1))
    ties = 0
    for seed in range(12):
        m = ox.Bagging("decision_tree", n_estimators=1, seed=seed)
        m.fit(x, [0, 1])
        p = m.predict_proba(x[:1])[0]
        if p[0] == p[1]:
            ties += 1
            assert m.predict(x[:1])[0] == 1.0
    assert ties > 0


def test_importances_are_the_members_mean():
    x, y = regression()
    m = ox.Bagging("random_forest", n_estimators=2)
    m.fit(x, y)
    imp = m.feature_importances_
    assert [name for name, _ in imp] == ["x0", "x1", "x2"]
    assert sum(v for _, v in imp) == pytest.approx(1.0)
    assert imp[1][1] > imp[2][1]
    # A base that reports none gives none.
    k = ox.Bagging("knn", n_estimators=2)
    k.fit(x, y)
    assert k.feature_importances_ is None


@pytest.mark.parametrize("base, classif, text", [
    ("ridge", True, "invalid parameter: ridge does not support classification"),
    ("logistic_regression", False, "invalid parameter: logistic_regression does not support regression"),
    ("decision_tree", True, "invalid parameter: bagging n_estimators must be at least 1 (got 0): an ensemble with "
                            "zero members would silently predict a constant"),
])
def test_training_errors_keep_the_earlier_model(base, classif, text):
    x, y = classification() if classif else regression()
    m = ox.Bagging("decision_tree", n_estimators=2)
    m.fit(x, y.astype(float) if classif else y)
    before = m.predict(x)
    m.set_params(base=base, n_estimators=0 if base == "decision_tree" else 2)
    with pytest.raises(ValueError) as e:
        m.fit(x, y)
    assert str(e.value) == text
    np.testing.assert_array_equal(m.predict(x), before)


def test_set_params_applies_keywords_in_order_until_one_fails():
    m = ox.Bagging("decision_tree")
    with pytest.raises(ValueError) as e:
        m.set_params(n_estimators=5, base="no_such_learner", seed=1)
    assert str(e.value).startswith('unknown base learner id "no_such_learner"; valid ids: adaboost, ')
    assert m.get_params() == {"base": "decision_tree", "n_estimators": 5, "seed": 42}


def test_a_composite_is_no_base():
    with pytest.raises(ValueError) as e:
        ox.Bagging("bagging")
    assert str(e.value) == ('unknown base learner id "bagging"; valid ids: ' + ", ".join(ox.registered_learner_ids()))


def test_zero_members_are_accepted_until_fit():
    m = ox.Bagging("decision_tree", n_estimators=0)
    with pytest.raises(RuntimeError) as e:
        m.predict(np.zeros((1, 3)))
    assert str(e.value) == MODEL_NOT_FITTED


def test_regression_model_has_no_probabilities_and_a_classifier_no_intervals():
    x, y = regression()
    m = ox.Bagging("decision_tree", n_estimators=2)
    m.fit(x, y)
    with pytest.raises(RuntimeError) as e:
        m.predict_proba(x)
    assert str(e.value) == "No probabilities available"
    xc, yc = classification()
    m.fit(xc, yc)
    with pytest.raises(RuntimeError) as e:
        m.conformal_predict(xc, yc.astype(float), xc)
    assert str(e.value) == "conformal_predict is only available for regression models"


# ---------------------------------------------------------------- against scikit-learn


def test_linear_members_match_scikit_learn_bagging():
    # Exact-fit members: any bootstrap sample gives the same line, so both ensembles predict it.
    ensemble = pytest.importorskip("sklearn.ensemble")
    linear = pytest.importorskip("sklearn.linear_model")
    rng = np.random.default_rng(2)
    x = rng.normal(size=(80, 4))
    y = x @ np.array([1.0, -2.0, 0.5, 3.0]) - 4.0
    ours = ox.Bagging("linear_regression", n_estimators=5)
    ours.fit(x, y)
    theirs = ensemble.BaggingRegressor(linear.LinearRegression(), n_estimators=5, random_state=0).fit(x, y)
    x_new = rng.normal(size=(30, 4))
    compare("exact bagging", ours.predict(x_new), theirs.predict(x_new))


@pytest.mark.parametrize("classif", [True, False], ids=["classification", "regression"])
def test_scores_are_on_par_with_scikit_learn_bagged_trees(classif):
    ensemble = pytest.importorskip("sklearn.ensemble")
    tree = pytest.importorskip("sklearn.tree")
    metrics = pytest.importorskip("sklearn.metrics")
    x, y = classification(n=1500, seed=4) if classif else regression(n=1500, seed=4)
    x_test, y_test = classification(n=1000, seed=5) if classif else regression(n=1000, seed=5)
    ours = ox.Bagging("decision_tree", n_estimators=25)
    ours.fit(x, y)
    peer = ensemble.BaggingClassifier if classif else ensemble.BaggingRegressor
    base = tree.DecisionTreeClassifier() if classif else tree.DecisionTreeRegressor()
    theirs = peer(base, n_estimators=25, random_state=0).fit(x, y)
    score = metrics.accuracy_score if classif else metrics.r2_score
    ours_score, theirs_score = score(y_test, ours.predict(x_test)), score(y_test, theirs.predict(x_test))
    compare("bagging score", ours_score, theirs_score)
    if classif:
        # Both average the members' probabilities (pure leaves: multiples of 1/25).
        p = ours.predict_proba(x_test)
        np.testing.assert_allclose(p * 25, np.round(p * 25), atol=1e-9)
        np.testing.assert_allclose(p.sum(axis=1), 1.0)
