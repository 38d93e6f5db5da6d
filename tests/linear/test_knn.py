"""KNearestNeighbors: the neighbour search (distance, order of equal and NaN
distances, partial selection against a full stable sort) and the search a
model keeps for later calls, votes and means, k = 0, the two records with
their load-time checks, and scikit-learn's brute-force neighbours as the
peer."""

import threading

import numpy as np
import pytest

import _orvex
from model_records import array, saved, write_model
from peers import compare

KNN = _orvex.KNearestNeighbors


def fitted(x, y, k=5):
    m = KNN(k)
    m.fit(np.asarray(x, dtype=np.float64), np.asarray(y))
    return m


def reference_means(x_train, targets, queries, k):
    """Means of the k nearest targets, nearest first, with the distances
    summed column by column and ordered by a full stable sort (NaN last)."""
    out = []
    for q in queries:
        sq = np.zeros(len(x_train))
        for j in range(x_train.shape[1]):
            with np.errstate(over="ignore", invalid="ignore"):
                sq = sq + (x_train[:, j] - q[j]) ** 2
        order = np.argsort(np.sqrt(sq), kind="stable")[:k]
        total = 0.0
        for i in order:
            total += targets[i]
        out.append(total / len(order))
    return out


@pytest.mark.parametrize("k", [1, 4, 8, 37, 1000])
def test_partial_selection_matches_a_full_stable_sort(k):
    # Integer points give many equal distances, so the cut-off and the order
    # among equals matter; sizes are not multiples of the search blocks.
    rng = np.random.default_rng(k)
    x = rng.integers(0, 4, size=(203, 3)).astype(np.float64)
    targets = rng.normal(size=203)
    queries = rng.integers(-1, 5, size=(71, 3)).astype(np.float64)
    m = fitted(x, targets, k)
    np.testing.assert_array_equal(m.predict(queries), reference_means(x, targets, queries, k))


@pytest.mark.parametrize("k", [1, 7, 2000])
@pytest.mark.parametrize("cols", [1, 2, 12, 13, 30])
def test_tree_and_scan_find_the_rows_of_a_full_stable_sort(cols, k):
    # Few columns search a k-d tree, many scan every row; both must give the
    # scan's rows in its order. Integer points and duplicated rows tie at the
    # cut-off, huge values make infinite distances that tie too, and some
    # queries hold NaN or an infinity. More queries than one thread's share.
    rng = np.random.default_rng(cols * 10 + k)
    x = rng.integers(0, 3, size=(600, cols)).astype(np.float64)
    x[300:400] = x[:100]
    x[450:460] *= 1e200
    targets = rng.normal(size=600)
    queries = rng.integers(-1, 4, size=(700, cols)).astype(np.float64)
    queries[5, 0] = np.nan
    queries[6] = np.inf
    queries[7, -1] = -np.inf
    queries[8] *= 1e200
    np.testing.assert_array_equal(fitted(x, targets, k).predict(queries), reference_means(x, targets, queries, k))


