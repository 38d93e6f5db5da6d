"""BayesianOptimizer from Python: the parameter spaces it reads (every parse
case in one table, checked through the configurations a search draws), the
checks of a space against the learner, the search's results, errors and
their order, and the independence of results from the thread count. The
configurations of a search are replayed with the pure-Python model of
tpe_reference from the scores the search reports."""

import math
import threading

import numpy as np
import pytest

import _orvex
import tpe_reference as ref
from generator_reference import Stream
from interpreter import outputs_by_thread_count

BO = _orvex.BayesianOptimizer
RNG = np.random.default_rng(5)
X = RNG.normal(size=(40, 3))
Y_REG = X[:, 0] * 2.0 - X[:, 1] + RNG.normal(scale=0.3, size=40)
Y_CLS = (X[:, 0] + 0.5 * X[:, 2] > 0).astype(np.int64)

INTEGER_VALUED = {"k", "seed", "depth", "max_depth", "num_leaves", "n_features", "n_estimators", "random_state",
                  "min_samples_leaf", "min_samples_split"}


def count(x):
    """The count a learner factory trains with for a numeric value."""
    if not x > 0:
        return 0
    return min(int(x), 2**64 - 1)


def reported(name, value):
    """The Python form of a drawn value in a result dictionary."""
    kind, x = value
    if kind == "b":
        return x
    if kind == "s":
        return x
    if name in INTEGER_VALUED:
        return count(float(x))
    return x if kind == "i" else float(x)


def typed(configs):
    """Configurations with each value's type beside it (1, 1.0 and True
    are equal in Python, not in a parameter space)."""
    return [{name: (type(v), v) for name, v in c.items()} for c in configs]


def expected_draws(space, n, seed=42):
    rng = Stream(seed)
    return [{name: reported(name, v) for name, v in ref.sample_space(space, rng).items()} for _ in range(n)]


def i(x):
    return ("i", x)


def fl(x):
    return ("f", x)


def s(x):
    return ("s", x)


INVALID_SPEC = "Invalid param spec for 'alpha'. Use dict, tuple (low, high), or list [choices]"
XGB_TUNABLE = ("n_estimators, max_depth, learning_rate, lambda, alpha, gamma, subsample, colsample_bytree, objective, "
               "huber_delta")
HUBER_DELTA = ("'huber_delta' only takes effect when 'objective' is tuned to include \"huber\"; add e.g. "
               "\"objective\": [\"huber\"] (or [\"squared_error\", \"huber\"]) to the param space, or remove "
               "'huber_delta' -- otherwise every trial trains the identical model and its value is ignored")

