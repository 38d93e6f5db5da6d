"""CostSensitiveClassifier's own behaviour: labels of lowest expected cost
under the base's probabilities, which are reported unchanged (the shared
composite surface is checked in the contract table)."""

import numpy as np
import pytest

import _orvex as ox
from peers import compare


def classification(n=150, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1] + 0.7 * rng.normal(size=n), np.linspace(-0.8, 0.8, classes - 1))
    return x, y.astype(np.int64)


def lowest_cost(proba, costs):
    """The label of each row: E_k summed in class order, only a strictly lower cost moves the choice."""
    k = len(costs)
    labels = []
    for p in proba:
        best, label = None, 0
        for col in range(k):
            e = 0.0
            for j in range(k):
                e += (p[j] if j < len(p) else 0.0) * costs[j][col]
            if col == 0:
                best = e
            elif best > e:
                best, label = e, col
        labels.append(label)
    return np.array(labels, dtype=float)


COSTS = [
    # [[0, 1], [1, 0]]: the more probable class, ties to class 0.
    [[0.0, 1.0], [1.0, 0.0]],
    # Missing a true class 1 costs 5: class 1 once P1 > 1/6.
    [[0.0, 1.0], [5.0, 0.0]],
    # A cost on the diagonal enters the sums like any other.
    [[1.0, 2.0], [0.5, 0.0]],
    [[0.0, 1.0, 4.0], [2.0, 0.0, 1.0], [8.0, 1.0, 0.0]],
]


@pytest.mark.parametrize("costs", COSTS, ids=lambda c: str(c))
def test_labels_have_the_lowest_expected_cost(costs):
    x, y = classification(classes=len(costs))
    m = ox.CostSensitiveClassifier("logistic_regression", costs)
    m.fit(x, y)
    base = ox.LogisticRegression()
    base.fit(x, y)
    proba = base.predict_proba(x)
    np.testing.assert_array_equal(m.predict_proba(x), proba)  # the base's, not cost-adjusted
    np.testing.assert_array_equal(m.predict(x), lowest_cost(proba, costs))


def test_asymmetric_costs_move_labels_against_the_probabilities():
    x, y = classification()
    m = ox.CostSensitiveClassifier("logistic_regression", [[0, 1], [5, 0]])
    m.fit(x, y)
    proba = m.predict_proba(x)
    labels = m.predict(x)
    # E_0 = 5 P1 and E_1 = P0: class 1 exactly when P0 < 5 P1.
    np.testing.assert_array_equal(labels, (proba[:, 0] < 5 * proba[:, 1]).astype(float))
    assert np.any((labels == 1) & (proba[:, 0] > proba[:, 1]))


def test_one_class_task_predicts_class_zero():
    x, _ = classification(30)
    m = ox.CostSensitiveClassifier("logistic_regression", [[7.0]])
    m.fit(x, np.zeros(30, dtype=np.int64))
    np.testing.assert_array_equal(m.predict(x), np.zeros(30))


@pytest.mark.parametrize("classes, costs, shown", [
    (3, [[0, 1, 1], [1, 0, 1]], "cost matrix must be 3x3 (task has 3 classes), got 2 rows of lengths [3, 3]"),
    (2, [[0, 1], [1]], "cost matrix must be 2x2 (task has 2 classes), got 2 rows of lengths [2, 1]"),
    (2, [], "cost matrix must be 2x2 (task has 2 classes), got 0 rows of lengths []"),
    (2, [[0, 1, 2], [1, 0, 2], [1, 1, 0]], "cost matrix must be 2x2 (task has 2 classes), got 3 rows of lengths "
                                           "[3, 3, 3]"),
])
def test_matrix_shape_is_checked_at_fit(classes, costs, shown):
    x, y = classification(classes=classes)
    m = ox.CostSensitiveClassifier("logistic_regression", costs)  # any shape is stored
    assert m.get_params()["cost_matrix"] == [[float(v) for v in row] for row in costs]
    with pytest.raises(ValueError) as e:
        m.fit(x, y)
    assert str(e.value) == "invalid parameter: " + shown


@pytest.mark.parametrize("value, message", [
    ("ab", "argument 'cost_matrix': a str is not a sequence of sequences of numbers"),
    (["ab"], "argument 'cost_matrix': a str is not a sequence of numbers"),
    ([[0, "a"]], "argument 'cost_matrix': must be real number, not str"),
    (5, "argument 'cost_matrix': 'int' object is not a sequence of sequences of numbers"),
])
def test_matrix_must_be_rows_of_numbers(value, message):
    with pytest.raises(TypeError) as e:
        ox.CostSensitiveClassifier("logistic_regression", value)
    assert str(e.value) == message
    m = ox.CostSensitiveClassifier("logistic_regression", [[0, 1], [1, 0]])
    with pytest.raises(TypeError):
        m.set_params(cost_matrix=value)
    assert m.get_params()["cost_matrix"] == [[0.0, 1.0], [1.0, 0.0]]


def test_array_and_tuple_matrices_are_read_row_by_row():
    for value in (np.array([[0.0, 2.0], [1.0, 0.0]]), ((0, 2), (1, 0))):
        assert ox.CostSensitiveClassifier("knn", value).get_params()["cost_matrix"] == [[0.0, 2.0], [1.0, 0.0]]


def test_new_matrix_acts_at_the_next_fit():
    x, y = classification()
    m = ox.CostSensitiveClassifier("logistic_regression", [[0, 1], [1, 0]])
    m.fit(x, y)
    before = m.predict(x)
    m.set_params(cost_matrix=[[0, 20], [1, 0]])
    assert m.get_params()["cost_matrix"] == [[0.0, 20.0], [1.0, 0.0]]
    np.testing.assert_array_equal(m.predict(x), before)
    m.fit(x, y)
    assert np.sum(m.predict(x)) < np.sum(before)


def test_importances_are_the_base_models():
    x, y = classification()
    m = ox.CostSensitiveClassifier("gaussian_nb", [[0, 1], [1, 0]])
    m.fit(x, y)
    assert m.feature_importances_ is None
    m = ox.CostSensitiveClassifier("linear_svm", [[0, 1], [1, 0]])
    m.fit(x, y)
    base = ox.LinearSVM()
    base.fit(x, y)
    assert m.feature_importances_ == base.feature_importances_


def test_expected_cost_on_breast_cancer_matches_the_decision_rule_of_scikit_learn(held_out):
    # The minimum-expected-cost rule for a binary task is a fixed threshold on P1 at
    # c01 / (c01 + c10); scikit-learn's FixedThresholdClassifier with that threshold over a
    # comparable base makes decisions of the same cost within noise.
    model_selection = pytest.importorskip("sklearn.model_selection")
    linear = pytest.importorskip("sklearn.linear_model")
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    x, y, x_test, y_test = held_out("load_breast_cancer", 5)
    costs = [[0.0, 1.0], [10.0, 0.0]]
    ours = ox.CostSensitiveClassifier("logistic_regression", costs)
    ours.fit(x, y.astype(np.int64))
    base = pipeline.make_pipeline(preprocessing.StandardScaler(), linear.LogisticRegression(max_iter=1000))
    peer = model_selection.FixedThresholdClassifier(base, threshold=1 / 11, response_method="predict_proba")
    peer.fit(x, y)
    cost = lambda pred: sum(costs[t][int(p)] for t, p in zip(y_test, pred)) / len(y_test)
    compare("cost-sensitive cost", cost(ours.predict(x_test)), cost(peer.predict(x_test)))
