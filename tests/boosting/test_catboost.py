"""CatBoost: ordered target statistics (against an independent model of the
generator's shuffle), oblivious tree growth with its tie rules (against a
brute-force search), the training refusals, starting scores and early
stopping, prediction rules on hand-made records, the record in both
encoding forms with the reader's refusals, thread-count independence with
categorical columns, and accuracy next to the catboost package."""

import math
import pathlib
import textwrap

import numpy as np
import pytest

import _orvex
from booster_records import LN_1E15, rmse, saved, write_model
from generator_reference import Stream
from hist_boosting import SHARED_REFUSALS, X4, Y3, YC, YR, assert_load_refused, round_losses
from interpreter import outputs_by_thread_count
from peers import compare

CB = _orvex.CatBoost
HERE = pathlib.Path(__file__).parent


def csv(values):
    return ",".join("nan" if isinstance(v, float) and math.isnan(v) else repr(float(v)) for v in values)


@pytest.fixture(scope="module")
def driver(core_program):
    run = core_program(HERE / "catboost_driver.cpp")

    def call(*args):
        out = {}
        for line in run(*args):
            key, _, value = line.partition("\t")
            out[key] = value
        return out
    return call


def floats(text):
    return [float(v) for v in text.split()]


# ---------------------------------------------------------------- ordered target statistics


def code(v):
    return int(v)  # truncation toward zero


def ordered_reference(x, y, cat, prior, a, w, seed):
    """The ordered statistics of every cell, visiting the rows in the
    generator's shuffle of 0..n-1 (one shuffle for all columns)."""
    n = len(x)
    out = [list(r) for r in x]
    if not cat:
        return out, None
    order = Stream(seed).shuffle(list(range(n)))
    for j in cat:
        s, c = {}, {}
        for r in order:
            v = x[r][j]
            if math.isnan(v):
                continue
            k = code(v)
            out[r][j] = (s.get(k, 0.0) + prior * a) / (c.get(k, 0.0) + a)
            s[k] = s.get(k, 0.0) + y[r] * (w[r] if w else 1.0)
            c[k] = c.get(k, 0.0) + (w[r] if w else 1.0)
    return out, order


ENCODE_CASES = {
    # 3.0 and 3.7 share code 3, -0.5 is code 0; NaN stays NaN and is not counted.
    "codes and NaN": ([[3.0, 1], [3.7, 2], [1.0, 3], [math.nan, 4], [1.0, 5], [3.0, 6], [-0.5, 7], [0.0, 8]],
                      [1, 0, 2, 5, 3, 4, 6, 7], [0], 2.5, 1.0, None),
    # A row of weight 0 is encoded but adds nothing; two columns share one order.
    "weights, two columns": ([[1, 2], [1, 2], [2, 2], [1, 3], [2, 3], [1, 2]], [1, 0, 1, 1, 0, 1], [0, 1], 0.5, 2.0,
                             [1.0, 0.0, 2.0, 1.0, 1.0, 0.5]),
    "all-NaN column": ([[math.nan, 1], [math.nan, 2], [math.nan, 3]], [1, 2, 3], [0], 2.0, 1.0, None),
}


@pytest.mark.parametrize("case", ENCODE_CASES)
def test_ordered_statistics_follow_the_shuffled_order(driver, case):
    x, y, cat, prior, a, w = ENCODE_CASES[case]
    seed = 11
    out = driver("encode", seed, prior, a, len(x), len(x[0]), csv(cat), csv(sum(map(list, x), [])), csv(y),
                 csv(w) if w else "-")
    want, order = ordered_reference(x, y, cat, prior, a, w, seed)
    got = floats(out["ordered"])
    np.testing.assert_allclose(got, sum(want, []), rtol=1e-15, atol=0)
    # Exactly one full shuffle was drawn.
    s = Stream(seed)
    s.shuffle(list(range(len(x))))
    assert int(out["next"]) == s.next()
    # The first row of a category in the order gets the prior.
    first = order[0]
    if not math.isnan(x[first][cat[0]]):
        assert got[first * len(x[0]) + cat[0]] == prior


def test_final_encodings_use_all_rows_and_unseen_codes_get_the_prior(driver):
    x = [[3.0], [3.7], [1.0], [math.nan], [1.0], [-0.5]]
    y = [1, 0, 2, 5, 3, 4]
    out = driver("encode", 5, 2.5, 1.0, 6, 1, "0", csv(sum(x, [])), csv(y), "-")
    # code 0: (4 + 2.5) / 2, code 1: (2 + 3 + 2.5) / 3, code 3: (1 + 0 + 2.5) / 3
    assert out["final"].split() == ["0:0=3.25,1=2.5,3=1.1666666666666667,"]
    assert floats(out["eval"])[:3] == [1.1666666666666667, 1.1666666666666667, 2.5]
    assert math.isnan(floats(out["eval"])[3])
    # Without categorical columns nothing is drawn and nothing changes.
    plain = driver("encode", 5, 2.5, 1.0, 6, 1, "", csv(sum(x, [])), csv(y), "-")
    assert int(plain["next"]) == Stream(5).next() and plain["final"] == ""


# ---------------------------------------------------------------- oblivious trees


