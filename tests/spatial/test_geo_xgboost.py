"""GeoXGBoost: the kernel, the local models and the blend against a
reference built from the XGBoost class, the nearest-location rule of
prediction, bandwidth selection and the refusals with their texts. What
every learner class shares (parameters, save/load refusal, borrowing, the
thread-count check of fit) is in tests/core/test_learner_contract.py."""
import textwrap

import numpy as np
import pytest

import _orvex as ox
from interpreter import outputs_by_thread_count

NOT_FITTED = "Model not fitted. Call fit() first."
QUICK = {"n_estimators": 4, "max_depth": 2}
MIN_BANDWIDTH = ("invalid parameter: bandwidth {} cannot be honoured with n={} samples: it would be clamped to "
                 "n-1={} neighbours, below the 30-neighbour minimum for reliable geographically weighted fits "
                 "(Kalvessin). Provide at least 31 samples, or explicitly request a sub-minimum bandwidth via "
                 "with_bandwidth() for toy data")
BELOW_MINIMUM = ("invalid parameter: candidate bandwidth {} is below the minimum of 30 neighbours: geographically "
                 "weighted models are unreliable with fewer than ~30 units per neighbourhood (Kalvessin). Use "
                 "with_bandwidth() directly if you really need a smaller value on toy data")
NO_CANDIDATES = "no valid candidate bandwidths (all >= number of samples?)"


def sample(n, seed=0, scale=1.0):
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0, 10, size=(n, 2))
    x = rng.normal(size=(n, 3))
    y = scale * (x[:, 0] * (1 + coords[:, 0] / 5) + 0.2 * rng.normal(size=n))
    return x, y, coords


def line(n):
    """Locations 1 apart on the x axis."""
    return np.column_stack([np.arange(n, dtype=float), np.zeros(n)])


# ------------------------------------------------------------ the reference


def booster(x, y, weights=None):
    m = ox.XGBoost(**QUICK)
    m.fit(x, y, sample_weight=weights)
    return m


def kernel(coords, i, k):
    n = len(coords)
    dx, dy = coords[:, 0] - coords[i, 0], coords[:, 1] - coords[i, 1]
    d = np.sqrt(dx * dx + dy * dy)
    h = max(np.sort(d)[min(k, n - 1)], 1e-10)
    u = d / h
    w = np.where(d < h, (1 - u * u) * (1 - u * u), 0.0)
    w[i] = 0.0
    return w


def local_model(x, y, coords, i, k):
    """Location i's local model, or None with fewer than 3 weighted neighbours."""
    w = kernel(coords, i, k)
    rows = np.flatnonzero(w > 0)
    return booster(x[rows], y[rows], list(w[rows])) if len(rows) >= 3 else None


def reference(x, y, coords, bandwidth, alpha=None):
    """Per location: its local model and blend weight; and the global model."""
    n = len(y)
    k = min(bandwidth, n - 1)
    glob = booster(x, y)
    g = glob.predict(x)
    locals_ = [local_model(x, y, coords, i, k) for i in range(n)]
    ell = np.array([m.predict(x[i:i + 1])[0] if m else g[i] for i, m in enumerate(locals_)])
    if alpha is not None:
        return locals_, np.full(n, alpha), glob
    oob = np.abs(y - g)
    if n > 1:
        for train, test in ox.CrossValidation(min(n, 5), 42).splits(n):
            oob[test] = np.abs(y[test] - booster(x[train], y[train]).predict(x[test]))
    blend = []
    for loss, o in zip(np.abs(y - ell), oob):
        blend.append(1.0 if o >= loss else max(0.0, 1 - (loss - o) / max(loss, 1e-10)))
    return locals_, np.array(blend), glob


def reference_predict(ref, coords, x, at):
    locals_, blend, glob = ref
    out = glob.predict(x)
    for r in range(len(x)):
        dx, dy = coords[:, 0] - at[r, 0], coords[:, 1] - at[r, 1]
        e = int(np.argmin(np.sqrt(dx * dx + dy * dy)))  # the first of equal distances
        if locals_[e] is not None:
            out[r] = blend[e] * locals_[e].predict(x[r:r + 1])[0] + (1 - blend[e]) * out[r]
    return out


