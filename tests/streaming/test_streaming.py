"""The streaming trees: the Hoeffding tree's split search and growth, the
adaptive random forest's detectors, draws and votes, their records, and
their prequential accuracy next to river's."""

import copy
import json
import math
import pathlib
import re

import numpy as np
import pytest

import _orvex
from generator_reference import Stream
from peers import compare

HERE = pathlib.Path(__file__).parent
HT, ARF = _orvex.HoeffdingTree, _orvex.AdaptiveRandomForest
POSITION = re.compile(r" at line \d+ column \d+$")


@pytest.fixture(scope="module")
def driver(core_program):
    out = {}
    for line in core_program(HERE / "streaming_driver.cpp")():
        key, _, values = line.partition("\t")
        out[key] = [float(v) if v not in ("none",) else v for v in values.split()]
    return out


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save(str(path))
    return json.loads(path.read_text())["model"]


@pytest.mark.parametrize("cls, text", [
    (HT, "Streaming (incremental) decision tree, exposed here batch-only (fit/predict, not partial_fit/"
          "predict_one). `grace_period` (default 200) is the minimum samples a leaf must see before a split is "
          "even considered -- a streaming-oriented default. Fitting a single small batch (n well under "
          "grace_period) means the tree may never split at all, silently degrading to a majority-class "
          "predictor. For batch datasets with n in the hundreds or low thousands, pass a much smaller "
          "grace_period (e.g. max(10, n // 10)), or prefer RandomForest/ExtraTrees for non-streaming use cases."),
    (ARF, "Streaming ensemble of Hoeffding trees with ADWIN concept-drift detection, exposed here batch-only "
          "(fit/predict). `grace_period` (default 200, same streaming-oriented default as HoeffdingTree) is the "
          "minimum samples a leaf must see before splitting -- on a small batch dataset (n in the hundreds), "
          "trees may never split, degrading to near-chance accuracy silently. For batch use with n well under a "
          "few thousand, pass a much smaller grace_period (e.g. max(10, n // 10)), or prefer "
          "RandomForest/ExtraTrees."),
])
def test_class_docstrings(cls, text):
    assert cls.__doc__ == text


# ---------------------------------------------------------------- split search


def test_worked_split(driver):
    feature, gain, second = driver["worked.split"]
    assert (feature, second) == (0, 0)
    assert gain == pytest.approx(0.255714, abs=1e-6)
    assert driver["worked.bound"][0] == pytest.approx(0.139140, abs=1e-6)
    assert driver["worked.threshold"] == [1.0]
    # erf(0) of the approximation is not exactly 0; erf(1/sqrt 2) gives the
    # shares 0.841345 and 0.158655 of the worked split.
    e0, e1, e2 = driver["worked.erf"]
    assert abs(e0) < 1e-8 and (1 + e1) / 2 == pytest.approx(0.841345, abs=1e-6) and e2 == -e1


@pytest.mark.parametrize("key, expected", [
    ("pure", [0, 0, 0]),          # a pure leaf: every gain is 0
    ("constant", ["none"]),      # all mass on one side: no candidate
    ("twins", [0, 0.25571392311546215, 0.25571392311546215]),  # equal gains: lower index, G2 = G
    ("one_class.bound", [0]),
    ("empty.threshold", [1.5]),  # no observations: middle of the range
])
def test_split_search_edges(driver, key, expected):
    assert driver[key] == expected


def worked_rows():
    """200 rows whose statistics are the worked split's: class 0 takes -1 and
    1, class 1 takes 1 and 3, alternating; the last row is class 1 at 3."""
    x = np.array([[v] for pair in zip([-1.0, 1.0] * 50, [1.0, 3.0] * 50) for v in pair])
    y = np.array([0, 1] * 100)
    return x, y