# (id, learner, param_space, what it gives): the space as tpe_reference
# writes it, or the (exception type, message) that the call raises.
SPACES = [
    ("pair is a range", "xgboost", {"learning_rate": (0.01, 0.3)}, {"learning_rate": ("uniform", 0.01, 0.3)}),
    ("integer pair is a float range", "xgboost", {"max_depth": (3, 10)}, {"max_depth": ("uniform", 3.0, 10.0)}),
    ("list is a choice", "xgboost", {"max_depth": [3, 5, 7]}, {"max_depth": ("choice", [i(3), i(5), i(7)])}),
    ("longer tuple is a choice", "xgboost", {"n_estimators": (1, 2, 3)},
     {"n_estimators": ("choice", [i(1), i(2), i(3)])}),
    ("tuple of texts is a choice", "xgboost", {"objective": ("squared_error", "huber")},
     {"objective": ("choice", [s("squared_error"), s("huber")])}),
    ("booleans pair is a reversed range", "xgboost", {"alpha": (True, False)},
     (ValueError, "invalid parameter: param 'alpha': Uniform bounds must be finite with low <= high, got (1, 0)")),
    ("number", "xgboost", {"alpha": 0.5}, (ValueError, INVALID_SPEC)),
    ("text", "xgboost", {"alpha": "uniform"}, (ValueError, INVALID_SPEC)),
    ("none", "xgboost", {"alpha": None}, (ValueError, INVALID_SPEC)),
    ("log_uniform", "xgboost", {"alpha": {"type": "log_uniform", "low": 0.001, "high": 10}},
     {"alpha": ("loguniform", 0.001, 10.0)}),
    ("loguniform", "xgboost", {"alpha": {"type": "loguniform", "low": 0.5, "high": 2}},
     {"alpha": ("loguniform", 0.5, 2.0)}),
    ("uniform with other keys", "xgboost", {"gamma": {"type": "uniform", "low": 0, "high": True, "values": "x"}},
     {"gamma": ("uniform", 0.0, 1.0)}),
    ("choice dict", "xgboost", {"alpha": {"type": "choice", "values": [0.5, 2]}},
     {"alpha": ("choice", [fl(0.5), i(2)])}),
    ("type is case-sensitive", "xgboost", {"alpha": {"type": "LogUniform", "low": 0.1, "high": 1}},
     (ValueError, "Unknown param type: LogUniform")),
    ("no type", "xgboost", {"alpha": {"low": 0.1, "high": 1}}, (ValueError, "Missing 'type' for param 'alpha'")),
    ("no high", "xgboost", {"alpha": {"type": "uniform", "low": 1}},
     (ValueError, "param 'alpha' of type 'uniform' requires 'high'")),
    ("no low", "xgboost", {"alpha": {"type": "log_uniform", "high": 1}},
     (ValueError, "param 'alpha' of type 'log_uniform' requires 'low'")),
    ("no values", "xgboost", {"alpha": {"type": "choice"}},
     (ValueError, "param 'alpha' of type 'choice' requires 'values'")),
    ("values a text", "xgboost", {"alpha": {"type": "choice", "values": "ab"}}, (TypeError, None)),
    ("values not a sequence", "xgboost", {"alpha": {"type": "choice", "values": 3}}, (TypeError, None)),
    ("type not a text", "xgboost", {"alpha": {"type": 1}}, (TypeError, None)),
    ("bound not a number", "xgboost", {"alpha": {"type": "uniform", "low": "a", "high": 1}}, (TypeError, None)),
    ("name not a text", "xgboost", {1: [1]}, (TypeError, None)),
    ("mixed choices", "xgboost", {"alpha": [1, 2.5, True]}, {"alpha": ("choice", [i(1), fl(2.5), ("b", True)])}),
    # A negative penalty reads as a number and is refused by the learner.
    ("minus one", "xgboost", {"alpha": [-1.0]}, (ValueError, "invalid parameter: alpha must be at least 0, got -1")),
    ("beyond 64 bits", "xgboost", {"alpha": [2**70]}, {"alpha": ("choice", [fl(float(2**70))])}),
    ("numpy arrays", "xgboost", {"alpha": np.array([1, 2]), "gamma": np.array([0.25]), "lambda": np.array([True])},
     {"alpha": ("choice", [i(1), i(2)]), "gamma": ("choice", [fl(0.25)]), "lambda": ("choice", [("b", True)])}),
    ("none among choices", "xgboost", {"alpha": [1, None]},
     (ValueError, "choice values must be bool, int, float, or str")),
    ("empty choice", "xgboost", {"alpha": []},
     (ValueError, "invalid parameter: param 'alpha': Choice requires at least one value")),
    ("negative log bound", "xgboost", {"alpha": {"type": "loguniform", "low": -1, "high": 1}},
     (ValueError,
      "invalid parameter: param 'alpha': LogUniform bounds must be finite with 0 < low <= high, got (-1, 1)")),
    ("not a dict", "xgboost", [("alpha", [1])], (ValueError, "param_space must be a dict")),
    ("none space", "xgboost", None, (ValueError, "param_space must be a dict")),
    ("empty space", "knn", {}, {}),
    # Counts are reported as the learner trained them.
    ("fractional count", "xgboost", {"n_estimators": [-0.5, 2.9]}, {"n_estimators": ("choice", [fl(-0.5), fl(2.9)])}),
    ("negative count", "dt", {"max_depth": [-3, 3]}, {"max_depth": ("choice", [i(-3), i(3)])}),
    # The space against the learner.
    ("first untunable name", "xgboost", {"depth": [1], "colsample_bytree": [0.5]},
     (ValueError, f"parameter 'depth' is not tunable for learner 'xgboost'; tunable parameters are: {XGB_TUNABLE}")),
    ("catboost lambda_", "catboost", {"lambda_": [1.0]},
     (ValueError, "parameter 'lambda_' is not tunable for learner 'catboost'; tunable parameters are: n_estimators, "
                  "depth, learning_rate, lambda")),
    ("objective range", "xgboost", {"objective": (0, 1)},
     (ValueError, "'objective' must be a choice list of strings, e.g. [\"squared_error\", \"huber\"]")),
    ("unknown objective", "xgboost", {"objective": ["quantile"]},
     (ValueError, "unknown objective 'quantile'; expected one of: squared_error, huber, poisson")),
    ("objective not a text", "xgboost", {"objective": ["huber", 1]},
     (ValueError, "invalid parameter: expected a string parameter value, got Int(1)")),
    ("huber_delta with huber", "xgboost", {"huber_delta": [0.5, 1.5], "objective": ["squared_error", "huber"]},
     {"huber_delta": ("choice", [fl(0.5), fl(1.5)]), "objective": ("choice", [s("squared_error"), s("huber")])}),
    ("huber_delta without huber", "xgboost", {"huber_delta": [0.5], "objective": ["squared_error"]},
     (ValueError, HUBER_DELTA)),
    ("huber_delta alone", "xgboost", {"huber_delta": [0.5]}, (ValueError, HUBER_DELTA)),
    # A text under a numeric parameter is refused before any trial runs.
    ("text among numbers", "xgboost", {"max_depth": ["huber"]},
     (ValueError, "invalid parameter: parameter 'max_depth' takes a number; got Str(\"huber\") in its choice list")),
    ("text after numbers", "xgboost", {"alpha": [1, 2.5, True, "a"]},
     (ValueError, "invalid parameter: parameter 'alpha' takes a number; got Str(\"a\") in its choice list")),
]


