"""The saved records of LogisticRegression and LinearSVM over a few fixed fits
of a size the plain reimplementations cannot run, pinned by their hashes: a
change to the training loops that moves any bit of a weight shows here."""

import hashlib
import json

import numpy as np
import pytest

from linear_reference import fitted, train  # noqa: F401
from model_records import saved

_orvex = pytest.importorskip("_orvex")


def _data(seed, n, p, classes, strength, corr=0.0):
    """Shifted and scaled normal features (column j times j + 1, plus j; the
    later columns share `corr` of the first) and `classes` quantile classes
    of a noisy linear signal of the first three."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    x[:, 1:] += corr * x[:, :1]
    x = x * np.arange(1, p + 1) + np.arange(p)
    signal = strength * (x[:, 0] - 0.25 * x[:, 1] + 0.1 * x[:, 2]) + rng.logistic(size=n)
    cuts = np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1])
    return x, np.digitize(signal, cuts).astype(np.int64)


# name: (class, constructor arguments, data arguments, changes); changes may
# draw weights (their seed; a tenth of them 0), set column "constant" to 3.0
# or relabel class 1 as 2 ("no class 1": three models, one with no rows).
# The row counts are no multiple of a block of rows. With the learning rate
# 0.1, "binary-stops" and two models of "four-classes" reach the tolerance
# before the iteration limit; the others run all 1000 iterations.
CASES = {
    "binary-runs-to-the-limit": ("LogisticRegression", {}, (1, 2003, 6, 2, 1.0, 0.8), {}),
    "binary-stops": ("LogisticRegression", {}, (2, 2003, 6, 2, 0.05), {}),
    "four-classes": ("LogisticRegression", {}, (3, 1501, 5, 4, 0.6, 0.3), {}),
    "binary-weights": ("LogisticRegression", {}, (4, 1203, 4, 2, 0.5), {"weights": 4}),
    "three-classes-weights": ("LogisticRegression", {}, (5, 1001, 5, 3, 0.5), {"weights": 5}),
    "constant-column": ("LogisticRegression", {}, (6, 999, 4, 2, 0.5), {"constant": 2}),
    "no-class-1": ("LogisticRegression", {}, (7, 777, 3, 2, 0.5), {"no class 1": True}),
    "svm-binary": ("LinearSVM", {"max_iter": 40}, (8, 1203, 6, 2, 1.0, 0.5), {}),
    "svm-three-classes": ("LinearSVM", {"max_iter": 25, "seed": 9}, (9, 1001, 5, 3, 0.5), {"constant": 4}),
}

HASHES = {
    "binary-runs-to-the-limit": "40ff78254a008daac3ac33036f86f9091b6c60d3321a01c6bfa98ec9afee2124",
    "binary-stops": "0645eecb3678921be37f624f74c9f7b480763cbd7e91a0e3f3e20031cf88458a",
    "four-classes": "60b10755c8f43707b1fbbbac466b84967187ae359c8aee7ad11cc02d0e2e5d0b",
    "binary-weights": "2d673b62f335c168d78fb659aaacd91e19e3afeb9d1c49d6755bd4c7eebc7aac",
    "three-classes-weights": "5b4b73e2ffe87bc7d812b94e3fbde4fd3e13d7991c11afc4ea8506c7b6dd3a11",
    "constant-column": "301b18b10b2b046abb10bcaa9c0d07f73eb440af751521e6d83234679343457f",
    "no-class-1": "74d57b50de17721367064f57f6301f23544a90afe4f3a76b2d87f9d149300c20",
    "svm-binary": "9945288ee2bf53356ecaf6ae362aaa14060a77a31de4b5428ab1d988561beffe",
    "svm-three-classes": "0132893a24087491b1456a8eded3d5c75cea0179ebb74bbbc541075f101d066f",
}


def case_data(name):
    """(x, y, weights or None) of case `name`."""
    _, _, data, changes = CASES[name]
    x, y = _data(*data)
    if "constant" in changes:
        x[:, changes["constant"]] = 3.0
    if changes.get("no class 1"):
        y = np.where(y == 1, 2, 0)
    w = None
    if "weights" in changes:
        w = np.random.default_rng(changes["weights"]).uniform(0.0, 3.0, size=len(y))
        w[::10] = 0.0
        w = w.tolist()
    return x, y, w


def record_hash(name, path):
    """The sha256 of the saved record of case `name`, keys in file order."""
    cls, params, _, _ = CASES[name]
    x, y, w = case_data(name)
    rec = saved(fitted(getattr(_orvex, cls), x, y, w, **params), path)
    return hashlib.sha256(json.dumps(rec).encode()).hexdigest()


@pytest.mark.parametrize("name", sorted(CASES))
def test_saved_record_is_unchanged(name, tmp_path):
    assert record_hash(name, tmp_path / "m.json") == HASHES[name]


@pytest.mark.parametrize("name, limit, same", [
    # Stopped on the tolerance: a higher limit changes nothing.
    ("binary-stops", 5000, True),
    # Ran to the limit: one more iteration moves the weights.
    ("binary-runs-to-the-limit", 1001, False),
])
def test_the_cases_stop_where_they_say(name, limit, same, train, tmp_path):
    x, y, w = case_data(name)
    rec = saved(fitted(_orvex.LogisticRegression, x, y, w), tmp_path / "m.json")
    assert (train("logistic_regression", x.tolist(), y.tolist(), w, classif=True, max_iter=limit) == rec) is same


def test_some_one_vs_rest_models_stop_early(train, tmp_path):
    x, y, _ = case_data("four-classes")
    rec = saved(fitted(_orvex.LogisticRegression, x, y), tmp_path / "m.json")
    longer = train("logistic_regression", x.tolist(), y.tolist(), classif=True, max_iter=1001)
    moved = [a != b for a, b in zip(rec["classifiers"], longer["classifiers"])]
    assert moved == [True, False, False, True]