def test_worked_split_through_the_class(tmp_path):
    x, y = worked_rows()
    m = HT()
    m.fit(x[:199], y[:199])
    assert "Leaf" in saved(m, tmp_path)["root"]
    m.fit(x, y)
    root = saved(m, tmp_path)["root"]
    assert root["Split"]["feature"] == 0 and root["Split"]["threshold"] == 1.0
    # The triggering row (3.0, class 1) is counted again in the right leaf.
    assert root["Split"]["left"] == {"Leaf": {"counts": [0, 0], "n_seen": 0, "depth": 1, "feature_stats": []}}
    assert root["Split"]["right"] == {"Leaf": {"counts": [0, 1], "n_seen": 1, "depth": 1, "feature_stats": [
        [0, {"class_stats": [[0.0, 0.0, 0], [3.0, 9.0, 1]], "min_val": 3.0, "max_val": 3.0}]]}}
    # An empty leaf is uniform and predicts the highest class.
    np.testing.assert_array_equal(m.predict_proba(np.array([[0.0], [2.0]])), [[0.5, 0.5], [0.0, 1.0]])
    np.testing.assert_array_equal(m.predict(np.array([[0.0], [2.0]])), [1.0, 1.0])
    # A depth limit of 0 keeps the root a leaf.
    m = HT(max_depth=0)
    m.fit(x, y)
    assert "Leaf" in saved(m, tmp_path)["root"]


def test_small_batches_predict_the_class_frequencies():
    x = np.arange(12.0).reshape(6, 2)
    m = HT()
    m.fit(x, np.array([0, 2, 2, 1, 0, 2]))
    np.testing.assert_array_equal(m.predict(x[:2]), [2.0, 2.0])
    np.testing.assert_allclose(m.predict_proba(x[:1]), [[2 / 6, 1 / 6, 3 / 6]])
    # Ties go to the highest class; one class gives probability 1.
    m.fit(x[:4], np.array([1, 0, 0, 1]))
    np.testing.assert_array_equal(m.predict(x[:1]), [1.0])
    m.fit(x, np.zeros(6, dtype=np.int64))
    np.testing.assert_array_equal(m.predict_proba(x[:1]), [[1.0]])
    assert m.predict(np.zeros((0, 2))).shape == (0,)
    # Infinite values train.
    m.fit(np.array([[np.inf, 1.0], [-np.inf, 2.0]]), np.array([0, 1]))


# ---------------------------------------------------------------- detector and draws


@pytest.mark.parametrize("key, expected", [
    # 100 zeros, then ones: signal at the 6th one (delta 0.01), keeping 6
    # ones, or at the 7th (delta 0.001), keeping 7.
    ("adwin.warning", [106, 6]),
    ("adwin.drift", [107, 7]),
    ("adwin.first_ten", []),  # fewer than 10 values are not tested
    ("adwin.constant", []),   # equal values never signal
])
def test_detector_signal_points(driver, key, expected):
    assert driver[key] == expected


def poisson(stream, threshold):
    p, draws = 1.0, 0
    while True:
        p *= (stream.next() >> 11) * 2.0**-53
        draws += 1
        if threshold >= p:
            return draws - 1


def test_poisson_counts_draw_from_the_generator(driver):
    s = Stream(42)
    assert driver["poisson.6"] == [poisson(s, math.exp(-6)) for _ in range(8)]
    assert driver["poisson.0"] == [poisson(s, 1.0) for _ in range(3)] == [0, 0, 0]
    assert driver["poisson.inf"] == [poisson(s, 0.0)]


def test_registry_forest_keeps_its_generator(driver):
    # A second training continues the stream; a new learner (or one
    # reseeded with the same seed) starts it again.
    assert driver["registry.second"] != driver["registry.first"]
    assert driver["registry.fresh"] == driver["registry.first"] == driver["registry.with_seed"]
    # The registry's tree: delta 1e-7, grace period 200, no depth limit;
    # training it twice starts from an empty tree each time.
    assert driver["registry.tree"] == [1e-7, 200, 0]
    assert driver["registry.tree_twice"][:2] == driver["registry.tree_twice"][2:]
    assert driver["round_trip"] == [1, 1]


