"""The learner factories and the grid, random and Hyperband searches through a
C++ driver. The searches run on an echo learner whose score is a value of its
configuration, so a pure-Python model of the generator recomputes every draw
(configurations drawn before their trials, one draw per name), every rung size
and fold count, and every survivor."""
import math
import pathlib

import pytest
from generator_reference import Stream

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE / "search_driver.cpp"
U64_MAX = str(2**64 - 1)


@pytest.fixture(scope="module")
def out(driver_lines):
    return driver_lines(DRIVER)


XGB = "n_estimators:count max_depth:count learning_rate:real lambda:real alpha:real gamma:real subsample:real " \
      "colsample_bytree:real objective:text huber_delta:real"
FOREST = "n_estimators:count max_depth:count"
FACTORIES = [
    # The registry's configuration with the tuned fields at their Python class defaults: trees limited to depth
    # 10, LightGBM to 6, CatBoost at rate 0.3; seeds stay 42.
    ("xgboost", "xgboost 100 6 0.3 1 0 0 1 1 42 squared_error", XGB),
    ("lightgbm", "lightgbm 100 31 0.1 6 42", "n_estimators:count num_leaves:count learning_rate:real max_depth:count"),
    ("catboost", "catboost 100 6 0.3 1 42", "n_estimators:count depth:count learning_rate:real lambda:real"),
    ("rf", "random_forest 100 10 2 1 42", FOREST), ("random_forest", "random_forest 100 10 2 1 42", FOREST),
    ("et", "extra_trees 100 10 42", FOREST), ("extra_trees", "extra_trees 100 10 42", FOREST),
    ("dt", "decision_tree 10", "max_depth:count"), ("decision_tree", "decision_tree 10", "max_depth:count"),
    ("ridge", "ridge 1", "alpha:real"), ("knn", "knn 5", "k:count"),
]


@pytest.mark.parametrize("name,built,tunable", FACTORIES)
def test_factory_defaults(out, name, built, tunable):
    assert (out["factory " + name], out["tunable " + name]) == (built, tunable)


@pytest.mark.parametrize("name", ["RF", "xgb", "svm", ""])
def test_unknown_learner(out, name):
    assert out["factory unknown " + name] == "none 0"


# A depth is trained as the value truncated toward zero, negative values and NaN as 0, and beyond 2^64 as the
# largest count; the count reported for it is the same number (a flag stays a flag: True is 1).
DEPTHS = [("4.9", "4"), ("-3", "0"), ("int 7", "7"), ("nan", "0"), ("int -2", "0"), ("huge", U64_MAX)]


@pytest.mark.parametrize("key,depth", DEPTHS)
def test_trained_and_reported_depth(out, key, depth):
    assert out["depth " + key] == "decision_tree " + depth
    assert out["reported depth " + key] == depth


FACTORY_CASES = [
    ("depth true", "decision_tree 1"),
    ("reported depth true", "as given"),
    ("reported learning_rate Float(7.9)", "as given"),
    ("reported seed Float(NaN)", "0"),
    ("reported n_estimators Float(-0.5)", "0"),
    ('reported k Str("x")', "as given"),
    ("xgboost rate int", "xgboost 100 6 1 1 0 0 1 1 42 squared_error"),
    ("xgboost delta alone", "xgboost 100 6 0.3 1 0 0 1 1 42 squared_error"),
    ("xgboost huber", "xgboost 100 6 0.3 1 0 0 1 1 42 huber 2.5"),
    ("xgboost poisson", "xgboost 100 6 0.3 1 0 0 1 1 42 poisson"),
    ("xgboost ignored keys", "xgboost 100 6 0.3 1 0 0 1 1 42 squared_error"),
    ("lightgbm tuned", "lightgbm 100 7 0.1 3 42"),
    ("catboost tuned", "catboost 100 4 0.3 0.5 42"),
    ("knn tuned", "knn 3"),
    ("ridge tuned", "ridge -0.5"),
    ("abort text depth", "abort invalid value for parameter 'max_depth': invalid parameter: expected a numeric "
                         'parameter value, got string "huber"'),
    ("abort objective int", "abort invalid value for parameter 'objective': invalid parameter: expected a string "
                            "parameter value, got Int(3)"),
    ("abort objective name", "abort invalid value for parameter 'objective': ValueError: unknown objective "
                             "'quantile'; expected one of: squared_error, huber, poisson"),
    # A text in the choice list of a numeric parameter is refused when the space is checked.
    ("values rf", "error invalid parameter: parameter 'max_depth' takes a number; got Str(\"huber\") in its "
                  "choice list"),
    ("values ridge", "ok"),
    ("values xgboost", "ok"),
]


@pytest.mark.parametrize("key,expected", FACTORY_CASES)
def test_factory_cases(out, key, expected):
    assert out[key] == expected


PLANS = [
    # (R, eta): bracket:configurations x folds for every rung in run order.
    ("5 3", "1:3x2 1:1x5 0:2x5"),
    ("10 2", "3:8x2 3:4x4 3:2x8 3:1x10 2:6x2 2:3x4 2:1x8 1:4x5 1:2x10 0:4x10"),
    ("20 3", "2:9x2 2:3x6 2:1x18 1:5x6 1:1x18 0:3x20"),
    # ln 243 / ln 3 is just below 5 in floating point.
    ("243 3", "4:81x3 4:27x9 4:9x27 4:3x81 4:1x243 3:34x9 3:11x27 3:3x81 3:1x243 2:15x27 2:5x81 2:1x243 "
              "1:8x81 1:2x243 0:5x243"),
    ("0 3", "0:1x2"), ("1 3", "0:1x2"), ("4 9", "0:1x4"), ("2 2", "1:2x2 1:1x2 0:2x2"),
]