def duplicates():
    """Four samples at each of two places, and one alone."""
    return np.array([(0, 0)] * 4 + [(5, 5)] * 4 + [(9, 0)], dtype=float)


@pytest.mark.parametrize("coords, bandwidth, alpha", [
    (line(12), 6, None),            # the bisquare kernel over six neighbours, blend weights from the errors
    (line(12), 6, 0.5),             # a fixed blend weight, no out-of-fold errors
    (line(12), 6, 1.5),             # used as given, outside [0, 1] too
    (line(12), 3, None),            # at most two weighted neighbours: no local model anywhere
    (duplicates(), 0, None),        # radius 0: only exact duplicates are neighbours, with weight 1
    (sample(40)[2], 50, None),      # clamped to n - 1: the farthest location weighs 0
    (sample(40)[2], 2**64 - 1, None),  # nothing is sized by the bandwidth itself
    (line(4), 29, None),            # fewer rows than five folds: leave-one-out
    (line(1), 5, None),             # one row: its in-sample error on both sides, weight 1
], ids=["kernel", "alpha", "alpha-outside", "no-local-models", "duplicates", "clamped", "unbounded", "four-rows",
                                     "one-row"])
def test_fit_matches_the_reference(coords, bandwidth, alpha):
    n = len(coords)
    x, y, _ = sample(n, seed=1)
    m = ox.GeoXGBoost(bandwidth=bandwidth, alpha=alpha, **QUICK)
    m.fit(x, y, coords)
    ref = reference(x, y, coords, bandwidth, alpha)
    np.testing.assert_array_equal(m.predict(x), ref[2].predict(x))
    # At the training locations, and with other rows at shifted places.
    x_new = np.random.default_rng(5).normal(size=(n, 3))
    for xq, at in ((x, coords), (x_new, coords + 0.3)):
        np.testing.assert_array_equal(m.predict(xq, at), reference_predict(ref, coords, xq, at))
    imps = m.local_feature_importances()
    np.testing.assert_array_equal(imps["coords"], coords)
    assert len(imps["importances"]) == n
    for got, local in zip(imps["importances"], ref[0]):
        want = local and local.feature_importances_
        assert got == (dict(want) if want else None)
    present = [list(d.values()) for d in imps["importances"] if d]
    if present:
        assert m.feature_importances_ == [(f"x{j}", v) for j, v in enumerate(np.sum(present, axis=0) / len(present))]
    else:
        assert m.feature_importances_ == ref[2].feature_importances_


def test_nearest_location_ties_go_to_the_lowest_index():
    coords = line(12)
    coords[7] = coords[2]  # two samples at one place
    x, y, _ = sample(12, seed=2)
    m = ox.GeoXGBoost(bandwidth=6, alpha=1.0, **QUICK)
    m.fit(x, y, coords)
    xq = np.repeat(x[:1], 3, axis=0)
    at_0, midway, at_1 = m.predict(xq, [(0, 0), (0.5, 0), (1, 0)])
    assert midway == at_0 != at_1
    shared = m.predict(x[:1], [(2, 0)])[0]
    assert shared == local_model(x, y, coords, 2, 6).predict(x[:1])[0]
    assert shared != local_model(x, y, coords, 7, 6).predict(x[:1])[0]


def test_predict_without_locations_is_the_global_model():
    x, y, coords = sample(40)
    m = ox.GeoXGBoost(**QUICK)
    m.fit(x, y, coords)
    np.testing.assert_array_equal(m.predict(x), m.predict(x, None))
    np.testing.assert_array_equal(m.predict(x), booster(x, y).predict(x))
    assert not np.array_equal(m.predict(x, coords), m.predict(x))


# ------------------------------------------------------------- refusals


