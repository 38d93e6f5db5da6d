"""The saved files of both histogram boosters over a few fixed fits, pinned by
their hashes: a change to how trees are grown, scheduled or stored that moves
any byte of a model shows here, at any thread count."""

import hashlib
import json

import numpy as np
import pytest
from interpreter import run_python

_orvex = pytest.importorskip("_orvex")


def _data(seed, n, p, kind, nan_every=0, cat_col=None, n_cats=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    if cat_col is not None:
        x[:, cat_col] = rng.integers(0, n_cats, size=n)
    signal = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + (0.3 * (x[:, cat_col] % 3) if cat_col is not None else 0)
    if nan_every:
        x[::nan_every, 1] = np.nan
    if kind == "reg":
        y = signal + 0.2 * rng.normal(size=n)
    elif kind == "binary":
        y = (signal + 0.3 * rng.normal(size=n) > 0).astype(np.int64)
    else:
        y = np.digitize(signal + 0.3 * rng.normal(size=n), [-0.7, 0.7]).astype(np.int64)
    return x, y


def _weights(n, seed):
    return list(np.random.default_rng(seed).uniform(0.2, 3.0, size=n))


# name: (class, constructor arguments, data arguments, fit arguments); fit
# arguments "eval" take the last fifth of the rows as the evaluation set and
# "weights" draw sample weights.
CASES = {
    "xgb-reg-weights-missing": ("XGBoost", {"n_estimators": 6}, (1, 6000, 5, "reg", 7), {"weights": 1}),
    "xgb-reg-large-huber": ("XGBoost", {"n_estimators": 3, "objective": "huber", "huber_delta": 0.5},
                            (2, 90000, 4, "reg", 11), {}),
    "xgb-poisson": ("XGBoost", {"n_estimators": 4, "objective": "poisson", "max_depth": 4},
                    (3, 3000, 4, "reg"), {"exp": True}),
    "xgb-binary-cat-early-stop": ("XGBoost", {"n_estimators": 60, "learning_rate": 0.9},
                                  (4, 5000, 5, "binary", 5, 4, 9), {"cat": [4], "eval": 3}),
    "xgb-multi-sampled-monotone": ("XGBoost", {"n_estimators": 5, "subsample": 0.7, "colsample_bytree": 0.6,
                                               "monotone_constraints": [1, 0, 0, -1, 0], "gamma": 0.1,
                                               "alpha": 0.2},
                                   (5, 5000, 5, "multi", 9), {"weights": 5}),
    "xgb-exact-small": ("XGBoost", {"n_estimators": 4, "subsample": 0.5}, (6, 400, 4, "binary", 6, 3, 5),
                        {"cat": [3]}),
    "lgb-reg-weights-missing": ("LightGBM", {"n_estimators": 6}, (7, 6000, 5, "reg", 7), {"weights": 7}),
    "lgb-reg-large-depth": ("LightGBM", {"n_estimators": 3, "max_depth": 5, "num_leaves": 20},
                            (8, 90000, 4, "reg", 13), {}),
    "lgb-binary-cat-early-stop": ("LightGBM", {"n_estimators": 80, "learning_rate": 0.9},
                                  (9, 5000, 5, "binary", 5, 4, 9), {"cat": [4], "eval": 3}),
    "lgb-multi-goss": ("LightGBM", {"n_estimators": 5, "top_rate": 0.3, "other_rate": 0.2, "seed": 3},
                       (10, 5000, 5, "multi", 9), {"weights": 10}),
}

HASHES = {
    "xgb-reg-weights-missing": "fc812c0ab0c9e673ab08b2999a7db89bebf399210edb95a96fdb0f364ed61edb",
    "xgb-reg-large-huber": "f0e349aca10ca5087dbe278d9f1587c6ba763dd128d92de335515b87c6361298",
    "xgb-poisson": "f1d05b518fad08d1051d44d159c41bc5197095d3d2b2412a78420a51f5bd3f6c",
    "xgb-binary-cat-early-stop": "ed9a9e16776aad07a6f252dbb12769e1b18c8e379b6953f4b30499f3c83b00a2",
    "xgb-multi-sampled-monotone": "4989fad35edcdb734643972ede5612a0eb4113d5474ebfdd2a8041cb54da97bc",
    "xgb-exact-small": "644b95dd1e74d75ace5c0cb251569f65db09017e3eb758b4f615ee9fdc6d5916",
    "lgb-reg-weights-missing": "59e46a8b5d883b93b03214328a4d5d87bc52ed1193aa194b0d4f86d55b56902a",
    "lgb-reg-large-depth": "33785171838bd59705872e9fa59dffe7d7295784913890d6b23dfa59ff24744c",
    "lgb-binary-cat-early-stop": "a587513ae51d72af810f0693125ed6a007b1099bb0a97064fd4860d2c27a0063",
    "lgb-multi-goss": "3a83c0eee586e7519b3f6c8a99c02ce9ed15b92979105eec337c8e80c3de9c02",
}


def saved_file_hash(name, path):
    """The sha256 of the model file of case `name`, its version line left out."""
    cls, params, data, fit = CASES[name]
    x, y = _data(*data)
    if fit.get("exp"):
        y = np.exp(np.clip(y, -3, 3))
    kwargs = {}
    if "cat" in fit:
        kwargs["cat_features"] = fit["cat"]
    if "weights" in fit:
        kwargs["sample_weight"] = _weights(len(y), fit["weights"])
    if "eval" in fit:
        cut = len(y) * 4 // 5
        x, y, kwargs["eval_set"] = x[:cut], y[:cut], (x[cut:], y[cut:])
        kwargs["early_stopping_rounds"] = fit["eval"]
        if "sample_weight" in kwargs:
            kwargs["sample_weight"] = kwargs["sample_weight"][:cut]
    model = getattr(_orvex, cls)(**params)
    model.fit(x, y, **kwargs)
    model.save(str(path))
    with open(path, "rb") as f:
        lines = [ln for ln in f.read().split(b"\n") if not ln.lstrip().startswith(b'"orvex_version"')]
    return hashlib.sha256(b"\n".join(lines)).hexdigest()


@pytest.mark.parametrize("name", sorted(CASES))
def test_saved_file_is_unchanged(name, tmp_path):
    assert saved_file_hash(name, tmp_path / "m.json") == HASHES[name]


def test_early_stopping_cases_stop_early(tmp_path):
    for name in ("xgb-binary-cat-early-stop", "lgb-binary-cat-early-stop"):
        saved_file_hash(name, tmp_path / "m.json")
        with open(tmp_path / "m.json") as f:
            trees = json.load(f)["model"]["trees"]
        assert len(trees) < CASES[name][1]["n_estimators"], name


THREAD_SCRIPT = """
import pathlib, tempfile
from test_saved_files import CASES, saved_file_hash
d = pathlib.Path(tempfile.mkdtemp())
for name in sorted(CASES):
    print(name, saved_file_hash(name, d / "m.json"))
"""


# With 8 threads leaf-wise growth splits several open leaves per pass on
# these few-feature fits, with fewer it splits one at a time.
@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_saved_files_do_not_depend_on_the_thread_count(threads):
    got = dict(line.split() for line in run_python(THREAD_SCRIPT, threads=threads).splitlines())
    assert got == HASHES
