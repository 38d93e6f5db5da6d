"""LightGBM: the class's own surface, the core's refusals, one-side sampling
and the draw order of a fit (through the C++ driver), leaf-wise growth
(leaf budget, depth limit), early stopping, categorical routing, model files
in both forms with the reader's refusals, thread-count independence, and
accuracy next to the lightgbm package on scikit-learn's bundled data sets."""

import json
import math
import pathlib
import textwrap

import numpy as np
import pytest

import _orvex
from booster_records import rmse, saved, sklearn_split, write_model
from hist_boosting import (SHARED_REFUSALS, X4, assert_load_refused, boosted_nodes, check_categorical_routing,
                           check_prediction_walk, round_losses)
from interpreter import outputs_by_thread_count
from peers import compare

LGB = _orvex.LightGBM
HERE = pathlib.Path(__file__).parent
FIELDS = ("trees", "initial", "learning_rate", "mode", "feature_names", "feature_importances")


def load_record(path, record, **kw):
    return LGB.load(write_model(path, record), **kw)


def leaf_depths(tree):
    out, stack = [], [(tree, 0)]
    while stack:
        n, d = stack.pop()
        body = n.get("Split") or n.get("CatSplit")
        if body:
            stack += [(body["right"], d + 1), (body["left"], d + 1)]
        else:
            out.append(d)
    return out


# ---------------------------------------------------------------- class surface


def test_parameters_are_kept_unchecked():
    m = LGB(max_depth=5)
    m.set_params(max_depth=None)
    assert m.get_params()["max_depth"] is None
    with pytest.raises(ValueError) as e:
        m.set_params(objective="huber")
    assert str(e.value) == "invalid parameter 'objective' for this estimator"
    for bad in ({"num_leaves": -1}, {"max_depth": -1}):
        with pytest.raises(OverflowError):
            LGB(**bad)
    doc = LGB.fit.__doc__
    assert len(doc.splitlines()) == 3 and "cat_features" in doc and "early_stopping_rounds" in doc


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("y, kwargs, text", SHARED_REFUSALS)
def test_training_refusals(y, kwargs, text):
    fit_kwargs = {k: v for k, v in kwargs.items() if k != "params"}
    m = LGB(**{"n_estimators": 2, **kwargs.get("params", {})})
    with pytest.raises(ValueError) as e:
        m.fit(X4, y, **fit_kwargs)
    assert str(e.value) == text


# ---------------------------------------------------------------- sampling and draw order


@pytest.fixture(scope="module")
def driver(core_program):
    table = {}
    for line in core_program(HERE / "lightgbm_driver.cpp")():
        key, _, value = line.partition("\t")
        table[key] = value
    return table


def test_one_side_sampling(driver):
    # 10 rows, top_rate 0.25, other_rate 0.5: the 3 largest |g| with weight 1,
    # then 5 of the other 7 with weight 7/5.
    assert driver["example.rows"].split()[:3] == ["1", "3", "6"]
    weights = [float(v) for v in driver["example.weights"].split()]
    assert sorted(weights) == [0, 0, 1, 1, 1, 1.4, 1.4, 1.4, 1.4, 1.4]
    assert [weights[int(r)] for r in driver["example.rows"].split()[3:]] == [1.4] * 5
    # The identity draws nothing; top_rate >= 1 keeps every row sorted by
    # |g| with weight 1 and draws nothing; top_rate < 1 alone still shuffles.
    assert driver["identity.rows"] == "8 2 5" and driver["identity.weights"] == "0 0 1 0 0 1 0 0 1 0"
    assert driver["all_sorted.rows"] == "1 3 6 9 8 7 5 4 2 0" and driver["all_sorted.weights"] == " ".join(["1"] * 10)
    assert driver["identity.next"] == driver["all_sorted.next"] == driver["fresh.next"]
    assert driver["top_only.rows"] == "1 3 6 9 8" and driver["top_only.next"] != driver["fresh.next"]
    assert driver["none.rows"] == ""
    # Equal |g| keep their order; a NaN gradient sorts last; also in long
    # lists, which are ordered block-wise in parallel.
    assert driver["ties.rows"] == "1 2 5"
    assert driver["long.sorted"] == "1"


def test_row_and_feature_samples(driver):
    assert len(driver["rows.half"].split()) == 5
    assert driver["rows.half"].split() == sorted(driver["rows.half"].split(), key=int)
    assert len(driver["rows.zero"].split()) == 1 and len(driver["cols.neg"].split()) == 1
    assert driver["rows.nan"] == "0 1 2 3"


@pytest.mark.parametrize("kind", ["reg", "multi"])
def test_draw_order_of_a_fit(driver, kind):
    # Regression draws rows, one-side sample, features; multiclass features,
    # rows, then one one-side sample per class.
    assert driver[f"{kind}.fit"] == driver[f"{kind}.replay"]


