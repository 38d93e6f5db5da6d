"""QuantileForest: the class surface, the quantile and interval rules, the
tree-growing rules visible in saved models, model files, and a sanity
comparison with scikit-learn on its bundled diabetes data."""

import json

import numpy as np
import pytest

import _orvex
from booster_records import write_model
from generator_reference import u64_stream
from peers import compare

QF = _orvex.QuantileForest
NOT_FITTED = "Model not fitted. Call fit() first."


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2)
    x = rng.uniform(-2, 2, size=(400, 3))
    y = x[:, 0] + (1 + np.abs(x[:, 1])) * rng.normal(size=400)
    return x, y


@pytest.fixture(scope="module")
def fitted(data):
    m = QF(n_estimators=30)
    m.fit(*data)
    return m


def leaf(*values):
    return {"Leaf": {"values": list(values)}}


def forest_file(tmp_path, trees, n_features=1):
    return write_model(tmp_path / "qf.json", {"model_type": "QuantileForest", "trees": trees, "n_features": n_features})


# ---------------------------------------------------------------- surface


@pytest.mark.parametrize(
    "method, sig, doc",
    [
        ("fit", "($self, x, y)", "Train on regression data."),
        ("predict", "($self, x)",
         "Predict the median (quantile 0.5) for each sample \u2014 same as the\ngeneric `predict` any learner exposes."),
        ("predict_quantile", "($self, x, quantile)",
         "Predict an arbitrary quantile (0 <= quantile <= 1) for each sample."),
        ("predict_interval", "($self, x, alpha=0.1)",
         "Per-sample prediction interval spanning the `alpha/2` and\n"
         "`1 - alpha/2` quantiles (default alpha=0.1 \u2192 90% interval).\n\n"),
        ("save", "($self, path)", "Save the fitted model to a JSON file."),
        ("load", "(path, is_classif=False)",
         "Load a previously saved model from a JSON file. `is_classif` is\n"
         "accepted for API compatibility with the other learners but must be\n"
         "False \u2014 QuantileForest is regression-only. Hyperparameters reset to\n"
         "the CONSTRUCTOR defaults (the file doesn't store them); call\n"
         "`set_params` first to restore yours before refitting."),
    ],
)
def test_method_signatures_and_docs(method, sig, doc):
    fn = getattr(QF, method)
    assert fn.__text_signature__ == sig
    if method == "predict_interval":
        assert fn.__doc__.startswith(doc) and '"predictions"' in fn.__doc__
    else:
        assert fn.__doc__ == doc


@pytest.mark.parametrize("call", [
    lambda m, x: m.predict_quantile(x, 0.5),
    lambda m, x: m.predict_interval(x),
])
def test_unfitted(call):
    with pytest.raises(RuntimeError) as e:
        call(QF(), np.zeros((1, 1)))
    assert str(e.value) == NOT_FITTED


# ---------------------------------------------------------------- quantile and interval rules


@pytest.mark.parametrize(
    "trees, q, expected",
    [
        ([leaf(4.0, 1.0, 3.0, 2.0)], 0.5, 2.0),  # four values: the second smallest
        ([leaf(5.0, 1.0, 4.0, 2.0, 3.0)], 0.5, 3.0),  # five values: the third
        ([leaf(4.0, 1.0, 3.0, 2.0)], 0.0, 1.0),
        ([leaf(4.0, 1.0, 3.0, 2.0)], 1.0, 4.0),
        ([leaf(4.0, 1.0, 3.0, 2.0)], 0.26, 2.0),  # ceil(1.04) = 2nd value
        ([leaf(4.0, 1.0, 3.0, 2.0)], 0.25, 1.0),
        ([leaf(10.0, 30.0), leaf(20.0, 40.0, 50.0)], 0.5, 30.0),  # pooled over the trees
        ([leaf(7.0)], 0.9, 7.0),
    ],
)
def test_quantile_of_the_pooled_leaf_values(tmp_path, trees, q, expected):
    m = QF.load(forest_file(tmp_path, trees))
    np.testing.assert_array_equal(m.predict_quantile(np.zeros((2, 1)), q), [expected, expected])


