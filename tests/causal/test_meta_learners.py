"""The causal meta-learners' own behaviour: the input checks and their order,
the effect formulas on small data, the propensity refusals, and agreement with
a reference built from scikit-learn base models (the shared tool surface and
get_params/set_params are checked in the tool contract table)."""
import math

import numpy as np
import pytest

import _orvex as ox
from concurrency import race
from peers import compare

OLS = "linear_regression"
PREFIX = "invalid parameter: "
ARMS = PREFIX + "need at least one control (treatment=0) and one treated (treatment=1) unit"
BINARY = PREFIX + "treatment must be binary (0 = control, 1 = treated)"
FOLD_ARM = PREFIX + "a cross-fitting fold has no units in one treatment arm; use fewer folds or more data"
CLIP = (PREFIX + "propensity_clip must be at most 0.5 and not NaN (got {}); propensities are clamped to "
        "[propensity_clip, 1 - propensity_clip], which is empty otherwise")


def nan_target(value, index):
    return (f"regression target contains non-finite value {value} at index {index}; targets must be finite -- "
            "impute or filter missing values before fit")


def negative_arm(value, index):
    return (f"negative treatment arm {value} at index {index}; treatment must be encoded as non-negative integers "
            "(0=control, 1=treated, ...)")


LEARNERS = {
    "SLearner": lambda: ox.SLearner(OLS),
    "TLearner": lambda: ox.TLearner(OLS, OLS),
    "XLearner": lambda: ox.XLearner(OLS, OLS, OLS, OLS, "logistic_regression"),
    "RLearner": lambda: ox.RLearner(OLS, "logistic_regression", OLS, cv_folds=2),
    "DrLearner": lambda: ox.DrLearner(OLS, OLS, "logistic_regression", OLS, cv_folds=2),
}
each_learner = pytest.mark.parametrize("name", LEARNERS)


