"""MondrianForest: training refusals and the lifetime message's number
forms, online growth seen through the saved records, seeding, deep trees in
model files, the size limit of saved forests, the record reader's refusals,
and accuracy next to scikit-learn."""

import json
import pathlib

import numpy as np
import pytest

import _orvex
from booster_records import saved, sklearn_split, write_model
from peers import compare

MF = _orvex.MondrianForest
LIFETIME = "invalid parameter: mondrian lifetime must be non-negative (infinity, the default, is valid), got {}"
TOO_LARGE = ("JSON error: cannot save a model file of more than 100000000 bytes: files over 100000000 bytes cannot be "
             "loaded")


def nodes(tree):
    out, stack = [], [tree]
    while stack:
        n = stack.pop()
        out.append(n)
        if "Split" in n["kind"]:
            stack += [n["kind"]["Split"]["right"], n["kind"]["Split"]["left"]]
    return out


def leaves(tree):
    return [n for n in nodes(tree) if "Leaf" in n["kind"]]


def depth(tree):
    best, stack = 0, [(tree, 0)]
    while stack:
        n, d = stack.pop()
        best = max(best, d)
        if "Split" in n["kind"]:
            stack += [(n["kind"]["Split"]["left"], d + 1), (n["kind"]["Split"]["right"], d + 1)]
    return best


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "lifetime, shown",
    [(-1.0, "-1"), (-0.5, "-0.5"), (float("nan"), "NaN"), (float("-inf"), "-inf"), (-1e-20, "-0.00000000000000000001"),
     (-2.5e20, "-250000000000000000000"), (-0.0 - 1e-300 * 0 - 3, "-3")],
)
def test_lifetime_refused_at_fit_with_its_number_form(clf_data, lifetime, shown):
    x, y = clf_data
    m = MF(lifetime=lifetime)
    assert m.get_params()["lifetime"] == lifetime or np.isnan(lifetime)
    with pytest.raises(ValueError) as e:
        m.fit(x, y)
    assert str(e.value) == LIFETIME.format(shown)
    with pytest.raises(RuntimeError):
        m.predict(x)  # nothing was stored


