"""KrigingHybrid: the variogram curves, bins and grid-search fit, kriging of
the residuals (through a C++ driver with chosen variograms), the class's own
paths and refusals with their texts, and the kriged residuals next to
PyKrige's ordinary kriging with the same variogram and neighbourhoods."""
import math
import pathlib

import numpy as np
import pytest

import _orvex as ox
from peers import compare

HERE = pathlib.Path(__file__).resolve().parent
MODELS = ["spherical", "exponential", "gaussian", "matern32", "matern52"]
SQRT3, SQRT5 = 1.7320508075688772, 2.23606797749979
SINGULAR = "numerical error: singular kriging system (duplicate or degenerate coordinates?)"
UNKNOWN_MODEL = ("unknown variogram_model '{}'; expected one of: spherical, exponential, gaussian, matern32, "
                 "matern52")


def semivariance(fit, model, h):
    """The model curves (nugget c0, sill, range a) at distance h, as written for the library's users."""
    c0, sill, a = fit
    if h <= 0:
        return 0.0
    c, w = max(sill - c0, 0.0), h / a
    if model == "spherical":
        return sill if h >= a else c0 + c * (1.5 * w - 0.5 * (w * w * w))
    if model == "exponential":
        return c0 + c * (1.0 - math.exp(-h / a))
    if model == "gaussian":
        return c0 + c * (1.0 - math.exp(-(w * w)))
    b = h * (SQRT3 if model == "matern32" else SQRT5) / a
    poly = 1.0 + b if model == "matern32" else 1.0 + b + b * b / 3.0
    return c0 + c * (1.0 - poly * math.exp(-b))


def reference_fit(lags, gammas, counts, max_dist, model):
    """The weighted grid search: (nugget, sill, range)."""
    top = max([0.0] + [g for g in gammas if not math.isnan(g)])
    big_g, big_d = max(top, 1e-10), max(max_dist, 1e-10)
    if not lags:
        return 0.0, big_g, big_d
    steps = (big_g / 9.0, 1.5 * big_g / 14.0, big_d / 20.0)

    def loss(c0, p, a):
        total = 0.0
        for h, g, n in zip(lags, gammas, counts):
            v = semivariance((c0, c0 + p, a), model, h)
            v = v if v >= 1e-12 else 1e-12
            total += n * ((v - g) * (v - g)) / (v * v)
        return total

    best = [math.inf, 0.0, big_g, big_d]

    def consider(c0, p, a):
        value = loss(c0, p, a)
        if value < best[0]:
            best[:] = [value, c0, p, a]

    for i in range(10):
        for j in range(15):
            for k in range(20):
                consider(i * steps[0], j * steps[1], (k + 1) * steps[2])
    _, b0, bp, ba = best
    factors = [2.0 * m * 0.125 - 1.0 for m in range(9)]
    for fi in factors:
        for fj in factors:
            for fk in factors:
                consider(max(b0 + fi * steps[0], 0.0), max(bp + fj * steps[1], 0.0),
                         max(ba + fk * steps[2], 0.1 * steps[2]))
    return best[1], best[2] + best[1], best[3]


def reference_variogram(coords, values, n_lags, max_dist):
    """Half squared differences over the pairs within max_dist, in bins (pair order kept in every sum)."""
    width = max(max_dist / n_lags, 1e-10)
    sums, counts = [0.0] * n_lags, [0] * n_lags
    for i in range(len(coords)):
        for j in range(i + 1, len(coords)):
            d = math.sqrt((coords[i][0] - coords[j][0]) ** 2 + (coords[i][1] - coords[j][1]) ** 2)
            if d > max_dist:
                continue
            k = min(int(math.floor(d / width)), n_lags - 1)
            sums[k] += 0.5 * (values[i] - values[j]) ** 2
            counts[k] += 1
    kept = [k for k in range(n_lags) if counts[k]]
    return [(k + 0.5) * width for k in kept], [sums[k] / counts[k] for k in kept], [float(counts[k]) for k in kept]


def located_data(n=120, seed=0):
    """Features, a target with a smooth spatial part the features do not explain, and locations."""
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0, 10, size=(n, 2))
    x = rng.normal(size=(n, 3))
    y = x[:, 0] - 0.5 * x[:, 1] + np.sin(coords[:, 0]) + np.cos(coords[:, 1]) + 0.1 * rng.normal(size=n)
    return x, y, coords


def fitted(base="ridge", n=120, seed=0, **params):
    x, y, coords = located_data(n, seed)
    m = ox.KrigingHybrid(base, **params)
    m.fit(x, y, coords)
    return m, x, y, coords


# ---------------------------------------------------------------- the core, through the driver


@pytest.fixture(scope="module")
def out(driver_lines):
    return driver_lines(HERE / "kriging_driver.cpp")