# ---------------------------------------------------------------- growth


@pytest.mark.parametrize("params, leaves, depth", [
    ({"num_leaves": 31}, 31, None),
    ({"num_leaves": 7}, 7, None),
    ({"num_leaves": 0}, 1, None),
    ({"num_leaves": 1}, 1, None),
    ({"num_leaves": 31, "max_depth": 0}, 1, 0),
    ({"num_leaves": 31, "max_depth": 2}, 4, 2),
    ({"num_leaves": 31, "max_depth": 3}, 8, 3),
])
def test_leaf_budget_and_depth_limit(reg, tmp_path, params, leaves, depth):
    x, y = reg
    m = LGB(n_estimators=3, **params)
    m.fit(x, y)
    for tree in saved(m, tmp_path / "m.json")["trees"]:
        depths = leaf_depths(tree)
        assert len(depths) == leaves
        if depth is not None:
            assert max(depths) == depth


def test_equal_gains(tmp_path):
    # Both children of the first split offer the same gain: the earlier open
    # leaf (the left one) is split. Two equal columns: the later one wins.
    x = np.repeat(np.arange(4.0), 10)[:, None]
    y = np.array([0.0, 1.0, 10.0, 11.0]).repeat(10)
    m = LGB(n_estimators=1, num_leaves=3)
    m.fit(np.column_stack([x, x]), y)
    root = saved(m, tmp_path / "t.json")["trees"][0]["Split"]
    assert root["feature"] == 1 and root["threshold"] == 2.0
    assert "Split" in root["left"] and "Leaf" in root["right"]


def test_growth_stops_when_no_leaf_can_split(tmp_path):
    # Four distinct values: no more than four leaves, whatever the budget;
    # a constant target gives no split at all and no importances.
    x = np.repeat(np.arange(4.0), 10)[:, None]
    m = LGB(n_estimators=2, num_leaves=31)
    m.fit(x, x[:, 0] ** 2)
    assert [len(leaf_depths(t)) for t in saved(m, tmp_path / "a.json")["trees"]] == [4, 4]
    m.fit(x, np.ones(40))
    assert m.feature_importances_ is None


def test_zero_rates_leave_weightless_single_leaves(reg, tmp_path):
    x, y = reg
    m = LGB(n_estimators=3, top_rate=0.0, other_rate=0.0)
    m.fit(x, y)
    rec = saved(m, tmp_path / "z.json")
    assert rec["trees"] == [{"Leaf": {"weight": 0.0}}] * 3
    np.testing.assert_allclose(m.predict(x), np.mean(y), rtol=1e-15)


def test_starting_scores_and_empty_models(tmp_path):
    x = np.arange(8.0)[:, None]
    yb = np.array([0, 0, 0, 1, 1, 1, 1, 1], dtype=np.int64)
    m = LGB(n_estimators=0)
    m.fit(x, yb)
    rec = saved(m, tmp_path / "b.json")
    assert rec["trees"] == [] and rec["mode"] == "BinaryClassif"
    assert rec["initial"] == [pytest.approx(math.log(5 / 3), rel=1e-15)]
    np.testing.assert_allclose(m.predict_proba(x)[0], [3 / 8, 5 / 8], rtol=1e-14)
    m.fit(x, np.array([0, 1, 2, 2, 2, 2, 1, 0]))
    rec = saved(m, tmp_path / "m.json")
    assert rec["mode"] == {"MultiClassif": {"n_classes": 3}}
    assert rec["initial"] == pytest.approx([math.log(0.25), math.log(0.25), math.log(0.5)], rel=1e-15)
    # Weighted shares, whatever the weight total; a class without weight
    # starts at -inf (which a model file cannot hold).
    w = np.array([1, 1, 1, 2, 2, 2, 2, 2], dtype=float)
    m.fit(x, yb, sample_weight=w)
    assert saved(m, tmp_path / "w.json")["initial"] == [pytest.approx(math.log(10 / 3), rel=1e-15)]
    m.fit(x, yb, sample_weight=np.where(yb == 1, 0.0, 1.0))
    np.testing.assert_array_equal(m.predict_proba(x)[:, 1], 0.0)
    # Regression starts at the weighted mean.
    m.fit(x, x[:, 0], sample_weight=w)
    np.testing.assert_allclose(m.predict(x), np.sum(w * x[:, 0]) / np.sum(w), rtol=1e-15)


# ---------------------------------------------------------------- early stopping