def tied_problem(cols, seed):
    """Integer training points (ties at every cut-off), their targets, and
    queries with ties, NaN and infinities."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 3, size=(500, cols)).astype(np.float64)
    queries = rng.integers(-1, 4, size=(300, cols)).astype(np.float64)
    queries[5, 0], queries[6] = np.nan, np.inf
    return x, rng.normal(size=500), queries


# Few finite columns search a k-d tree; an infinite training value or many
# columns scan.
@pytest.mark.parametrize("cols, infinite", [(3, False), (3, True), (20, False)], ids=["tree", "scan-inf", "scan-wide"])
def test_the_search_a_model_keeps_answers_every_later_call(cols, infinite, tmp_path):
    # The first prediction builds the search over the training rows and
    # later ones reuse it: calls of one row, of none and of many, on the
    # model, on a loaded copy and after a new fit, each answer as a fresh
    # model would.
    x, t, queries = tied_problem(cols, cols)
    if infinite:
        x[7, 1] = np.inf
    m = fitted(x, t, 7)
    for q in (queries[:1], queries, queries[:0], queries[40:41], queries[::-1]):
        np.testing.assert_array_equal(m.predict(q), reference_means(x, t, q, 7))
    if not infinite:
        m.save(str(tmp_path / "m.json"))
        loaded = KNN.load(str(tmp_path / "m.json"))
        for q in (queries[:1], queries):
            np.testing.assert_array_equal(loaded.predict(q), reference_means(x, t, q, 7))
    x2, t2, _ = tied_problem(cols, cols + 1)
    m.fit(x2, t2)
    np.testing.assert_array_equal(m.predict(queries), reference_means(x2, t2, queries, 7))


def test_first_predictions_on_several_threads_share_one_scan():
    # Threads that all make the model's first prediction at once wait for
    # one search and read it; each gets what a single call gets. The
    # contract table races every class on few columns (the k-d tree); many
    # columns keep the scan's blocked rows instead.
    x, t, queries = tied_problem(20, 9)
    y = (t > 0).astype(np.int64)
    expected = fitted(x, y, 7).predict_proba(queries)
    m = fitted(x, y, 7)
    start, got = threading.Barrier(6), [None] * 6

    def run(i):
        start.wait()
        got[i] = m.predict_proba(queries)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for g in got:
        np.testing.assert_array_equal(g, expected)


@pytest.mark.parametrize(
    "x, y, k, query, value",
    [
        # Equal distances at the cut-off: the lower rows are taken.
        ([[1.0], [-1.0], [1.0], [2.0]], [10.0, 20.0, 40.0, 80.0], 2, [0.0], 15.0),
        # k above the row count: the mean of every target.
        ([[0.0], [1.0], [2.0]], [1.0, 2.0, 6.0], 10, [5.0], 3.0),
        # A training row reproduces its own target; among duplicates the first.
        ([[0.0], [3.0], [3.0]], [1.0, 2.0, 4.0], 1, [3.0], 2.0),
        # A NaN or infinite query is equally far from every row: the first rows.
        ([[0.0], [1.0], [2.0]], [1.0, 2.0, 6.0], 2, [np.nan], 1.5),
        ([[0.0], [1.0], [2.0]], [1.0, 2.0, 6.0], 2, [-np.inf], 1.5),
        # inf - inf gives one NaN distance among infinite ones: it ranks last.
        ([[np.inf], [0.0], [1.0]], [1.0, 2.0, 6.0], 1, [np.inf], 2.0),
    ],
    ids=["cut-off-tie", "k-above-rows", "duplicate", "nan-query", "inf-query", "nan-among-inf"],
)
def test_regression_neighbours(x, y, k, query, value):
    np.testing.assert_array_equal(fitted(x, y, k).predict(np.array([query])), [value])


@pytest.mark.parametrize(
    "y, k, proba, label",
    [
        ([0, 1, 1, 0, 2], 3, [1 / 3, 2 / 3, 0.0], 1),
        ([0, 1, 1, 0, 2], 4, [0.5, 0.5, 0.0], 1),  # equal votes: the higher class
        ([0, 1, 1, 0, 2], 9, [0.4, 0.4, 0.2], 1),  # k above the rows: class shares
        ([2, 0, 0, 0, 0], 1, [0.0, 0.0, 1.0], 2),
    ],
)
def test_votes_and_probabilities(y, k, proba, label):
    m = fitted([[0.0], [1.0], [2.0], [3.0], [4.0]], np.array(y), k)
    np.testing.assert_array_equal(m.predict_proba(np.array([[0.1]])), [proba])
    np.testing.assert_array_equal(m.predict(np.array([[0.1]])), [label])


def test_zero_k_is_refused_at_fit_and_the_earlier_model_kept():
    m = fitted([[0.0], [1.0]], np.array([0, 1]), k=1)
    m.set_params(k=0)
    assert m.get_params() == {"k": 0}
    for y in (np.array([0, 1]), np.array([0.5, 1.5])):
        with pytest.raises(ValueError) as e:
            m.fit(np.array([[0.0], [1.0]]), y)
        assert str(e.value) == ("invalid parameter: knn k must be at least 1 (got 0): with no neighbours there is "
                                "nothing to vote on or average")
    np.testing.assert_array_equal(m.predict(np.array([[0.9]])), [1.0])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sample_weight": [1.0, 1.0]},
         "invalid parameter: KNearestNeighbors does not support sample weights yet; remove with_weights() or use a "
         "weight-aware learner"),
        ({}, "invalid parameter: NaN found at row 1, column 0"),
    ],
)
def test_fit_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        KNN().fit(np.array([[0.0], [np.nan]]), np.array([0, 1]), **kwargs)
    assert str(e.value) == message


def test_class_surface():
    assert KNN(3).get_params() == KNN(k=3).get_params() == {"k": 3}
    assert KNN(True).get_params() == {"k": 1}
    with pytest.raises(TypeError) as e:
        KNN(2.5)
    assert str(e.value).startswith("argument 'k': ")
    with pytest.raises(OverflowError):
        KNN(-1)
    with pytest.raises(TypeError) as e:
        KNN().set_params(k=2.5)
    assert not str(e.value).startswith("argument")
    m = fitted([[0.0], [1.0]], [0.5, 1.5])
    with pytest.raises(RuntimeError) as e:
        m.predict_proba(np.zeros((1, 1)))
    assert str(e.value) == "No probabilities available"
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((1, 2)))
    assert str(e.value) == "dimension mismatch: expected 1, got 2"


def test_records_keep_the_data_and_k(tmp_path):
    x = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.5]])
    classifier = fitted(x, np.array([0, 2, 2]), k=3)
    rec = saved(classifier, tmp_path / "c.json")
    assert rec == {"model_type": "KnnClassifier", "features": array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.5]]),
                   "target": [0, 2, 2], "n_classes": 3, "k": 3}
    assert list(rec) == ["model_type", "features", "target", "n_classes", "k"]
    rec = saved(fitted(x, np.array([1.0, -2.0, 0.5]), k=2), tmp_path / "r.json")
    assert list(rec) == ["model_type", "features", "target", "k"]
    assert rec["target"] == [1.0, -2.0, 0.5] and rec["k"] == 2

    # The loaded object reports the default k and predicts with the stored one.
    loaded = KNN.load(str(tmp_path / "c.json"), is_classif=True)
    assert loaded.get_params() == {"k": 5}
    np.testing.assert_array_equal(loaded.predict_proba(x), classifier.predict_proba(x))
    np.testing.assert_array_equal(loaded.predict_proba(x[:1]), [[1 / 3, 0.0, 2 / 3]])
    path = str(tmp_path / "c.json")
    with pytest.raises(ValueError) as e:
        KNN.load(path)
    assert str(e.value) == f"expected a 'KnnRegressor' model in {path}, found 'KnnClassifier'"


CLASSIFIER = {"model_type": "KnnClassifier", "features": array([[0.0], [1.0]]), "target": [0, 1], "n_classes": 2, "k": 1}
REGRESSOR = {"model_type": "KnnRegressor", "features": array([[0.0], [1.0]]), "target": [3.0, 4.0], "k": 1}


@pytest.mark.parametrize(
    "model, is_classif, message",
    [
        (dict(CLASSIFIER, target=[0, 2]), True, "KnnClassifier: label 2 of row 1 is not below 2 classes"),
        (dict(CLASSIFIER, target=[0]), True, "KnnClassifier: 1 targets for 2 training rows"),
        (dict(CLASSIFIER, n_classes=0), True, "KnnClassifier: a classifier needs at least one class"),
        (dict(CLASSIFIER, n_classes=2**20 + 1), True,
         "KnnClassifier: n_classes 1048577 exceeds the limit of 1048576 classes (labels 0 to 1048575)"),
        (dict(CLASSIFIER, k=0), True, "KnnClassifier: k must be at least 1"),
        (dict(REGRESSOR, features=array([], [0, 1]), target=[]), False, "KnnRegressor: no training rows"),
        (dict(REGRESSOR, target=[3.0, 4.0, 5.0]), False, "KnnRegressor: 3 targets for 2 training rows"),
        (dict(REGRESSOR, features={"v": 2, "dim": [2, 1], "data": [0.0, 1.0]}), False, "unknown array version: 2"),
        (dict(REGRESSOR, features=array([0.0, 1.0], [2, 2])), False, "data and dimension must match in size"),
        (dict(REGRESSOR, features=array([0.0, 1.0], [2**62, 4])), False, "data and dimension must match in size"),
        ({k: v for k, v in REGRESSOR.items() if k != "target"}, False, "missing field `target`"),
        (["KnnClassifier", array([[0.0]]), [0], 1], True,
         "invalid length 3, expected struct TrainedKnnClassifier with 4 elements"),
        (["KnnRegressor", array([[0.0]]), [0.0]], False,
         "invalid length 2, expected struct TrainedKnnRegressor with 3 elements"),
    ],
    ids=["label-too-high", "short-target", "no-class", "too-many-classes", "zero-k", "no-rows", "long-target", "array-version",
         "data-size", "dim-overflow", "missing", "short-classifier-array", "short-regressor-array"],
)
def test_unusable_records_are_refused_at_load(tmp_path, model, is_classif, message):
    with pytest.raises(RuntimeError) as e:
        KNN.load(write_model(tmp_path / "m.json", model), is_classif=is_classif)
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


@pytest.mark.parametrize(
    "model, is_classif, expected",
    [
        (dict(CLASSIFIER, extra={"a": 1}), True, [0.0, 1.0]),
        (["KnnClassifier", array([[0.0], [1.0]]), [0, 1], 2, 1], True, [0.0, 1.0]),
        (["KnnRegressor", array([[0.0], [1.0]]), [3.0, 4.0], 1], False, [3.0, 4.0]),
    ],
    ids=["extra-key", "classifier-array", "regressor-array"],
)
def test_hand_made_records_load(tmp_path, model, is_classif, expected):
    m = KNN.load(write_model(tmp_path / "m.json", model), is_classif=is_classif)
    np.testing.assert_array_equal(m.predict(np.array([[0.2], [0.8]])), expected)


@pytest.mark.parametrize("k", [1, 5, 15])
def test_matches_scikit_learn_brute_force(k):
    neighbors = pytest.importorskip("sklearn.neighbors")
    rng = np.random.default_rng(k)
    x = rng.normal(size=(400, 5))
    y = (x[:, 0] + x[:, 1] ** 2 > 0.5).astype(np.int64)
    x_test = rng.normal(size=(150, 5))
    # Odd k and two classes: no equal votes, whose tie rule differs.
    peer = neighbors.KNeighborsClassifier(n_neighbors=k, algorithm="brute").fit(x, y)
    ours = fitted(x, y, k)
    np.testing.assert_array_equal(ours.predict(x_test), peer.predict(x_test))
    compare("knn probabilities", ours.predict_proba(x_test), peer.predict_proba(x_test))
    target = x[:, 2] * 3 + rng.normal(size=400)
    peer_r = neighbors.KNeighborsRegressor(n_neighbors=k, algorithm="brute").fit(x, target)
    compare("knn regression", fitted(x, target, k).predict(x_test), peer_r.predict(x_test))
