"""GradientBoosting and QuantileGB: the class surface, the boosting rules
(starting scores, residuals, the Newton leaf refit, the quantile start and
steps), model files with their load-time checks, and comparisons with
scikit-learn: a reference booster around its regression tree must give the
same training predictions, and the bundled data sets set a sanity floor."""

import math
import textwrap

import numpy as np
import pytest

import _orvex
from booster_records import LN_1E15, leaf_values, rmse, saved, sigmoid, sklearn_split, write_model
from interpreter import outputs_by_thread_count
from peers import compare

GB, QGB = _orvex.GradientBoosting, _orvex.QuantileGB

LOAD_DOC = (
    "Load a previously saved model from a JSON file. `is_classif` must\n"
    "match how the model was originally trained -- the saved file\n"
    "carries no such flag of its own. Hyperparameters reset to the\n"
    "CONSTRUCTOR defaults (the file doesn't store them): a refit\n"
    "behaves like a fresh default-constructed learner, not like the\n"
    "(unknown) original configuration -- call `set_params` first to\n"
    "restore yours."
)
PROPERTIES_DOC = (
    "Declarative capability metadata as a dict (task support,\n"
    "weights, proba, NaN/categorical tolerance, feature importance,\n"
    "serializability), the same values as\n"
    "`orvex.learner_properties(id)`."
)


# ---------------------------------------------------------------- surface


@pytest.mark.parametrize("cls", [GB, QGB])
def test_booster_docs(cls):
    assert cls.properties.__doc__.startswith(PROPERTIES_DOC)
    assert cls.load.__doc__ == LOAD_DOC


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: GB(max_depth=None), TypeError),
        (lambda: GB(n_estimators=-1), OverflowError),
        (lambda: QGB(seed=1.5), TypeError),
    ],
)
def test_constructor_argument_types(make, error):
    with pytest.raises(error):
        make()


def test_max_depth_is_never_none():
    with pytest.raises(TypeError):
        GB().set_params(max_depth=None)


# ---------------------------------------------------------------- refusals


WEIGHTS_REFUSED = (
    "invalid parameter: QuantileGB does not support sample weights yet; remove with_weights() or use a "
    "weight-aware learner"
)


@pytest.mark.parametrize(
    "cls, kwargs, classification, weights, nan, message",
    [
        (GB, {}, False, None, True, "invalid parameter: NaN found at row 2, column 0"),
        (QGB, {}, True, None, False, "invalid parameter: quantile_gb does not support classification"),
        (QGB, {}, False, np.ones(4), False, WEIGHTS_REFUSED),
        # weights are refused before the quantile is looked at
        (QGB, {"quantile": 2.0}, False, np.ones(4), True, WEIGHTS_REFUSED),
        (QGB, {"quantile": 2.0}, False, None, False, "invalid parameter: quantile must be in (0, 1), got 2"),
        (QGB, {"quantile": 0.0}, False, None, False, "invalid parameter: quantile must be in (0, 1), got 0"),
        (QGB, {"quantile": 1.0}, False, None, False, "invalid parameter: quantile must be in (0, 1), got 1"),
        (QGB, {"quantile": -0.25}, False, None, False, "invalid parameter: quantile must be in (0, 1), got -0.25"),
        (QGB, {"quantile": math.nan}, False, None, False, "invalid parameter: quantile must be in (0, 1), got NaN"),
        # the quantile is checked before the features
        (QGB, {"quantile": 1.5}, False, None, True, "invalid parameter: quantile must be in (0, 1), got 1.5"),
        (QGB, {}, False, None, True, "invalid parameter: NaN found at row 2, column 0"),
        (QGB, {}, False, [1.0, 2.0], False,
         "sample_weight has 2 element(s) but x has 4 sample(s); one weight per sample is required"),
    ],
)
def test_fit_refusals(cls, kwargs, classification, weights, nan, message):
    x = np.zeros((4, 2))
    if nan:
        x[2, 0] = np.nan
    y = np.array([0, 1, 0, 1]) if classification else np.array([0.0, 1.0, 2.0, 3.0])
    m = cls(**kwargs)
    with pytest.raises(ValueError) as e:
        m.fit(x, y, sample_weight=weights)
    assert str(e.value) == message


