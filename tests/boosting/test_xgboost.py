"""XGBoost: the class's own surface, the core's refusals, the boosting rules
(starting scores, losses, early stopping, weights, monotone constraints,
categorical splits), model files in both forms with the reader's refusals,
thread-count independence, and accuracy next to the xgboost package on
scikit-learn's bundled data sets."""

import json
import math
import textwrap

import numpy as np
import pytest

import _orvex
from booster_records import LN_1E15, rmse, saved, write_model
from hist_boosting import (SHARED_REFUSALS, assert_load_refused, check_categorical_routing, check_prediction_walk,
                           round_losses, X4, YC, YR)
from interpreter import outputs_by_thread_count
from peers import compare

XGB = _orvex.XGBoost


def load_record(path, record, **kw):
    return XGB.load(write_model(path, record), **kw)


# ---------------------------------------------------------------- class surface


def test_fit_docstring_and_objective_names():
    doc = XGB.fit.__doc__
    assert "cat_features" in doc and "eval_set" in doc and "early_stopping_rounds" in doc
    with pytest.raises(ValueError) as e:
        XGB(objective="Huber")
    assert str(e.value) == "unknown objective 'Huber'; expected one of: squared_error, huber, poisson"
    # Any delta is kept by the class; training refuses a bad one.
    assert XGB(objective="huber", huber_delta=-1.0).get_params()["huber_delta"] == -1.0


def test_set_params_stores_each_key_as_converted():
    m = XGB()
    with pytest.raises(ValueError) as e:
        m.set_params(max_depth=3, objective="nope")
    assert str(e.value) == "unknown objective 'nope'; expected one of: squared_error, huber, poisson"
    assert m.get_params()["max_depth"] == 3 and m.get_params()["objective"] == "squared_error"
    m = XGB()
    with pytest.raises(ValueError):
        m.set_params(objective="nope", max_depth=3)
    assert m.get_params()["max_depth"] == 6
    m.set_params(monotone_constraints=[1, -1], objective="poisson")
    assert m.get_params()["monotone_constraints"] == [1, -1]
    m.set_params(monotone_constraints=None)
    assert m.get_params()["monotone_constraints"] is None


@pytest.mark.parametrize("kwargs, exc", [
    ({"max_depth": None}, TypeError),
    ({"n_estimators": -1}, OverflowError),
    ({"monotone_constraints": [200]}, OverflowError),
    ({"monotone_constraints": "101"}, TypeError),
    ({"objective": 1}, TypeError),
])
def test_constructor_conversions(kwargs, exc):
    with pytest.raises(exc):
        XGB(**kwargs)


def test_fit_argument_conversions(reg):
    x, y = reg
    m = XGB(n_estimators=2)
    with pytest.raises(TypeError) as e:
        m.fit(x, y, eval_set=[x, y])
    assert "eval_set" in str(e.value)
    with pytest.raises(TypeError) as e:
        m.fit(x, y, eval_set=("x", y))
    assert "eval_set" in str(e.value)
    with pytest.raises(ValueError):
        m.fit(x, y, eval_set=(x, y, y))
    with pytest.raises(OverflowError):
        m.fit(x, y, early_stopping_rounds=-1)
    with pytest.raises(TypeError) as e:
        m.fit(x, y, cat_features="0")
    assert "cat_features" in str(e.value)
    # Nothing was trained.
    with pytest.raises(RuntimeError):
        m.predict(x)


# ---------------------------------------------------------------- refusals


def fit_error(x, y, exc=ValueError, **fit_kwargs):
    params = fit_kwargs.pop("params", {})
    with pytest.raises(exc) as e:
        XGB(**{"n_estimators": 2, **params}).fit(x, y, **fit_kwargs)
    return str(e.value)


