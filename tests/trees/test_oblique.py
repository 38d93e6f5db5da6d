"""ObliqueTree and ObliqueForest: training refusals, the split and leaf
rules seen through the saved records, bootstrap seeding, deep trees in model
files, the record reader's refusals, and accuracy next to scikit-learn."""

import json

import numpy as np
import pytest

import _orvex
from booster_records import nodes, rmse, saved, sklearn_split, write_model
from peers import compare

OT, OF = _orvex.ObliqueTree, _orvex.ObliqueForest
CLASSES = [OT, OF]


def no_weights(name):
    return (f"invalid parameter: {name} does not support sample weights yet; remove with_weights() or use a "
            "weight-aware learner")


def walk(tree, row):
    """The leaf a row reaches, walked over the JSON form."""
    n = tree
    while "Split" in n:
        s = n["Split"]
        value = -0.0
        for feature, weight in s["projection"]:
            value += weight * row[feature]
        n = s["left"] if value <= s["threshold"] else s["right"]
    return n["Leaf"]


def depth(tree):
    best, stack = 0, [(tree, 0)]
    while stack:
        n, d = stack.pop()
        best = max(best, d)
        if "Split" in n:
            stack += [(n["Split"]["left"], d + 1), (n["Split"]["right"], d + 1)]
    return best


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("cls", CLASSES)
def test_fit_refusals_and_a_failed_fit_keeps_the_model(cls, clf_data):
    x, y = clf_data
    with pytest.raises(ValueError) as e:
        cls().fit(x, y, sample_weight=np.ones(len(y)))
    assert str(e.value) == no_weights(cls.__name__)
    with pytest.raises(ValueError) as e:
        cls().fit(x, y, sample_weight=np.ones(3))  # the template's own check comes first
    assert str(e.value).startswith("sample_weight has 3 element(s)")
    m = cls(n_projections=3) if cls is OT else cls(n_estimators=4)
    m.fit(x, y)
    before = m.predict_proba(x)
    bad = x.copy()
    bad[3, 1] = np.nan
    with pytest.raises(ValueError) as e:
        m.fit(bad, y)
    assert str(e.value) == "invalid parameter: NaN found at row 3, column 1"
    np.testing.assert_array_equal(m.predict_proba(x), before)
    with pytest.raises(ValueError) as e:
        m.predict(x[:, :4])
    assert str(e.value) == "dimension mismatch: expected 5, got 4"


@pytest.mark.parametrize(
    "n_estimators, message",
    [
        (0, "invalid parameter: n_estimators must be at least 1; a forest without trees has nothing to predict from"),
        (2**60, "invalid parameter: n_estimators 1152921504606846976 is too large: storage for that many trees "
                "cannot be addressed"),
        (2**64 - 1, "invalid parameter: n_estimators 18446744073709551615 is too large: storage for that many "
                    "trees cannot be addressed"),
    ],
    ids=["zero", "2**60", "2**64-1"],
)
def test_tree_counts_refused_at_fit(reg_data, n_estimators, message):
    x, y = reg_data
    m = OF(n_estimators=n_estimators)
    with pytest.raises(ValueError) as e:
        m.fit(x, y)
    assert str(e.value) == message
    assert m.get_params()["n_estimators"] == n_estimators  # kept as given
    with pytest.raises(RuntimeError):
        m.predict(x)


# ---------------------------------------------------------------- trees


@pytest.mark.parametrize("cls", CLASSES)
def test_depth_zero_gives_single_leaves(cls, clf_data, tmp_path):
    # (No projections at all is refused: tests/core/test_param_domains.py.)
    x, y = clf_data
    m = cls(max_depth=0) if cls is OT else cls(n_estimators=3, max_depth=0)
    m.fit(x, y)
    assert m.feature_importances_ is None
    trees = [saved(m, tmp_path / "m.json")["root"]] if cls is OT else saved(m, tmp_path / "m.json")["trees"]
    assert all(list(t) == ["Leaf"] for t in trees)
    single = OT(max_depth=0)
    single.fit(x, y)
    share = np.bincount(y) / len(y)
    np.testing.assert_allclose(single.predict_proba(x[:2]), [share, share])
    assert set(single.predict(x)) == {float(np.argmax(share))}


