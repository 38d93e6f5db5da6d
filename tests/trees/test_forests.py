"""RandomForest and ExtraTrees: the class surface, training and prediction
rules, reproducibility across seeds and thread counts, model files, and a
sanity comparison with scikit-learn's forests on its bundled data sets."""

import pathlib
import re
import textwrap

import numpy as np
import pytest

import _orvex
from booster_records import NOT_FITTED, ZERO_DEPTH, rmse, saved, sklearn_split, write_model
from interpreter import outputs_by_thread_count
from peers import compare

RF, ET, QF = _orvex.RandomForest, _orvex.ExtraTrees, _orvex.QuantileForest
FORESTS = [RF, ET]

NO_TREES = "invalid parameter: n_estimators must be at least 1; a forest without trees has nothing to predict from"


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("cls", FORESTS)
def test_fit_refusals(cls, clf_data, tmp_path):
    x, y = clf_data
    with pytest.raises(ValueError) as e:
        cls(max_depth=0).fit(x, y, sample_weight=[1.0])  # depth is checked before the weights
    assert str(e.value) == ZERO_DEPTH
    m = cls()
    m.set_params(max_depth=0)
    with pytest.raises(ValueError, match="^max_depth=0 would"):
        m.fit(x, y)
    bad = x[:4].copy()
    bad[2, 0] = np.nan
    with pytest.raises(ValueError) as e:
        cls().fit(bad, y[:4])
    assert str(e.value) == "invalid parameter: NaN found at row 2, column 0"
    with pytest.raises(OverflowError):
        cls(n_estimators=-1)
    with pytest.raises(RuntimeError) as e:
        cls().predict(x)
    assert str(e.value) == NOT_FITTED
    with pytest.raises(RuntimeError) as e:
        cls().save(str(tmp_path / "m.json"))
    assert str(e.value) == NOT_FITTED


@pytest.mark.parametrize(
    "n_estimators, exc, message",
    [
        (0, ValueError, NO_TREES),  # no prediction: its votes would be 0 / 0
        # refused before any allocation: so many trees cannot be addressed
        (2**58, ValueError, "invalid parameter: n_estimators 288230376151711744 is too large: storage for that many "
                            "trees cannot be addressed"),
        (2**64 - 1, ValueError, "invalid parameter: n_estimators 18446744073709551615 is too large: storage for "
                                "that many trees cannot be addressed"),
        # addressable, but more than any machine holds
        pytest.param(2**50, MemoryError, r"could not allocate \d+ bytes for 1125899906842624 trees",
                     marks=pytest.mark.beyond_memory),
    ],
    ids=["zero", "2**58", "2**64-1", "2**50"],
)
@pytest.mark.parametrize("cls", [RF, ET, QF])
def test_tree_counts_refused_at_fit(cls, reg_data, n_estimators, exc, message):
    x, y = reg_data
    m = cls(n_estimators=n_estimators)
    with pytest.raises(exc) as e:
        m.fit(x, y)
    if exc is MemoryError:
        assert re.fullmatch(message, str(e.value))
    elif message is not None:
        assert str(e.value) == message
    with pytest.raises(RuntimeError):
        m.predict(x)  # nothing was stored


@pytest.mark.parametrize("cls", FORESTS)
def test_predict_column_mismatch_and_failed_fit_keeps_model(cls, clf_data):
    x, y = clf_data
    m = cls(n_estimators=5)
    m.fit(x[:, :3], y)
    before = m.predict(x[:, :3])
    with pytest.raises(ValueError) as e:
        m.predict(x[:, :4])
    assert str(e.value) == "dimension mismatch: expected 3, got 4"
    bad = x[:, :3].copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError):
        m.fit(bad, y)
    np.testing.assert_array_equal(m.predict(x[:, :3]), before)
    nan_row = x[:1, :3].copy()
    nan_row[0, :] = np.nan
    assert m.predict(nan_row).shape == (1,)  # NaN goes right at every split, no error


# ---------------------------------------------------------------- training and prediction