def test_draw_order_of_a_fit(tmp_path):
    # One label: no member ever errs, so no detector signals and every tree
    # keeps its root, whose n_seen is the member's total Poisson count.
    n, d, members, seed = 40, 9, 3, 7
    x = np.random.default_rng(0).random((n, d))
    m = ARF(n_trees=members, grace_period=10**6, seed=seed)
    m.fit(x, np.zeros(n, dtype=np.int64))
    trees = saved(m, tmp_path)["trees"]
    s = Stream(seed)
    subsets = [s.shuffle(list(range(d)))[:3] for _ in range(members)]
    seen = [0] * members
    for _ in range(n):
        for k in range(members):
            seen[k] += poisson(s, math.exp(-6))
    assert [t["feature_subset"] for t in trees] == subsets
    assert [t["root"]["Leaf"]["n_seen"] for t in trees] == seen
    assert [t["root"]["Leaf"]["depth"] for t in trees] == [0] * members


@pytest.mark.parametrize("d, s", [(9, 3), (10, 4), (1, 1)])
def test_members_watch_the_root_of_the_feature_count(tmp_path, d, s):
    m = ARF(n_trees=2, grace_period=10**6)
    m.fit(np.ones((5, d)), np.zeros(5, dtype=np.int64))
    assert [len(t["feature_subset"]) for t in saved(m, tmp_path)["trees"]] == [s, s]


def test_fits_are_reproducible_through_the_class(tmp_path):
    rng = np.random.default_rng(1)
    x = rng.random((600, 5))
    y = (x[:, 0] + x[:, 1] > 1).astype(np.int64)
    texts = []
    for model in (ARF(grace_period=20), ARF(grace_period=20)):
        model.fit(x, y)
        model.fit(x, y)  # every fit starts from the seed again
        texts.append(saved(model, tmp_path))
    assert texts[0] == texts[1]
    other = ARF(grace_period=20, seed=43)
    other.fit(x, y)
    assert [t["feature_subset"] for t in saved(other, tmp_path)["trees"]] != [t["feature_subset"] for t in texts[0]["trees"]]


def test_forest_votes(tmp_path):
    x = np.random.default_rng(2).random((50, 3))
    y = np.array([0, 2] * 25)
    # lambda 0: nobody learns, nobody votes: class 0, uniform over 3 classes.
    m = ARF(lambda_=0.0)
    m.fit(x, y)
    np.testing.assert_array_equal(m.predict(x[:2]), [0.0, 0.0])
    np.testing.assert_array_equal(m.predict_proba(x[:1]), [[1 / 3] * 3])
    # n_trees 0 trains one member; get_params keeps 0.
    m = ARF(n_trees=0)
    m.fit(x, y)
    assert len(saved(m, tmp_path)["trees"]) == 1 and m.get_params()["n_trees"] == 0
    # A lambda whose threshold is 0 still ends every count.
    ARF(n_trees=1, lambda_=1000.0).fit(x[:3], y[:3])


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("cls, kwargs, text", [
    (HT, {"grace_period": 0}, "grace_period must be at least 1: a leaf runs its split search every grace_period "
                              "samples"),
    (ARF, {"grace_period": 0}, "grace_period must be at least 1: a leaf runs its split search every grace_period "
                               "samples"),
    (ARF, {"lambda_": float("nan")}, "lambda must be a number at least 0, got NaN"),
    (ARF, {"lambda_": -1.0}, "lambda must be a number at least 0, got -1"),
    (ARF, {"split_confidence": 0.0}, "split_confidence must lie strictly between 0 and 1, got 0"),
    (ARF, {"split_confidence": 1.0}, "split_confidence must lie strictly between 0 and 1, got 1"),
    (ARF, {"split_confidence": float("nan")}, "split_confidence must lie strictly between 0 and 1, got NaN"),
    (ARF, {"delta_warning": 1.5}, "delta_warning must lie strictly between 0 and 1, got 1.5"),
    (ARF, {"delta_drift": 0.0}, "delta_drift must lie strictly between 0 and 1, got 0"),
    (ARF, {"delta_drift": -0.001}, "delta_drift must lie strictly between 0 and 1, got -0.001"),
    (ARF, {"n_trees": 2**60}, "n_trees 1152921504606846976 is too large: storage for that many trees cannot be "
                              "addressed"),
])
def test_settings_that_could_never_learn_are_refused(cls, kwargs, text):
    x = np.zeros((4, 2))
    y = np.array([0, 1, 0, 1])
    with pytest.raises(ValueError) as e:
        cls(**kwargs).fit(x, y)
    assert str(e.value) == "invalid parameter: " + text
    # A failed fit leaves an earlier model in place.
    m = cls()
    m.fit(x, y)
    before = m.predict_proba(x)
    m.set_params(**kwargs)
    with pytest.raises(ValueError):
        m.fit(x, y)
    np.testing.assert_array_equal(m.predict_proba(x), before)


