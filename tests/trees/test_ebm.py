"""EBM: the class surface, cyclic boosting of one-feature trees, the
intercept (finite also for one-class data), importances from the shape
trees, model files with their load-time checks, and a sanity comparison with
scikit-learn's gradient boosting (and InterpretML's EBM when installed) on
scikit-learn's bundled data sets."""

import numpy as np
import pytest

import _orvex
from booster_records import LN_1E15, nodes, rmse, saved, sklearn_split, write_model
from peers import compare

EBM = _orvex.EBM

WEIGHTS_REFUSED = (
    "invalid parameter: EBM does not support sample weights yet; remove with_weights() or use a weight-aware "
    "learner"
)
THREE_CLASSES = (
    "invalid parameter: EBM only supports binary classification (got 3 classes) -- multiclass would need one EBM "
    "per class (one-vs-rest), not implemented; the previous behavior silently treated any target as binary"
)


@pytest.fixture(scope="module")
def reg_data():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200, 3))
    y = np.sin(x[:, 0]) + 0.5 * x[:, 1] + 0.1 * rng.normal(size=200)
    return x, y


def leaf_abs_sum(tree):
    """|leaf values| added along the tree's structure (left + right), with an
    explicit post-order stack."""
    stack, done = [(tree, False)], []
    while stack:
        n, expanded = stack.pop()
        if "Leaf" in n:
            done.append(abs(n["Leaf"]["Value"]))
        elif expanded:
            right, left = done.pop(), done.pop()
            done.append(left + right)
        else:
            stack.append((n, True))
            stack.append((n["Split"]["right"], False))
            stack.append((n["Split"]["left"], False))
    return done[0]


def fitted(m, x, y):
    m.fit(x, y)
    return m


# ---------------------------------------------------------------- surface


def test_max_depth_is_never_none():
    with pytest.raises(TypeError):
        EBM(max_depth=None)


@pytest.mark.parametrize(
    "labels, weights, nan, message",
    [
        ([0, 1, 0, 1], np.ones(4), True, WEIGHTS_REFUSED),  # weights first, before the NaN scan
        ([0.0, 1.0, 2.0, 3.0], np.ones(4), False, WEIGHTS_REFUSED),
        ([0, 1, 2, 1], None, True, "invalid parameter: NaN found at row 2, column 0"),  # NaN before classes
        ([0, 1, 2, 1], None, False, THREE_CLASSES),
        ([0, 1, 0, 1], [1.0, -1.0, 1.0, 1.0], False, "sample_weight[1] is -1; sample weights must be >= 0"),
    ],
)
def test_fit_refusals(labels, weights, nan, message):
    x = np.zeros((4, 2))
    if nan:
        x[2, 0] = np.nan
    with pytest.raises(ValueError) as e:
        EBM().fit(x, np.array(labels), sample_weight=weights)
    assert str(e.value) == message


def test_predictions_by_task_kind(reg_data):
    x, y = reg_data
    reg = EBM(n_rounds=20)
    reg.fit(x, y)
    with pytest.raises(RuntimeError) as e:
        reg.predict_proba(x)
    assert str(e.value) == "No probabilities available"
    clf = EBM(n_rounds=20, learning_rate=0.1)
    labels = (y > 0).astype(np.int64)
    clf.fit(x, labels)
    pred = clf.predict(x)
    assert set(np.unique(pred)) <= {0.0, 1.0} and (pred == labels).mean() > 0.85
    proba = clf.predict_proba(x)
    assert proba.shape == (200, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-15)
    np.testing.assert_array_equal(pred, (proba[:, 1] >= 0.5).astype(float))
    with pytest.raises(ValueError) as e:
        clf.predict(x[:, :2])
    assert str(e.value) == "dimension mismatch: expected 3, got 2"


# ---------------------------------------------------------------- training rules