def reference_tree(x, g, h, lam, depth):
    """Brute-force oblivious growth on at most 64 distinct values per column:
    borders between distinct values, both missing directions, ties to the
    lowest feature, border, and missing-right."""
    x = np.asarray(x, dtype=float)
    n, p = x.shape
    cuts = []
    for f in range(p):
        d = np.unique(x[~np.isnan(x[:, f]), f])
        cuts.append(list(d[1:]) + [math.inf])
    leaves = [list(range(n))]
    out = {"features": [], "thresholds": [], "nan_left": [], "gains": []}

    def term(gl, hl, gt, ht):
        if hl > 0 and ht - hl > 0:
            return gl * gl / (hl + lam) + (gt - gl) ** 2 / (ht - hl + lam) - gt * gt / (ht + lam)
        return 0.0

    for _ in range(depth):
        best = (-math.inf, 0, 0, True)
        for f in range(p):
            for k in range(len(cuts[f]) - 1):
                for nan_left in (False, True):
                    s = 0.0
                    for rows in leaves:
                        gt, ht = sum(g[r] for r in rows), sum(h[r] for r in rows)
                        left = [r for r in rows if (nan_left if math.isnan(x[r, f]) else x[r, f] < cuts[f][k])]
                        s += term(sum(g[r] for r in left), sum(h[r] for r in left), gt, ht)
                    if s > best[0]:
                        best = (s, f, k, nan_left)
        if not best[0] > 0:
            break
        s, f, k, nan_left = best
        out["features"].append(f)
        out["thresholds"].append(cuts[f][k])
        out["nan_left"].append(int(nan_left))
        out["gains"].append(s)
        new = []
        for rows in leaves:
            go_left = [(nan_left if math.isnan(x[r, f]) else x[r, f] < cuts[f][k]) for r in rows]
            new.append([r for r, gl in zip(rows, go_left) if gl])
            new.append([r for r, gl in zip(rows, go_left) if not gl])
        leaves = new
    out["leaves"] = [(-sum(g[r] for r in rows) / (sum(h[r] for r in rows) + lam))
                     if sum(h[r] for r in rows) + lam > 0 else 0.0 for rows in leaves]
    return out


NAN = math.nan
TREE_CASES = {
    # Two identical columns: the lower index wins every level.
    "identical columns": ([[0, 0], [1, 1], [2, 2], [3, 3], [4, 4], [5, 5]], [3, 1, -1, 2, -4, -1], [1] * 6, 1.0, 3),
    # Missing values: the direction is chosen; with none, missing-right wins the tie.
    "missing values": ([[NAN, 1], [0, 2], [NAN, 1], [1, 2], [2, 1], [3, 2]], [4, -1, 3, -2, 1, -3], [1] * 6, 0.5, 2),
    # Constant columns offer nothing: a single leaf.
    "constant": ([[1, 7], [1, 7], [1, 7]], [1, 2, 3], [1, 1, 1], 1.0, 4),
    "depth 0": ([[0], [1], [2]], [1, 2, 4], [1, 1, 2], 1.0, 0),
    # lambda 0 and a hessian sum of 0: leaf value 0.
    "zero hessian": ([[0], [1]], [1, 2], [0, 0], 0.0, 1),
    # A level whose best gain is not positive is not added.
    "no positive gain": ([[0, 1], [1, 0], [2, 1], [3, 0]], [1, -1, 2, -2], [1] * 4, 1.0, 2),
}


@pytest.mark.parametrize("case", TREE_CASES)
def test_oblivious_growth_against_a_brute_force_search(driver, case):
    x, g, h, lam, depth = TREE_CASES[case]
    out = driver("tree", depth, lam, len(x), len(x[0]), csv(sum(map(list, x), [])), csv(g), csv(h))
    want = reference_tree(x, g, h, lam, depth)
    assert floats(out["features"]) == want["features"]
    assert floats(out["thresholds"]) == want["thresholds"]
    assert floats(out["nan_left"]) == want["nan_left"]
    np.testing.assert_allclose(floats(out["gains"]), want["gains"], rtol=1e-6)
    np.testing.assert_allclose(floats(out["leaves"]), want["leaves"], rtol=1e-15)
    assert len(floats(out["leaves"])) == 2 ** len(want["features"])


@pytest.mark.parametrize("max_bins, depth, text", [
    (1, 6, "invalid parameter: catboost max_bins must be at least 2 (got 1): histogram split finding needs at least "
           "two bins to place a split boundary; fewer silently yields a constant model"),
    (2, 6, "ok"),
    # The depth bound comes after the bins check.
    (1, 17, "invalid parameter: catboost max_bins must be at least 2 (got 1): histogram split finding needs at least "
            "two bins to place a split boundary; fewer silently yields a constant model"),
    (64, 17, "invalid parameter: catboost depth must be at most 16 (got 17): every level doubles the leaves of an "
             "oblivious tree"),
    (64, 16, "ok"),
])
def test_core_configuration_checks(driver, max_bins, depth, text):
    assert driver("check", max_bins, depth)["check"] == text


# ---------------------------------------------------------------- training


DEPTH = ("invalid parameter: catboost depth must be at most 16 (got {}): every level doubles the leaves of an "
         "oblivious tree")