@pytest.mark.parametrize("cls", FORESTS)
def test_classifier_and_regressor(cls, clf_data, reg_data):
    x, y = clf_data
    m = cls(n_estimators=20)
    m.fit(x, y)
    labels = m.predict(x)
    assert labels.dtype == np.float64 and set(np.unique(labels)) <= {0.0, 1.0}
    assert (labels == y).mean() > 0.9
    if cls is RF:
        p = m.predict_proba(x)
        assert p.shape == (len(x), 2)
        np.testing.assert_allclose(p.sum(axis=1), 1.0)
        np.testing.assert_array_equal(labels, np.where(p[:, 1] >= p[:, 0], 1.0, 0.0))
    xr, yr = reg_data
    m.fit(xr, yr)
    assert np.corrcoef(m.predict(xr), yr)[0, 1] > 0.9
    if cls is RF:
        with pytest.raises(RuntimeError, match="^No probabilities available$"):
            m.predict_proba(xr)


def test_integer_list_target_makes_a_classifier(clf_data):
    x, y = clf_data
    m = RF(n_estimators=5)
    m.fit(x, [int(v) + 1 for v in y])  # labels 1, 2: three classes
    assert m.predict_proba(x).shape == (len(x), 3)


def test_importances_are_normalised_sums(clf_data):
    x, y = clf_data
    m = RF(n_estimators=10)
    m.fit(x, y)
    imp = m.feature_importances_
    assert [n for n, _ in imp] == ["x0", "x1", "x2", "x3", "x4"]
    assert sum(v for _, v in imp) == pytest.approx(1.0)
    assert max(imp, key=lambda t: t[1])[0] == "x0"
    m.fit(x, np.zeros(len(x), dtype=np.int64))  # every tree a single leaf
    assert m.feature_importances_ is None


@pytest.mark.parametrize("cls", FORESTS)
def test_seed_changes_forest_and_repeats_exactly(cls, clf_data):
    x, y = clf_data
    a, b, c = cls(n_estimators=5, seed=1), cls(n_estimators=5, seed=1), cls(n_estimators=5, seed=2)
    for m in (a, b, c):
        m.fit(x, y)
    xr = np.random.default_rng(5).normal(size=(200, 5))
    np.testing.assert_array_equal(a.predict(xr), b.predict(xr))
    assert not np.array_equal(a.predict(xr), c.predict(xr))


@pytest.mark.parametrize("cls", [RF, ET, QF])
@pytest.mark.parametrize("seed", [7, 2**64 - 2])  # the second wraps around
def test_tree_i_of_seed_s_is_tree_0_of_seed_s_plus_i(cls, seed, reg_data, tmp_path):
    x, y = reg_data
    whole = cls(n_estimators=3, max_depth=4, seed=seed)
    whole.fit(x, y)
    record = saved(whole, tmp_path / "whole.json")
    summed = np.zeros(x.shape[1])
    for i in range(3):
        single = cls(n_estimators=1, max_depth=4, seed=(seed + i) % 2**64)
        single.fit(x, y)
        one = saved(single, tmp_path / f"single{i}.json")
        assert one["trees"] == [record["trees"][i]]
        summed += one["feature_importances"]
    # The record keeps the raw importances summed tree by tree, in tree order.
    assert record["feature_importances"] == summed.tolist()


def test_extra_trees_weight_zero_rows_are_left_out(clf_data):
    x, y = clf_data
    w = np.ones(len(x))
    w[::3] = 0.0
    keep = w > 0
    full = ET(n_estimators=10, seed=3)
    full.fit(x, y, sample_weight=w)
    reduced = ET(n_estimators=10, seed=3)
    reduced.fit(x[keep], y[keep], sample_weight=np.ones(keep.sum()))
    xr = np.random.default_rng(6).normal(size=(300, 5))
    np.testing.assert_array_equal(full.predict(xr), reduced.predict(xr))


def test_random_forest_weights_change_the_forest(clf_data):
    x, y = clf_data
    plain, weighted = RF(n_estimators=10), RF(n_estimators=10)
    plain.fit(x, y)
    weighted.fit(x, y, sample_weight=np.where(y == 1, 5.0, 1.0))
    assert weighted.predict_proba(x)[:, 1].mean() > plain.predict_proba(x)[:, 1].mean()


# ---------------------------------------------------------------- results independent of threads

THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, _orvex
    rng = np.random.default_rng(11)
    x = rng.normal(size=(2000, 6))
    yc = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64) + (x[:, 3] > 1)
    yr = x[:, 0] ** 2 + x[:, 1] + 0.1 * rng.normal(size=2000)
    w = rng.uniform(0, 2, size=2000)
    xt = rng.normal(size=(500, 6))
    h = hashlib.sha256()
    for cls in (_orvex.RandomForest, _orvex.ExtraTrees):
        for y, weights in ((yc, None), (yr, None), (yc, w)):
            m = cls(n_estimators=24, max_depth=None, seed=5)
            m.fit(x, y, sample_weight=weights)
            h.update(m.predict(xt).tobytes())
            if cls is _orvex.RandomForest:
                if y is yc:
                    h.update(m.predict_proba(xt).tobytes())
                h.update(repr(m.feature_importances_).encode())
    q = _orvex.QuantileForest(n_estimators=24, seed=5)
    q.fit(x, yr)
    for quantile in (0.1, 0.5, 0.9):
        h.update(q.predict_quantile(xt, quantile).tobytes())
    h.update(repr(q.feature_importances_).encode())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_thread_count():
    digests = outputs_by_thread_count(THREAD_SCRIPT)
    assert digests[0] == digests[1]


# ---------------------------------------------------------------- the core learners from C++

HERE = pathlib.Path(__file__).resolve().parent


def test_core_learners_from_cpp(core_program):
    out = core_program(HERE / "forest_driver.cpp")()
    assert out == [
        "ids: random_forest extra_trees quantile_forest",
        "random_forest: depth none, auto 1, trees 100, split 2, leaf 1, seed 42",
        "extra_trees: depth none, auto 1, trees 100, split 2, leaf 1, seed 42",
        "quantile_forest: depth none, auto 1, trees 100, leaf 5, seed 42",
        "quantile_forest classification: invalid parameter: quantile_forest does not support classification",
        "quantile_forest weights: invalid parameter: QuantileForest does not support sample weights yet; remove "
        "with_weights() or use a weight-aware learner",
        "random_forest without trees: " + NO_TREES,
        "random_forest: 6 rows of 4 probabilities",
        "extra_trees: 6 rows of 4 probabilities",
        # A NaN the fit's own check could not see is refused as that check
        # refuses one, not reported as a broken precondition of the library.
        "tree data with a late NaN: invalid parameter: NaN found at row 7, column 2",
        "forest data with a late NaN: invalid parameter: NaN found at row 7, column 2",
    ]


def test_random_threshold_trees_match_a_literal_reference_build(core_program):
    # Extra-trees nodes: every criterion, weighted and not, over row lists with
    # repeats, ties across features, tiny and far-from-zero targets, subnormal
    # weights and infinite values; trees, importances and generator positions
    # must equal those of a build that sorts every candidate feature.
    assert core_program(HERE / "cart_reference.cpp")() == ["2880 builds agree"]


# ---------------------------------------------------------------- model files

# A regression forest of two single-leaf trees over one feature x0, laid out
# exactly as the writer lays it out.
TWO_LEAF_FOREST = """{
  "format_version": 1,
  "orvex_version": "3.2.0",
  "model": {
    "model_type": "RandomForest",
    "trees": [
      {
        "Leaf": {
          "Value": 1.5
        }
      },
      {
        "Leaf": {
          "Value": 2.5
        }
      }
    ],
    "feature_names": [
      "x0"
    ],
    "feature_importances": [
      0.0
    ],
    "n_classes": null,
    "is_classifier": false
  }
}"""


def test_worked_example_reads_predicts_and_writes_back(tmp_path):
    src = tmp_path / "src.json"
    src.write_text(TWO_LEAF_FOREST)
    m = RF.load(str(src))
    np.testing.assert_array_equal(m.predict(np.array([[0.0], [7.0]])), [2.0, 2.0])
    assert m.feature_importances_ is None
    m.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_text() == TWO_LEAF_FOREST
    assert m.get_params() == {"n_estimators": 100, "max_depth": 10, "seed": 42}


def class_leaf(k, probs):
    return {"Leaf": {"Class": [k, probs]}}