@pytest.mark.parametrize("learner, space, gives", [c[1:] for c in SPACES], ids=[c[0] for c in SPACES])
def test_param_space(learner, space, gives):
    call = lambda: BO(n_iter=4).optimize(learner, space, X, Y_REG, n_folds=2)
    if isinstance(gives, tuple):
        exc, text = gives
        with pytest.raises(exc) as e:
            call()
        assert text is None or str(e.value) == text
        return
    result = call()
    assert typed([params for params, _ in result["all_results"]]) == typed(expected_draws(gives, 4))


def test_defaults_and_arguments():
    opt = BO()
    want = BO(30, 5, 42).optimize("ridge", {"alpha": (0.1, 1.0)}, X, Y_REG, n_folds=2)
    assert opt.optimize("ridge", {"alpha": (0.1, 1.0)}, X, Y_REG, "rmse", 2, 42) == want
    assert len(want["all_results"]) == 30
    with pytest.raises(OverflowError):
        BO(n_iter=-1)
    BO(0, 0, 0)  # no range check


def replayed(space, result, n_initial, seed, maximize):
    scores = [score for _, score in result["all_results"]]
    configs = ref.search_configs(space, scores, n_initial, seed, maximize, Stream)
    return [{n: reported(n, v) for n, v in c.items()} for c in configs]


SEARCH_SPACE = {"learning_rate": {"type": "loguniform", "low": 0.05, "high": 0.5}, "max_depth": (1, 4),
                "objective": ["squared_error", "huber"], "subsample": [0.6, 0.8, 1.0]}
SEARCH_MODEL = {"learning_rate": ("loguniform", 0.05, 0.5), "max_depth": ("uniform", 1.0, 4.0),
                "objective": ("choice", [s("squared_error"), s("huber")]),
                "subsample": ("choice", [fl(0.6), fl(0.8), fl(1.0)])}


@pytest.mark.parametrize("y, metric, measure, maximize, n_initial, seed", [
    (Y_REG, "rmse", "regr.rmse", False, 5, 42),
    (Y_REG, "r2", "regr.rsq", True, 0, 7),
    (Y_CLS, "accuracy", "classif.accuracy", True, 6, 3),
    (Y_CLS.astype(bool), "mcc", "classif.mcc", True, 4, 11),
    (list(map(int, Y_CLS)), "accuracy", "classif.accuracy", True, 4, 12),
])
def test_search(y, metric, measure, maximize, n_initial, seed):
    space = {k: v for k, v in SEARCH_SPACE.items() if y is Y_REG or k != "objective"}
    model = {k: v for k, v in SEARCH_MODEL.items() if k in space}
    space["n_estimators"] = [10]
    model["n_estimators"] = ("choice", [i(10)])
    opt = BO(n_iter=12, n_initial=n_initial, seed=seed)
    result = opt.optimize("xgboost", space, X, y, metric=metric, n_folds=3, cv_seed=5)
    assert list(result) == ["best_params", "best_score", "measure", "all_results"]
    assert result["measure"] == measure
    trials = result["all_results"]
    assert len(trials) == 12 and all(isinstance(t, tuple) and len(t) == 2 for t in trials)
    scores = [score for _, score in trials]
    best = max(scores) if maximize else min(scores)
    assert result["best_score"] == best
    assert result["best_params"] in [p for p, sc in trials if sc == best]
    # Random phase, then proposals from the reported scores, draw by draw.
    assert typed([p for p, _ in trials]) == typed(replayed(model, result, n_initial, seed, maximize))
    assert opt.optimize("xgboost", space, X, y, metric=metric, n_folds=3, cv_seed=5) == result