def numbers(text):
    return [float(v) for v in text.split()]


@pytest.mark.parametrize("model", MODELS)
def test_curves(out, model):
    # Distances -1, 0, 1, 3 (the range) and 6 for nugget 0.5, sill 2: 0 at and below 0.
    expected = [semivariance((0.5, 2.0, 3.0), model, h) for h in (-1.0, 0.0, 1.0, 3.0, 6.0)]
    assert numbers(out[f"curve {model}"]) == expected
    assert expected[0] == expected[1] == 0.0


CASES = [
    ("curve sill below nugget", "2"),
    ("max distance", "3 0 0"),
    # Points at 0, 1, 3 with values 0, 1, 3: the pair at exactly max_dist counts, in the last bin.
    ("ev line lags", "1.5 2.5"), ("ev line semivariances", "0.5 3.25"), ("ev line counts", "1 2"),
    # A pair beyond max_dist is skipped.
    ("ev skip lags", "1.25 2.0833333333333335"), ("ev skip semivariances", "0.5 2"), ("ev skip counts", "1 1"),
    ("ev one bin lags", "1.5"), ("ev one bin semivariances", "2.3333333333333335"), ("ev one bin counts", "3"),
    # All locations equal: max_dist 0, the width floor 1e-10, every pair in bin 0.
    ("ev identical lags", "0.00000000005"), ("ev identical counts", "3"),
    ("ev single lags", ""), ("ev single counts", ""),
    # More bins than pairs, up to the largest count: only filled bins, no allocation of the rest.
    ("ev sparse lags", "1.0005 1.9995 2.9985"), ("ev sparse counts", "1 1 1"),
    ("ev huge lags", "1.00000000005 2.00000000005 3.00000000005"), ("ev huge semivariances", "0.5 2 4.5"),
    # No bins: nugget 0, sill at the floor, range max_dist (floored).
    ("fit empty", "0 0.0000000001 7.5 matern52"),
    ("fit empty at zero", "0 0.0000000001 0.0000000001 spherical"),
    # Every semivariance 0: all losses tie, the first candidate stays.
    ("fit flat", "0 0 0.1 exponential"),
    # A NaN bin makes every loss NaN: none replaces the start (0, G, D).
    ("fit nan", "0 1 2 spherical"),
    # Kriging: one training row krigs its own residual everywhere.
    ("one row", "2.5 2.5"),
    ("gate closed", "0"),
    # Two rows, spherical (0, 2, 1): worked system at 0.25; exact at the rows; mean far away.
    ("two rows", "0.546875 1 -1 0"),
    # One neighbour: equal distances go to the lower training index.
    ("nearest tie", "3 7"),
    # Two neighbours 5e-9 apart are one group: their mean residual.
    ("coincident", "1.5"),
    ("singular", "error " + SINGULAR),
    ("query count", ""),
    ("query mismatch", "error dimension mismatch: expected 2, got 1"),
    ("query not finite", "error invalid parameter: non-finite coordinate at index 1: (NaN, 1) \u2014 every sample "
                         "needs a finite georeference"),
    ("classifying base", "error incompatible prediction: expected regression prediction"),
]


@pytest.mark.parametrize("key, value", CASES, ids=[c[0] for c in CASES])
def test_core_cases(out, key, value):
    assert out[key] == value


@pytest.mark.parametrize("k", [5, 6, 13])
def test_each_query_krigs_from_the_first_rows_of_a_stable_sort(out, k):
    assert out[f"grid ties {k}"] == out[f"grid ties {k} by hand"]


@pytest.mark.parametrize("model", MODELS)
def test_grid_search_fit(out, model):
    lags, gammas, counts = [1.5, 2.5], [0.5, 3.25], [1.0, 2.0]
    nugget, sill, range_, name = out[f"fit line {model}"].split()
    assert name == model
    assert [float(nugget), float(sill), float(range_)] == list(reference_fit(lags, gammas, counts, 3.0, model))


# ---------------------------------------------------------------- training from Python


@pytest.mark.parametrize("model, n_lags", [("spherical", 15), ("gaussian", 4), ("matern32", 1)])
def test_training_fits_the_residual_variogram(model, n_lags):
    m, x, y, coords = fitted(n=60, variogram_model=model, n_lags=n_lags)
    residuals = list(y - m.predict(x))
    points = [tuple(c) for c in coords]
    max_dist = max(math.dist(a, b) for a in points for b in points) * 0.6666666666666666
    ev = reference_variogram(points, residuals, n_lags, max_dist)
    nugget, sill, range_ = reference_fit(*ev, max_dist, model)
    assert m.variogram_fit_ == {"nugget": nugget, "sill": sill, "range": range_, "model": model}
    assert list(m.variogram_fit_) == ["nugget", "sill", "range", "model"]