@pytest.mark.parametrize("y, kwargs, text", [
    *SHARED_REFUSALS,
    (YR, {"params": {"monotone_constraints": [1, 0]}}, "dimension mismatch: expected 3, got 2"),
    (YR, {"params": {"monotone_constraints": [1, 2, 0]}}, "invalid parameter: monotone constraints must be -1, 0, or +1"),
    (YR, {"params": {"objective": "huber", "huber_delta": -1.0}},
     "invalid parameter: huber_delta must be a non-negative number, got -1"),
    (YR, {"params": {"objective": "huber", "huber_delta": math.nan}},
     "invalid parameter: huber_delta must be a non-negative number, got NaN"),
    (YR, {"params": {"subsample": 0.0}}, "invalid parameter: subsample must be in (0, 1], got 0"),
    (YC, {"params": {"subsample": 1.5}}, "invalid parameter: subsample must be in (0, 1], got 1.5"),
    (YR, {"params": {"colsample_bytree": -0.5}}, "invalid parameter: colsample_bytree must be in (0, 1], got -0.5"),
])
def test_training_refusals(y, kwargs, text):
    assert fit_error(X4, y, **kwargs) == text


def test_failed_fit_keeps_the_previous_model(reg):
    x, y = reg
    m = XGB(n_estimators=3)
    m.fit(x, y)
    before = m.predict(x)
    with pytest.raises(ValueError):
        m.fit(x, -np.ones(len(y), dtype=np.int64))
    np.testing.assert_array_equal(m.predict(x), before)


# ---------------------------------------------------------------- boosting rules


def test_starting_scores_and_transforms(tmp_path):
    x = np.arange(8.0).reshape(4, 2)
    # No trees: regression predicts the mean, Poisson exp(ln(mean)).
    r = XGB(n_estimators=0)
    r.fit(x, np.array([1.0, 2.0, 3.0, 6.0]))
    np.testing.assert_array_equal(r.predict(x), [3.0] * 4)
    p = XGB(n_estimators=0, objective="poisson")
    p.fit(x, np.array([1.0, 2.0, 3.0, 6.0]))
    np.testing.assert_allclose(p.predict(x), [3.0] * 4, rtol=1e-15)
    rec = saved(p, tmp_path / "p.json")
    assert rec["transform"] == "Exp" and rec["initial"] == [math.log(3.0)] and rec["trees"] == []
    assert p.feature_importances_ is None
    # Every label 1: the share 1 starts at ln(1 / 1e-15).
    b = XGB(n_estimators=0)
    b.fit(x, np.ones(4, dtype=np.int64))
    assert saved(b, tmp_path / "b.json")["initial"] == [pytest.approx(LN_1E15, rel=1e-15)]
    # A balanced binary start is probability 0.5, which gives label 1.
    b.fit(x, np.array([0, 1, 0, 1]))
    np.testing.assert_array_equal(b.predict(x), [1.0] * 4)
    np.testing.assert_array_equal(b.predict_proba(x), [[0.5, 0.5]] * 4)
    # One class: class 0 with probability 1.
    one = XGB(n_estimators=3)
    one.fit(x, np.zeros(4, dtype=np.int64))
    np.testing.assert_array_equal(one.predict_proba(x), [[1.0]] * 4)
    assert saved(one, tmp_path / "o.json")["mode"] == {"MultiClassif": {"n_classes": 1}}
    # Huber with delta 0 clamps every gradient to 0: the mean stays.
    h = XGB(n_estimators=5, objective="huber", huber_delta=0.0)
    h.fit(x, np.array([1.0, 2.0, 3.0, 10.0]))
    np.testing.assert_array_equal(h.predict(x), [4.0] * 4)


def test_multiclass_trees_round_major(clf3, tmp_path):
    x, y = clf3
    m = XGB(n_estimators=10, max_depth=2)
    m.fit(x, y)
    rec = saved(m, tmp_path / "m.json")
    assert len(rec["trees"]) == 30 and len(rec["initial"]) == 3
    # A model whose last round is incomplete uses only the whole rounds.
    rec7 = dict(rec, trees=rec["trees"][:7])
    rec6 = dict(rec, trees=rec["trees"][:6])
    a = load_record(tmp_path / "a.json", rec7, is_classif=True)
    b = load_record(tmp_path / "b.json", rec6, is_classif=True)
    np.testing.assert_array_equal(a.predict_proba(x), b.predict_proba(x))
    np.testing.assert_array_equal(np.vstack([a.predict_proba(x[i:i + 1]) for i in range(20)]), b.predict_proba(x[:20]))
    assert np.mean(m.predict(x) == y) > 0.9