@pytest.mark.parametrize("cls", [GB, QGB])
def test_column_mismatch_and_failed_fit_keeps_model(cls, reg_data):
    x, y = reg_data
    m = cls(n_estimators=5)
    m.fit(x[:, :3], y)
    with pytest.raises(ValueError) as e:
        m.predict(x)
    assert str(e.value) == "dimension mismatch: expected 3, got 4"
    before = m.predict(x[:, :3])
    bad = x[:, :3].copy()
    bad[0, 1] = np.nan
    with pytest.raises(ValueError):
        m.fit(bad, y)
    np.testing.assert_array_equal(m.predict(x[:, :3]), before)
    # NaN at prediction time goes right at every split
    assert np.isfinite(m.predict(np.full((1, 3), np.nan))).all()


# ---------------------------------------------------------------- gradient boosting rules


def test_zero_rounds_predict_the_starting_scores(tmp_path):
    x = np.arange(12, dtype=np.float64).reshape(6, 2)
    reg = GB(n_estimators=0)
    reg.fit(x, np.array([1.0, 2.0, 3.0, 4.0, 5.0, 9.0]))
    np.testing.assert_array_equal(reg.predict(x), 4.0)
    assert reg.feature_importances_ is None
    with pytest.raises(RuntimeError) as e:
        reg.predict_proba(x)
    assert str(e.value) == "No probabilities available"

    binary = GB(n_estimators=0)
    binary.fit(x, np.array([0, 1, 1, 1, 1, 0]))
    p = sigmoid(math.log((4 / 6) / (2 / 6)))
    np.testing.assert_allclose(binary.predict_proba(x), [[1 - p, p]] * 6, rtol=0, atol=1e-15)

    multi = GB(n_estimators=0)
    multi.fit(x, np.array([0, 1, 1, 2, 2, 2]))
    priors = np.array([1, 2, 3]) / 6
    np.testing.assert_allclose(multi.predict_proba(x), [priors] * 6, rtol=1e-15)
    np.testing.assert_array_equal(multi.predict(x), 2.0)
    rec = saved(multi, tmp_path / "m.json")
    assert rec["trees"] == [] and rec["mode"] == {"MultiClassif": {"n_classes": 3}}
    np.testing.assert_allclose(rec["initial"], np.log(priors), rtol=1e-15)


@pytest.mark.parametrize(
    "labels, label, proba",
    [
        ([0, 1, 0, 1], 1.0, [0.5, 0.5]),  # score exactly 0: p = 0.5 gives label 1
        ([0, 1, 2, 0, 1, 2], 2.0, [1 / 3, 1 / 3, 1 / 3]),  # equal largest: the highest class
    ],
)
def test_ties_go_to_the_higher_label(labels, label, proba):
    x = np.arange(len(labels), dtype=np.float64).reshape(-1, 1)
    m = GB(n_estimators=0)
    m.fit(x, np.array(labels))
    np.testing.assert_array_equal(m.predict(x), label)
    np.testing.assert_allclose(m.predict_proba(x[:1]), [proba], rtol=1e-15)


def test_single_class_takes_the_several_class_path(tmp_path):
    x = np.arange(10, dtype=np.float64).reshape(5, 2)
    m = GB(n_estimators=3)
    m.fit(x, np.zeros(5, dtype=np.int64))
    rec = saved(m, tmp_path / "m.json")
    assert rec["initial"] == [0.0]
    assert rec["mode"] == {"MultiClassif": {"n_classes": 1}}
    assert len(rec["trees"]) == 3
    np.testing.assert_array_equal(m.predict(x), 0.0)
    np.testing.assert_array_equal(m.predict_proba(x), [[1.0]] * 5)


def test_every_label_one_starts_at_ln_1e15(tmp_path):
    m = GB(n_estimators=0)
    m.fit(np.zeros((4, 1)), np.array([1, 1, 1, 1]))
    # labels all 1 make a two-class task (class 0 is empty)
    rec = saved(m, tmp_path / "m.json")
    assert rec["initial"] == [LN_1E15] and rec["mode"] == "BinaryClassif"