def test_splits_leaves_and_importances_follow_the_record(clf_data, reg_data, tmp_path):
    x, y = clf_data
    m = OT(n_projections=4, seed=5)
    m.fit(x, y)
    rec = saved(m, tmp_path / "c.json")
    assert list(rec) == ["model_type", "root", "feature_names", "feature_importances", "n_classes", "is_classifier"]
    assert rec["n_classes"] == 2 and rec["is_classifier"] is True
    splits = [n["Split"] for n in nodes(rec["root"]) if "Split" in n]
    assert splits
    k = int(np.ceil(np.sqrt(x.shape[1])))  # 3 columns per projection for 5 features
    for s in splits:
        features = [f for f, _ in s["projection"]]
        assert len(features) == k and len(set(features)) == k
        assert {w for _, w in s["projection"]} <= {1.0, -1.0}
    used = {f for s in splits for f, _ in s["projection"]}
    imp = dict(m.feature_importances_)
    assert all((imp[f"x{j}"] > 0) == (j in used) for j in range(5))
    assert sum(imp.values()) == pytest.approx(1.0)
    for row in x[:40]:
        leaf = walk(rec["root"], row)["Class"]
        assert sum(leaf[1]) == pytest.approx(1.0)
        np.testing.assert_array_equal(m.predict_proba(row[None, :])[0], leaf[1])
        top = max(leaf[1])
        assert m.predict(row[None, :])[0] == max(c for c, p in enumerate(leaf[1]) if p == top) == leaf[0]

    xr, yr = reg_data
    r = OT(seed=1)
    r.fit(xr, yr)
    rrec = saved(r, tmp_path / "r.json")
    assert rrec["n_classes"] is None and rrec["is_classifier"] is False
    np.testing.assert_array_equal(r.predict(xr[:30]), [walk(rrec["root"], row)["Value"] for row in xr[:30]])


def test_constant_features_and_identical_targets_make_a_leaf():
    x = np.ones((20, 3))
    m = OT()
    m.fit(x, np.arange(20) % 2)  # no candidate: every projected value is equal
    np.testing.assert_array_equal(m.predict_proba(x[:1]), [[0.5, 0.5]])
    assert m.predict(x[:1])[0] == 1.0  # equal shares: the highest class
    r = OT()
    r.fit(np.random.default_rng(0).normal(size=(20, 3)), np.full(20, 2.5))
    assert r.feature_importances_ is None


@pytest.mark.parametrize("seed", [0, 2**64 - 2])
def test_tree_i_is_the_forest_of_seed_plus_i(reg_data, tmp_path, seed):
    x, y = reg_data
    big = OF(n_estimators=3, max_depth=4, seed=seed)
    big.fit(x, y)
    trees = saved(big, tmp_path / "big.json")["trees"]
    for i in range(3):
        one = OF(n_estimators=1, max_depth=4, seed=(seed + i) % 2**64)
        one.fit(x, y)
        assert saved(one, tmp_path / "one.json")["trees"] == [trees[i]]


def test_infinite_features_train_save_and_load(tmp_path):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(200, 2))
    x[::7, 0] = np.inf
    x[::11, 1] = -np.inf
    y = (x[:, 1] > 0).astype(np.int64)
    m = OF(n_estimators=5)
    m.fit(x, y)
    rec = saved(m, tmp_path / "m.json")
    assert all(np.isfinite(n["Split"]["threshold"]) for t in rec["trees"] for n in nodes(t) if "Split" in n)
    loaded = OF.load(str(tmp_path / "m.json"), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))


def test_deep_trees_save_and_load(tmp_path):
    # Splits peel off the largest targets, so the tree is a chain whose JSON
    # nests far deeper (two levels per tree level) than 127 levels.
    n = 300
    x = np.arange(n, dtype=np.float64)[:, None]
    y = 1.5 ** np.arange(n)
    m = OT(max_depth=10_000)
    m.fit(x, y)
    path = tmp_path / "deep.json"
    rec = saved(m, path)
    assert depth(rec["root"]) > 80
    loaded = OT.load(str(path))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


# ---------------------------------------------------------------- records

LEAF = {"Leaf": {"Class": [1, [0.25, 0.75]]}}
SPLIT = {"Split": {"projection": [[1, -1.0], [0, 1.0]], "threshold": 0.5, "left": {"Leaf": {"Class": [0, [1.0, 0.0]]}},
                   "right": LEAF}}


def tree_record(root, **change):
    rec = {"model_type": "ObliqueTree", "root": root, "feature_names": ["x0", "x1"],
           "feature_importances": [1.0, 1.0], "n_classes": 2, "is_classifier": True}
    rec.update(change)
    return rec