def eval_losses(record, x, y, path, kind):
    return round_losses(XGB, record, x, y, path, kind)


@pytest.mark.parametrize("kind", ["reg", "binary", "multi"])
def test_early_stopping_cuts_back_to_the_best_round(kind, reg, clf3, tmp_path):
    x, y = reg if kind == "reg" else clf3
    if kind == "binary":
        y = (y > 0).astype(np.int64)
    # Noisy labels, so that the evaluation loss turns up again.
    rng = np.random.default_rng(9)
    flip = rng.random(len(y)) < 0.2
    y = y + rng.normal(size=len(y)) if kind == "reg" else np.where(flip, rng.integers(0, y.max() + 1, len(y)), y)
    xt, yt, xe, ye = x[:400], y[:400], x[400:], y[400:]
    full = XGB(n_estimators=40, max_depth=4, learning_rate=0.5)
    full.fit(xt, yt)
    losses = eval_losses(saved(full, tmp_path / "f.json"), xe, ye, tmp_path / "t.json", kind)
    patience, best, best_round, stop = 3, math.inf, 0, len(losses)
    for r, loss in enumerate(losses, 1):
        if loss < best - 1e-10:
            best, best_round, wait = loss, r, 0
        else:
            wait += 1
            if wait == patience:
                stop = r
                break
    assert stop < len(losses), "the fixture must overfit"
    es = XGB(n_estimators=40, max_depth=4, learning_rate=0.5)
    es.fit(xt, yt, eval_set=(xe, ye), early_stopping_rounds=patience)
    rec = saved(es, tmp_path / "e.json")
    k = len(rec["initial"]) if kind == "multi" else 1
    assert len(rec["trees"]) == best_round * k
    # The kept trees are the full model's, and the importances still count
    # the trees that were cut off: those of a fit that ran to the stop.
    assert rec["trees"] == saved(full, tmp_path / "f.json")["trees"][:best_round * k]
    to_stop = XGB(n_estimators=stop, max_depth=4, learning_rate=0.5)
    to_stop.fit(xt, yt)
    assert rec["feature_importances"] == saved(to_stop, tmp_path / "s.json")["feature_importances"]
    # Without an evaluation set the training loss is watched; 0 is off.
    zero = XGB(n_estimators=5)
    zero.fit(xt, yt, early_stopping_rounds=0)
    none = XGB(n_estimators=5)
    none.fit(xt, yt)
    assert saved(zero, tmp_path / "z.json") == saved(none, tmp_path / "n.json")


def test_integer_weights_act_as_repeated_rows(reg):
    x, y = reg
    w = np.random.default_rng(4).integers(1, 4, size=len(y)).astype(float)
    weighted = XGB(n_estimators=10, max_depth=3)
    weighted.fit(x, y, sample_weight=w)
    idx = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = XGB(n_estimators=10, max_depth=3)
    repeated.fit(x[idx], y[idx])
    np.testing.assert_allclose(weighted.predict(x), repeated.predict(x), rtol=1e-9, atol=1e-9)
    # Weights matter at all.
    plain = XGB(n_estimators=10, max_depth=3)
    plain.fit(x, y)
    assert not np.allclose(plain.predict(x), weighted.predict(x))


def test_monotone_constraints_hold_on_predictions():
    rng = np.random.default_rng(5)
    x = rng.uniform(-2, 2, size=(2000, 3))
    # The data disagree with the constraints in places.
    y = np.sin(3 * x[:, 0]) + x[:, 0] - np.cos(3 * x[:, 1]) - x[:, 1] + x[:, 2] + 0.3 * rng.normal(size=2000)
    m = XGB(n_estimators=30, max_depth=4, monotone_constraints=[1, -1, 0])
    m.fit(x, y)
    grid = np.linspace(-2.5, 2.5, 201)
    for base in rng.uniform(-2, 2, size=(20, 3)):
        for f, sign in ((0, 1), (1, -1)):
            probe = np.repeat(base[None, :], len(grid), axis=0)
            probe[:, f] = grid
            steps = np.diff(m.predict(probe)) * sign
            assert steps.min() >= 0
    free = XGB(n_estimators=30, max_depth=4)
    free.fit(x, y)
    probe = np.repeat(np.zeros((1, 3)), len(grid), axis=0)
    probe[:, 0] = grid
    assert np.diff(free.predict(probe)).min() < 0  # unconstrained, the fit is not monotone