def reached_values(tree, row):
    while "Split" in tree:
        s = tree["Split"]
        tree = s["left"] if row[s["feature"]] <= s["threshold"] else s["right"]
    return tree["Leaf"]["values"]


@pytest.mark.parametrize("y_kind", ["continuous", "repeated", "wide"])
def test_large_pools_give_the_sorted_pool_value(tmp_path, y_kind):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(2000, 2))
    y = {"continuous": x[:, 0] + rng.normal(size=2000),
         "repeated": np.round(x[:, 0] + rng.normal(size=2000)),
         "wide": np.where(x[:, 1] > 1.5, 1e300, x[:, 0] * 1e-300)}[y_kind]
    m = QF(n_estimators=20, max_depth=3)
    m.fit(x, y)
    trees = json.loads(open(_saved(m, tmp_path)).read())["model"]["trees"]
    probe = rng.normal(size=(15, 2))
    for q in (0.0, 0.13, 0.5, 0.9, 1.0):
        expected = []
        for row in probe:
            pool = sorted(v for t in trees for v in reached_values(t, row))
            expected.append(pool[max(min(int(np.ceil(q * len(pool))), len(pool)), 1) - 1])
        np.testing.assert_array_equal(m.predict_quantile(probe, q), expected)


def test_predict_is_the_median_and_interval_brackets_it(fitted, data):
    x, _ = data
    med = fitted.predict(x)
    np.testing.assert_array_equal(med, fitted.predict_quantile(x, 0.5))
    out = fitted.predict_interval(x)
    assert list(out) == ["predictions", "lower", "upper", "alpha"]
    assert out["alpha"] == 0.1 and isinstance(out["alpha"], float)
    np.testing.assert_array_equal(out["predictions"], med)
    np.testing.assert_array_equal(out["lower"], fitted.predict_quantile(x, 0.05))
    np.testing.assert_array_equal(out["upper"], fitted.predict_quantile(x, 0.95))
    assert np.all(out["lower"] <= med) and np.all(med <= out["upper"])
    assert np.all(fitted.predict_quantile(x, 0.0) <= out["lower"])
    assert np.all(out["upper"] <= fitted.predict_quantile(x, 1.0))
    # The noise grows with |x1|: so must the width of the interval.
    width = out["upper"] - out["lower"]
    assert width[np.abs(x[:, 1]) > 1.5].mean() > width[np.abs(x[:, 1]) < 0.5].mean()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, x: m.predict_quantile(x, 1.5), "invalid parameter: quantile must be in [0, 1], got 1.5"),
        (lambda m, x: m.predict_quantile(x, -0.1), "invalid parameter: quantile must be in [0, 1], got -0.1"),
        (lambda m, x: m.predict_quantile(x, float("nan")), "invalid parameter: quantile must be in [0, 1], got NaN"),
        (lambda m, x: m.predict_interval(x, alpha=1.0), "invalid parameter: alpha must be in (0, 1), got 1"),
        (lambda m, x: m.predict_interval(x, 0.0), "invalid parameter: alpha must be in (0, 1), got 0"),
        # the quantile is checked before the columns
        (lambda m, x: m.predict_quantile(x[:, :2], 2.0), "invalid parameter: quantile must be in [0, 1], got 2"),
        (lambda m, x: m.predict(np.zeros((1, 4))), "dimension mismatch: expected 3, got 4"),
        (lambda m, x: m.predict_interval(np.zeros((1, 2))), "dimension mismatch: expected 3, got 2"),
    ],
)
def test_prediction_errors(fitted, data, call, message):
    with pytest.raises(ValueError) as e:
        call(fitted, data[0])
    assert str(e.value) == message


def test_nan_at_prediction_is_accepted(fitted):
    assert np.isfinite(fitted.predict(np.full((2, 3), np.nan))).all()


# ---------------------------------------------------------------- training