def test_one_and_two_training_rows():
    m = ox.KrigingHybrid("ridge")
    m.fit(np.array([[1.0]]), [3.0], [(2.0, 2.0)])
    assert m.variogram_fit_ == {"nugget": 0.0, "sill": 1e-10, "range": 1e-10, "model": "spherical"}
    # Its single residual is kriged everywhere (the gate passes: no spread).
    base = m.predict(np.array([[1.0], [5.0]]))
    np.testing.assert_array_equal(m.predict(np.array([[1.0], [5.0]]), [(9, 9), (2, 2)]), base + (3.0 - base[0]))
    # Two rows: their one pair lies beyond 2/3 of their distance, so no bins.
    m.fit(np.array([[0.0], [1.0]]), [0.0, 5.0], [(0.0, 0.0), (3.0, 4.0)])
    assert m.variogram_fit_ == {"nugget": 0.0, "sill": 1e-10, "range": 5.0 * 0.6666666666666666,
                                "model": "spherical"}


def test_huge_n_lags_allocates_only_filled_bins():
    # 2**64 - 1 bins would be 256 EiB of accumulators; only the filled ones are kept.
    m, x, y, coords = fitted(n=40, n_lags=2**64 - 1)
    assert m.get_params()["n_lags"] == 2**64 - 1
    assert m.variogram_fit_["range"] > 0
    assert np.all(np.isfinite(m.predict(x, coords)))


def test_zero_counts_train_as_one():
    zero, x, y, coords = fitted(n_lags=0, n_neighbors=0)
    one, _, _, _ = fitted(n_lags=1, n_neighbors=1)
    assert zero.get_params()["n_lags"] == zero.get_params()["n_neighbors"] == 0
    assert zero.variogram_fit_ == one.variogram_fit_
    queries = np.random.default_rng(4).uniform(0, 10, size=(30, 2))
    np.testing.assert_array_equal(zero.predict(x[:30], queries), one.predict(x[:30], queries))


def test_predictions_without_locations_are_the_base_model():
    m, x, y, coords = fitted()
    ridge = ox.Ridge()
    ridge.fit(x, y)
    np.testing.assert_array_equal(m.predict(x), ridge.predict(x))
    np.testing.assert_array_equal(m.predict(x, None), ridge.predict(x))
    np.testing.assert_array_equal(m.predict(x, coords=None), ridge.predict(x))
    # At its training locations the hybrid gives back the training targets.
    np.testing.assert_allclose(m.predict(x, coords), y, rtol=0, atol=1e-9)
    # The spatial part helps where the features cannot see it.
    xq, yq, cq = located_data(200, seed=9)
    kriged, base = m.predict(xq, cq), m.predict(xq)
    assert np.mean((kriged - yq) ** 2) < 0.5 * np.mean((base - yq) ** 2)


def test_feature_importances_are_the_base_models():
    # The base is built in the registry's configuration (unlimited depth).
    m, x, y, coords = fitted(base="random_forest", n=80)
    forest = ox.RandomForest(max_depth=None)
    forest.fit(x, y)
    assert m.feature_importances_ == forest.feature_importances_
    assert [name for name, _ in m.feature_importances_] == ["x0", "x1", "x2"]


# ---------------------------------------------------------------- the class's own refusals


@pytest.mark.parametrize("bad", ["Spherical", " spherical", "linear", ""])
def test_variogram_names(bad):
    with pytest.raises(ValueError) as e:
        ox.KrigingHybrid("ridge", bad)
    assert str(e.value) == UNKNOWN_MODEL.format(bad)
    m = ox.KrigingHybrid("ridge", "gaussian")
    with pytest.raises(ValueError) as e:
        m.set_params(n_lags=3, variogram_model=bad)
    assert str(e.value) == UNKNOWN_MODEL.format(bad)
    assert m.get_params()["variogram_model"] == "gaussian" and m.get_params()["n_lags"] == 3
    # The base is checked first.
    with pytest.raises(ValueError) as e:
        ox.KrigingHybrid("nope", bad)
    assert str(e.value).startswith('unknown base learner id "nope"')