def test_empty_space_trains_the_defaults():
    result = BO(n_iter=3).optimize("knn", {}, X, Y_REG, n_folds=2)
    assert result["best_params"] == {}
    assert [p for p, _ in result["all_results"]] == [{}, {}, {}]
    assert len({score for _, score in result["all_results"]}) == 1


@pytest.mark.parametrize("opt, args, kwargs, exc, text", [
    (BO(n_iter=0), ("ridge", {"alpha": (0.1, 1.0)}, X, Y_REG), {}, ValueError,
     "invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)"),
    # No trial runs, so the fold count is never looked at.
    (BO(n_iter=0), ("ridge", {"alpha": (0.1, 1.0)}, X, Y_REG), {"n_folds": 1}, ValueError,
     "invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)"),
    (BO(n_iter=2), ("ridge", {"alpha": (0.1, 1.0)}, X, Y_REG), {"n_folds": 1}, ValueError,
     "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
    (BO(), ("svm", None, X, Y_REG), {"metric": "nope"}, ValueError, "Unknown learner type: svm"),
    (BO(), ("ridge", None, X, Y_REG), {"metric": "nope"}, ValueError, "param_space must be a dict"),
    (BO(), ("ridge", {"alpha": [1.0]}, X, Y_REG), {"metric": "nope"}, ValueError, "Unknown metric: nope"),
    (BO(), ("ridge", {}, X, Y_REG[:-1]), {}, ValueError, "dimension mismatch: expected 40, got 39"),
    (BO(), ("ridge", {}, X, [0, -2] + [0] * 38), {}, ValueError,
     "negative class label -2 at index 1; class labels must be non-negative integers"),
    (BO(), ("ridge", {}, X, np.r_[Y_REG[:-1], np.nan]), {}, ValueError,
     "regression target contains non-finite value NaN at index 39; targets must be finite -- impute or filter "
     "missing values before fit"),
    (BO(), ("ridge", {}, X, "abc"), {}, TypeError, None),
    (BO(n_iter=1), ("ridge", {}, X, Y_CLS), {"metric": "accuracy"}, ValueError,
     "invalid parameter: ridge does not support classification"),
    (BO(n_iter=1), ("ridge", {}, X, Y_REG), {"metric": "accuracy"}, RuntimeError, None),
])
def test_errors(opt, args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        opt.optimize(*args, **kwargs)
    assert text is None or str(e.value) == text


def test_calls_on_one_object_run_at_once():
    # The object is only read: a search while another runs in a thread is not
    # refused, and each gives the result it gives alone. (Nothing of the object
    # refuses while a search holds it, so there is nothing to race against:
    # the short search simply runs while the long one does.)
    rng = np.random.default_rng(6)
    x = rng.normal(size=(20000, 3))
    y = x[:, 0] * 2.0 - x[:, 1] + rng.normal(scale=0.3, size=len(x))
    opt = BO(n_iter=30)
    call = lambda rows: opt.optimize("dt", {"max_depth": (2, 5)}, x[:rows], y[:rows], n_folds=3)
    want = {rows: call(rows) for rows in (len(x), 200)}
    got = {}
    first = threading.Thread(target=lambda: got.update({len(x): call(len(x))}))
    first.start()
    got[200] = call(200)
    first.join()
    assert got == want


SCRIPT = """
import numpy as np, _orvex
rng = np.random.default_rng(1)
x = rng.normal(size=(60, 4))
y = (x[:, 0] - x[:, 1] > 0).astype(np.int64)
space = {"n_estimators": [5, 10], "max_depth": (2, 5)}
r = _orvex.BayesianOptimizer(n_iter=7, n_initial=4, seed=3).optimize("rf", space, x, y, metric="accuracy", n_folds=3)
print(repr(r["best_score"]), sorted(r["best_params"].items()))
for params, score in r["all_results"]:
    print(sorted(params.items()), repr(score))
"""


def test_results_do_not_depend_on_the_thread_count():
    one, many = outputs_by_thread_count(SCRIPT)
    assert one == many