def test_weightless_positive_class_gives_a_finite_start_that_loads(tmp_path):
    # Every row labelled 1 has weight 0: the positive share is 0. The start is
    # floored like the all-positive case instead of being -inf, so the model
    # can be saved and loaded again.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(40, 3))
    y = np.array([0, 1] * 20)
    w = np.where(y == 1, 0.0, 1.0)
    m = GB(n_estimators=5)
    m.fit(x, y, sample_weight=w)
    rec = saved(m, tmp_path / "m.json")
    assert rec["initial"] == [-LN_1E15]
    np.testing.assert_array_equal(m.predict(x), 0.0)
    proba = m.predict_proba(x)
    assert (proba[:, 1] < 1e-14).all()
    loaded = GB.load(str(tmp_path / "m.json"), is_classif=True)
    np.testing.assert_array_equal(loaded.predict_proba(x), proba)


@pytest.mark.parametrize("n_rows, refitted", [(999, False), (1000, True)])
def test_newton_refit_needs_hessian_sum_above_1e_12(tmp_path, n_rows, refitted):
    # One weightless positive row makes the task binary with a start of
    # ln(1e-15); every other row has its hessian at the 1e-15 floor. Summed in
    # order, 999 of them stay at or below 1e-12, 1000 exceed it.
    x = np.arange(n_rows + 1, dtype=np.float64).reshape(-1, 1)
    y = np.zeros(n_rows + 1, dtype=np.int64)
    y[-1] = 1
    w = np.ones(n_rows + 1)
    w[-1] = 0.0
    m = GB(n_estimators=1)
    m.fit(x, y, sample_weight=w)
    (value,) = leaf_values(saved(m, tmp_path / "m.json")["trees"][0])
    s = sigmoid(-LN_1E15)
    assert s * (1 - s) < 1e-15
    if refitted:
        assert value == pytest.approx(-s / 1e-15, rel=1e-12)
    else:
        assert value == pytest.approx(-s, rel=1e-12)  # the builder's mean gradient


def test_weight_zero_rows_are_left_out_but_still_scored(reg_data):
    x, y = reg_data
    w = np.ones(len(y))
    w[::4] = 0.0
    keep = w > 0
    weighted = GB(n_estimators=20)
    weighted.fit(x, y, sample_weight=w)
    subset = GB(n_estimators=20)
    subset.fit(x[keep], y[keep])
    np.testing.assert_allclose(weighted.predict(x), subset.predict(x), rtol=1e-12, atol=1e-12)