@pytest.mark.parametrize(
    "leaves, proba, label",
    [
        ([class_leaf(0, [0.6, 0.4]), class_leaf(1, [0.0, 1.0])], [0.3, 0.7], 1.0),  # soft vote, not majority
        ([class_leaf(0, [0.5, 0.5]), class_leaf(0, [0.5, 0.5])], [0.5, 0.5], 1.0),  # ties: highest class
        ([class_leaf(1, [0.2, 0.4, 0.4])], [0.2, 0.4, 0.4], 2.0),
    ],
)
@pytest.mark.parametrize("kind, cls", [("RandomForest", RF), ("ExtraTrees", ET)])
def test_soft_vote(tmp_path, kind, cls, leaves, proba, label):
    record = {"model_type": kind, "trees": leaves, "feature_names": ["x0"], "feature_importances": [0.0],
              "n_classes": len(proba), "is_classifier": True}
    m = cls.load(write_model(tmp_path / "m.json", record), is_classif=True)
    np.testing.assert_array_equal(m.predict(np.zeros((2, 1))), [label, label])
    if cls is RF:
        np.testing.assert_allclose(m.predict_proba(np.zeros((1, 1))), [proba])


SPLIT = {"Split": {"feature": 0, "threshold": 1.0, "left": {"Leaf": {"Value": 1.0}}, "right": {"Leaf": {"Value": 2.0}}}}


def test_routing_equal_goes_left_nan_goes_right(tmp_path):
    record = {"model_type": "ExtraTrees", "trees": [SPLIT], "feature_names": ["x0"], "feature_importances": [1.0],
              "is_classifier": False}  # a missing n_classes reads as none
    m = ET.load(write_model(tmp_path / "m.json", record))
    np.testing.assert_array_equal(m.predict(np.array([[1.0], [np.nextafter(1.0, 2)], [np.nan]])), [1.0, 2.0, 2.0])


@pytest.mark.parametrize(
    "change, message",
    [
        ({"trees": []}, "RandomForest: the forest has no trees"),
        ({"trees": {}}, "invalid type: map, expected a sequence"),
        ({"is_classifier": True}, "RandomForest: a classifier needs n_classes"),
        ({"feature_names": []}, "RandomForest tree 0: a split uses feature 0, but the model has 0 feature(s)"),
        ({"n_classes": 2, "is_classifier": True}, "RandomForest tree 0: a classification tree holds a value leaf"),
        ({"n_classes": -1}, "invalid value"),
        ({"is_classifier": None}, "invalid type: null"),
        ({"trees": [{"Leaf": {"Class": [0, [1.0]]}}]}, "RandomForest tree 0: a regression tree holds a class leaf"),
    ],
)
def test_invalid_records_are_refused_at_load(tmp_path, change, message):
    record = {"model_type": "RandomForest", "trees": [SPLIT], "feature_names": ["x0"],
              "feature_importances": [1.0], "n_classes": None, "is_classifier": False}
    record.update(change)
    with pytest.raises(RuntimeError) as e:
        RF.load(write_model(tmp_path / "m.json", record))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


# ---------------------------------------------------------------- against scikit-learn


@pytest.mark.parametrize("loader", ["load_breast_cancer", "load_wine"])
@pytest.mark.parametrize("cls", FORESTS)
def test_classification_accuracy_matches_sklearn(cls, loader):
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = getattr(datasets, loader)(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x.astype(np.float64), y.astype(np.int64))
    peer_cls = ensemble.RandomForestClassifier if cls is RF else ensemble.ExtraTreesClassifier
    peer = peer_cls(n_estimators=100, max_depth=10, random_state=0).fit(xtr, ytr)
    ours = cls()
    ours.fit(xtr, ytr)
    compare("forest accuracy", (ours.predict(xte) == yte).mean(), peer.score(xte, yte))


@pytest.mark.parametrize("cls", FORESTS)
def test_regression_error_matches_sklearn(cls):
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_diabetes(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y)
    peer_cls = ensemble.RandomForestRegressor if cls is RF else ensemble.ExtraTreesRegressor
    peer = peer_cls(n_estimators=100, max_depth=10, random_state=0).fit(xtr, ytr)
    ours = cls()
    ours.fit(xtr, ytr)
    compare("forest rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(xte), yte))