def test_categorical_splits_and_codes_past_the_count(tmp_path):
    check_categorical_routing(XGB(n_estimators=40, max_depth=6), tmp_path)


def test_predictions_follow_the_saved_trees(tmp_path):
    check_prediction_walk(XGB(n_estimators=15, max_depth=5, gamma=2.0), "nan_goes_left", tmp_path)


def test_an_infinite_feature_stays_named_as_the_cause():
    # More rows than bins: the fit frees its copy of the features after
    # binning, unless that copy holds the cause of non-finite scores.
    x = np.random.default_rng(3).normal(size=(400, 3))
    y = x[:, 0].copy()
    y[:2] = 1.7e308
    x[5, 2] = -np.inf
    with pytest.raises(RuntimeError) as e:
        XGB(n_estimators=2).fit(x, y)
    assert str(e.value) == ("numerical error: the fitted scores are not finite: the feature value -inf at row 5, "
                            "column 2 makes them overflow; replace infinite values before fit")


def test_huge_max_depth_trains(reg):
    # The histogram pool grows with the depth reached, not with the limit.
    x, y = reg
    m = XGB(n_estimators=2, max_depth=2**64 - 1)
    m.fit(x, y)
    assert np.isfinite(m.predict(x)).all()


# ---------------------------------------------------------------- model files

WORKED_EXAMPLE = """{
  "model_type": "XGBoost",
  "trees": [
    {
      "Split": {
        "feature": 1,
        "threshold": 2.5,
        "nan_goes_left": true,
        "left": {
          "Leaf": {
            "weight": -0.6
          }
        },
        "right": {
          "Leaf": {
            "weight": 0.6
          }
        }
      }
    }
  ],
  "initial": [
    1.5
  ],
  "learning_rate": 0.3,
  "mode": "Regression",
  "feature_names": [
    "x0",
    "x1"
  ],
  "feature_importances": [
    0.0,
    3.2
  ],
  "transform": "Identity"
}"""


def test_worked_example_reads_predicts_and_writes_back(tmp_path):
    record = json.loads(WORKED_EXAMPLE)
    m = load_record(tmp_path / "w.json", record)
    x = np.array([[0.0, 1.0], [0.0, 3.0], [0.0, np.nan]])
    np.testing.assert_allclose(m.predict(x), [1.5 - 0.18, 1.5 + 0.18, 1.5 - 0.18], rtol=1e-15)
    assert m.feature_importances_ == [("x0", 0.0), ("x1", 1.0)]
    m.save(str(tmp_path / "again.json"))
    text = (tmp_path / "again.json").read_text()
    indented = WORKED_EXAMPLE.replace("\n", "\n  ")
    assert text == '{\n  "format_version": 1,\n  "orvex_version": "3.2.0",\n  "model": ' + indented + "\n}"
    # The array form: the fields in order after the tag; 6 elements mean
    # the identity transform.
    fields = [record[k] for k in ("trees", "initial", "learning_rate", "mode", "feature_names",
                                  "feature_importances", "transform")]
    for arr in (["XGBoost", *fields], ["XGBoost", *fields[:6]]):
        np.testing.assert_array_equal(load_record(tmp_path / "a.json", arr).predict(x), m.predict(x))
    exp = load_record(tmp_path / "e.json", dict(record, transform="Exp"))
    np.testing.assert_allclose(exp.predict(x), np.exp(m.predict(x)), rtol=1e-15)
    del record["transform"]
    np.testing.assert_array_equal(load_record(tmp_path / "n.json", record).predict(x), m.predict(x))