@pytest.mark.parametrize(
    "x_change, y_change, exc, message",
    [
        ((2, 1), None, ValueError, "invalid parameter: NaN found at row 2, column 1"),
        (None, 3, ValueError, "regression target contains non-finite value NaN at index 3; targets must be finite "
                              "-- impute or filter missing values before fit"),
    ],
)
def test_fit_refusals(data, x_change, y_change, exc, message):
    x, y = data[0].copy(), data[1].copy()
    if x_change:
        x[x_change] = np.nan
    if y_change is not None:
        y[y_change] = np.nan
    m = QF(n_estimators=3)
    with pytest.raises(exc) as e:
        m.fit(x, y)
    assert str(e.value) == message
    with pytest.raises(RuntimeError):
        m.predict(x)  # nothing was stored


def test_integer_targets_are_numbers(data):
    x, y = data
    yi = np.round(y * 10).astype(np.int64)
    a, b = QF(n_estimators=5), QF(n_estimators=5)
    a.fit(x, yi)
    b.fit(x, yi.astype(np.float64))
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    c = QF(n_estimators=5)
    c.fit(x, [int(v) for v in yi])
    np.testing.assert_array_equal(c.predict(x), b.predict(x))


def walk(node, depth=0):
    """(values of the subtree, [(left count, right count, depth)] of its splits)."""
    if "Leaf" in node:
        return node["Leaf"]["values"], []
    s = node["Split"]
    lv, ls = walk(s["left"], depth + 1)
    rv, rs = walk(s["right"], depth + 1)
    return lv + rv, ls + rs + [(len(lv), len(rv), depth)]


@pytest.mark.parametrize("min_samples_leaf, max_depth", [(5, 10), (1, 3), (0, 2), (20, 10)])
def test_tree_growing_rules(data, tmp_path, min_samples_leaf, max_depth):
    x, y = data
    m = QF(n_estimators=4, min_samples_leaf=min_samples_leaf, max_depth=max_depth)
    m.fit(x, y)
    path = str(tmp_path / "m.json")
    m.save(path)
    with open(path) as f:
        record = json.load(f)["model"]
    assert record["n_features"] == 3 and record["feature_names"] == ["x0", "x1", "x2"]
    targets = sorted(y)
    for tree in record["trees"]:
        values, splits = walk(tree)
        assert len(values) == len(y)  # one leaf value per bootstrap draw
        assert set(values) <= set(targets)
        for left, right, depth in splits:
            # a split leaves at least msl rows left and msl + 1 right, so the
            # node had more than 2 * msl rows; splits stop at max_depth
            assert left >= max(min_samples_leaf, 1) and right >= min_samples_leaf + 1
            assert depth < max_depth


EPS = 2.220446049250313e-16


def reference_tree(x, y, seed, max_depth, msl):
    """The forest's first tree, grown by the rules written out plainly from
    the generator's reference stream: the bootstrap draws, then at every node
    that may split (in pre-order) a partial shuffle of all features, an
    exhaustive scan with moments about the node mean, and leaves that keep
    their targets in row-list order."""
    n, p = x.shape
    stream = iter(u64_stream(seed, n + p * 2 ** (max_depth + 1)))

    def below(k):
        return (next(stream) * k) >> 64

    def build(rows, depth):
        m = len(rows)
        if depth >= max_depth or m <= 2 * msl:
            return {"Leaf": {"values": [y[r] for r in rows]}}
        features = list(range(p))
        for j in range(p):
            r = j + below(p - j)
            features[j], features[r] = features[r], features[j]
        total = 0.0
        for r in rows:
            total += y[r]
        mu = total / m
        s1 = s2 = 0.0
        for r in rows:
            e = y[r] - mu
            s1 += e
            s2 += e * e
        node_var = s2 / m
        best_gain, best = 0.0, None
        for f in features:
            order = sorted(range(m), key=lambda i: (x[rows[i], f], i))
            l1 = l2 = 0.0
            r1, r2 = s1, s2
            for pos in range(1, m):
                e = y[rows[order[pos - 1]]] - mu
                l1 += e
                l2 += e * e
                r1 -= e
                r2 -= e * e
                if pos < msl:
                    continue
                if pos >= m - msl:
                    break
                a, b = x[rows[order[pos - 1]], f], x[rows[order[pos]], f]
                if not b - a >= EPS:
                    continue
                cl, cr = float(pos), float(m - pos)
                ml, mr = l1 / cl, r1 / cr
                g = node_var - (cl / m) * max(l2 / cl - ml * ml, 0.0) - (cr / m) * max(r2 / cr - mr * mr, 0.0)
                if g > best_gain:
                    best_gain, best = g, (f, float((a + b) * 0.5), [rows[i] for i in order], pos)
        if best is None:
            return {"Leaf": {"values": [y[r] for r in rows]}}
        f, threshold, ordered, pos = best
        return {"Split": {"feature": f, "threshold": threshold, "left": build(ordered[:pos], depth + 1),
                          "right": build(ordered[pos:], depth + 1)}}

    return build([below(n) for _ in range(n)], 0)