@pytest.mark.parametrize("y, kwargs, message", SHARED_REFUSALS + [
    (YR, {"params": {"depth": 17}}, DEPTH.format(17)),
    (YR, {"params": {"depth": 2**64 - 1}}, DEPTH.format(2**64 - 1)),
    # The depth is refused before the evaluation set is looked at.
    (YR, {"params": {"depth": 64}, "eval_set": (X4, YC)}, DEPTH.format(64)),
    (YR, {"cat_features": [5]},
     "invalid parameter: categorical feature index 5 out of range (3 features)"),
    (YR, {"cat_features": [0]},
     f"invalid parameter: categorical feature 0 has non-integer or negative code {float(X4[0, 0])!r} at row 0"),
])
def test_training_refusals(y, kwargs, message):
    kwargs = dict(kwargs)
    m = CB(**{"n_estimators": 2, **kwargs.pop("params", {})})
    with pytest.raises(ValueError) as e:
        m.fit(X4, y, **kwargs)
    assert str(e.value) == message


def test_fit_docstring_and_eval_set_forms():
    doc = CB.fit.__doc__
    assert "cat_features" in doc and "ordered" in doc and "early_stopping_rounds" in doc
    m = CB(n_estimators=2)
    with pytest.raises(TypeError) as e:
        m.fit(X4, YR, eval_set=[X4, YR])
    assert "eval_set" in str(e.value)
    with pytest.raises(ValueError) as e:
        m.fit(X4, YR, eval_set=(X4, YR, YR))
    assert str(e.value) == "expected tuple of length 2, but got tuple of length 3"


def test_starting_scores_and_priors(tmp_path):
    m = CB(n_estimators=0)
    m.fit(X4, YR)
    rec = saved(m, tmp_path / "r.json")
    assert rec["initial"] == [YR.mean()] and rec["prior"] == rec["initial"] and rec["trees"] == []
    np.testing.assert_array_equal(m.predict(X4), np.full(40, YR.mean()))
    m.fit(X4, YC)
    rec = saved(m, tmp_path / "b.json")
    p = YC.mean()
    assert rec["initial"] == [math.log(p / (1 - p))] and rec["prior"] == [p] and rec["mode"] == "BinaryClassif"
    m.fit(X4, Y3)
    rec = saved(m, tmp_path / "m.json")
    shares = np.bincount(Y3) / 40
    assert rec["initial"] == list(np.log(shares)) and rec["prior"] == list(shares)
    assert rec["mode"] == {"MultiClassif": {"n_classes": 3}}


def test_a_two_class_fit_without_weighted_positives_starts_finite(tmp_path):
    # Every row of class 1 weighs 0: the share of class 1 is 0, and the start
    # is the floored log-odds, not -inf (which no model file could hold).
    m = CB(n_estimators=3)
    m.fit(X4, YC, sample_weight=np.where(YC == 1, 0.0, 1.0))
    rec = saved(m, tmp_path / "z.json")
    assert rec["initial"] == [-LN_1E15] and rec["prior"] == [0.0]
    assert np.all(m.predict(X4) == 0)


def test_categorical_columns_are_encoded_and_kept(tmp_path):
    rng = np.random.default_rng(4)
    n = 600
    cat = rng.integers(0, 8, size=n).astype(float)
    x = np.column_stack([cat, rng.normal(size=n)])
    x[::37, 0] = np.nan
    y = np.where(np.isin(cat, [1, 5, 6]), 2.0, -1.0) + 0.1 * x[:, 1]
    m = CB(n_estimators=40, depth=3)
    m.fit(x, y, cat_features=[0])
    ok = ~np.isnan(x[:, 0])
    assert rmse(m.predict(x[ok]), y[ok]) < 0.3
    rec = saved(m, tmp_path / "c.json")
    assert rec["cat_features"] == [0] and len(rec["cat_encodings"]) == 1
    (column, pairs), = rec["cat_encodings"][0]
    assert column == 0 and [c for c, _ in pairs] == list(range(8))
    # Final encodings are the smoothed means over all rows (prior weight 1).
    for c, enc in pairs:
        rows = ok & (x[:, 0] == c)
        assert enc == pytest.approx((y[rows].sum() + y.mean()) / (rows.sum() + 1), rel=1e-12)
    # A fraction is read by its integer part, -0.7 as 0; an unseen code gets the prior.
    probe = np.array([[5.9, 0.0], [5.0, 0.0], [-0.7, 0.0], [0.0, 0.0], [99.0, 0.0]])
    p = m.predict(probe)
    assert p[0] == p[1] and p[2] == p[3]
    # Another seed changes the training copies, not the final encodings.
    other = CB(n_estimators=40, depth=3, seed=7)
    other.fit(x, y, cat_features=[0])
    assert saved(other, tmp_path / "o.json")["cat_encodings"] == rec["cat_encodings"]