@pytest.mark.parametrize("kind", ["reg", "multi"])
def test_early_stopping_cuts_back_to_the_best_round(kind, reg, clf3, tmp_path):
    x, y = reg if kind == "reg" else clf3
    rng = np.random.default_rng(9)
    flip = rng.random(len(y)) < 0.2
    y = y + rng.normal(size=len(y)) if kind == "reg" else np.where(flip, rng.integers(0, 3, len(y)), y)
    xt, yt, xe, ye = x[:400], y[:400], x[400:], y[400:]
    params = dict(n_estimators=40, num_leaves=15, learning_rate=0.5)
    full = LGB(**params)
    full.fit(xt, yt)
    losses = round_losses(LGB, saved(full, tmp_path / "f.json"), xe, ye, tmp_path / "t.json", kind)
    patience, best, best_round, stop, wait = 3, math.inf, 0, len(losses), 0
    for r, loss in enumerate(losses, 1):
        if loss < best - 1e-10:
            best, best_round, wait = loss, r, 0
        else:
            wait += 1
            if wait == patience:
                stop = r
                break
    assert stop < len(losses), "the fixture must overfit"
    es = LGB(**params)
    es.fit(xt, yt, eval_set=(xe, ye), early_stopping_rounds=patience)
    rec = saved(es, tmp_path / "e.json")
    k = 3 if kind == "multi" else 1
    assert rec["trees"] == saved(full, tmp_path / "f.json")["trees"][:best_round * k]
    # The importances still count the trees that were cut off.
    to_stop = LGB(**dict(params, n_estimators=stop))
    to_stop.fit(xt, yt)
    assert rec["feature_importances"] == saved(to_stop, tmp_path / "s.json")["feature_importances"]
    zero, none = LGB(n_estimators=5), LGB(n_estimators=5)
    zero.fit(xt, yt, early_stopping_rounds=0)
    none.fit(xt, yt)
    assert saved(zero, tmp_path / "z.json") == saved(none, tmp_path / "n.json")


# ---------------------------------------------------------------- categorical features


def test_predictions_follow_the_saved_trees(tmp_path):
    check_prediction_walk(_orvex.LightGBM(n_estimators=15, num_leaves=12), "nan_left", tmp_path)


def test_categorical_codes_route_as_training_binned_them(tmp_path):
    check_categorical_routing(LGB(n_estimators=40, num_leaves=15), tmp_path)


# ---------------------------------------------------------------- model files

WORKED_EXAMPLE = {
    "model_type": "LightGBM",
    "trees": [{"Split": {"feature": 1, "threshold": 2.5, "nan_left": True, "left": {"Leaf": {"weight": -0.6}},
                         "right": {"Leaf": {"weight": 0.6}}}}],
    "initial": [1.5], "learning_rate": 0.3, "mode": "Regression", "feature_names": ["x0", "x1"],
    "feature_importances": [0.0, 3.2],
}


def with_tree(tree, **changes):
    rec = json.loads(json.dumps(WORKED_EXAMPLE))
    rec["trees"] = [tree]
    rec.update(changes)
    return rec


def test_worked_example_reads_predicts_and_writes_back(tmp_path):
    m = load_record(tmp_path / "w.json", WORKED_EXAMPLE)
    x = np.array([[0.0, 1.0], [0.0, 2.5], [0.0, np.nan], [0.0, np.inf]])
    np.testing.assert_allclose(m.predict(x), [1.5 - 0.18, 1.5 + 0.18, 1.5 - 0.18, 1.5 + 0.18], rtol=1e-15)
    assert m.feature_importances_ == [("x0", 0.0), ("x1", 1.0)]
    assert saved(m, tmp_path / "again.json") == WORKED_EXAMPLE
    # The array form: the six fields in order after the tag; a "transform"
    # key of the depth-wise record is ignored.
    arr = ["LightGBM", *[WORKED_EXAMPLE[k] for k in FIELDS]]
    np.testing.assert_array_equal(load_record(tmp_path / "a.json", arr).predict(x), m.predict(x))
    np.testing.assert_array_equal(
        load_record(tmp_path / "t.json", dict(WORKED_EXAMPLE, transform="Exp")).predict(x), m.predict(x))


def test_fitted_round_trips_in_both_forms(clf3, tmp_path):
    x, y = clf3
    x = x.copy()
    x[::7, 1] = np.nan
    xc = np.column_stack([x, np.floor(np.abs(x[:, 0]) * 3)])
    m = LGB(n_estimators=5, num_leaves=8)
    m.fit(xc, y, cat_features=[4])
    rec = saved(m, tmp_path / "m.json")
    assert any("CatSplit" in nd for t in rec["trees"] for nd in boosted_nodes(t))
    arr = ["LightGBM"] + [rec[k] for k in FIELDS]
    for form in (rec, arr):
        loaded = load_record(tmp_path / "l.json", form, is_classif=True)
        np.testing.assert_array_equal(loaded.predict_proba(xc), m.predict_proba(xc))
        assert saved(loaded, tmp_path / "again.json") == rec