@pytest.mark.parametrize("cls, name", [(HT, "HoeffdingTree"), (ARF, "AdaptiveRandomForest")])
def test_training_refusals(cls, name):
    x = np.zeros((3, 3))
    x[1, 2] = x[2, 0] = np.nan
    y = np.array([0, 1, 0])
    cases = [
        # Weights first, even before the settings and the NaN.
        (lambda: cls(grace_period=0).fit(x, y, sample_weight=[1.0, 1.0, 1.0]),
         f"{name} does not support sample weights yet; remove with_weights() or use a weight-aware learner"),
        (lambda: cls().fit(x, y), "NaN found at row 1, column 2"),
        (lambda: cls().fit(np.zeros((3, 3)), np.array([0.5, 1.0, 2.0])),
         f"{'hoeffding_tree' if cls is HT else 'adaptive_random_forest'} does not support regression"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "invalid parameter: " + text
    m = cls()
    m.fit(np.zeros((3, 4)), y)
    with pytest.raises(ValueError) as e:
        m.predict(np.zeros((1, 5)))
    assert str(e.value) == "dimension mismatch: expected 4, got 5"


@pytest.mark.parametrize("cls", [HT, ARF])
def test_loaded_records_are_classifiers_whatever_the_flag(cls, tmp_path):
    x = np.random.default_rng(3).random((60, 3))
    m = cls(grace_period=10)
    m.fit(x, (x[:, 0] > 0.5).astype(np.int64))
    m.save(str(tmp_path / "m.json"))
    loaded = cls.load(str(tmp_path / "m.json"))
    with pytest.raises(RuntimeError) as e:
        loaded.conformal_predict(x[:20], [0.0] * 20, x[:2])
    assert str(e.value) == "conformal_predict is only available for regression models"
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))
    assert loaded.get_params() == cls().get_params()


# ---------------------------------------------------------------- records


LEAF = {"Leaf": {"counts": [3, 1], "n_seen": 4, "depth": 1, "feature_stats": [
    [0, {"class_stats": [[6.0, 14.0, 3], [5.0, 25.0, 1]], "min_val": 1.0, "max_val": 5.0}]]}}
TREE = {"model_type": "HoeffdingTree", "root": LEAF, "n_features": 1, "n_classes": 2}
MEMBER = {"delta": 1e-7, "grace_period": 200, "max_depth": None, "root": LEAF, "n_classes": 2, "n_features": 1,
          "feature_subset": [0]}
FOREST = {"model_type": "AdaptiveRandomForest", "trees": [MEMBER], "n_features": 1, "n_classes": 2}


def write(tmp_path, model, name="r.json"):
    path = tmp_path / name
    text = model if isinstance(model, str) else json.dumps({"format_version": 1, "orvex_version": "3.2.0",
                                                            "model": model})
    path.write_text(text)
    return str(path)