@pytest.mark.parametrize("seed, max_depth, msl", [(3, 4, 3), (8, 6, 1), (21, 3, 0), (2**64 - 1, 5, 2)])
def test_trees_follow_the_growing_rules_exactly(tmp_path, seed, max_depth, msl):
    rng = np.random.default_rng(seed % 1000)
    x = np.round(rng.normal(size=(60, 3)), 1)  # repeated values: ties kept in row-list order
    y = x[:, 0] * 3 + rng.normal(size=60)
    m = QF(n_estimators=1, max_depth=max_depth, min_samples_leaf=msl, seed=seed)
    m.fit(x, y)
    tree = json.loads(open(_saved(m, tmp_path)).read())["model"]["trees"][0]
    assert tree == reference_tree(x, y.tolist(), seed, max_depth, msl)


def test_max_depth_zero_pools_the_bootstrap_samples(data, tmp_path):
    x, y = data
    m = QF(n_estimators=3, max_depth=0)
    m.fit(x, y)
    record = json.loads(open(_saved(m, tmp_path)).read())["model"]
    pool = sorted(v for tree in record["trees"] for v in tree["Leaf"]["values"])
    assert len(pool) == 3 * len(y)
    probe = np.random.default_rng(0).normal(size=(4, 3))
    for q in (0.0, 0.3, 1.0):
        k = max(min(int(np.ceil(q * len(pool))), len(pool)), 1)
        np.testing.assert_array_equal(m.predict_quantile(probe, q), [pool[k - 1]] * 4)
    assert m.feature_importances_ is None


def _saved(m, tmp_path):
    path = str(tmp_path / "saved.json")
    m.save(path)
    return path


def test_constant_target_grows_single_leaves(data, tmp_path):
    x, _ = data
    m = QF(n_estimators=3)
    m.fit(x, np.full(len(x), 4.0))
    record = json.loads(open(_saved(m, tmp_path)).read())["model"]
    assert all("Leaf" in t for t in record["trees"])
    assert m.feature_importances_ is None
    np.testing.assert_array_equal(m.predict(x[:3]), [4.0] * 3)


def test_importances_normalised(fitted):
    imp = fitted.feature_importances_
    assert [n for n, _ in imp] == ["x0", "x1", "x2"]
    assert sum(v for _, v in imp) == pytest.approx(1.0)
    assert imp[0][1] == max(v for _, v in imp)


# ---------------------------------------------------------------- model files


def test_save_load_round_trip(fitted, data, tmp_path):
    x, _ = data
    path = _saved(fitted, tmp_path)
    loaded = QF.load(path)
    assert loaded.get_params() == QF().get_params()
    for q in (0.0, 0.1, 0.5, 0.77, 1.0):
        np.testing.assert_array_equal(loaded.predict_quantile(x, q), fitted.predict_quantile(x, q))
    assert loaded.feature_importances_ == fitted.feature_importances_
    again = str(tmp_path / "again.json")
    loaded.save(again)
    assert open(again).read() == open(path).read()


