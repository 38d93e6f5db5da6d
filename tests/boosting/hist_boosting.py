"""What the tests of both histogram boosters share: their common training
refusals, the monitored loss of a saved model round by round and the check of
predictions against a walk of the saved trees."""

import math

import numpy as np
import pytest

from booster_records import rmse, saved, write_model

X4 = np.random.default_rng(0).normal(size=(40, 3))
YR = X4[:, 0].copy()
YC = (X4[:, 0] > 0).astype(np.int64)
Y3 = np.digitize(X4[:, 0], [-0.5, 0.5]).astype(np.int64)

# The training refusals both boosters share (evaluation sets, round counts):
# (target, fit arguments with the constructor's under "params", message).
SHARED_REFUSALS = [
    (YR, {"eval_set": (X4, YC)},
     "invalid parameter: eval_set was set via with_eval_set_classif but the model is training a regression task"),
    (YC, {"eval_set": (X4, YR)},
     "invalid parameter: eval_set was set via with_eval_set_regress but the model is training a classification task"),
    (YR, {"eval_set": (X4[:, :2], YR)}, "dimension mismatch: expected 3, got 2"),
    (YR, {"eval_set": (X4, YR[:5])}, "dimension mismatch: expected 40, got 5"),
    # An empty evaluation set has no loss to watch.
    (YR, {"eval_set": (X4[:0], YR[:0]), "early_stopping_rounds": 2},
     "invalid parameter: eval_set has no rows; give at least one evaluation row or leave it out"),
    # Evaluation labels must be training classes, in binary as in multiclass.
    (YC, {"eval_set": (X4, np.where(YC == 1, 2, 0))},
     "invalid parameter: eval_set label 2 at row 0 is not one of the 2 training classes"),
    (Y3, {"eval_set": (X4, Y3 + 1)},
     "invalid parameter: eval_set label 3 at row 2 is not one of the 3 training classes"),
    # A round count whose trees could never be stored would run for ever.
    (Y3, {"params": {"n_estimators": 2**63}},
     "invalid parameter: n_estimators 9223372036854775808 is too large: storage for that many trees cannot be addressed"),
]


def assert_load_refused(cls, path, record, message):
    """Loading `record` as `cls` fails with "JSON error: " and `message`:
    exactly for a check across fields ("<model_type>: ..."), which has no
    position, otherwise followed by the position in the file."""
    with pytest.raises(RuntimeError) as e:
        cls.load(write_model(path, record))
    text = str(e.value)
    if message.startswith(cls.__name__ + ": "):
        assert text == "JSON error: " + message
    else:
        assert text.startswith("JSON error: " + message + " at line "), text


def round_losses(cls, record, x, y, path, kind):
    """The loss early stopping watches on (x, y) after each whole round of a
    saved model of class `cls` ("reg", "binary" or "multi")."""
    k = len(record["initial"]) if kind == "multi" else 1
    out = []
    for r in range(1, len(record["trees"]) // k + 1):
        m = cls.load(write_model(path, dict(record, trees=record["trees"][:r * k])), is_classif=kind != "reg")
        if kind == "reg":
            out.append(np.mean((m.predict(x) - y) ** 2))
        else:
            p = m.predict_proba(x)
            if kind == "binary":
                q = np.clip(p[:, 1], 1e-15, 1 - 1e-15)
                out.append(np.mean(-(y * np.log(q) + (1 - y) * np.log(1 - q))))
            else:
                out.append(np.mean(-np.log(np.maximum(p[np.arange(len(y)), y], 1e-15))))
    return out


def boosted_nodes(tree):
    """Every node of a saved boosted tree in pre-order."""
    out, stack = [], [tree]
    while stack:
        n = stack.pop()
        out.append(n)
        body = n.get("Split") or n.get("CatSplit")
        if body:
            stack += [body["right"], body["left"]]
    return out


def check_categorical_routing(model, tmp_path):
    """Fits `model` on a categorical column of 300 codes, whose codes 253 and
    up share one bin once the count is clamped to 254, and checks its
    categorical splits and how codes route at prediction."""
    rng = np.random.default_rng(6)
    n = 3000
    cat = rng.integers(0, 300, size=n).astype(float)
    num = rng.normal(size=n)
    # Membership, not order, matters; codes 253 and up share a high value.
    member = np.isin(cat % 7, [1, 4]) | (cat >= 253)
    y = np.where(member, 3.0, 0.0) + 0.1 * num
    x = np.column_stack([cat, num])
    x[::50, 0] = np.nan
    model.fit(x, y, cat_features=[0])
    ok = ~np.isnan(x[:, 0])
    assert rmse(model.predict(x[ok]), y[ok]) < 0.3
    rec = saved(model, tmp_path / "c.json")
    cat_splits = [nd["CatSplit"] for t in rec["trees"] for nd in boosted_nodes(t) if "CatSplit" in nd]
    assert cat_splits and all(s["left_cats"] == sorted(s["left_cats"]) for s in cat_splits)
    # Values at or past the count route as training binned them: as 253.
    probe = np.array([[253.0, 0.0], [280.0, 0.0], [1e6, 0.0], [299.9, 0.0]])
    p = model.predict(probe)
    assert p[1] == p[0] and p[2] == p[0] and p[3] == p[0]
    loaded = type(model).load(str(tmp_path / "c.json"))
    np.testing.assert_array_equal(loaded.predict(probe), p)
    # A negative code routes as 0, a fraction by its integer part.
    np.testing.assert_array_equal(model.predict(np.array([[-3.0, 0.0], [8.7, 0.0]])),
                                  model.predict(np.array([[0.0, 0.0], [8.0, 0.0]])))


def check_prediction_walk(model, nan_key, tmp_path):
    """Fits `model` (a regression booster) on data with missing cells and
    checks its predictions, exactly, against a walk of the saved trees, one
    row at a time in tree order: over several blocks of rows and a count that
    is no multiple of any block size, with leaves at several depths and
    missing values sent both ways."""
    rng = np.random.default_rng(11)
    x = rng.normal(size=(1203, 4))
    y = np.where(x[:, 0] > 0.3, 2.0, -1.0) * np.abs(x[:, 1]) + x[:, 2] * (x[:, 3] > 0) + 0.1 * rng.normal(size=1203)
    x[rng.random(x.shape) < 0.15] = np.nan
    x[:, 3] = np.where(np.isnan(x[:, 3]), np.nan, x[:, 3] * 1e3)
    model.fit(x[:900], y[:900])
    rec = saved(model, tmp_path / "walk.json")
    lr = rec["learning_rate"]

    def leaf(tree, row, depth=0):
        n = tree
        while "Split" in n:
            s = n["Split"]
            v = row[s["feature"]]
            n = s["left"] if (s[nan_key] if math.isnan(v) else v < s["threshold"]) else s["right"]
            depth += 1
        return n["Leaf"]["weight"], depth

    depths, nan_sides = set(), set()
    for t in rec["trees"]:
        for nd in boosted_nodes(t):
            if "Split" in nd:
                nan_sides.add(nd["Split"][nan_key])
    expected = []
    for row in x:
        s = rec["initial"][0]
        for t in rec["trees"]:
            w, d = leaf(t, row)
            depths.add(d)
            s += lr * w
        expected.append(s)
    assert len(depths) > 2 and nan_sides == {True, False}, "the fixture must grow uneven trees and both sides"
    got = model.predict(x)
    assert got.tolist() == expected
    np.testing.assert_array_equal(model.predict(x[:13]), got[:13])
    # A single row walks its trees side by side, a group of them at a time.
    assert [model.predict(row[None])[0] for row in x[:200]] == expected[:200]