def test_hand_written_record_predicts_and_writes_back(tmp_path):
    rec = tree_record(SPLIT, note="ignored")
    rec["root"] = {"Split": dict(SPLIT["Split"], comment=1)}
    m = OT.load(write_model(tmp_path / "m.json", rec), is_classif=True)
    # x0 - x1 <= 0.5 goes left; a NaN projection goes right
    np.testing.assert_array_equal(m.predict(np.array([[1.0, 0.5], [2.0, 0.0], [np.nan, 0.0]])), [0.0, 1.0, 1.0])
    np.testing.assert_array_equal(m.predict_proba(np.array([[2.0, 0.0]])), [[0.25, 0.75]])
    out = saved(m, tmp_path / "again.json")
    assert out == tree_record(SPLIT)
    # the array forms of the record and of a Split body read the same
    arr = ["ObliqueTree", {"Split": [SPLIT["Split"][k] for k in ("projection", "threshold", "left", "right")]},
           ["x0", "x1"], [1.0, 1.0], 2, True]
    with open(tmp_path / "arr.json", "w") as f:
        json.dump({"format_version": 1, "orvex_version": "3.2.0", "model": arr}, f)
    np.testing.assert_array_equal(OT.load(str(tmp_path / "arr.json")).predict(np.array([[2.0, 0.0]])), [1.0])


def test_forest_record_averages_its_trees(tmp_path):
    other = {"Leaf": {"Class": [0, [0.75, 0.25]]}}
    rec = {"model_type": "ObliqueForest", "trees": [LEAF, other], "feature_names": ["x0"],
           "feature_importances": [0.0], "is_classifier": True, "n_classes": 2}
    m = OF.load(write_model(tmp_path / "m.json", rec), is_classif=True)
    np.testing.assert_array_equal(m.predict_proba(np.zeros((1, 1))), [[0.5, 0.5]])
    assert m.predict(np.zeros((1, 1)))[0] == 1.0
    assert m.feature_importances_ is None
    reg = {"model_type": "ObliqueForest", "trees": [{"Leaf": {"Value": 1.0}}, {"Leaf": {"Value": 4.0}}],
           "feature_names": ["x0"], "feature_importances": [0.0], "is_classifier": False}  # no n_classes: none
    np.testing.assert_array_equal(OF.load(write_model(tmp_path / "r.json", reg)).predict(np.zeros((2, 1))),
                                  [2.5, 2.5])


def random_oblique_tree(rng, depth, leaf):
    """A tree of `depth` levels whose splits combine 0 to 3 columns of 3 with
    any weights, some written with "right" before "left"."""
    if depth == 0:
        return {"Leaf": leaf(rng)}
    projection = [[int(f), float(rng.choice([1.0, -1.0, 0.5, -3.0, 1e300]))]
                  for f in rng.permutation(3)[:rng.integers(0, 4)]]
    left, right = random_oblique_tree(rng, depth - 1, leaf), random_oblique_tree(rng, depth - 1, leaf)
    body = {"projection": projection, "threshold": float(rng.normal())}
    body.update({"right": right, "left": left} if rng.integers(2) else {"left": left, "right": right})
    return {"Split": body}


@pytest.mark.parametrize("is_classif", [True, False])
def test_forest_predictions_are_the_walks_of_every_tree_in_order(tmp_path, is_classif):
    # More rows than one block of the walk, rows at NaN and both infinities,
    # trees of several depths and projection lengths: each row's prediction
    # to the bit of adding the leaves tree after tree, then dividing.
    rng = np.random.default_rng(9)

    def leaf(r):
        if not is_classif:
            return {"Value": float(r.normal() * 100)}
        p = r.dirichlet([1, 1, 1])
        return {"Class": [int(np.argmax(p)), [float(v) for v in p]]}

    trees = [random_oblique_tree(rng, int(d), leaf) for d in rng.integers(0, 7, size=12)]
    rec = {"model_type": "ObliqueForest", "trees": trees, "feature_names": ["x0", "x1", "x2"],
           "feature_importances": [1.0, 1.0, 1.0], "n_classes": 3 if is_classif else None,
           "is_classifier": is_classif}
    m = OF.load(write_model(tmp_path / "m.json", rec), is_classif=is_classif)
    x = rng.normal(size=(700, 3))
    x[::9, 0], x[::13, 1], x[::17, 2] = np.nan, np.inf, -np.inf
    with np.errstate(invalid="ignore", over="ignore"):  # inf - inf and 1e300 * 1e3 in the projections
        leaves = [[walk(t, row) for t in trees] for row in x]
    if is_classif:
        expected = []
        for row_leaves in leaves:
            acc = [0.0, 0.0, 0.0]
            for lf in row_leaves:
                acc = [a + f for a, f in zip(acc, lf["Class"][1])]
            expected.append([a / len(trees) for a in acc])
        got = m.predict_proba(x)
        np.testing.assert_array_equal(got.view(np.uint64), np.array(expected).view(np.uint64))
        # the largest share, ties to the higher class
        np.testing.assert_array_equal(m.predict(x), [2 - np.argmax(p[::-1]) for p in got])
    else:
        expected = []
        for row_leaves in leaves:
            v = 0.0
            for lf in row_leaves:
                v += lf["Value"]
            expected.append(v / len(trees))
        np.testing.assert_array_equal(m.predict(x).view(np.uint64), np.array(expected).view(np.uint64))