@pytest.mark.parametrize("n, bandwidth, error", [
    (30, 30, MIN_BANDWIDTH.format(30, 30, 29)),
    (31, 30, None),
    (20, 45, MIN_BANDWIDTH.format(45, 20, 19)),
    (10, 29, None),  # below the minimum: never refused
])
def test_minimum_bandwidth(n, bandwidth, error):
    x, y, coords = sample(n)
    m = ox.GeoXGBoost(bandwidth=bandwidth, **QUICK)
    if error is None:
        m.fit(x, y, coords)
        assert m.predict(x, coords).shape == (n,)
        return
    with pytest.raises(ValueError) as e:
        m.fit(x, y, coords)
    assert str(e.value) == error


def test_fit_and_predict_refusals():
    x, y, coords = sample(100)
    m = ox.GeoXGBoost(**QUICK)
    with pytest.raises(ValueError) as e:
        m.fit(x, y, coords[:98])
    assert str(e.value) == "coords length (98) must match number of samples (100)"
    y_nan = y.copy()
    y_nan[[3, 5]] = np.nan
    with pytest.raises(ValueError) as e:
        m.fit(x, y_nan, coords)
    assert str(e.value).startswith("regression target contains non-finite value") and "at index 3;" in str(e.value)
    with pytest.raises(RuntimeError) as e:
        m.local_feature_importances()
    assert str(e.value) == NOT_FITTED
    with pytest.raises(RuntimeError) as e:
        m.predict(x, coords="not coordinates")  # the model is looked for before the locations are read
    assert str(e.value) == NOT_FITTED

    m.fit(x, y, coords)
    before = m.predict(x, coords)
    with pytest.raises(ValueError):
        m.fit(x[:30], y[:30], coords[:30])  # a failed fit keeps the fitted model
    np.testing.assert_array_equal(m.predict(x, coords), before)
    with pytest.raises(ValueError) as e:
        m.predict(x[:3], np.vstack([coords[:3], coords[:1]]))
    assert str(e.value) == "coords length (4) must match number of samples (3)"
    with pytest.raises(ValueError) as e:
        m.predict(x[:3], [(0, 0), (1, np.inf), (2, 2)])
    assert str(e.value).startswith("coords[1] = (1, inf) must be finite")
    wide = np.hstack([x, x[:, :1]])
    for at in (None, coords):
        with pytest.raises(ValueError) as e:
            m.predict(wide, at)
        assert str(e.value) == "dimension mismatch: expected 3, got 4"


def test_parameters_beyond_the_shared_rules():
    with pytest.raises(OverflowError):
        ox.GeoXGBoost(bandwidth=-1)
    m = ox.GeoXGBoost(bandwidth=0, alpha=2.0)
    m.set_params(alpha=0.7, lambda_=2)
    assert (m.get_params()["alpha"], m.get_params()["lambda_"]) == (0.7, 2.0)
    m.set_params(alpha=None)
    assert m.get_params()["alpha"] is None
    with pytest.raises(ValueError) as e:
        m.set_params(seed=1, foo=2)
    assert str(e.value) == "invalid parameter 'foo' for this estimator"
    assert m.get_params()["seed"] == 1
    # The texts of the bandwidth minimum name the core's builder; the docstrings
    # say what Python code sets instead.
    for doc in (ox.GeoXGBoost.fit.__doc__, ox.GeoXGBoost.select_bandwidth.__doc__):
        assert "`bandwidth=`" in doc and "set_params(bandwidth=...)" in doc


# ------------------------------------------------------ bandwidth selection


def loo_criterion(x, y, coords, bandwidth):
    k = min(bandwidth, len(y) - 1)
    total, count = 0.0, 0
    for i in range(len(y)):
        local = local_model(x, y, coords, i, k)
        if local is not None:
            total += (y[i] - local.predict(x[i:i + 1])[0]) ** 2
            count += 1
    return np.sqrt(total / count) if count else np.inf


