"""DynamicEnsemble's own behaviour: bases trained without the held-out DSEL
rows, and for each query row a vote of the bases that are right on all of its
nearest DSEL rows (the shared composite surface is checked in the contract
table)."""
import math

import numpy as np
import pytest

import _orvex as ox
from peers import compare

# Bases whose Python classes train exactly as the registry's defaults.
CLASSES = {"gaussian_nb": ox.GaussianNB, "logistic_regression": ox.LogisticRegression, "knn": ox.KNearestNeighbors}


def classification(n=150, seed=0, classes=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.5 * rng.normal(size=n),
                    np.linspace(-0.7, 0.7, classes - 1))
    return x, y.astype(np.int64)


def shuffled(n, seed):
    """The rows in the order of the seeded shuffle that every fold of this seed uses."""
    return [test[0] for _, test in ox.CrossValidation(n, seed).splits(n)]


def dsel_size(n, fraction):
    d = n * fraction
    d = math.floor(d + 0.5) if d == d and d > 0 else 0  # halves away from zero; NaN and negatives give 0
    return 1 if d == 0 else min(d, n - 1)


def reference(bases, k_neighbors, fraction, seed, x, y, x_new):
    """Labels and vote shares computed from the rule itself."""
    n, n_classes = len(y), int(y.max()) + 1
    order = shuffled(n, seed)
    d = dsel_size(n, fraction)
    dsel, train = order[:d], order[d:]
    models = []
    for b in bases:
        m = CLASSES[b]()
        m.fit(x[train], y[train])
        models.append(m)
    dsel_pred = [m.predict(x[dsel]) for m in models]
    k = min(k_neighbors, d)
    labels, proba = [], []
    for q in x_new:
        dist = np.sqrt(((x[dsel] - q) ** 2).sum(axis=1))
        near = np.argsort(dist, kind="stable")[:k]
        competent = [b for b in range(len(models)) if all(dsel_pred[b][j] == y[dsel][j] for j in near)]
        voters = competent or list(range(len(models)))
        votes = np.zeros(n_classes)
        for b in voters:
            votes[int(models[b].predict(q[None, :])[0])] += 1
        labels.append(max(range(n_classes), key=lambda c: (votes[c], c)))
        proba.append(votes / votes.sum())
    return np.array(labels, dtype=float), np.array(proba)


@pytest.mark.parametrize("bases, k_neighbors, fraction, seed", [
    (["gaussian_nb", "logistic_regression", "knn"], 7, 0.3, 42),
    (["knn", "gaussian_nb"], 3, 0.5, 1),
    (["logistic_regression", "knn", "gaussian_nb"], 1000, 0.4, 5),  # every DSEL row is a neighbour
    (["gaussian_nb", "knn", "logistic_regression"], 0, 0.3, 2),  # no neighbour: a plain majority vote
])
def test_competent_bases_vote(bases, k_neighbors, fraction, seed):
    x, y = classification()
    x_new = np.random.default_rng(9).normal(size=(40, 3))
    m = ox.DynamicEnsemble(bases, k_neighbors=k_neighbors, dsel_fraction=fraction, seed=seed)
    m.fit(x, y)
    labels, proba = reference(bases, k_neighbors, fraction, seed, x, y, x_new)
    np.testing.assert_array_equal(m.predict(x_new), labels)
    np.testing.assert_array_equal(m.predict_proba(x_new), proba)


# (A share outside [0, 1] is refused: tests/core/test_param_domains.py.)
@pytest.mark.parametrize("n, fraction, dsel", [
    (10, 0.3, 3), (5, 0.3, 2), (5, 0.1, 1), (10, 0.0, 1), (10, 1.0, 9), (2, 0.3, 1), (2, 0.99, 1)])
def test_dsel_size(n, fraction, dsel):
    # The DSEL is the first d shuffled rows; with every DSEL row a neighbour, the predictions
    # depend on which rows were held out, so they agree with the rule's own split.
    assert dsel_size(n, fraction) == dsel
    x = np.random.default_rng(n).normal(size=(n, 2))
    y = (np.arange(n) % 2).astype(np.int64)
    bases = ["knn", "logistic_regression"]
    m = ox.DynamicEnsemble(bases, k_neighbors=100, dsel_fraction=fraction, seed=3)
    m.fit(x, y)
    labels, proba = reference(bases, 100, fraction, 3, x, y, x)
    np.testing.assert_array_equal(m.predict(x), labels)
    np.testing.assert_array_equal(m.predict_proba(x), proba)


def test_one_row_is_refused():
    m = ox.DynamicEnsemble(["knn"])
    with pytest.raises(ValueError) as e:
        m.fit(np.zeros((1, 2)), np.array([0]))
    assert str(e.value) == ("invalid parameter: DynamicEnsemble requires at least 2 samples to split into a training "
                            "set and a held-out DSEL")


def test_query_columns_must_match():
    x, y = classification()
    m = ox.DynamicEnsemble(["knn"])
    m.fit(x, y)
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((2, 4)))
    assert str(e.value) == "dimension mismatch: expected 3, got 4"


def test_nan_queries_fall_back_to_every_base():
    x, y = classification()
    m = ox.DynamicEnsemble(["gaussian_nb", "logistic_regression", "knn"], k_neighbors=3)
    m.fit(x, y)
    q = np.full((2, 3), np.nan)
    assert m.predict_proba(q).shape == (2, 3)


@pytest.mark.parametrize("call, error, message", [
    (lambda: ox.DynamicEnsemble([]), RuntimeError, "DynamicEnsemble requires at least 1 base learner"),
    (lambda: ox.DynamicEnsemble(["knn"]).set_params(base_learners=[]), ValueError,
     "DynamicEnsemble requires at least 1 base learner"),
])
def test_empty_base_lists_are_refused(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error and str(e.value) == message


def test_set_params_keeps_the_old_list_on_failure():
    m = ox.DynamicEnsemble(["knn"])
    with pytest.raises(ValueError):
        m.set_params(k_neighbors=3, base_learners=[])
    assert m.get_params() == {"base_learners": ["knn"], "k_neighbors": 3, "dsel_fraction": 0.3, "seed": 42}


def test_knora_e_of_deslib_on_breast_cancer(held_out):
    des = pytest.importorskip("deslib.des")
    tree = pytest.importorskip("sklearn.tree")
    nb = pytest.importorskip("sklearn.naive_bayes")
    x, y, x_test, y_test = held_out("load_breast_cancer", 7)
    ours = ox.DynamicEnsemble(["decision_tree", "gaussian_nb", "knn"])
    ours.fit(x, y.astype(np.int64))
    cut = len(y) * 7 // 10
    pool = [tree.DecisionTreeClassifier(random_state=0).fit(x[:cut], y[:cut]), nb.GaussianNB().fit(x[:cut], y[:cut])]
    try:
        peer = des.KNORAE(pool, k=7).fit(x[cut:], y[cut:])
        peer_acc = np.mean(peer.predict(x_test) == y_test)
    except AttributeError as e:  # deslib releases that predate the installed scikit-learn
        pytest.skip(f"deslib does not run with this scikit-learn: {e}")
    compare("dynamic ensemble accuracy", np.mean(ours.predict(x_test) == y_test), peer_acc)