def data(n=200, seed=0, effect=lambda x: 1.0 + x[:, 1]):
    """Confounded synthetic data with a known effect: treatment more likely
    where x0 is large, outcome x0 + effect(x) * t + noise."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    t = (rng.random(n) < 1 / (1 + np.exp(-x[:, 0]))).astype(np.int64)
    tau = effect(x)
    y = x[:, 0] + 0.5 * x[:, 2] + tau * t + 0.1 * rng.normal(size=n)
    return x, t, y, tau


def raises(exc, text, call):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


# ---------------------------------------------------------------- the checks, in order

X5 = np.arange(10.0).reshape(5, 2)
CHECKS = [
    # (x, treatment, outcome, exception, text): each row's inputs also break every check after the one reported.
    ("x", [[0.0, 1.0]], [0, 1], [1.0, 2.0], TypeError, "argument 'x': "),
    ("treatment", X5, "01011", [1.0] * 5, TypeError, "argument 'treatment': "),
    ("outcome", X5, [0, 1, 0, 1, 1], "abcde", TypeError, "argument 'outcome': "),
    ("nan outcome first", X5[:4], [-1, 0, 2], [1.0, math.nan], ValueError, nan_target("NaN", 1)),
    ("inf outcome", X5, [0, 1, 0, 1, 1], [1.0, 2.0, -math.inf, 0.0, 0.0], ValueError, nan_target("-inf", 2)),
    ("negative treatment before lengths", X5[:4], [0, 1, -3, -1], [1.0], ValueError, negative_arm(-3, 2)),
    ("rows vs treatment", X5, [0, 1, 2, 1], [1.0] * 3, ValueError, "dimension mismatch: expected 5, got 4"),
    ("treatment vs outcome", X5, [0, 1, 2, 1, 0], [1.0] * 4, ValueError, "dimension mismatch: expected 5, got 4"),
    ("binary before arms", X5[:3], [2, 2, 2], [1.0] * 3, ValueError, BINARY),
    ("binary", X5[:3], [0, 1, 2], [1.0] * 3, ValueError, BINARY),
    ("all treated", X5[:3], [1, 1, 1], [1.0] * 3, ValueError, ARMS),
    ("all control", X5[:3], [0, 0, 0], [1.0] * 3, ValueError, ARMS),
    ("empty", np.zeros((0, 2)), [], [], ValueError, ARMS),
]


@each_learner
@pytest.mark.parametrize("case", CHECKS, ids=[c[0] for c in CHECKS])
def test_input_checks_in_order(name, case):
    _, x, t, y, exc, text = case
    with pytest.raises(exc) as e:
        LEARNERS[name]().estimate(x, t, y)
    assert str(e.value).startswith(text) if text.endswith(": ") else str(e.value) == text


def test_treatment_beyond_64_bits_overflows():
    with pytest.raises(OverflowError):
        ox.SLearner(OLS).estimate(X5[:2], [0, 2 ** 63], [1.0, 2.0])


@pytest.mark.parametrize("make, bad", [
    (lambda v: ox.TLearner(OLS, v), "nonsense"),
    (lambda v: ox.XLearner(OLS, OLS, v, "also-bad", OLS), "nonsense"),
    (lambda v: ox.RLearner(OLS, "logistic_regression", v, cv_folds=0), "nonsense"),
    (lambda v: ox.SLearner(OLS).set_params(base=v), "nonsense"),
])
def test_unknown_base_id(make, bad):
    with pytest.raises(ValueError) as e:
        make(bad)
    assert str(e.value) == (f'unknown base learner id "{bad}"; valid ids: '
                            + ", ".join(sorted(ox.registered_learner_ids())))


# ---------------------------------------------------------------- propensity clip

CLIPPED = [
    lambda c: ox.XLearner(OLS, OLS, OLS, OLS, "gaussian_nb", propensity_clip=c),
    lambda c: ox.DrLearner(OLS, OLS, "gaussian_nb", OLS, propensity_clip=c),
]


@pytest.mark.parametrize("make", CLIPPED, ids=["XLearner", "DrLearner"])
@pytest.mark.parametrize("clip, shown", [(0.6, "0.6"), (math.nan, "NaN"), (math.inf, "inf")])
def test_clip_without_a_range_is_refused(make, clip, shown):
    raises(ValueError, CLIP.format(shown), lambda: make(clip))
    obj = make(0.2)
    raises(ValueError, CLIP.format(shown), lambda: obj.set_params(propensity_clip=clip))
    assert obj.get_params()["propensity_clip"] == 0.2


@pytest.mark.parametrize("make", CLIPPED, ids=["XLearner", "DrLearner"])
@pytest.mark.parametrize("clip", [0.5, 0.0, -1.0])
def test_clip_with_a_range_is_kept(make, clip):
    assert make(clip).get_params()["propensity_clip"] == clip


@pytest.mark.parametrize("make", [
    lambda: ox.XLearner("xgboost", "xgboost", "xgboost", "xgboost", "gaussian_nb"),
    lambda: ox.DrLearner("xgboost", "xgboost", "gaussian_nb", "xgboost", cv_folds=2),
], ids=["XLearner", "DrLearner"])
def test_nan_propensity_is_refused_naming_the_row(make):
    # Features near the float limit make the naive Bayes probabilities NaN.
    x = np.array([[0.0], [1.0], [1e308], [2.0], [3.0], [-1e308], [4.0], [5.0]])
    name = type(make()).__name__
    raises(RuntimeError, f"numerical error: {name}: the propensity learner gave a NaN probability of treatment for "
           "row 0; check that row's features or use another propensity learner",
           lambda: make().estimate(x, [0, 1] * 4, np.arange(8.0)))


@pytest.mark.parametrize("clip", [0.0, -0.5])
def test_dr_refuses_division_by_a_certain_propensity(clip):
    # A tree separates the arms perfectly: out-of-fold propensities are exactly 0 or 1.
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20, 1))
    t = (x[:, 0] > 0).astype(np.int64)
    y = x[:, 0] + 3 * t
    dr = ox.DrLearner(OLS, OLS, "decision_tree", OLS, propensity_clip=clip)
    raises(RuntimeError, "numerical error: DrLearner: the pseudo-outcome of row 0 is NaN (propensity 1, treatment "
           "1); a propensity of exactly 0 or 1 needs a positive propensity_clip", lambda: dr.estimate(x, t, y))
    dr.set_params(propensity_clip=1e-3)
    assert dr.estimate(x, t, y)["ate"] == pytest.approx(3.0)


# ---------------------------------------------------------------- formulas

def ols(x, y):
    a = np.column_stack([np.ones(len(x)), x])
    return np.linalg.lstsq(a, y, rcond=None)[0]


def ols_predict(beta, x):
    return beta[0] + x @ beta[1:]


def folds(k, seed, n):
    return [(np.array(tr), np.array(te)) for tr, te in ox.CrossValidation(k, seed).splits(n)]


@pytest.fixture
def curved():
    # Nonlinear in x0, so the per-arm linear fits differ from the truth and each other.
    return data(n=60, seed=3, effect=lambda x: 1.0 + x[:, 0] ** 2)


def test_s_learner_is_the_indicator_coefficient(curved):
    x, t, y, _ = curved
    beta = ols(np.column_stack([x, t]), y)
    r = ox.SLearner(OLS).estimate(x, t, y)
    np.testing.assert_allclose(r["cate"], np.full(len(x), beta[-1]), atol=1e-9)
    assert list(r) == ["cate", "ate"] and r["ate"] == pytest.approx(beta[-1])


def test_s_learner_without_features_uses_the_indicator_alone():
    t = np.array([0, 1, 0, 1, 1])
    y = np.array([1.0, 4.0, 3.0, 6.0, 8.0])
    r = ox.SLearner("decision_tree").estimate(np.zeros((5, 0)), t, y)
    np.testing.assert_allclose(r["cate"], np.full(5, 6.0 - 2.0))


def test_t_learner_is_the_difference_of_arm_fits(curved):
    x, t, y, _ = curved
    mu0 = ols_predict(ols(x[t == 0], y[t == 0]), x)
    mu1 = ols_predict(ols(x[t == 1], y[t == 1]), x)
    r = ox.TLearner(OLS, OLS).estimate(x, t, y)
    np.testing.assert_allclose(r["cate"], mu1 - mu0, atol=1e-9)
    assert r["ate"] == pytest.approx(np.mean(mu1 - mu0))


def test_x_learner_blends_the_effect_models(curved):
    # With propensity_clip 0.5 every score is 0.5: the even blend of tau1 and tau0.
    x, t, y, _ = curved
    c, tr = t == 0, t == 1
    mu0, mu1 = ols(x[c], y[c]), ols(x[tr], y[tr])
    tau1 = ols(x[tr], y[tr] - ols_predict(mu0, x[tr]))
    tau0 = ols(x[c], ols_predict(mu1, x[c]) - y[c])
    expected = 0.5 * ols_predict(tau1, x) + 0.5 * ols_predict(tau0, x)
    r = ox.XLearner(OLS, OLS, OLS, OLS, "logistic_regression", propensity_clip=0.5).estimate(x, t, y)
    np.testing.assert_allclose(r["cate"], expected, atol=1e-9)


def test_dr_learner_pseudo_outcomes(curved):
    # propensity_clip 0.5 fixes e' = 0.5, so the pseudo-outcomes follow from the out-of-fold arm fits alone.
    x, t, y, _ = curved
    mu0, mu1 = np.zeros(len(x)), np.zeros(len(x))
    for train, test in folds(3, 9, len(x)):
        c, tr = train[t[train] == 0], train[t[train] == 1]
        mu0[test] = ols_predict(ols(x[c], y[c]), x[test])
        mu1[test] = ols_predict(ols(x[tr], y[tr]), x[test])
    pseudo = (mu1 - mu0) + t * (y - mu1) / 0.5 - (1 - t) * (y - mu0) / 0.5
    expected = ols_predict(ols(x, pseudo), x)
    dr = ox.DrLearner(OLS, OLS, "logistic_regression", OLS, cv_folds=3, cv_seed=9, propensity_clip=0.5)
    r = dr.estimate(x, t, y)
    np.testing.assert_allclose(r["cate"], expected, atol=1e-9)
    assert r["ate"] == pytest.approx(expected.mean())


def r_reference(t, y, k, seed, clip, effect_weighted):
    """The R-learner on a single constant feature: every fold's outcome model
    predicts its training mean, naive Bayes its training share of treated
    units, and the effect is the (weighted) mean of the pseudo-outcomes."""
    n = len(t)
    m, e = np.zeros(n), np.zeros(n)
    for train, test in folds(k, seed, n):
        m[test] = y[train].mean()
        e[test] = t[train].mean()
    r = t - e
    keep = np.abs(r) >= max(clip, 1e-8)
    pseudo, w = (y - m)[keep] / r[keep], (r * r)[keep]
    if effect_weighted:
        return np.sum(w * pseudo) / np.sum(w)
    copies = np.clip(np.floor(w / w.mean() * 3 + 0.5), 1, 20)
    return np.sum(copies * pseudo) / np.sum(copies)


@pytest.mark.parametrize("effect, weighted", [("decision_tree", True), ("oblique_tree", False)])
def test_r_learner_weights_or_replicates(effect, weighted):
    # A tree on one constant feature is a single leaf: the (weighted) mean of its targets.
    rng = np.random.default_rng(5)
    n = 40
    t = (rng.random(n) < 0.4).astype(np.int64)
    y = 2.0 * t + rng.normal(size=n)
    x = np.ones((n, 1))
    r = ox.RLearner("decision_tree", "gaussian_nb", effect, cv_folds=4, cv_seed=3).estimate(x, t, y)
    np.testing.assert_allclose(r["cate"], np.full(n, r_reference(t, y, 4, 3, 0.05, weighted)), rtol=1e-9)
    assert r["ate"] == pytest.approx(np.mean(r["cate"]))


def test_r_learner_all_units_dropped():
    # A tree that separates the arms leaves no treatment residual.
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20, 1))
    t = (x[:, 0] > 0).astype(np.int64)
    raises(ValueError, PREFIX + "RLearner: every unit's treatment residual was below residual_clip -- the propensity "
           "model may be too close to deterministic; try a lower clip or a different propensity learner",
           lambda: ox.RLearner(OLS, "decision_tree", OLS).estimate(x, t, x[:, 0] + t))


# ---------------------------------------------------------------- cross-fitting and base-model errors

def one_treated():
    x = np.arange(10.0).reshape(10, 1)
    t = np.zeros(10, dtype=np.int64)
    t[4] = 1
    return x, t, np.arange(10.0)


FOLD_AND_BASE_ERRORS = [
    (lambda: ox.RLearner(OLS, "logistic_regression", OLS, cv_folds=1),
     PREFIX + "CrossValidation requires at least 2 folds, got 1"),
    (lambda: ox.DrLearner(OLS, OLS, "logistic_regression", OLS, cv_folds=0),
     PREFIX + "CrossValidation requires at least 2 folds, got 0"),
    (lambda: ox.RLearner(OLS, "logistic_regression", OLS, cv_folds=11),
     PREFIX + "CrossValidation with 11 folds requires at least 11 samples, got 10"),
    # The outcome regression ignores arms; the propensity then meets the fold without the treated unit.
    (lambda: ox.RLearner(OLS, "logistic_regression", OLS), FOLD_ARM),
    (lambda: ox.DrLearner("ridge", "ridge", "logistic_regression", OLS), FOLD_ARM),
    (lambda: ox.RLearner("logistic_regression", "logistic_regression", OLS, cv_folds=2),
     PREFIX + "logistic_regression does not support regression"),
    (lambda: ox.RLearner(OLS, OLS, OLS, cv_folds=2), PREFIX + "linear_regression does not support classification"),
    (lambda: ox.XLearner(OLS, OLS, OLS, OLS, "ridge"), PREFIX + "ridge does not support classification"),
    (lambda: ox.SLearner("logistic_regression"), PREFIX + "logistic_regression does not support regression"),
]


@pytest.mark.parametrize("make, text", FOLD_AND_BASE_ERRORS,
                         ids=["one fold", "no fold", "more folds than rows", "r fold arm", "dr fold arm",
                              "r classifier outcome", "r regressor propensity", "x regressor propensity",
                              "s classifier base"])
def test_fold_and_base_errors(make, text):
    x, t, y = one_treated()
    if "support" in text:
        t = np.array([0, 1] * 5)
    raises(ValueError, text, lambda: make().estimate(x, t, y))


def test_cross_fitting_follows_the_seed(curved):
    x, t, y, _ = curved
    a = ox.DrLearner(OLS, OLS, "logistic_regression", OLS, cv_seed=1).estimate(x, t, y)["cate"]
    b = ox.DrLearner(OLS, OLS, "logistic_regression", OLS, cv_seed=1).estimate(x, t, y)["cate"]
    c = ox.DrLearner(OLS, OLS, "logistic_regression", OLS, cv_seed=2).estimate(x, t, y)["cate"]
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)


@pytest.mark.parametrize("name", ["SLearner", "TLearner", "XLearner"])
def test_rows_keep_their_order(name):
    # (The cross-fitted learners' folds follow row positions, so they are not order-free.)
    x, t, y, _ = data(n=80, seed=4)
    order = np.random.default_rng(0).permutation(len(x))
    a = LEARNERS[name]().estimate(x, t, y)["cate"]
    b = LEARNERS[name]().estimate(x[order], t[order], y[order])["cate"]
    np.testing.assert_allclose(b, a[order], atol=1e-9)


# ---------------------------------------------------------------- against scikit-learn base models

def sklearn_reference(name, x, t, y):
    lm = pytest.importorskip("sklearn.linear_model")
    lin = lm.LinearRegression
    logit = lambda: lm.LogisticRegression(C=1e6, max_iter=1000)  # noqa: E731
    c, tr = t == 0, t == 1
    if name == "SLearner":
        m = lin().fit(np.column_stack([x, t]), y)
        return m.predict(np.column_stack([x, np.ones(len(x))])) - m.predict(np.column_stack([x, np.zeros(len(x))]))
    if name == "TLearner":
        return lin().fit(x[tr], y[tr]).predict(x) - lin().fit(x[c], y[c]).predict(x)
    if name == "XLearner":
        m0, m1 = lin().fit(x[c], y[c]), lin().fit(x[tr], y[tr])
        tau1 = lin().fit(x[tr], y[tr] - m0.predict(x[tr])).predict(x)
        tau0 = lin().fit(x[c], m1.predict(x[c]) - y[c]).predict(x)
        g = np.clip(logit().fit(x, t).predict_proba(x)[:, 1], 1e-3, 1 - 1e-3)
        return (1 - g) * tau1 + g * tau0
    n = len(x)
    mu0, mu1, m, e = (np.zeros(n) for _ in range(4))
    for train, test in folds(2, 42, n):
        a, b = train[t[train] == 0], train[t[train] == 1]
        mu0[test] = lin().fit(x[a], y[a]).predict(x[test])
        mu1[test] = lin().fit(x[b], y[b]).predict(x[test])
        m[test] = lin().fit(x[train], y[train]).predict(x[test])
        e[test] = logit().fit(x[train], t[train]).predict_proba(x[test])[:, 1]
    if name == "RLearner":
        r = t - e
        keep = np.abs(r) >= 0.05
        return lin().fit(x[keep], (y - m)[keep] / r[keep], sample_weight=(r * r)[keep]).predict(x)
    ep = np.clip(e, 1e-3, 1 - 1e-3)
    pseudo = (mu1 - mu0) + t * (y - mu1) / ep - (1 - t) * (y - mu0) / (1 - ep)
    return lin().fit(x, pseudo).predict(x)


@each_learner
def test_agrees_with_a_scikit_learn_reference(name):
    x, t, y, tau = data(n=2000, seed=11)
    ours = LEARNERS[name]().estimate(x, t, y)
    ref = sklearn_reference(name, x, t, y)
    compare("causal effects", ours["cate"], ref)
    compare("causal average effect", ours["ate"], ref.mean())
    assert ours["ate"] == pytest.approx(tau.mean(), abs=0.1)


def test_set_params_is_refused_while_an_estimate_runs():
    x, t, y, _ = data(n=4000, seed=2)
    dr = ox.DrLearner("decision_tree", "decision_tree", "gaussian_nb", "decision_tree")
    params = dr.get_params()

    def same():
        dr.set_params(cv_seed=params["cv_seed"])
    assert race(lambda _: dr.estimate(x, t, y), [same, dr.get_params], holding=same) == ["Already borrowed", None]


ECONML = {
    "SLearner": lambda ml, lin, logit: ml.SLearner(overall_model=lin()),
    "TLearner": lambda ml, lin, logit: ml.TLearner(models=lin()),
    "XLearner": lambda ml, lin, logit: ml.XLearner(models=lin(), cate_models=lin(), propensity_model=logit()),
}


@pytest.mark.parametrize("name", ECONML)
def test_agrees_with_econml(name):
    ml = pytest.importorskip("econml.metalearners")
    lm = pytest.importorskip("sklearn.linear_model")
    x, t, y, _ = data(n=2000, seed=12)
    peer = ECONML[name](ml, lm.LinearRegression, lambda: lm.LogisticRegression(C=1e6, max_iter=1000))
    peer.fit(y, t, X=x)
    ref = np.ravel(peer.effect(x))
    ours = LEARNERS[name]().estimate(x, t, y)
    compare("causal effects", ours["cate"], ref)
    compare("causal average effect", ours["ate"], ref.mean())