@pytest.mark.parametrize(
    "record, message",
    [
        (tree_record(None), "invalid type: null, expected string or map"),
        ({k: v for k, v in tree_record(SPLIT).items() if k != "root"}, "missing field `root`"),
        (tree_record({"Leaf": LEAF["Leaf"], "Split": SPLIT["Split"]}),
         "invalid value: map, expected map with a single key"),
        (tree_record({"Branch": {}}), "unknown variant `Branch`, expected `Leaf` or `Split`"),
        (tree_record({"Leaf": {"Mean": 1.0}}), "unknown variant `Mean`, expected `Class` or `Value`"),
        (tree_record("Split"), "invalid type: unit variant, expected struct variant"),
        (tree_record({"Leaf": "Class"}), "invalid type: unit variant, expected tuple variant"),
        (tree_record({"Split": [[[0, 1.0]], 0.5, LEAF]}),
         "invalid length 3, expected struct variant ObliqueNode::Split with 4 elements"),
        (tree_record({"Leaf": {"Class": [1]}}), "invalid length 1, expected tuple variant ObliqueLeaf::Class with 2 elements"),
        (tree_record({"Leaf": {"Class": [1, [0.5, 0.5], 3]}}), "invalid length 3, expected 2 elements in sequence"),
        (tree_record({"Split": dict(SPLIT["Split"], threshold=None)}), "invalid type: null, expected f64"),
        (tree_record({"Split": dict(SPLIT["Split"], projection=[[0, 1.0, 2]])}),
         "invalid length 3, expected a tuple of size 2"),
        (tree_record({"Split": dict(SPLIT["Split"], projection=[[-1, 1.0]])}), "invalid value: integer `-1`"),
        (["ObliqueTree", LEAF, ["x0"]], "invalid length 2, expected struct TrainedObliqueTree with 5 elements"),
        (tree_record(SPLIT, feature_names=["x0"], feature_importances=[1.0]),
         "ObliqueTree: a projection uses feature 1, but the model has 1 feature(s)"),
        (tree_record(SPLIT, feature_importances=[1.0]), "ObliqueTree: 1 feature importance(s) for 2 feature name(s)"),
        (tree_record(SPLIT, n_classes=None), "ObliqueTree: a classifier needs n_classes of at least 1"),
        (tree_record(SPLIT, n_classes=3), "ObliqueTree: a class leaf has 2 frequencies for 3 class(es)"),
        (tree_record({"Leaf": {"Class": [2, [0.5, 0.5]]}}),
         "ObliqueTree: a class leaf predicts class 2, but the model has 2 class(es)"),
        (tree_record({"Leaf": {"Value": 1.0}}), "ObliqueTree: a classification tree holds a value leaf"),
        (tree_record(LEAF, is_classifier=False), "ObliqueTree: a regression tree holds a class leaf"),
        ({"model_type": "ObliqueForest", "trees": [], "feature_names": [], "feature_importances": [],
          "is_classifier": False}, "ObliqueForest: the forest has no trees"),
        ({"model_type": "ObliqueForest", "trees": [{"Leaf": {"Value": 1.0}}, LEAF], "feature_names": [],
          "feature_importances": [], "is_classifier": False}, "ObliqueForest tree 1: a regression tree holds a class leaf"),
    ],
)
def test_reader_refusals(tmp_path, record, message):
    path = tmp_path / "m.json"
    with open(path, "w") as f:
        json.dump({"format_version": 1, "orvex_version": "3.2.0", "model": record}, f)
    cls = OF if (record["model_type"] if isinstance(record, dict) else record[0]) == "ObliqueForest" else OT
    with pytest.raises(RuntimeError) as e:
        cls.load(str(path))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


# ---------------------------------------------------------------- against scikit-learn


@pytest.mark.parametrize("loader", ["load_breast_cancer", "load_wine"])
def test_classification_accuracy_next_to_sklearn(loader):
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = getattr(datasets, loader)(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x.astype(np.float64), y.astype(np.int64))
    peer = ensemble.RandomForestClassifier(n_estimators=100, max_depth=10, random_state=0).fit(xtr, ytr)
    ours = OF()
    ours.fit(xtr, ytr)
    compare("oblique accuracy", (ours.predict(xte) == yte).mean(), peer.score(xte, yte))


def test_regression_error_next_to_sklearn():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_diabetes(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y)
    peer = ensemble.RandomForestRegressor(n_estimators=100, max_depth=10, random_state=0).fit(xtr, ytr)
    ours = OF()
    ours.fit(xtr, ytr)
    compare("oblique rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(xte), yte))