def test_each_feature_fits_the_residuals_left_by_the_features_before_it(tmp_path):
    # One round of depth-1 trees at learning rate 1: feature 1's tree must see
    # the residuals after feature 0's tree, not those of the round's start.
    x = np.array([[0, 0], [0, 0], [0, 1], [1, 0], [1, 1], [1, 1]], dtype=np.float64)
    y = np.array([1.0, 2.0, 6.0, 3.0, 8.0, 9.0])
    m = EBM(n_rounds=1, learning_rate=1.0, max_depth=1)
    m.fit(x, y)
    start = y.mean()
    f0 = np.where(x[:, 0] <= 0.5, y[:3].mean(), y[3:].mean()) - start
    r = y - start - f0
    f1 = np.where(x[:, 1] <= 0.5, r[x[:, 1] == 0].mean(), r[x[:, 1] == 1].mean())
    np.testing.assert_allclose(m.predict(x), start + f0 + f1, rtol=1e-14)
    rec = saved(m, tmp_path / "m.json")
    assert rec["intercept"] == start
    thresholds = [t[0]["Split"]["threshold"] for t in rec["shape_trees"]]
    assert thresholds == [0.5, 0.5]


def test_record_layout(reg_data, tmp_path):
    x, y = reg_data
    m = EBM(n_rounds=7)
    m.fit(x, y)
    rec = saved(m, tmp_path / "m.json")
    assert list(rec) == ["model_type", "shape_trees", "intercept", "learning_rate", "feature_names",
                         "is_classifier", "n_classes"]
    assert [len(s) for s in rec["shape_trees"]] == [7, 7, 7]
    splits = [n["Split"] for s in rec["shape_trees"] for t in s for n in nodes(t) if "Split" in n]
    assert splits and all(sp["feature"] == 0 for sp in splits)
    assert (rec["is_classifier"], rec["n_classes"], rec["learning_rate"]) == (False, 0, 0.01)
    clf = EBM(n_rounds=1)
    clf.fit(x, (y > 0).astype(np.int64))
    rec = saved(clf, tmp_path / "c.json")
    assert (rec["is_classifier"], rec["n_classes"]) == (True, 2)


@pytest.mark.parametrize("labels, intercept, label", [([1] * 6, LN_1E15, 1.0), ([0] * 6, -LN_1E15, 0.0)])
def test_one_class_data_gives_a_finite_intercept_that_loads(tmp_path, labels, intercept, label):
    # All-zero labels used to give -inf, a model that saves but cannot load.
    x = np.arange(12, dtype=np.float64).reshape(6, 2)
    m = EBM(n_rounds=5)
    m.fit(x, np.array(labels))
    path = tmp_path / "m.json"
    assert saved(m, path)["intercept"] == intercept
    np.testing.assert_array_equal(m.predict(x), label)
    loaded = EBM.load(str(path), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))
    assert abs(m.predict_proba(x)[0, 1] - label) < 1e-14


def test_zero_rounds_predict_the_intercept(reg_data, tmp_path):
    x, y = reg_data
    m = EBM(n_rounds=0)
    m.fit(x, y)
    assert saved(m, tmp_path / "m.json")["shape_trees"] == [[], [], []]
    np.testing.assert_array_equal(m.predict(x), y.sum() / len(y))
    assert m.feature_importances_ is None
    clf = EBM(n_rounds=0)
    clf.fit(x, np.array([0, 1, 1, 1] * 50))
    np.testing.assert_allclose(clf.predict_proba(x[:1]), [[0.25, 0.75]], rtol=1e-15)


def test_depth_zero_and_constant_features_give_single_leaves(reg_data, tmp_path):
    x, y = reg_data
    x = x.copy()
    x[:, 2] = 4.0
    rec = saved(fitted(EBM(n_rounds=5, max_depth=0), x, y), tmp_path / "d0.json")
    assert all("Leaf" in t for s in rec["shape_trees"] for t in s)
    rec = saved(fitted(EBM(n_rounds=5), x, y), tmp_path / "c.json")
    assert all("Leaf" in t for t in rec["shape_trees"][2])
    assert any("Split" in t for t in rec["shape_trees"][0])


def test_importance_is_the_size_of_each_shape_function(reg_data, tmp_path):
    x, y = reg_data
    m = fitted(EBM(n_rounds=10), x, y)
    rec = saved(m, tmp_path / "m.json")
    sizes = np.array([sum(leaf_abs_sum(t) for t in s) for s in rec["shape_trees"]])
    imp = m.feature_importances_
    assert [name for name, _ in imp] == ["x0", "x1", "x2"]
    np.testing.assert_allclose([v for _, v in imp], sizes / sizes.sum(), rtol=1e-14)
    assert imp[0][1] > imp[2][1]  # feature 2 is noise