def test_written_records_read_back(tmp_path):
    m = HT.load(write(tmp_path, TREE), is_classif=True)
    np.testing.assert_array_equal(m.predict_proba(np.zeros((1, 1))), [[0.75, 0.25]])
    # Array forms: a member tree of 7 values, a leaf body of 4, statistics of 3.
    leaf = copy.deepcopy(LEAF["Leaf"])
    leaf["feature_stats"][0][1] = list(leaf["feature_stats"][0][1].values())
    member = list({**MEMBER, "root": {"Leaf": list(leaf.values())}}.values())
    f = ARF.load(write(tmp_path, {**FOREST, "trees": [member, {**MEMBER, "root": None}]}))
    np.testing.assert_array_equal(f.predict_proba(np.zeros((2, 1))), [[1.0, 0.0]] * 2)
    # A member tree without "max_depth", "root" or "feature_subset" has none.
    bare = {k: v for k, v in MEMBER.items() if k not in ("max_depth", "root", "feature_subset")}
    assert saved(ARF.load(write(tmp_path, {**FOREST, "trees": [bare]})), tmp_path)["trees"] == [
        {**bare, "max_depth": None, "root": None, "feature_subset": None}]
    # Unknown keys inside a body are skipped; a later pair for a feature wins.
    extra = copy.deepcopy(TREE)
    extra["root"]["Leaf"]["note"] = 1
    extra["root"]["Leaf"]["feature_stats"].insert(0, [0, {"class_stats": [], "min_val": 0.0, "max_val": 0.0}])
    assert saved(HT.load(write(tmp_path, extra)), tmp_path)["root"] == LEAF
    # Writing a record twice gives the same text, written as it was read.
    for cls, rec in ((HT, TREE), (ARF, FOREST)):
        loaded = cls.load(write(tmp_path, rec))
        loaded.save(str(tmp_path / "a.json"))
        loaded.save(str(tmp_path / "b.json"))
        assert (tmp_path / "a.json").read_text() == (tmp_path / "b.json").read_text()
        assert json.loads((tmp_path / "a.json").read_text())["model"] == rec


@pytest.mark.parametrize("cls", [HT, ARF])
def test_fitted_models_round_trip(cls, tmp_path):
    rng = np.random.default_rng(4)
    x = rng.random((3000, 4))
    y = (x[:, 0] + 0.3 * rng.random(3000) > 0.6).astype(np.int64) + (x[:, 1] > 0.7)
    m = cls(grace_period=50)
    m.fit(x, y)
    loaded = cls.load(write(tmp_path, saved(m, tmp_path)), is_classif=True)
    np.testing.assert_array_equal(loaded.predict(x), m.predict(x))
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))


def deep_chain(depth):
    """A tree whose right spine splits feature 0 at 0, 1, 2, ...; the left leaf
    of split i (at depth i + 1) has counts [i + 1, 1] and statistics."""
    node = {"Leaf": {"counts": [0, 3], "n_seen": 3, "depth": depth, "feature_stats": []}}
    for i in reversed(range(depth)):
        left = {"Leaf": {"counts": [i + 1, 1], "n_seen": i + 2, "depth": i + 1, "feature_stats": [
            [0, {"class_stats": [[0.5, 0.25, 1], [0.0, 0.0, 0]], "min_val": 0.5, "max_val": 0.5}]]}}
        node = {"Split": {"feature": 0, "threshold": float(i), "left": left, "right": node}}
    return node


def test_trees_deeper_than_the_nesting_limit_load_and_save(tmp_path):
    depth = 200
    rec = {**TREE, "root": deep_chain(depth)}
    m = HT.load(write(tmp_path, rec), is_classif=True)
    x = np.array([[i - 0.5] for i in range(depth)] + [[depth + 1.0]])
    np.testing.assert_array_equal(m.predict(x), [1.0] + [0.0] * (depth - 1) + [1.0])
    assert saved(m, tmp_path)["root"] == rec["root"]
    again = HT.load(str(tmp_path / "m.json"), is_classif=True)
    np.testing.assert_array_equal(again.predict_proba(x), m.predict_proba(x))
    forest = ARF.load(write(tmp_path, {**FOREST, "trees": [{**MEMBER, "root": deep_chain(depth)}]}))
    np.testing.assert_array_equal(forest.predict(x), m.predict(x))


def leaf_with(**changes):
    return {**TREE, "root": {"Leaf": {**LEAF["Leaf"], **changes}}}