@pytest.mark.parametrize("y, kind", [(YR, "reg"), (YC, "binary"), (Y3, "multi")])
def test_early_stopping_keeps_the_best_whole_round(y, kind, tmp_path):
    rng = np.random.default_rng(9)
    xe = X4 + 0.3 * rng.normal(size=X4.shape)
    full = CB(n_estimators=30, depth=2, learning_rate=0.5)
    full.fit(X4, y)
    rec = saved(full, tmp_path / "f.json")
    losses = round_losses(CB, rec, xe, y, tmp_path / "l.json", kind)
    # The rule: improve by more than 1e-10, stop after `patience` rounds without.
    patience, best, best_round, waited, stop_round = 3, math.inf, 0, 0, None
    for r, loss in enumerate(losses, 1):
        if loss < best - 1e-10:
            best, best_round, waited = loss, r, 0
        else:
            waited += 1
            if waited == patience:
                stop_round = r
                break
    es = CB(n_estimators=30, depth=2, learning_rate=0.5)
    es.fit(X4, y, eval_set=(xe, y), early_stopping_rounds=patience)
    k = 3 if kind == "multi" else 1
    kept = saved(es, tmp_path / "e.json")["trees"]
    assert len(kept) == (best_round if stop_round else 30) * k
    assert kept == rec["trees"][:len(kept)]
    # Without early stopping an evaluation set changes nothing.
    plain = CB(n_estimators=30, depth=2, learning_rate=0.5)
    plain.fit(X4, y, eval_set=(xe, y))
    assert saved(plain, tmp_path / "p.json")["trees"] == rec["trees"]


def test_an_overflowing_first_round_drops_every_tree():
    m = CB(n_estimators=10, learning_rate=1e308)
    m.fit(X4, YR, eval_set=(X4, YR), early_stopping_rounds=2)
    np.testing.assert_array_equal(m.predict(X4), np.full(40, YR.mean()))


# ---------------------------------------------------------------- prediction on records


def record(trees, mode="Regression", initial=(0.5,), n_features=2, **extra):
    rec = {"model_type": "CatBoost", "trees": trees, "initial": list(initial), "learning_rate": 0.5, "mode": mode,
           "feature_names": [f"x{i}" for i in range(n_features)], "cat_features": []}
    rec.update(extra)
    return rec


def tree(splits, leaves, nan_left=None, gains=None):
    t = {"splits": splits, "leaf_weights": leaves}
    if nan_left is not None:
        t["nan_left"] = nan_left
    if gains is not None:
        t["gains"] = gains
    return t


DEPTH2 = tree([[0, 1.0], [1, 0.0]], [1, 2, 4, 8], nan_left=[True])
PREDICT_CASES = [
    # first level is the high bit; x >= threshold goes right
    ("levels", record([DEPTH2]), [[0.0, -1.0], [0.0, 0.0], [1.0, -1.0], [1.0, 5.0]], [1.0, 1.5, 2.5, 4.5]),
    # NaN: left where nan_left says so or has no entry
    ("missing", record([DEPTH2]), [[NAN, NAN], [2.0, NAN]], [1.0, 2.5]),
    ("no splits", record([tree([], [3.0]), tree([], [1.0])]), [[0.0, 0.0]], [2.5]),
    # categorical: 2.9 is code 2, -0.7 code 0, an unseen code takes the prior
    ("encodings", record([tree([[0, 1.0]], [0.0, 4.0])], cat_encodings=[[[0, [[0, 0.0], [2, 3.0]]]]], prior=[2.0]),
     [[2.9, 0.0], [-0.7, 0.0], [7.0, 0.0], [NAN, 0.0]], [2.5, 0.5, 2.5, 0.5]),
    # no prior entry: unseen codes take 0.0
    ("no prior", record([tree([[0, -1.0]], [0.0, 4.0])], cat_encodings=[[[0, []]]]), [[5.0, 0.0]], [2.5]),
    # no encodings: raw codes enter the trees
    ("raw codes", record([tree([[0, 1.0]], [0.0, 4.0])]), [[2.9, 0.0]], [2.5]),
    ("no rows", record([DEPTH2]), np.zeros((0, 2)), []),
]


@pytest.mark.parametrize("name, rec, x, want", PREDICT_CASES, ids=[c[0] for c in PREDICT_CASES])
def test_prediction_rules(name, rec, x, want, tmp_path):
    m = CB.load(write_model(tmp_path / "m.json", rec))
    np.testing.assert_array_equal(m.predict(np.asarray(x, dtype=float).reshape(-1, 2)), want)


def test_class_rules(tmp_path):
    binary = CB.load(write_model(tmp_path / "b.json", record([], "BinaryClassif", initial=[0.0])), is_classif=True)
    np.testing.assert_array_equal(binary.predict_proba(np.zeros((1, 2))), [[0.5, 0.5]])
    assert binary.predict(np.zeros((1, 2))) == [1.0]
    # 7 trees of 3 classes: the seventh is not used; equal probabilities go
    # to the higher class.
    trees = [tree([], [1.0]), tree([], [1.0]), tree([], [0.0])] * 2 + [tree([], [100.0])]
    multi = CB.load(write_model(tmp_path / "m.json", record(trees, {"MultiClassif": {"n_classes": 3}},
                                                            initial=[0.0, 0.0, 0.0])), is_classif=True)
    p = multi.predict_proba(np.zeros((1, 2)))
    assert p[0, 0] == p[0, 1] > p[0, 2] and multi.predict(np.zeros((1, 2))) == [1.0]
    with pytest.raises(ValueError) as e:
        multi.predict(np.zeros((1, 3)))
    assert str(e.value) == "dimension mismatch: expected 2, got 3"