def test_constant_target_has_no_importances():
    m = fitted(EBM(n_rounds=3), np.random.default_rng(0).normal(size=(20, 2)), np.full(20, 3.0))
    assert m.feature_importances_ is None


def test_seed_does_not_change_the_model(reg_data, tmp_path):
    x, y = reg_data
    a = saved(fitted(EBM(n_rounds=5, seed=1), x, y), tmp_path / "a.json")
    b = saved(fitted(EBM(n_rounds=5, seed=12345), x, y), tmp_path / "b.json")
    assert a == b


def test_shape_trees_are_the_cart_trees_of_the_residuals(tmp_path):
    # Each round's tree must be the tree the CART builder grows on the one
    # column and the residuals left so far: the same splits, thresholds and
    # leaf values to the last bit. Repeated values (-0.0 among them) and
    # ties in the gain make the order of equal values matter.
    rng = np.random.default_rng(3)
    # Many rows per value, so that no best split leaves a single row (the
    # class's trees keep two, the decision tree's one).
    x = rng.integers(-6, 7, size=(1000, 2)) / 3
    x[::5, 0] = -0.0
    y = np.exp(x[:, 0]) * 100 + x[:, 1] ** 2 + rng.normal(size=1000)
    lr, depth = 0.3, 3
    rec = saved(fitted(EBM(n_rounds=3, learning_rate=lr, max_depth=depth), x, y), tmp_path / "ebm.json")
    score = np.full(1000, rec["intercept"])
    for r in range(3):
        for j in range(2):
            cart = fitted(_orvex.DecisionTree(max_depth=depth), x[:, [j]], y - score)
            assert rec["shape_trees"][j][r] == saved(cart, tmp_path / "tree.json")["root"], (r, j)
            score += cart.predict(x[:, [j]]) * lr
    # A root that stays a leaf averages its residuals in row order.
    rec = saved(fitted(EBM(n_rounds=1, max_depth=0), x, y), tmp_path / "ebm.json")
    assert rec["shape_trees"][0][0]["Leaf"]["Value"] == np.cumsum(y - rec["intercept"])[-1] / len(y)


# ---------------------------------------------------------------- model files


SPLIT = {"Split": {"feature": 0, "threshold": 1.0, "left": {"Leaf": {"Value": -1.0}},
                   "right": {"Leaf": {"Value": 3.0}}}}
RECORD = {"model_type": "EBM", "shape_trees": [[SPLIT], [{"Leaf": {"Value": 0.5}}]], "intercept": 1.0,
          "learning_rate": 0.5, "feature_names": ["a", "b"], "is_classifier": False, "n_classes": 0}


def test_loaded_record_walks_each_tree_on_its_own_feature(tmp_path):
    m = EBM.load(write_model(tmp_path / "m.json", RECORD))
    x = np.array([[1.0, 100.0], [np.nextafter(1.0, 2), -100.0], [np.nan, 0.0]])
    np.testing.assert_array_equal(m.predict(x), [1.0 - 0.5 + 0.25, 1.0 + 1.5 + 0.25, 1.0 + 1.5 + 0.25])
    assert m.feature_importances_ == [("a", 4.0 / 4.5), ("b", 0.5 / 4.5)]


def random_shape_tree(rng, cuts, depth):
    """A tree of `depth` levels whose thresholds are drawn from `cuts`, so
    that its subtrees need not order them as a grown tree would."""
    if depth == 0:
        return {"Leaf": {"Value": float(rng.normal())}}
    return {"Split": {"feature": 0, "threshold": float(rng.choice(cuts)),
                      "left": random_shape_tree(rng, cuts, depth - 1),
                      "right": random_shape_tree(rng, cuts, depth - 1)}}


def walk_value(tree, v):
    while "Split" in tree:
        tree = tree["Split"]["left"] if v <= tree["Split"]["threshold"] else tree["Split"]["right"]
    return tree["Leaf"]["Value"]