def test_integer_weights_equal_duplicated_rows(clf_data):
    x, y = clf_data
    w = np.random.default_rng(3).integers(1, 4, size=len(y)).astype(np.float64)
    weighted = GB(n_estimators=15)
    weighted.fit(x, y, sample_weight=w)
    dup = GB(n_estimators=15)
    dup.fit(np.repeat(x, w.astype(int), axis=0), np.repeat(y, w.astype(int)))
    np.testing.assert_allclose(weighted.predict_proba(x), dup.predict_proba(x), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("make, message", [
    (lambda: GB(n_estimators=2**63), "n_estimators 9223372036854775808"),
    (lambda: QGB(n_estimators=2**64 - 1), "n_estimators 18446744073709551615"),
    (lambda: _orvex.EBM(n_rounds=2**62), "n_rounds 4611686018427387904"),
])
def test_round_counts_without_addressable_storage_are_refused_at_once(make, message, reg_data):
    # Before this was refused, the fit ran (nearly) forever with the lock released.
    x, y = reg_data
    with pytest.raises(ValueError) as e:
        make().fit(x, y)
    assert str(e.value) == f"invalid parameter: {message} is too large: storage for that many trees cannot be addressed"


def test_max_depth_zero_trains_constant_trees(reg_data, tmp_path):
    x, y = reg_data
    m = GB(n_estimators=4, max_depth=0)
    m.fit(x, y)
    rec = saved(m, tmp_path / "m.json")
    assert all("Leaf" in t for t in rec["trees"])
    assert m.feature_importances_ is None  # no split gained anything
    assert np.ptp(m.predict(x)) == 0.0


def test_importances_are_normalised_raw_sums(clf_data, tmp_path):
    x, y = clf_data
    m = GB(n_estimators=10)
    m.fit(x, y)
    raw = np.array(saved(m, tmp_path / "m.json")["feature_importances"])
    imp = m.feature_importances_
    assert [name for name, _ in imp] == ["x0", "x1", "x2", "x3", "x4"]
    np.testing.assert_allclose([v for _, v in imp], raw / raw.sum(), rtol=1e-15)


@pytest.mark.parametrize("cls", [GB, QGB])
def test_seed_does_not_change_the_model(cls, reg_data, tmp_path):
    x, y = reg_data
    a, b = cls(n_estimators=10, seed=1), cls(n_estimators=10, seed=99)
    a.fit(x, y)
    b.fit(x, y)
    assert saved(a, tmp_path / "a.json") == saved(b, tmp_path / "b.json")


# ---------------------------------------------------------------- quantile boosting rules


@pytest.mark.parametrize(
    "targets, q, start",
    [
        ([1.0, 2.0, 3.0, 4.0], 0.5, 2.0),
        ([5.0, 1.0, 4.0, 2.0, 3.0], 0.5, 3.0),
        ([4.0, 1.0, 3.0, 2.0], 0.9, 4.0),
        ([3.0, 1.0, 2.0], 0.1, 1.0),
    ],
)
def test_quantile_start_is_the_lower_empirical_quantile(targets, q, start, tmp_path):
    x = np.arange(len(targets), dtype=np.float64).reshape(-1, 1)
    m = QGB(quantile=q, n_estimators=0)
    m.fit(x, np.array(targets))
    np.testing.assert_array_equal(m.predict(x), start)
    rec = saved(m, tmp_path / "m.json")
    assert rec == {"model_type": "QuantileGB", "trees": [], "initial": start, "learning_rate": 0.1,
                   "n_features": 1}


def test_quantile_target_on_its_score_is_pushed_down():
    # Start 2; residuals -0.5 (below), -0.5 (equal) and +0.5 (above): the
    # single leaf holds their mean, -1/6.
    m = QGB(n_estimators=1, max_depth=0)
    m.fit(np.zeros((3, 1)), np.array([1.0, 2.0, 3.0]))
    np.testing.assert_allclose(m.predict(np.zeros((1, 1))), [2.0 - 0.1 / 6], rtol=1e-15)


def test_quantile_steps_are_bounded_by_the_level(reg_data):
    x, y = reg_data
    scores = []
    for rounds in range(4):
        m = QGB(n_estimators=rounds)
        m.fit(x, y)
        scores.append(m.predict(x))
    for before, after in zip(scores, scores[1:]):
        assert np.abs(after - before).max() <= 0.05 + 1e-15
    m = QGB()
    m.fit(x, y)
    assert m.feature_importances_ is None


# ---------------------------------------------------------------- model files


@pytest.mark.parametrize(
    "cls, task, rounds, keys",
    [
        (GB, "reg", 7, ["initial", "trees", "learning_rate", "feature_names", "feature_importances", "mode"]),
        (GB, "clf", 7, ["initial", "trees", "learning_rate", "feature_names", "feature_importances", "mode"]),
        (GB, "multi", 7, ["initial", "trees", "learning_rate", "feature_names", "feature_importances", "mode"]),
        (QGB, "reg", 7, ["trees", "initial", "learning_rate", "n_features"]),
    ],
)
def test_record_layout_by_task(cls, task, rounds, keys, reg_data, clf_data, tmp_path):
    x, y = reg_data if task == "reg" else clf_data
    if task == "multi":
        y = np.digitize(x[:, 0], [-0.5, 0.5])
    m = cls(n_estimators=rounds)
    m.fit(x, y)
    path = tmp_path / "m.json"
    rec = saved(m, path)
    assert list(rec) == ["model_type"] + keys
    if cls is GB:
        k = {"reg": 1, "clf": 1, "multi": 3}[task]
        assert len(rec["initial"]) == k and len(rec["trees"]) == rounds * k
        assert rec["mode"] == {"reg": "Regression", "clf": "BinaryClassif",
                               "multi": {"MultiClassif": {"n_classes": 3}}}[task]
    # A multiclass model loads and predicts like the fitted one (the shared
    # round trip covers the two-class and regression forms).
    loaded = cls.load(str(path), is_classif=task != "reg")
    x_new = np.random.default_rng(7).normal(size=(50, x.shape[1]))
    np.testing.assert_array_equal(loaded.predict(x_new), m.predict(x_new))
    if task == "multi":
        np.testing.assert_array_equal(loaded.predict_proba(x_new), m.predict_proba(x_new))


SPLIT = {"Split": {"feature": 0, "threshold": 1.0, "left": {"Leaf": {"Value": 1.0}},
                   "right": {"Leaf": {"Value": 2.0}}}}


def test_loaded_record_predicts_by_the_routing_rule(tmp_path):
    record = {"model_type": "GradientBoosting", "initial": [0.5], "trees": [SPLIT, SPLIT], "learning_rate": 0.5,
              "feature_names": ["a"], "feature_importances": [3.0], "mode": "Regression"}
    m = GB.load(write_model(tmp_path / "m.json", record))
    np.testing.assert_array_equal(m.predict(np.array([[1.0], [np.nextafter(1.0, 2)], [np.nan]])), [1.5, 2.5, 2.5])
    assert m.feature_importances_ == [("a", 1.0)]


GB_RECORD = {"model_type": "GradientBoosting", "initial": [0.0], "trees": [SPLIT], "learning_rate": 0.1,
             "feature_names": ["x0"], "feature_importances": [1.0], "mode": "Regression"}
QGB_RECORD = {"model_type": "QuantileGB", "trees": [SPLIT], "initial": 0.0, "learning_rate": 0.1, "n_features": 1}


@pytest.mark.parametrize(
    "cls, base, change, message",
    [
        (GB, GB_RECORD, {"feature_names": []}, "GradientBoosting: tree 0 is malformed"),
        (GB, GB_RECORD, {"trees": [{"Leaf": {"Class": [0, [1.0]]}}]}, "GradientBoosting: tree 0 is malformed"),
        (GB, GB_RECORD, {"initial": []}, "GradientBoosting: 0 initial scores where 1 is expected"),
        (GB, GB_RECORD, {"mode": {"MultiClassif": {"n_classes": 2}}},
         "GradientBoosting: 1 initial scores for 2 classes"),
        (GB, GB_RECORD, {"mode": {"MultiClassif": {"n_classes": 0}}},
         "GradientBoosting: a multiclass model needs at least one class"),
        (GB, GB_RECORD, {"mode": "MultiClassif"}, "JSON error: "),
        (GB, GB_RECORD, {"mode": "regression"}, "unknown variant `regression`"),
        (GB, GB_RECORD, {"initial": [None]}, "invalid type: null"),
        (QGB, QGB_RECORD, {"n_features": 0}, "QuantileGB: tree 0 is malformed"),
        (QGB, QGB_RECORD, {"n_features": 3.0}, "JSON error: "),
        (QGB, QGB_RECORD, {"initial": None}, "invalid type: null"),
    ],
)
def test_invalid_records_are_refused_at_load(tmp_path, cls, base, change, message):
    record = dict(base, **change)
    with pytest.raises(RuntimeError) as e:
        cls.load(write_model(tmp_path / "m.json", record))
    assert str(e.value).startswith("JSON error: ") and message in str(e.value)


@pytest.mark.parametrize("cls, base, drop, field", [(GB, GB_RECORD, ["mode"], "mode"),
                                                    (QGB, QGB_RECORD, ["initial", "n_features"], "initial")])
def test_missing_fields_name_the_first_absent(tmp_path, cls, base, drop, field):
    record = {k: v for k, v in base.items() if k not in drop}
    with pytest.raises(RuntimeError) as e:
        cls.load(write_model(tmp_path / "m.json", record))
    assert str(e.value).startswith(f"JSON error: missing field `{field}` at line ")


THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, _orvex
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 6))
    y = x[:, 0] - x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=400)
    h = hashlib.sha256()
    for m, target in ((_orvex.GradientBoosting(n_estimators=20), (y > 0).astype(np.int64)),
                      (_orvex.GradientBoosting(n_estimators=20), y),
                      (_orvex.QuantileGB(quantile=0.8, n_estimators=20), y),
                      (_orvex.EBM(n_rounds=20), y)):
        m.fit(x, target)
        # enough rows for a prediction in several chunks of rows
        h.update(m.predict(np.tile(x, (12, 1))).tobytes())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_thread_count():
    digests = outputs_by_thread_count(THREAD_SCRIPT)
    assert digests[0] == digests[1]