def test_fitted_round_trips_in_both_forms(clf3, tmp_path):
    x, y = clf3
    x = x.copy()
    x[::7, 1] = np.nan
    xc = np.column_stack([x, np.floor(np.abs(x[:, 0]) * 3)])
    m = XGB(n_estimators=5, max_depth=3)
    m.fit(xc, y, cat_features=[4])
    rec = saved(m, tmp_path / "m.json")
    arr = ["XGBoost"] + [rec[k] for k in ("trees", "initial", "learning_rate", "mode", "feature_names",
                                          "feature_importances", "transform")]
    for form in (rec, arr):
        loaded = load_record(tmp_path / "l.json", form, is_classif=True)
        np.testing.assert_array_equal(loaded.predict_proba(xc), m.predict_proba(xc))


SPLIT = {"feature": 1, "threshold": 2.5, "nan_goes_left": True, "left": {"Leaf": {"weight": -0.6}},
         "right": {"Leaf": {"weight": 0.6}}}


def with_tree(tree, **changes):
    rec = json.loads(WORKED_EXAMPLE)
    rec["trees"] = [tree]
    rec.update(changes)
    return rec


@pytest.mark.parametrize("record, message", [
    (with_tree({"Split": dict(SPLIT, nan_goes_left=None)}), "invalid type: null, expected a boolean"),
    (with_tree({"Split": {k: v for k, v in SPLIT.items() if k != "nan_goes_left"} | {"nan_left": True}}),
     "missing field `nan_goes_left`"),
    (with_tree({"Split": [1, 2.5, True, {"Leaf": {"weight": -0.6}}]}),
     "invalid length 4, expected struct variant XGBNode::Split with 5 elements"),
    (with_tree({"Leaf": [1, 2]}), "invalid length 2, expected 1 element in sequence"),
    (with_tree({"Leaf": {"weight": 0.5}, "note": 1}), "invalid value: map, expected map with a single key"),
    (with_tree({"Node": {}}), "unknown variant `Node`, expected one of `Leaf`, `Split`, `CatSplit`"),
    (with_tree("Leaf"), "invalid type: unit variant, expected struct variant"),
    (with_tree({"Split": dict(SPLIT, feature=1.0)}), "invalid type: floating point `1.0`, expected u64"),
    (with_tree({"Split": dict(SPLIT, feature=-1)}), "invalid value: integer `-1`, expected u64"),
    (with_tree({"CatSplit": {"feature": 0, "left_cats": [2, 65536], "nan_goes_left": False,
                             "left": {"Leaf": {"weight": 0}}, "right": {"Leaf": {"weight": 1}}}}),
     "invalid value: integer `65536`, expected u16"),
    (with_tree({"Leaf": {"weight": None}}), "invalid type: null, expected f64"),
    (with_tree({"Leaf": {"weight": 1}}, mode="MultiClassif"), "invalid type: unit variant, expected struct variant"),
    (with_tree({"Leaf": {"weight": 1}}, mode="Ranking"),
     "unknown variant `Ranking`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"),
    (with_tree({"Leaf": {"weight": 1}}, mode={"MultiClassif": []}),
     "invalid length 0, expected struct variant XGBMode::MultiClassif with 1 element"),
    (with_tree({"Leaf": {"weight": 1}}, transform="Log"), "unknown variant `Log`, expected `Identity` or `Exp`"),
    # Consistency: what prediction could not evaluate is refused at load.
    (with_tree({"Split": dict(SPLIT, feature=2)}),
     "XGBoost: tree 0: a split uses feature 2, but the model has 2 feature(s)"),
    (with_tree({"Split": dict(SPLIT, feature=2**64 - 1)}),
     "XGBoost: tree 0: a split uses feature 18446744073709551615, but the model has 2 feature(s)"),
    (with_tree({"CatSplit": {"feature": 0, "left_cats": [3, 1], "nan_goes_left": False,
                             "left": {"Leaf": {"weight": 0}}, "right": {"Leaf": {"weight": 1}}}}),
     "XGBoost: tree 0: a categorical split lists its categories out of order"),
    (with_tree({"Leaf": {"weight": 1}}, initial=[]), "XGBoost: 0 initial score(s) where 1 are expected"),
    (with_tree({"Leaf": {"weight": 1}}, mode={"MultiClassif": {"n_classes": 0}}),
     "XGBoost: a multiclass model needs at least one class"),
])
def test_reader_refusals(record, message, tmp_path):
    assert_load_refused(XGB, tmp_path / "bad.json", record, message)