@pytest.mark.parametrize("cls, record, text", [
    (HT, {**TREE, "root": {"Leaf": {k: v for k, v in LEAF["Leaf"].items() if k != "feature_stats"}}},
     "missing field `feature_stats`"),
    (HT, {**TREE, "root": {**LEAF, "Split": {}}}, "invalid value: map, expected map with a single key"),
    (HT, {**TREE, "root": {"Node": {}}}, "unknown variant `Node`, expected `Leaf` or `Split`"),
    (HT, {**TREE, "root": "Leaf"}, "invalid type: unit variant, expected struct variant"),
    (HT, leaf_with(depth=None), "invalid type: null, expected u64"),
    (HT, {**TREE, "root": {"Leaf": [[3, 1], 4, 1]}},
     "invalid length 3, expected struct variant HNode::Leaf with 4 elements"),
    (HT, leaf_with(feature_stats=[[0, [[], 1.0]]]), "invalid length 2, expected struct FeatureStats with 3 elements"),
    (HT, leaf_with(feature_stats=[[0]]), "invalid length 1, expected a tuple of size 2 with 2 elements"),
    (HT, leaf_with(feature_stats=[[0, {"class_stats": [[1.0, 1.0]], "min_val": 0.0, "max_val": 1.0}]]),
     "invalid length 2, expected a tuple of size 3 with 3 elements"),
    (HT, {**TREE, "root": {"Split": {"feature": 0, "threshold": None, "left": LEAF, "right": LEAF}}},
     "invalid type: null, expected f64"),
    (HT, '{"format_version": 1, "orvex_version": "3.2.0", "model": {"model_type": "HoeffdingTree", "root": '
         '{"Split": {"feature": 0, "threshold": 0.5, "left": %s, "left": %s, "right": %s}}, "n_features": 1, '
         '"n_classes": 2}}' % ((json.dumps(LEAF),) * 3), "duplicate field `left`"),
    (ARF, {**FOREST, "trees": [list(MEMBER.values())[:6]]},
     "invalid length 6, expected struct HoeffdingTree with 7 elements"),
    (ARF, [*FOREST.values()][:3], "invalid length 2, expected struct TrainedAdaptiveRandomForest with 3 elements"),
    # Records whose fields disagree.
    (HT, {**TREE, "root": {"Split": {"feature": 1, "threshold": 0.5, "left": LEAF, "right": LEAF}}},
     "HoeffdingTree: a split uses feature 1, but the model has 1 feature(s)"),
    (HT, leaf_with(counts=[3, 1, 0]), "HoeffdingTree: a leaf has 3 class count(s) for 2 class(es)"),
    (HT, leaf_with(counts=[3, 2]), "HoeffdingTree: a leaf counts more samples of its classes than the 4 it has seen"),
    (HT, leaf_with(counts=[2**64 - 1, 2]),
     "HoeffdingTree: a leaf counts more samples of its classes than the 4 it has seen"),
    (HT, leaf_with(feature_stats=[[5, LEAF["Leaf"]["feature_stats"][0][1]]]),
     "HoeffdingTree: a leaf holds statistics of feature 5, but the model has 1 feature(s)"),
    (HT, leaf_with(feature_stats=[[0, {"class_stats": [[0.0, 0.0, 0]] * 3, "min_val": 0.0, "max_val": 0.0}]]),
     "HoeffdingTree: statistics of feature 0 cover 3 classes, but the model has 2"),
    (HT, leaf_with(feature_stats=[[0, {"class_stats": [[0.0, 0.0, 9]], "min_val": 0.0, "max_val": 0.0}]]),
     "HoeffdingTree: statistics of feature 0 count more samples than the 4 the leaf has seen"),
    (HT, {**TREE, "root": {"Leaf": {**LEAF["Leaf"], "counts": []}}, "n_classes": 0},
     "HoeffdingTree: 0 classes; a model has 1 to 1048576"),
    (ARF, {**FOREST, "trees": [], "n_classes": 2**40},
     "AdaptiveRandomForest: 1099511627776 classes; a model has at most 1048576"),
    (ARF, {**FOREST, "trees": [{**MEMBER, "grace_period": 0}]},
     "AdaptiveRandomForest tree 0: grace_period 0 and delta 0.0000001 are no tree configuration"),
    (ARF, {**FOREST, "trees": [{**MEMBER, "n_classes": 3}]}, "AdaptiveRandomForest tree 0: 3 classes, but the model "
                                                             "has 2"),
    (ARF, {**FOREST, "trees": [{**MEMBER, "feature_subset": [3]}]},
     "AdaptiveRandomForest tree 0: watches feature 3, but the model has 1 feature(s)"),
    (ARF, {**FOREST, "n_features": 0}, "AdaptiveRandomForest tree 0: watches feature 0, but the model has 0 "
                                       "feature(s)"),
])
def test_reader_refusals(cls, record, text, tmp_path):
    if isinstance(record, list):
        record = ["AdaptiveRandomForest", *record[1:]]
    with pytest.raises(RuntimeError) as e:
        cls.load(write(tmp_path, record))
    assert POSITION.sub("", str(e.value)) == "JSON error: " + text