# ---------------------------------------------------------------- against scikit-learn


def reference_boosting(x, y, rounds, kind):
    """The boosting loop written around scikit-learn's exact regression tree.
    On continuous targets, equally good splits separate the same training
    rows, so whichever one a tree picks, training scores agree. (Quantile
    boosting's two-valued pseudo-residuals tie between different partitions,
    so it has no such reference.)"""
    tree = pytest.importorskip("sklearn.tree")
    grow = lambda t: tree.DecisionTreeRegressor(max_depth=3, random_state=0).fit(x, t)  # noqa: E731
    if kind == "reg":
        f = np.full(len(y), y.mean())
        for _ in range(rounds):
            f += 0.1 * grow(y - f).predict(x)
        return f

    def newton(t, g, h):
        leaf = t.apply(x)
        values = {l: g[leaf == l].sum() / h[leaf == l].sum() for l in np.unique(leaf)}
        return np.array([values[l] for l in leaf])

    if kind == "binary":
        p = y.mean()
        f = np.full(len(y), math.log(p / (1 - p)))
        for _ in range(rounds):
            s = sigmoid(f)
            g = y - s
            f += 0.1 * newton(grow(g), g, np.maximum(s * (1 - s), 1e-15))
        return np.column_stack([1 - sigmoid(f), sigmoid(f)])
    k = y.max() + 1
    f = np.tile(np.log(np.bincount(y) / len(y)), (len(y), 1))
    for _ in range(rounds):
        e = np.exp(f - f.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        for c in range(k):
            g = (y == c) - p[:, c]
            f[:, c] += 0.1 * newton(grow(g), g, np.maximum(p[:, c] * (1 - p[:, c]), 1e-15))
    e = np.exp(f - f.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("kind", ["reg", "binary", "multi"])
def test_training_scores_match_a_reference_booster(kind):
    # scikit-learn's trees work in 32-bit floats: features it can hold
    # exactly give both the same thresholds.
    rng = np.random.default_rng(11)
    x = rng.normal(size=(250, 4)).astype(np.float32).astype(np.float64)
    y = x[:, 0] * 2 + np.sin(x[:, 1]) + 0.3 * rng.normal(size=250)
    if kind == "binary":
        y = (y > 0.5).astype(np.int64)
    elif kind == "multi":
        y = np.digitize(y, [-1.0, 1.0])
    expected = reference_boosting(x, y, 25, kind)
    m = GB(n_estimators=25)
    m.fit(x, y)
    got = m.predict(x) if kind == "reg" else m.predict_proba(x)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("loader", ["load_breast_cancer", "load_wine"])
def test_classification_accuracy_matches_sklearn(loader):
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = getattr(datasets, loader)(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y.astype(np.int64))
    peer = ensemble.GradientBoostingClassifier(random_state=0).fit(xtr, ytr)
    ours = GB()
    ours.fit(xtr, ytr)
    compare("gradient boosting accuracy", (ours.predict(xte) == yte).mean(), peer.score(xte, yte))


def test_regression_error_matches_sklearn():
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_diabetes(return_X_y=True)
    xtr, xte, ytr, yte = sklearn_split(x, y)
    peer = ensemble.GradientBoostingRegressor(random_state=0).fit(xtr, ytr)
    ours = GB()
    ours.fit(xtr, ytr)
    compare("gradient boosting rmse", rmse(ours.predict(xte), yte), rmse(peer.predict(xte), yte))


@pytest.mark.parametrize("q", [0.1, 0.5, 0.9])
def test_quantile_loss_matches_sklearn(q):
    # Leaves hold mean pseudo-residuals (at most q in size, no line search),
    # so the target is put on a unit scale for 100 rounds to reach it.
    datasets = pytest.importorskip("sklearn.datasets")
    ensemble = pytest.importorskip("sklearn.ensemble")
    x, y = datasets.load_diabetes(return_X_y=True)
    y = (y - y.mean()) / y.std()
    xtr, xte, ytr, yte = sklearn_split(x, y)
    pinball = lambda p: float(np.mean(np.maximum(q * (yte - p), (q - 1) * (yte - p))))  # noqa: E731
    peer = ensemble.GradientBoostingRegressor(loss="quantile", alpha=q, random_state=0).fit(xtr, ytr)
    ours, start = QGB(quantile=q), QGB(quantile=q, n_estimators=0)
    ours.fit(xtr, ytr)
    start.fit(xtr, ytr)
    assert pinball(ours.predict(xte)) < pinball(start.predict(xte))
    compare("quantile boosting pinball", pinball(ours.predict(xte)), pinball(peer.predict(xte)))