def test_refusals_in_order_and_a_failed_fit_keeps_the_model(clf_data):
    x, y = clf_data
    with pytest.raises(ValueError) as e:
        MF(lifetime=-1.0).fit(x, y, sample_weight=np.ones(len(y)))  # weights before the lifetime
    assert str(e.value) == ("invalid parameter: MondrianForest does not support sample weights yet; remove "
                            "with_weights() or use a weight-aware learner")
    m = MF(n_trees=2)
    m.fit(x, y)
    before = m.predict_proba(x)
    for value, shown in [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")]:
        bad = x.copy()
        bad[4, 2] = value
        bad[7, 0] = np.nan if value != value else value
        with pytest.raises(ValueError) as e:
            m.fit(bad, y)
        # infinite values are refused like NaN: no model file could hold the boxes they give
        assert str(e.value) == f"invalid parameter: {shown} found at row 4, column 2"
    with pytest.raises(ValueError) as e:
        m.predict(x[:, :2])
    assert str(e.value) == "dimension mismatch: expected 5, got 2"
    np.testing.assert_array_equal(m.predict_proba(x), before)


@pytest.mark.parametrize("n_trees", [2**60, 2**64 - 1])
def test_tree_counts_that_cannot_be_stored_are_refused(reg_data, n_trees):
    x, y = reg_data
    with pytest.raises(ValueError) as e:
        MF(n_trees=n_trees).fit(x, y)
    assert str(e.value) == (f"invalid parameter: n_trees {n_trees} is too large: storage for that many trees cannot "
                            "be addressed")


# ---------------------------------------------------------------- growth


def test_zero_trees_train_one(clf_data, tmp_path):
    x, y = clf_data
    zero, one = MF(n_trees=0, seed=3), MF(n_trees=1, seed=3)
    zero.fit(x, y)
    one.fit(x, y)
    assert zero.get_params()["n_trees"] == 0
    assert saved(zero, tmp_path / "a.json") == saved(one, tmp_path / "b.json")


def test_lifetime_zero_keeps_one_leaf_per_tree(clf_data, reg_data, tmp_path):
    x, y = clf_data
    m = MF(lifetime=0)
    m.fit(x, y)
    rec = saved(m, tmp_path / "c.json")
    assert all(list(t[0]["kind"]) == ["Leaf"] and t[0]["tau"] == 0.0 and t[1] is True for t in rec["trees"])
    counts = rec["trees"][0][0]["kind"]["Leaf"]["stats"]["Classification"]["counts"]
    assert counts == np.bincount(y).tolist()
    majority = float(np.argmax(np.bincount(y)))
    np.testing.assert_array_equal(m.predict(x[:3]), [majority] * 3)
    np.testing.assert_array_equal(m.predict_proba(x[:1])[0], np.eye(2)[int(majority)])
    xr, yr = reg_data
    r = MF(lifetime=0)
    r.fit(xr, yr)
    np.testing.assert_allclose(r.predict(xr[:2]), [yr.mean()] * 2)


def test_default_lifetime_gives_a_leaf_per_distinct_point(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(40, 3))
    x[30:] = x[:10]  # ten repeated rows only count again in their leaves
    y = (x[:, 0] > 0).astype(np.int64)
    m = MF(n_trees=3)
    m.fit(x, y)
    rec = saved(m, tmp_path / "m.json")
    assert list(rec) == ["model_type", "trees", "n_features", "n_classes", "is_classifier"]
    assert (rec["n_features"], rec["n_classes"], rec["is_classifier"]) == (3, 2, True)
    for root, flag in rec["trees"]:
        ls = leaves(root)
        assert len(ls) == 30 and flag is True
        assert all(n["tau"] is None and n["min_d"] == n["max_d"] for n in ls)
        assert sum(sum(n["kind"]["Leaf"]["stats"]["Classification"]["counts"]) for n in ls) == 40
        assert all(isinstance(n["tau"], float) for n in nodes(root) if "Split" in n["kind"])
    # every training row is its own leaf's point: the forest reproduces the labels
    np.testing.assert_array_equal(m.predict(x), y)


def test_refits_repeat_and_tree_i_is_the_forest_of_seed_plus_i(reg_data, tmp_path):
    x, y = reg_data
    x, y = x[:80], y[:80]
    m = MF(n_trees=3, seed=2**64 - 2)
    m.fit(x, y)
    first = saved(m, tmp_path / "a.json")
    m.fit(x, y)
    assert saved(m, tmp_path / "b.json") == first  # a refit starts afresh
    for i in range(3):
        one = MF(n_trees=1, seed=(2**64 - 2 + i) % 2**64)
        one.fit(x, y)
        assert saved(one, tmp_path / "one.json")["trees"] == [first["trees"][i]]
    leaf = leaves(first["trees"][0][0])[0]["kind"]["Leaf"]["stats"]["Regression"]
    assert list(leaf) == ["n", "mean", "m2"]


def test_deep_trees_save_and_load(tmp_path):
    # Rows spaced by powers of two arrive far outside every box built so far
    # and are mostly split off above it, so each tree grows far deeper than
    # 127 levels of JSON nesting (three per tree level).
    n = 300
    x = 2.0 ** np.arange(n)[:, None]
    y = (np.arange(n) % 3).astype(np.int64)
    m = MF(n_trees=2)
    m.fit(x, y)
    path = tmp_path / "deep.json"
    rec = saved(m, path)
    assert min(depth(t[0]) for t in rec["trees"]) > 100
    loaded = MF.load(str(path), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


def test_forests_whose_indented_file_passes_the_limit_are_saved_compact(tmp_path):
    # Two thousand rows of five features: indented, the file would pass
    # 100 MB (the indentation grows with the trees' depth); compact it takes
    # about 13 MB, and loads back to the same model.
    x = np.random.default_rng(0).normal(size=(2000, 5))
    m = MF()
    m.fit(x, (x[:, 0] > 0).astype(np.int64))
    path = tmp_path / "m.json"
    m.save(str(path))
    text = path.read_bytes()
    assert text.startswith(b'{"format_version":1,') and b"\n" not in text and len(text) < 100_000_000
    loaded = MF.load(str(path), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == text


def test_forests_too_large_for_a_file_are_refused_at_save(tmp_path):
    # Past about 9,700 rows of ten features the file passes 100 MB even
    # without indentation.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(10500, 10))
    m = MF()
    m.fit(x, (x[:, 0] > 0).astype(np.int64))
    path = tmp_path / "big.json"
    with pytest.raises(RuntimeError) as e:
        m.save(str(path))
    assert str(e.value) == TOO_LARGE
    assert not path.exists()
    assert "100 MB" in MF.__doc__


# ---------------------------------------------------------------- records


def leaf(counts=None, point=(0.0,), tau=None, **moments):
    stats = {"Classification": {"counts": counts}} if counts is not None else {"Regression": moments}
    return {"min_d": list(point), "max_d": list(point), "tau": tau, "kind": {"Leaf": {"stats": stats}}}


def split(left, right, value=0.5, feature=0):
    return {"min_d": [0.0], "max_d": [1.0], "tau": 0.25,
            "kind": {"Split": {"feature": feature, "value": value, "left": left, "right": right}}}


def forest(trees, **change):
    rec = {"model_type": "MondrianForest", "trees": [[t, True] for t in trees], "n_features": 1, "n_classes": 2,
           "is_classifier": True}
    rec.update(change)
    return rec


def test_votes_and_hand_written_records(tmp_path):
    two = forest([leaf([3, 1]), leaf([1, 3])])
    m = MF.load(write_model(tmp_path / "m.json", two), is_classif=True)
    np.testing.assert_array_equal(m.predict_proba(np.zeros((1, 1))), [[0.5, 0.5]])
    assert m.predict(np.zeros((1, 1)))[0] == 1.0  # equal votes: the highest class
    assert m.feature_importances_ is None
    routed = forest([split(leaf([1, 0], point=(0.0,)), leaf([0, 1], point=(1.0,)))])
    m = MF.load(write_model(tmp_path / "r.json", routed), is_classif=True)
    np.testing.assert_array_equal(m.predict(np.array([[0.5], [0.6], [np.nan]])), [0.0, 1.0, 1.0])
    empty = MF.load(write_model(tmp_path / "e.json", forest([], n_classes=3)), is_classif=True)
    np.testing.assert_array_equal(empty.predict_proba(np.zeros((1, 1))), [[1 / 3] * 3])
    assert empty.predict(np.zeros((1, 1)))[0] == 2.0
    reg = MF.load(write_model(tmp_path / "g.json", forest([], n_classes=0, is_classifier=False)))
    assert str(reg.predict(np.zeros((1, 1)))[0]) == "-0.0"
    # an integer split time reads as a float; unknown keys are skipped
    node = dict(leaf([2, 0]), tau=2, note="x")
    m = MF.load(write_model(tmp_path / "t.json", forest([node])), is_classif=True)
    assert saved(m, tmp_path / "again.json")["trees"][0][0]["tau"] == 2.0


@pytest.mark.parametrize(
    "record, message",
    [
        (forest([{k: v for k, v in leaf([1, 1]).items() if k != "tau"}]), "missing field `tau`"),
        (forest([dict(leaf([1, 1]), kind={"Branch": {}})]), "unknown variant `Branch`, expected `Leaf` or `Split`"),
        (forest([dict(leaf([1, 1]), kind={"Leaf": {"stats": {"Counts": {}}}})]),
         "unknown variant `Counts`, expected `Classification` or `Regression`"),
        (forest([dict(leaf([1, 1]), tau="x")]), "invalid type: string \"x\", expected f64"),
        (forest([dict(leaf([1, 1]), min_d=[None])]), "invalid type: null, expected f64"),
        (forest([[[0.0], [0.0], None]]), "invalid length 3, expected struct MondrianNode with 4 elements"),
        (forest([5]), "invalid type: integer `5`, expected struct MondrianNode"),
        (dict(forest([]), trees=[[leaf([1, 1])]]), "invalid length 1, expected a tuple of size 2"),
        (forest([dict(leaf([1, 1]), max_d=[0.0, 1.0])]), "max_d has 2 value(s) but min_d has 1"),
        (forest([split(leaf([1, 0]), leaf([0, 1]), feature=1)]),
         "MondrianForest tree 0: a split uses feature 1, but the model has 1 feature(s)"),
        (forest([leaf([1, 0], point=(0.0, 1.0))]),
         "MondrianForest tree 0: a node's box has 2 side(s), but the model has 1 feature(s)"),
        (forest([leaf([1, 0, 4])]), "MondrianForest tree 0: a leaf counts 3 class(es), but the model has 2"),
        (forest([leaf(n=1, mean=0.5, m2=0.0)]),
         "MondrianForest tree 0: a classification model holds a leaf of regression statistics"),
        (forest([leaf([1])], n_classes=0), "MondrianForest: a classifier needs n_classes of at least 1"),
    ],
)
def test_reader_refusals(tmp_path, record, message):
    with pytest.raises(RuntimeError) as e:
        MF.load(write_model(tmp_path / "m.json", record))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


# ---------------------------------------------------------------- against scikit-learn


def test_classification_accuracy_next_to_sklearn():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_breast_cancer(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y.astype(np.int64))
    peer = ensemble.RandomForestClassifier(n_estimators=10, random_state=0).fit(xtr, ytr)
    ours = MF()
    ours.fit(xtr, ytr)
    compare("mondrian accuracy", (ours.predict(xte) == yte).mean(), peer.score(xte, yte))


def test_regression_next_to_sklearn():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_diabetes(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y)
    peer = ensemble.RandomForestRegressor(n_estimators=10, random_state=0).fit(xtr, ytr)
    ours = MF(n_trees=50)
    ours.fit(xtr, ytr)
    err = np.sqrt(np.mean((ours.predict(xte) - yte) ** 2))
    compare("mondrian rmse", err, np.sqrt(np.mean((peer.predict(xte) - yte) ** 2)))


# ---------------------------------------------------------------- the core


def test_builders_draws_and_the_batch_tree_from_cpp(core_program, tmp_path):
    driver = core_program(pathlib.Path(__file__).parent / "random_partition_driver.cpp")
    assert [line for line in driver(tmp_path / "deep.json") if not line.startswith("cascade")] == [
        # one row, or identical rows, have a box without extent: no draw
        "mondrian one row: 1 node, 0 draws",
        "mondrian identical rows: 1 node, 0 draws",
        "mondrian two rows: 3 nodes, 3 draws",  # the time, the feature and the value
        "mondrian lifetime 0: 1 node, 1 draws",  # the time is drawn, then reaches the lifetime
        "online first row: 1 node, 0 draws",
        "online second row: 3 nodes, 3 draws",
        "online repeated row: 3 nodes, no draw, counts 2",
        "oblique pure node: 1 node, 0 draws",
        "oblique constant node: 1 node, three projections drawn",
        "mondrian_tree: lifetime inf, seed 42",
        "mondrian_forest: trees 10, lifetime inf, seed 42",
        "oblique_tree: depth none, projection auto, split 2, leaf 1, projections 10, seed 42",
        "oblique_forest: trees 100",
        "mondrian_tree trained twice: another tree",  # the learner keeps its generator
        "mondrian_tree deep record: depth over 500 yes, reloaded predicts alike",
        "mondrian_tree without a root: model not trained",
    ]