def test_unwritable_statistics_are_refused_when_saving(tmp_path):
    m = HT()
    m.fit(np.array([[np.inf], [1.0]]), np.array([0, 1]))
    with pytest.raises(RuntimeError) as e:
        m.save(str(tmp_path / "m.json"))
    assert str(e.value) == ("JSON error: cannot save the non-finite value inf in "
                            "`model.root.Leaf.feature_stats[0][1].class_stats[0][0]`: the file could not be loaded again")
    assert not (tmp_path / "m.json").exists()


# ---------------------------------------------------------------- next to river


def hyperplane_stream(n, seed=0, d=6, noise=0.05):
    """Rows uniform in [0, 1)^d labelled by a random hyperplane through the
    centre: a new plane at n/3 (abrupt drift), then from 0.6 n to 0.7 n a
    third plane takes over row by row (gradual drift); 5% of labels flipped."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, d))
    planes = [x @ w > w.sum() / 2 for w in (rng.random(d) for _ in range(3))]
    t = np.arange(n)
    third = rng.random(n) < np.clip((t - 0.6 * n) / (0.1 * n), 0, 1)
    y = np.where(t < n // 3, planes[0], np.where(third, planes[2], planes[1]))
    return x, np.where(rng.random(n) < noise, ~y, y).astype(np.int64)


def ours_prequential(make, x, y, chunk):
    """Accuracy on each chunk of the model fitted on every row before it:
    a fit replays the stream in order, so it is the streaming model's state."""
    hits = 0
    for t in range(chunk, len(y), chunk):
        m = make()
        m.fit(x[:t], y[:t])
        hits += int((m.predict(x[t:t + chunk]) == y[t:t + chunk]).sum())
    return hits / (len(y) - chunk)


def river_prequential(model, x, y, chunk):
    hits = 0
    for i, row in enumerate(x):
        xi = dict(enumerate(row.tolist()))
        if i >= chunk:
            hits += model.predict_one(xi) == y[i]
        model.learn_one(xi, int(y[i]))
    return hits / (len(y) - chunk)


def test_prequential_accuracy_next_to_river():
    river = pytest.importorskip("river")
    from river import drift, forest, tree

    x, y = hyperplane_stream(8000)
    chunk, g = 400, 50
    ours_tree = ours_prequential(lambda: HT(grace_period=g, max_depth=10), x, y, chunk)
    ours_forest = ours_prequential(lambda: ARF(grace_period=g), x, y, chunk)
    peer_tree = river_prequential(tree.HoeffdingTreeClassifier(
        grace_period=g, max_depth=10, delta=1e-7, tau=0.01, leaf_prediction="mc"), x, y, chunk)
    peer_forest = river_prequential(forest.ARFClassifier(
        n_models=10, lambda_value=6, grace_period=g, max_depth=10, delta=1e-7, tau=0.01, leaf_prediction="mc",
        disable_weighted_vote=True, drift_detector=drift.ADWIN(delta=0.001),
        warning_detector=drift.ADWIN(delta=0.01), seed=42), x, y, chunk)
    assert river.__version__
    compare("hoeffding tree accuracy", ours_tree, peer_tree)
    # Members of ours watch one fixed feature subset for life, river's draw
    # one per leaf: ours trails on this stream, but the ensemble still
    # recovers from the drifts better than the single tree.
    assert ours_forest > ours_tree + 0.02
    compare("adaptive forest accuracy", ours_forest, peer_forest)