SPLIT = WORKED_EXAMPLE["trees"][0]["Split"]


@pytest.mark.parametrize("record, message", [
    # The depth-wise node key is not this family's.
    (with_tree({"Split": {k: v for k, v in SPLIT.items() if k != "nan_left"} | {"nan_goes_left": True}}),
     "missing field `nan_left`"),
    (with_tree({"Split": [1, 2.5, True, {"Leaf": {"weight": -0.6}}]}),
     "invalid length 4, expected struct variant LGBNode::Split with 5 elements"),
    (with_tree({"Leaf": []}), "invalid length 0, expected struct variant LGBNode::Leaf with 1 element"),
    (with_tree({"Leaf": {"weight": None}}), "invalid type: null, expected f64"),
    (with_tree({"Leaf": {"weight": 1}}, mode={"MultiClassif": []}),
     "invalid length 0, expected struct variant LGBMode::MultiClassif with 1 element"),
    (with_tree({"CatSplit": {"feature": 0, "left_cats": [2, 65536], "nan_left": False,
                             "left": {"Leaf": {"weight": 0}}, "right": {"Leaf": {"weight": 1}}}}),
     "invalid value: integer `65536`, expected u16"),
    # What prediction could not evaluate is refused at load.
    (with_tree({"Split": dict(SPLIT, feature=2)}),
     "LightGBM: tree 0: a split uses feature 2, but the model has 2 feature(s)"),
    # An index beyond 32 bits is named as the file states it.
    (with_tree({"Split": dict(SPLIT, feature=2**32 + 5)}),
     "LightGBM: tree 0: a split uses feature 4294967301, but the model has 2 feature(s)"),
    (with_tree({"Leaf": {"weight": 1}}, initial=[0.0, 1.0]), "LightGBM: 2 initial score(s) where 1 are expected"),
])
def test_reader_refusals(record, message, tmp_path):
    assert_load_refused(LGB, tmp_path / "bad.json", record, message)


@pytest.mark.parametrize("count, message", [
    (5, "invalid length 5, expected struct TrainedLightGBM with 6 elements"),
    (7, "invalid length 7, expected 6 elements in sequence"),
])
def test_array_record_lengths(count, message, tmp_path):
    values = [WORKED_EXAMPLE[k] for k in FIELDS] + ["extra"]
    with pytest.raises(RuntimeError) as e:
        load_record(tmp_path / "a.json", ["LightGBM", *values[:count]])
    assert str(e.value).startswith("JSON error: " + message)


# ---------------------------------------------------------------- threads

THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, _orvex
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6000, 6))
    x[:, 5] = rng.integers(0, 12, size=6000)
    x[::9, 2] = np.nan
    y = np.digitize(x[:, 0] + 0.3 * x[:, 5] - x[:, 1] * x[:, 2], [-1.0, 0.0, 1.5]).astype(np.int64)
    m = _orvex.LightGBM(n_estimators=6, top_rate=0.3, other_rate=0.2)
    m.fit(x[:5000], y[:5000], cat_features=[5], eval_set=(x[5000:], y[5000:]), early_stopping_rounds=3)
    h = hashlib.sha256(m.predict_proba(x).tobytes())
    h.update(repr(m.feature_importances_).encode())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_the_thread_count():
    out = outputs_by_thread_count(THREAD_SCRIPT, counts=("1", "3", "8"))
    assert out[0] == out[1] == out[2]


# ---------------------------------------------------------------- against the peer


@pytest.mark.parametrize("loader, task", [
    ("load_diabetes", "reg"),
    ("load_breast_cancer", "binary"), ("load_wine", "multi"), ("load_digits", "multi"),
])
def test_accuracy_next_to_the_lightgbm_package(loader, task):
    lightgbm = pytest.importorskip("lightgbm")
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = getattr(datasets, loader)(return_X_y=True)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = y.astype(np.int64) if task != "reg" else y.astype(np.float64)
    xtr, xte, ytr, yte = sklearn_split(x, y)
    params = dict(n_estimators=60, num_leaves=15, learning_rate=0.1)
    ours = LGB(**params)
    ours.fit(xtr, ytr)
    peer_cls = lightgbm.LGBMRegressor if task == "reg" else lightgbm.LGBMClassifier
    peer = peer_cls(**params, reg_lambda=0.0, min_child_weight=1.0, min_child_samples=1, max_bin=255, n_jobs=1,
                    random_state=0, verbose=-1)
    peer.fit(xtr, ytr)
    if task == "reg":
        compare("booster rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(xte), yte))
    else:
        compare("booster accuracy", np.mean(ours.predict(xte) == yte), np.mean(peer.predict(xte) == yte))