@pytest.mark.parametrize("fields, message", [
    (5, "invalid length 5, expected struct TrainedXGBoost with 7 elements"),
    (8, "invalid length 8, expected 7 elements in sequence"),
])
def test_array_record_lengths(fields, message, tmp_path):
    rec = json.loads(WORKED_EXAMPLE)
    values = [rec[k] for k in ("trees", "initial", "learning_rate", "mode", "feature_names",
                               "feature_importances", "transform")] + ["extra"]
    with pytest.raises(RuntimeError) as e:
        load_record(tmp_path / "a.json", ["XGBoost", *values[:fields]])
    assert str(e.value).startswith("JSON error: " + message)


def test_readers_accept_the_documented_variants(tmp_path):
    x = np.array([[0.0, 1.0]])
    # An integer weight reads as a float; a unit mode may carry null or {}.
    for mode in ({"Regression": None}, {"Regression": {}}):
        assert load_record(tmp_path / "m.json", with_tree({"Leaf": {"weight": 1}}, mode=mode)).predict(x) == [1.8]
    three = load_record(tmp_path / "t.json", with_tree({"Leaf": {"weight": 1}}, mode={"MultiClassif": [3]},
                                                       initial=[0.0, 0.0, 0.0]), is_classif=True)
    assert three.predict_proba(x).shape == (1, 3)
    empty = load_record(tmp_path / "e.json", with_tree({"Leaf": {"weight": 1}}, trees=[]))
    assert empty.predict(x) == [1.5]


# ---------------------------------------------------------------- threads

THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, _orvex
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 6))
    x[:, 5] = rng.integers(0, 12, size=3000)
    x[::9, 2] = np.nan
    y = np.digitize(x[:, 0] + 0.3 * x[:, 5] - x[:, 1] * x[:, 2], [-1.0, 0.0, 1.5]).astype(np.int64)
    m = _orvex.XGBoost(n_estimators=6, subsample=0.8, colsample_bytree=0.7, monotone_constraints=[1, 0, 0, -1, 0, 0])
    m.fit(x[:2500], y[:2500], cat_features=[5], eval_set=(x[2500:], y[2500:]), early_stopping_rounds=3)
    h = hashlib.sha256(m.predict_proba(x).tobytes())
    h.update(repr(m.feature_importances_).encode())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_the_thread_count():
    out = outputs_by_thread_count(THREAD_SCRIPT, counts=("1", "3", "8"))
    assert out[0] == out[1] == out[2]


# ---------------------------------------------------------------- against the peer


def peer_split(x, y):
    model_selection = pytest.importorskip("sklearn.model_selection")
    return model_selection.train_test_split(x, y, test_size=0.3, random_state=0)


@pytest.mark.parametrize("loader, task", [
    ("load_diabetes", "reg"),
    ("load_breast_cancer", "binary"), ("load_wine", "multi"), ("load_digits", "multi"),
])
def test_accuracy_next_to_the_xgboost_package(loader, task):
    xgboost = pytest.importorskip("xgboost")
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = getattr(datasets, loader)(return_X_y=True)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = y.astype(np.int64) if task != "reg" else y.astype(np.float64)
    xtr, xte, ytr, yte = peer_split(x, y)
    params = dict(n_estimators=60, max_depth=4, learning_rate=0.2)
    ours = XGB(**params, lambda_=1.0)
    ours.fit(xtr, ytr)
    peer_cls = xgboost.XGBRegressor if task == "reg" else xgboost.XGBClassifier
    peer = peer_cls(**params, reg_lambda=1.0, max_bin=256, tree_method="hist", n_jobs=1, random_state=0)
    peer.fit(xtr, ytr)
    if task == "reg":
        compare("booster rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(xte), yte))
    else:
        ours_acc = np.mean(ours.predict(xte) == yte)
        peer_acc = np.mean(peer.predict(xte) == yte)
        compare("booster accuracy", ours_acc, peer_acc)