def test_fit_refusals_in_order():
    x, y, coords = located_data(10)
    m = ox.KrigingHybrid("ridge")
    cases = [
        # The location count before the target.
        ((x, [math.nan] * 10, coords[:9]), ValueError, "coords length (9) must match number of samples (10)"),
        ((x, np.where(np.arange(10) == 4, np.inf, y), coords), ValueError,
         "regression target contains non-finite value inf at index 4; targets must be finite -- impute or filter "
         "missing values before fit"),
        ((x, y[:9], coords), ValueError, "dimension mismatch: expected 10, got 9"),
        ((x[:0], [], coords[:0]), RuntimeError, "empty dataset"),
        ((x, y, np.ones((10, 3))), ValueError, "coords array must have 2 columns (X, Y), got 3"),
        ((x.astype(np.float32), y, coords), TypeError, None),
        ((x, "abc", coords), TypeError, None),
    ]
    for args, kind, text in cases:
        with pytest.raises(kind) as e:
            m.fit(*args)
        if text:
            assert str(e.value) == text
    with pytest.raises(RuntimeError):
        m.predict(x)  # no fit kept


def test_classification_only_base_fails_at_fit_and_keeps_the_old_model():
    m, x, y, coords = fitted()
    before = m.predict(x, coords)
    m.set_params(base="logistic_regression")
    with pytest.raises(ValueError) as e:
        m.fit(x, y, coords)
    assert str(e.value) == "invalid parameter: logistic_regression does not support regression"
    np.testing.assert_array_equal(m.predict(x, coords), before)
    assert ox.KrigingHybrid("gaussian_nb").get_params()["base"] == "gaussian_nb"


def test_predict_refusals():
    m = ox.KrigingHybrid("ridge")
    x = np.zeros((2, 3))
    for coords in (None, [(0, 0), (1, 1)], "not coordinates"):
        with pytest.raises(RuntimeError) as e:
            m.predict(x, coords)
        assert str(e.value) == "Model not fitted. Call fit() first."
    with pytest.raises(RuntimeError) as e:
        m.variogram_fit_
    assert str(e.value) == "Model not fitted. Call fit() first."
    assert (m.supports_regression, m.supports_classification) == (True, False)
    m, x, _, _ = fitted()
    with pytest.raises(ValueError) as e:
        m.predict(x[:2], [(0, 0), (1, math.nan)])
    assert str(e.value) == ("coords[1] = (1, NaN) must be finite (no NaN/inf) \u2014 non-finite coordinates silently "
                            "corrupt spatial distance calculations")
    with pytest.raises(ValueError) as e:
        m.predict(x[:2], [(0, 0, 0), (1, 1, 1)])
    assert str(e.value) == "coords[0] must have 2 elements, got 3"


def test_duplicate_training_locations_are_grouped():
    # Every location twice: coincident neighbours are one group, so the system stays solvable.
    x, y, coords = located_data(60)
    x2, y2, c2 = np.vstack([x, x]), np.concatenate([y, y + 0.2]), np.vstack([coords, coords])
    m = ox.KrigingHybrid("ridge", n_neighbors=6)
    m.fit(x2, y2, c2)
    got = m.predict(x2, c2)
    assert np.all(np.isfinite(got))
    # A training location krigs to the mean residual of the rows there.
    residual = y2 - m.predict(x2)
    np.testing.assert_allclose(got - m.predict(x2), np.tile((residual[:60] + residual[60:]) / 2, 2), atol=1e-9)


# ---------------------------------------------------------------- next to PyKrige


def pykrige_gamma(model):
    def gamma(params, d):
        return np.array([semivariance(params, model, h) for h in np.ravel(d)]).reshape(np.shape(d))
    return gamma


@pytest.mark.parametrize("model", MODELS)
def test_kriged_residuals_match_pykrige(model):
    ok = pytest.importorskip("pykrige.ok")
    m, x, y, coords = fitted(n=150, seed=1, variogram_model=model, n_neighbors=12)
    fit = m.variogram_fit_
    xq, _, cq = located_data(40, seed=2)
    ours = m.predict(xq, cq) - m.predict(xq)
    residuals = y - m.predict(x)
    params = [fit["nugget"], fit["sill"], fit["range"]]
    peer = ok.OrdinaryKriging(coords[:, 0], coords[:, 1], residuals, variogram_model="custom",
                              variogram_parameters=params, variogram_function=pykrige_gamma(model))
    z, _ = peer.execute("points", cq[:, 0], cq[:, 1], n_closest_points=12, backend="loop")
    compare("kriging", ours, np.asarray(z))
    if model in ("spherical", "exponential", "gaussian"):
        # PyKrige's own families measure range differently: 3 a (exponential), 7 a / 4 (gaussian).
        scale = {"spherical": 1.0, "exponential": 3.0, "gaussian": 7.0 / 4.0}[model]
        peer = ok.OrdinaryKriging(coords[:, 0], coords[:, 1], residuals, variogram_model=model,
                                  variogram_parameters={"sill": fit["sill"], "range": fit["range"] * scale,
                                                        "nugget": fit["nugget"]})
        z, _ = peer.execute("points", cq[:, 0], cq[:, 1], n_closest_points=12, backend="loop")
        compare("kriging", ours, np.asarray(z))