def test_load_refusals(tmp_path, data):
    with pytest.raises(ValueError) as e:
        QF.load(str(tmp_path / "does-not-exist.json"), is_classif=True)
    assert str(e.value) == "QuantileForest is regression-only; is_classif must be False"
    other = _orvex.RandomForest(n_estimators=2)
    other.fit(*data)
    path = str(tmp_path / "rf.json")
    other.save(path)
    with pytest.raises(ValueError) as e:
        QF.load(path)
    assert str(e.value) == f"expected a 'QuantileForest' model in {path}, found 'RandomForest'"


SPLIT = {"Split": {"feature": 0, "threshold": 0.5, "left": leaf(1.0), "right": leaf(2.0, 3.0)}}


@pytest.mark.parametrize(
    "record, message",
    [
        ({"trees": [SPLIT], "n_features": 1, "feature_names": ["a"], "feature_importances": [1.0]}, None),
        ({"trees": [SPLIT], "n_features": 1}, None),  # names and importances may be absent
        ({"trees": [{"Split": {**SPLIT["Split"], "feature": 1}}], "n_features": 1},
         "QuantileForest: tree 0 splits on column 1 of 1 features"),
        ({"trees": [leaf()], "n_features": 1}, "QuantileForest: tree 0 has a leaf without values"),
        ({"trees": [], "n_features": 1}, "QuantileForest: the forest has no trees"),
        ({"trees": [SPLIT]}, "missing field `n_features`"),
        ({"trees": [{"Leaf": {}}], "n_features": 1}, "missing field `values`"),
        ({"trees": [{"Split": {"feature": 0, "threshold": 0.5, "left": leaf(1.0)}}], "n_features": 1},
         "missing field `right`"),
        ({"trees": [{"Leaf": {"values": [1.0]}, "Split": {}}], "n_features": 1}, ""),
        ({"trees": [{"Node": {}}], "n_features": 1}, "unknown variant `Node`, expected `Leaf` or `Split`"),
        ({"trees": [SPLIT], "n_features": 3.0}, ""),
        ({"trees": [SPLIT], "n_features": 1, "trees_extra": 1, "unknown": [1]}, None),  # unknown keys skipped
    ],
)
def test_record_reading(tmp_path, record, message):
    path = write_model(tmp_path / "m.json", {"model_type": "QuantileForest", **record})
    if message is None:
        m = QF.load(path)
        np.testing.assert_array_equal(m.predict(np.array([[0.5], [0.6]])), [1.0, 2.0])
        return
    with pytest.raises(RuntimeError) as e:
        QF.load(path)
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


def test_split_payload_as_array(tmp_path):
    tree = {"Split": [0, 0.5, {"Leaf": [[1.0]]}, leaf(2.0, 3.0)]}
    m = QF.load(forest_file(tmp_path, [tree]))
    np.testing.assert_array_equal(m.predict_quantile(np.array([[0.5], [0.7]]), 1.0), [1.0, 3.0])


# ---------------------------------------------------------------- against scikit-learn


def test_median_and_interval_on_diabetes():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    model_selection = pytest.importorskip("sklearn.model_selection")
    x, y = datasets.load_diabetes(return_X_y=True)
    xtr, xte, ytr, yte = model_selection.train_test_split(x, y, test_size=0.3, random_state=0)
    ours = QF()
    ours.fit(xtr, ytr)
    peer = ensemble.RandomForestRegressor(n_estimators=100, max_depth=10, min_samples_leaf=5, random_state=0)
    peer.fit(xtr, ytr)
    mae = lambda p: float(np.mean(np.abs(p - yte)))  # noqa: E731
    compare("quantile forest mae", mae(ours.predict(xte)), mae(peer.predict(xte)))
    out = ours.predict_interval(xte, alpha=0.2)
    coverage = np.mean((out["lower"] <= yte) & (yte <= out["upper"]))
    assert 0.65 <= coverage <= 0.97  # an 80% interval, out of sample