def raw_walk(rec, x, k=0):
    """Raw scores of output k of a record, walked by its rules over raw
    values: the output's encodings first, then at every level v >= threshold
    (NaN by nan_left) as the next bit of the leaf index, each leaf weight times
    the learning rate added on its own, tree after tree."""
    x = np.array(x, dtype=float)
    maps = rec.get("cat_encodings", [])
    prior = rec.get("prior", [])
    for column, pairs in (maps[k] if k < len(maps) else []):
        table = dict(map(tuple, pairs))
        for r in range(len(x)):
            if not math.isnan(x[r, column]):
                c = min(max(math.trunc(x[r, column]) if math.isfinite(x[r, column]) else x[r, column], -2**63),
                        2**63 - 1)
                x[r, column] = table.get(int(c), prior[k] if k < len(prior) else 0.0)
    n_out = len(rec["initial"]) if isinstance(rec["mode"], dict) else 1
    trees = rec["trees"][: len(rec["trees"]) // n_out * n_out][k::n_out]
    s = np.full(len(x), float(rec["initial"][k]))
    for t in trees:
        index = np.zeros(len(x), dtype=np.int64)
        for level, (f, threshold) in enumerate(t["splits"]):
            v = x[:, f]
            nan_right = level < len(t.get("nan_left", [])) and not t["nan_left"][level]
            index = (index << 1) | np.where(np.isnan(v), nan_right, v >= threshold)
        s += rec["learning_rate"] * np.asarray(t["leaf_weights"], dtype=float)[index]
    return s


def around(values):
    """Each value, its neighbours one step below and above, and the values
    no threshold orders: NaN and the infinities."""
    v = np.asarray(values, dtype=float)
    return np.concatenate([v, np.nextafter(v, -np.inf), np.nextafter(v, np.inf), [NAN, np.inf, -np.inf]])


def widths_record(n_borders):
    """n_borders distinct thresholds on feature 0, one depth-1 tree each with
    missing values sent left, so that a value above every threshold must not
    be taken for a missing one."""
    thresholds = np.linspace(-1.0, 1.0, n_borders).tolist()
    trees = [tree([[0, t]], [0.0, 1.0 / (1 + i % 7)], nan_left=[True]) for i, t in enumerate(thresholds)]
    x = around(thresholds[-3:] + thresholds[:2] + [0.0])
    return record(trees, n_features=1), np.column_stack([x])


BORDER_RECORDS = {
    # -0.0 and 0.0 as one border; thresholds shared by trees, levels and
    # features; nan_left per level, short, or absent.
    "shared borders": (record([tree([[0, 1.0], [1, -0.0], [0, 0.0]], [1, 2, 4, 8, 16, 32, 64, 128],
                                    nan_left=[False, True]),
                               tree([[1, 0.0], [0, 1.0]], [0.25, 0.5, 0.75, 1.0], nan_left=[True, False]),
                               tree([[0, -1e308], [1, 1e308]], [3, 5, 7, 9]),
                               tree([[1, 1.0], [1, 1.0]], [0.125, 0.375, 0.625, 0.875], nan_left=[False, False])]),
                       np.array(np.meshgrid(around([-0.0, 0.0, 1.0, -1e308, 1e308]),
                                            around([-0.0, 1.0, 1e308]))).reshape(2, -1).T),
    # Encoded cells are coded by their encodings (2.9 is code 2), unseen
    # codes by the prior; the thresholds sit on the encodings.
    "encoded borders": (record([tree([[0, 1.5], [1, 0.5]], [1, 2, 4, 8]), tree([[0, 2.0]], [10, 20])],
                               cat_encodings=[[[0, [[-1, 1.5], [0, 2.0], [2, 1.0]]]]], prior=[2.0]),
                        np.array(np.meshgrid([-1.0, -0.7, 0.0, 2.9, 3.0, NAN, 1e300, -1e300],
                                             around([0.5]))).reshape(2, -1).T),
    # Categories spread over more codes than there are rows to predict.
    "sparse categories": (record([tree([[0, 1.5], [1, 0.5]], [1, 2, 4, 8])],
                                 cat_encodings=[[[0, [[-2**63, 1.5], [7, 2.0], [2**63 - 1, 1.0]]]]], prior=[1.5]),
                          np.array(np.meshgrid([-1e300, -2.0**63, 7.5, 8.0, 2.0**63, NAN],
                                               around([0.5]))).reshape(2, -1).T),
    # The widths of the codes: the largest one-byte and two-byte code is the
    # code of a missing value.
    "255 borders": widths_record(255),
    "65535 borders": widths_record(65535),
}


def few_and_many(x):
    """The rows as given and repeated to a few hundred: a few rows are walked
    over their raw values, many on border codes, and both must give the
    walk's scores."""
    return [x, np.tile(x, (300 // len(x) + 1, 1))]


@pytest.mark.parametrize("name", BORDER_RECORDS)
def test_predictions_are_the_raw_walk_to_the_bit(name, tmp_path):
    rec, x = BORDER_RECORDS[name]
    m = CB.load(write_model(tmp_path / "m.json", rec))
    for rows in few_and_many(x):
        assert m.predict(rows).tobytes() == raw_walk(rec, rows).tobytes()


def test_each_class_codes_its_own_encodings(tmp_path):
    # Column 0 is encoded differently for classes 0 and 2 and read raw by
    # class 1, and every class splits on it at the same threshold.
    trees = [tree([[0, 1.0], [1, 0.0]], [0.0, 1.0, 2.0, 3.0]), tree([[0, 1.0]], [0.0, 2.5]),
             tree([[1, 0.0], [0, 1.0]], [0.5, 0.0, 1.5, 4.0])] * 2
    rec = record(trees, {"MultiClassif": {"n_classes": 3}}, initial=[0.0, 0.1, -0.1],
                 cat_encodings=[[[0, [[0, 2.0], [1, 0.0]]]], [], [[0, [[0, 0.0], [3, 1.0]]]]], prior=[0.5, 9.0, 3.0])
    m = CB.load(write_model(tmp_path / "m.json", rec), is_classif=True)
    for x in few_and_many(np.array([[a, b] for a in (0.0, 1.0, 3.0, 7.0, NAN) for b in (-1.0, 0.0, NAN)])):
        scores = np.column_stack([raw_walk(rec, x, k) for k in range(3)])
        want = np.exp(scores - scores.max(axis=1, keepdims=True))
        np.testing.assert_allclose(m.predict_proba(x), want / want.sum(axis=1, keepdims=True), rtol=1e-13)


def test_fitted_and_loaded_predictions_are_the_raw_walk_to_the_bit(tmp_path):
    # Rows on, just below and just above every threshold of the fitted trees,
    # with missing values and unseen or fractional categories.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2000, 4))
    x[:, 3] = rng.integers(0, 30, size=2000)
    x[::7, 1] = np.nan
    y = x[:, 0] - np.abs(x[:, 1]) + 0.2 * (x[:, 3] % 4) + 0.1 * rng.normal(size=2000)
    y[np.isnan(y)] = 1.0
    m = CB(n_estimators=40, depth=5)
    m.fit(x, y, cat_features=[3])
    rec = saved(m, tmp_path / "m.json")
    probe = np.repeat(x[:1], 3 * sum(len(t["splits"]) for t in rec["trees"]), axis=0)
    i = 0
    for t in rec["trees"]:
        for f, threshold in t["splits"]:
            if f != 3:
                probe[i:i + 3, f] = [threshold, np.nextafter(threshold, -np.inf), np.nextafter(threshold, np.inf)]
            i += 3
    probe = np.vstack([probe, x[:300], [[NAN, NAN, NAN, 31.0], [0.0, 0.0, 0.0, 2.5], [0.0, 0.0, 0.0, -0.5]]])
    want = raw_walk(rec, probe).tobytes()
    assert m.predict(probe).tobytes() == want
    assert CB.load(str(tmp_path / "m.json")).predict(probe).tobytes() == want


@pytest.mark.parametrize("trees, want", [
    ([tree([[0, 1.0], [1, 0.0]], [0] * 4), tree([[1, 0.0]], [0, 0])], [("x0", 1 / 3), ("x1", 2 / 3)]),
    ([tree([[0, 1.0]], [0, 0], gains=[3.0]), tree([[1, 0.0]], [0, 0], gains=[1.0])], [("x0", 0.75), ("x1", 0.25)]),
    ([tree([[0, 1.0]], [0, 0], gains=[0.0])], None),
    ([], None),
])
def test_importances(trees, want, tmp_path):
    m = CB.load(write_model(tmp_path / "i.json", record(trees)))
    assert m.feature_importances_ == want


# ---------------------------------------------------------------- record


def test_record_round_trip_with_categorical_columns(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 4))
    x[:, 3] = rng.integers(0, 5, size=300)
    x[::11, 1] = np.nan
    y = np.digitize(x[:, 0] + 0.4 * x[:, 3], [0.0, 1.5]).astype(np.int64)
    m = CB(n_estimators=12, depth=3)
    m.fit(x, y, cat_features=[3])
    rec = saved(m, tmp_path / "m.json")
    assert list(rec) == ["model_type", "trees", "initial", "learning_rate", "mode", "feature_names", "cat_features",
                         "cat_encodings", "prior"]
    assert list(rec["trees"][0]) == ["splits", "nan_left", "leaf_weights", "gains"]
    assert len(rec["cat_encodings"]) == 3 and len(rec["trees"]) == 36
    loaded = CB.load(str(tmp_path / "m.json"), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), m.predict_proba(x))
    assert loaded.feature_importances_ == m.feature_importances_
    # The legacy string-keyed maps read as the same encodings.
    legacy = dict(rec, cat_encodings=[{str(c): {str(k): v for k, v in pairs} for c, pairs in enc}
                                      for enc in rec["cat_encodings"]])
    old = CB.load(write_model(tmp_path / "l.json", legacy), is_classif=True)
    np.testing.assert_array_equal(old.predict_proba(x), m.predict_proba(x))
    assert saved(old, tmp_path / "again.json") == rec


def test_record_forms_that_read(tmp_path):
    probe = np.array([[3.0, 0, 0, -1.0], [-1.0, 0, 0, 2.0], [2.0, 0, 0, 5.0]])
    t = tree([[0, 0.75], [3, 0.75]], [0.0, 1.0, 2.0, 4.0])
    # Legacy keys: "+3" is column 3, "-1" and "+2" codes -1 and 2.
    legacy = record([t], n_features=4, cat_encodings=[{"+3": {"-1": 0.5, "+2": 1.0}, "0": {"-1": 1.0}}],
                    prior=[0.0])
    m = CB.load(write_model(tmp_path / "l.json", legacy))
    assert saved(m, tmp_path / "s.json")["cat_encodings"] == [[[0, [[-1, 1.0]]], [3, [[-1, 0.5], [2, 1.0]]]]]
    np.testing.assert_array_equal(m.predict(probe), [0.5, 2.5, 0.5])
    # Unsorted input, a code given twice (the last wins), extra keys, the
    # tree as an array without gains.
    rec = record([[[[0, 0.75]], [], [0.0, 4.0]]], cat_encodings=[[[0, [[3, 0.0], [-1, 1.0], [3, 1.0]]]]],
                 comment="ignored")
    probe = np.array([[3.0, 0.0], [-1.0, 0.0], [2.0, 0.0]])
    np.testing.assert_array_equal(CB.load(write_model(tmp_path / "u.json", rec)).predict(probe), [2.5, 2.5, 0.5])
    # The record as an array without its two optional last values.
    as_array = ["CatBoost", [tree([[0, 0.75]], [0.0, 4.0])], [0.5], 0.5, "Regression", ["x0", "x1"], []]
    np.testing.assert_array_equal(CB.load(write_model(tmp_path / "a.json", as_array)).predict(probe),
                                  [2.5, 0.5, 2.5])


LEGACY_KEY = "legacy cat_encodings column key {} is not a valid column index"
LEGACY_CODE = "legacy cat_encodings category key {} is not a valid integer code"
WIRE = "data did not match any variant of untagged enum WireEntry"


@pytest.mark.parametrize("change, message", [
    ({"cat_encodings": [{"x1": {"0": 1.0}}]}, LEGACY_KEY.format('"x1"')),
    ({"cat_encodings": [{"-1": {"0": 1.0}}]}, LEGACY_KEY.format('"-1"')),
    ({"cat_encodings": [{'a"b\\': {"0": 1.0}}]}, LEGACY_KEY.format('"a\\"b\\\\"')),
    ({"cat_encodings": [{"18446744073709551616": {}}]}, LEGACY_KEY.format('"18446744073709551616"')),
    ({"cat_encodings": [{"0": {"2.5": 1.0}}]}, LEGACY_CODE.format('"2.5"')),
    ({"cat_encodings": [{"0": {"9223372036854775808": 1.0}}]}, LEGACY_CODE.format('"9223372036854775808"')),
    ({"cat_encodings": [[[0, [[1.5, 1.0]]]]]}, WIRE),
    ({"cat_encodings": [[[-1, [[1, 1.0]]]]]}, WIRE),
    ({"cat_encodings": [{"0": {"1": "x"}}]}, WIRE),
    ({"cat_encodings": {"0": {}}}, "invalid type: map, expected a sequence"),
    ({"mode": "MultiClassif"}, "invalid type: unit variant, expected struct variant"),
    ({"mode": "Ranking"}, "unknown variant `Ranking`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"),
    ({"mode": {"MultiClassif": []}}, "invalid length 0, expected struct variant CBMode::MultiClassif with 1 element"),
    ({"initial": None}, "invalid type: null, expected a sequence"),
    ({"trees": [{"splits": [[0]], "leaf_weights": [0, 0]}]}, "invalid length 1, expected a tuple of size 2"),
    ({"trees": [{"splits": [], "gains": []}]}, "missing field `leaf_weights`"),
    ({"trees": [[[], []]]}, "invalid length 2, expected struct ObliviousTree with 4 elements"),
    ({"trees": [5]}, "invalid type: integer `5`, expected struct ObliviousTree"),
])
def test_reader_refusals(change, message, tmp_path):
    assert_load_refused(CB, tmp_path / "m.json", dict(record([tree([], [1.0])]), **change), message)


def test_reader_refusals_of_the_record_shape(tmp_path):
    text = '{"model_type": "CatBoost", "trees": [], "learning_rate": 1, "learning_rate": 2}'
    path = tmp_path / "d.json"
    path.write_text('{"format_version": 1, "orvex_version": "3.2.0", "model": ' + text + "}")
    with pytest.raises(RuntimeError) as e:
        CB.load(str(path))
    assert str(e.value).startswith("JSON error: duplicate field `learning_rate` at line ")
    assert_load_refused(CB, tmp_path / "s.json", ["CatBoost", [], [0.5], 0.5, "Regression"],
                        "invalid length 4, expected struct TrainedCatBoost with 8 elements")
    rec = record([])
    del rec["cat_features"]
    assert_load_refused(CB, tmp_path / "c.json", rec, "missing field `cat_features`")


@pytest.mark.parametrize("rec, message", [
    (record([tree([[2, 0.0]], [0, 0])]), "CatBoost: tree 0: a split uses feature 2, but the model has 2 feature(s)"),
    (record([tree([[0, 0.0]], [0, 0, 0])]),
     "CatBoost: tree 0: 3 leaf weight(s) for 1 level(s), where 2^levels are expected"),
    (record([tree([[0, 0.0]] * 70, [0])]), "CatBoost: tree 0: 1 leaf weight(s) for 70 level(s), where 2^levels are expected"),
    (record([], cat_encodings=[[[5, []]]]), "CatBoost: cat_encodings map 0 encodes column 5, but the model has 2 feature(s)"),
    (record([], initial=[]), "CatBoost: 0 initial score(s) where 1 are expected"),
    (record([], {"MultiClassif": {"n_classes": 3}}, initial=[0, 0]), "CatBoost: 2 initial score(s) where 3 are expected"),
    (record([], {"MultiClassif": {"n_classes": 0}}, initial=[]), "CatBoost: a multiclass model needs at least one class"),
    (record([], {"MultiClassif": {"n_classes": 2**64 - 1}}, initial=[0]),
     "CatBoost: 1 initial score(s) where 18446744073709551615 are expected"),
])
def test_loaded_records_are_checked_before_use(rec, message, tmp_path):
    assert_load_refused(CB, tmp_path / "m.json", rec, message)


# ---------------------------------------------------------------- threads

THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, _orvex
    rng = np.random.default_rng(3)
    x = rng.normal(size=(40000, 6))
    x[:, 4] = rng.integers(0, 12, size=40000)
    x[:, 5] = rng.integers(0, 40, size=40000)
    x[::9, 2] = np.nan
    y = np.digitize(x[:, 0] + 0.3 * (x[:, 4] % 3) - x[:, 1] * x[:, 2], [-1.0, 0.0, 1.5]).astype(np.int64)
    m = _orvex.CatBoost(n_estimators=6, depth=5)
    m.fit(x[:35000], y[:35000], cat_features=[4, 5], eval_set=(x[35000:], y[35000:]), early_stopping_rounds=3)
    h = hashlib.sha256(m.predict_proba(x).tobytes())
    h.update(repr(m.feature_importances_).encode())
    r = _orvex.CatBoost(n_estimators=6, depth=5)
    r.fit(x, x[:, 0] * 2.0, cat_features=[4], sample_weight=np.linspace(0.5, 1.5, 40000))
    h.update(r.predict(x).tobytes())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_the_thread_count():
    out = outputs_by_thread_count(THREAD_SCRIPT, counts=("1", "3", "8"))
    assert out[0] == out[1] == out[2]


# ---------------------------------------------------------------- against the peer


def with_categorical_columns(loader):
    """A bundled data set with two columns made categorical: the diabetes
    sex column as codes 0/1 and age in 11 bands; for the others the first two
    columns cut into integer bands."""
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = getattr(datasets, loader)(return_X_y=True)
    x = np.array(x, dtype=np.float64)
    if loader == "load_diabetes":
        x[:, 1] = (x[:, 1] > 0).astype(float)
        x[:, 0] = np.floor((x[:, 0] - x[:, 0].min()) * 50)
    else:
        for j in (0, 1):
            x[:, j] = np.floor((x[:, j] - x[:, j].min()) / (x[:, j].std() / 2))
    return x, y


@pytest.mark.parametrize("loader, task", [("load_diabetes", "reg"), ("load_breast_cancer", "binary"),
                                          ("load_wine", "multi")])
def test_accuracy_next_to_the_catboost_package(loader, task):
    catboost = pytest.importorskip("catboost")
    pd = pytest.importorskip("pandas")
    model_selection = pytest.importorskip("sklearn.model_selection")
    x, y = with_categorical_columns(loader)
    y = y.astype(np.float64) if task == "reg" else y.astype(np.int64)
    xtr, xte, ytr, yte = model_selection.train_test_split(x, y, test_size=0.3, random_state=0)
    params = dict(depth=4, learning_rate=0.1)
    ours = CB(n_estimators=150, **params)
    ours.fit(xtr, ytr, cat_features=[0, 1])

    def frame(a):
        cols = {f"c{j}": a[:, j].astype(np.int64) for j in (0, 1)}
        cols.update({f"n{j}": a[:, j] for j in range(2, a.shape[1])})
        return pd.DataFrame(cols)

    peer_cls = catboost.CatBoostRegressor if task == "reg" else catboost.CatBoostClassifier
    peer = peer_cls(iterations=150, **params, l2_leaf_reg=1.0, border_count=64, boosting_type="Plain",
                    random_seed=0, verbose=0, thread_count=1, allow_writing_files=False)
    peer.fit(frame(xtr), ytr, cat_features=["c0", "c1"])
    if task == "reg":
        compare("booster rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(frame(xte)), yte))
    else:
        ours_acc = np.mean(ours.predict(xte) == yte)
        peer_acc = np.mean(peer.predict(frame(xte)).ravel() == yte)
        compare("booster accuracy", ours_acc, peer_acc)