@pytest.mark.parametrize("key,plan", PLANS)
def test_hyperband_rungs(out, key, plan):
    assert out["plan " + key] == plan


def fold_mean(v, k):
    total = 0.0
    for _ in range(k):
        total += v
    return total / k


def parse_plan(plan):
    rungs = []
    for piece in plan.split():
        bracket, rest = piece.split(":")
        n, folds = rest.split("x")
        rungs.append((int(bracket), int(n), int(folds)))
    return rungs


def hyperband_model(plan, seed, maximize, draw):
    """The scores of every trial of a run in order, from the plan and the draws."""
    s, rungs, results = Stream(seed), parse_plan(plan), []
    configs = []
    for k, (bracket, n, folds) in enumerate(rungs):
        if k == 0 or rungs[k - 1][0] != bracket:
            configs = [draw(s) for _ in range(n)]
        assert len(configs) == n
        scores = [fold_mean(v, folds) for v in configs]
        results += scores

        def key(i):
            x = scores[i]
            return (math.isnan(x), -x if maximize else x)
        order = sorted(range(n), key=key)
        if k + 1 < len(rungs) and rungs[k + 1][0] == bracket:
            configs = [configs[i] for i in order[:rungs[k + 1][1]]]
    return results


def floats(line):
    return [float(v) for v in line.split()]


def same(a, b):
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


@pytest.mark.parametrize("key,plan", [("5 3", PLANS[0][1]), ("10 2", PLANS[1][1])])
def test_hyperband_run(out, key, plan):
    for direction, maximize in (("max", True), ("min", False)):
        expected = hyperband_model(plan, 17, maximize, lambda s: s.unit52())
        assert same(floats(out[f"hyperband {key} {direction}"]), expected)
    # Every fold of every trial trains once, on the rows outside its test fold (40 rows).
    rungs = parse_plan(plan)
    trainings = sum(n * folds for _, n, folds in rungs)
    # Each trial's folds together train on every row folds - 1 times.
    rows = sum(n * 40 * (folds - 1) for _, n, folds in rungs)
    assert out[f"hyperband {key} trainings"] == f"{trainings} {rows}"


def test_hyperband_nan_scores(out):
    choices = [math.nan, 0.25, 0.75, math.nan, 0.5]
    for direction, maximize in (("max", True), ("min", False)):
        expected = hyperband_model(PLANS[1][1], 5, maximize, lambda s: choices[s.below(5)])
        assert same(floats(out["hyperband nan " + direction]), expected)
    # NaN never wins while a trial has a number.
    assert out["hyperband nan best max"] == "0.75 echo.max v=Float(0.75)"
    assert out["hyperband nan best min"] == "0.25 echo.min v=Float(0.25)"


def test_random_search(out):
    s = Stream(21)
    expected = [fold_mean(s.unit52(), 4) for _ in range(6)]
    assert floats(out["random draws"]) == expected
    assert out["random best max"] == f"{max(expected)!r} echo.max v=Float({max(expected)!r})"
    assert out["random best min"] == f"{min(expected)!r} echo.min v=Float({min(expected)!r})"


NO_CANDIDATES = "error invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)"
SEARCH_CASES = [
    ("random n_iter 0", NO_CANDIDATES),
    ("random n_iter 0 trainings", "0"),
    ("random bad space", "error invalid parameter: param 'v': Uniform bounds must be finite with low <= high, got (1, 0)"),
    # An empty grid runs the empty configuration once (4 folds).
    ("grid empty", "1 0 4"),
    # Equal scores: the last configuration wins when maximising, the first when minimising (w varies fastest).
    ("grid ties max", "0.5 echo.max v=Float(0.5) w=Int(2)"),
    ("grid ties min", "0.2 echo.min v=Float(0.2) w=Int(1)"),
    ("grid too many folds", "error invalid parameter: CrossValidation with 4 folds requires at least 4 samples, got 3"),
    ("hyperband eta 1", "error invalid parameter: Hyperband eta must be >= 2, got 1"),
    ("hyperband eta 0", "error invalid parameter: Hyperband eta must be >= 2, got 0"),
    ("hyperband bad space", "error invalid parameter: param 'v': Uniform bounds must be finite with low <= high, got (1, 0)"),
    ("hyperband too many folds",
     "error invalid parameter: CrossValidation with 5 folds requires at least 5 samples, got 4"),
    ("evaluate ridge classif", "error invalid parameter: ridge does not support classification"),
]


@pytest.mark.parametrize("key,expected", SEARCH_CASES)
def test_search_cases(out, key, expected):
    assert out[key] == expected


def test_evaluate_trial_against_peer(out):
    """1-nearest-neighbour regression on x = y = 0..29 under 4 folds, scored by RMSE, recomputed directly."""
    s = Stream(1)
    order = s.shuffle(list(range(30)))
    size, rmses = 30 // 4, []
    for f in range(4):
        test = order[f * size:(f + 1) * size if f < 3 else 30]
        train = [r for r in order if r not in test]
        errs = [(min(train, key=lambda t: (abs(t - r), train.index(t))) - r) ** 2 for r in test]
        rmses.append(math.sqrt(sum(errs) / len(errs)))
    assert float(out["evaluate knn"]) == pytest.approx(sum(rmses) / 4, rel=1e-12)


def test_first_error_on_any_thread_count(core_program, monkeypatch):
    """Configurations 7, 13 and 31 of 40 fail: the batch reports 7 on any number of threads, and the whole
    output (every draw and score) is the same too."""
    outputs = []
    for threads in ("1", "4"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        outputs.append(core_program(DRIVER)())
    assert outputs[0] == outputs[1]
    assert "grid first error\terror invalid parameter: trial 7 failed" in outputs[0]