def test_prediction_adds_every_tree_of_every_feature_in_order(tmp_path):
    # Enough trees with enough distinct thresholds that a feature's trees
    # are looked up in several groups; rows at, just beside and between the
    # thresholds, beyond them, infinite and NaN, each predicted to the bit
    # of the walk that adds tree after tree.
    rng = np.random.default_rng(5)
    cuts = np.concatenate([np.round(rng.normal(size=40), 2), [0.0, -1e300, 1e300]])
    shapes = [[random_shape_tree(rng, cuts, d) for d in rng.integers(0, 5, size=n)] for n in (600, 3, 0)]
    record = dict(RECORD, shape_trees=shapes, feature_names=["a", "b", "c"], learning_rate=0.37, intercept=0.1)
    m = EBM.load(write_model(tmp_path / "m.json", record))
    values = np.concatenate([cuts, np.nextafter(cuts, np.inf), np.nextafter(cuts, -np.inf), rng.normal(size=50),
                             [np.inf, -np.inf, np.nan, -0.0]])
    x = np.stack([values, rng.permutation(values), rng.permutation(values)], axis=1)
    expected = []
    for row in x:
        s = 0.1
        for j, trees in enumerate(shapes):
            for t in trees:
                s += walk_value(t, row[j]) * 0.37
        expected.append(s)
    np.testing.assert_array_equal(m.predict(x).view(np.uint64), np.array(expected).view(np.uint64))
    # Row by row, every call after the first reading the lookups it made.
    ones = np.concatenate([m.predict(x[i:i + 1]) for i in range(len(x))])
    np.testing.assert_array_equal(ones.view(np.uint64), np.array(expected).view(np.uint64))


@pytest.mark.parametrize(
    "change, message",
    [
        ({"feature_names": ["a"]}, "EBM: 2 shape functions for 1 feature names"),
        ({"shape_trees": [[{"Split": dict(SPLIT["Split"], feature=1)}], []]}, "EBM: feature 0: tree 0 is malformed"),
        ({"shape_trees": [[{"Leaf": {"Class": [0, [1.0]]}}], []]}, "EBM: feature 0: tree 0 is malformed"),
        ({"intercept": None}, "invalid type: null"),
        ({"shape_trees": [SPLIT]}, "JSON error: "),
        ({"is_classifier": 1}, "JSON error: "),
    ],
)
def test_invalid_records_are_refused_at_load(tmp_path, change, message):
    with pytest.raises(RuntimeError) as e:
        EBM.load(write_model(tmp_path / "m.json", dict(RECORD, **change)))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


def test_missing_field_is_named(tmp_path):
    record = {k: v for k, v in RECORD.items() if k != "n_classes"}
    with pytest.raises(RuntimeError) as e:
        EBM.load(write_model(tmp_path / "m.json", record))
    assert str(e.value).startswith("JSON error: missing field `n_classes` at line ")


# ---------------------------------------------------------------- against peers


def test_classification_accuracy_is_near_sklearn_boosting():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_breast_cancer(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y.astype(np.int64))
    peer = ensemble.GradientBoostingClassifier(random_state=0).fit(xtr, ytr)
    ours = fitted(EBM(), xtr, ytr)
    compare("ebm accuracy", (ours.predict(xte) == yte).mean(), peer.score(xte, yte))


def test_regression_error_is_near_sklearn_boosting():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_diabetes(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y)
    peer = ensemble.GradientBoostingRegressor(random_state=0).fit(xtr, ytr)
    ours = fitted(EBM(), xtr, ytr)
    compare("ebm rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(xte), yte))


def test_accuracy_is_near_interpretml_ebm():
    glassbox = pytest.importorskip("interpret.glassbox")
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_breast_cancer(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y.astype(np.int64))
    # Additive terms only, like ours.
    peer = glassbox.ExplainableBoostingClassifier(interactions=0, outer_bags=1, random_state=0).fit(xtr, ytr)
    ours = fitted(EBM(), xtr, ytr)
    compare("ebm accuracy", (ours.predict(xte) == yte).mean(), (peer.predict(xte) == yte).mean())