def test_select_bandwidth_scores_leave_one_out_errors():
    x, y, coords = sample(36, seed=3)
    m = ox.GeoXGBoost(bandwidth=7, alpha=0.5, **QUICK)
    got = m.select_bandwidth(x, y, coords, candidates=[35, 30, 35])
    want = [loo_criterion(x, y, coords, b) for b in (35, 30)]
    assert list(got) == ["best", "bandwidths", "cv"]
    assert got["bandwidths"] == [35, 30, 35]  # in the given order, a repeat evaluated again
    assert got["cv"] == [want[0], want[1], want[0]]
    assert got["best"] == (35 if want[0] <= want[1] else 30)
    assert m.get_params()["bandwidth"] == got["best"]
    assert m.get_params()["alpha"] == 0.5  # the sweep itself ignores it


@pytest.mark.parametrize("n, candidates, bandwidths", [
    (100, [0, 50, 1_000_000], [50]),
    (31, None, [30]),
    (60, None, [30, 50]),
])
def test_select_bandwidth_filters_candidates(n, candidates, bandwidths):
    x, y, coords = sample(n)
    m = ox.GeoXGBoost(n_estimators=2, max_depth=1)
    assert m.select_bandwidth(x, y, coords, candidates)["bandwidths"] == bandwidths


@pytest.mark.parametrize("n, candidates, error, text", [
    (30, None, RuntimeError, NO_CANDIDATES),
    (100, [], RuntimeError, NO_CANDIDATES),
    (100, [0, 100, 200], RuntimeError, NO_CANDIDATES),
    (100, [50, 20, 10], ValueError, BELOW_MINIMUM.format(20)),
])
def test_select_bandwidth_refusals_keep_the_bandwidth(n, candidates, error, text):
    x, y, coords = sample(n)
    m = ox.GeoXGBoost(bandwidth=7, **QUICK)
    with pytest.raises(error) as e:
        m.select_bandwidth(x, y, coords, candidates)
    assert str(e.value) == text
    assert m.get_params()["bandwidth"] == 7


def test_select_bandwidth_refuses_when_no_candidate_scores_a_finite_error():
    # Errors of this size square to infinity, so every candidate's criterion is
    # infinite: none can be chosen, and the bandwidth stays as it was.
    x, y, coords = sample(40, scale=1e200)
    m = ox.GeoXGBoost(bandwidth=7, **QUICK)
    with pytest.raises(ValueError) as e:
        m.select_bandwidth(x, y, coords, [30, 35])
    assert str(e.value) == (
        "invalid parameter: bandwidth selection found no candidate with a finite leave-one-out error (candidates: "
        "30, 35): no location had 3 neighbours with positive kernel weight, or the local fits gave non-finite "
        "errors; bandwidth is left unchanged")
    assert m.get_params()["bandwidth"] == 7


def test_select_bandwidth_argument_refusals():
    x, y, coords = sample(40)
    m = ox.GeoXGBoost(**QUICK)
    with pytest.raises(ValueError) as e:
        m.select_bandwidth(x, y, coords[:39])
    assert str(e.value) == "coords length (39) must match number of samples (40)"
    with pytest.raises(TypeError) as e:
        m.select_bandwidth(x.astype(np.float32), y, coords)
    assert str(e.value).startswith("argument 'x': ")
    with pytest.raises(TypeError) as e:
        m.select_bandwidth(x, y, coords, candidates="30")
    assert str(e.value).startswith("argument 'candidates': ")
    with pytest.raises(ValueError) as e:
        m.select_bandwidth(x, y[:39], coords)
    assert str(e.value) == "dimension mismatch: expected 40, got 39"


SWEEP_SCRIPT = textwrap.dedent(
    """
    import numpy as np, _orvex
    rng = np.random.default_rng(4)
    coords = rng.uniform(0, 10, size=(120, 2))
    x = rng.normal(size=(120, 3))
    y = x[:, 0] * coords[:, 0] + 0.1 * rng.normal(size=120)
    m = _orvex.GeoXGBoost(n_estimators=5)
    print(m.select_bandwidth(x, y, coords, [30, 60, 90]))
    """
)


def test_select_bandwidth_does_not_depend_on_thread_count():
    out = outputs_by_thread_count(SWEEP_SCRIPT)
    assert out[0] == out[1] and "'best'" in out[0]
