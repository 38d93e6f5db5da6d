"""The streaming trees against river on the same drifting streams, in one process.

HoeffdingTree against river's HoeffdingTreeClassifier and AdaptiveRandomForest
against river's ARFClassifier, configured alike: grace period 200, split
confidence 1e-7, tie threshold 0.01, depth limit 10, majority-class leaves;
for the forests 10 members, Poisson mean 6, ADWIN warning and drift
detectors at 0.01 and 0.001, unweighted votes (river's accuracy-weighted
vote switched off), seed 42.

Two streams of 100,000 rows x 10 features in [0, 1), each with an abrupt
drift at a third of the stream and a gradual one from 60% to 70% (the next
concept takes over row by row), 5% of the labels flipped: "hyperplane"
(every concept a random hyperplane through the centre, every feature
informative) and "sparse" (every concept a threshold on one or two
features, most features noise).

Time: one pass over the stream, every row learned once and predicted once
(ours: fit on all rows, then predict all rows; river: predict_one and
learn_one per row). Prequential accuracy: the stream in chunks of 2,500
rows, each chunk predicted by the model that has learned every row before
it, the same protocol for both (ours refits on the prefix, which replays
the stream exactly). Peak resident-memory growth is measured over the pass.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_streaming.py [--rows 100000] [--chunk 2500]

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

The streaming trees keep nothing: their prediction reads the record itself, as
at e7da934.

                                         one row (us)                     100,000 rows (ms)
    class                      threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    HoeffdingTree         c          1    0.755   0.758  1.00      -     1.24    1.24  1.00      -     -192
    HoeffdingTree         c          8    0.752   0.724  1.04      -     1.20    1.20  1.01      -     -192
    AdaptiveRandomForest  c          1    0.873   0.888  0.98      -     9.67    9.97  0.97      -       16
    AdaptiveRandomForest  c          8    0.878   0.839  1.05      -     9.66    9.53  1.01      -        0
"""

import argparse

import numpy as np

import _orvex
from _common import measured

DRIFT_AT, GRADUAL = 1 / 3, (0.6, 0.7)


def stream(kind, n, d=10, seed=0, noise=0.05):
    rng = np.random.default_rng(seed)
    x = rng.random((n, d))
    if kind == "hyperplane":
        concepts = [x @ w > w.sum() / 2 for w in (rng.random(d) for _ in range(3))]
    else:
        concepts = [x[:, 0] + x[:, 1] > 1.0, x[:, 2] > 0.3, x[:, 0] - x[:, 4] > 0.1]
    t = np.arange(n)
    lo, hi = GRADUAL[0] * n, GRADUAL[1] * n
    third = rng.random(n) < np.clip((t - lo) / (hi - lo), 0, 1)
    y = np.where(t < DRIFT_AT * n, concepts[0], np.where(third, concepts[2], concepts[1]))
    return x, np.where(rng.random(n) < noise, ~y, y).astype(np.int64)


def ours_cases():
    return {"HoeffdingTree": lambda: _orvex.HoeffdingTree(grace_period=200, max_depth=10),
            "AdaptiveRandomForest": lambda: _orvex.AdaptiveRandomForest(
                n_trees=10, lambda_=6.0, delta_warning=0.01, delta_drift=0.001, split_confidence=1e-7,
                grace_period=200, max_depth=10, seed=42)}


def river_cases():
    from river import drift, forest, tree

    common = dict(grace_period=200, max_depth=10, delta=1e-7, tau=0.01, leaf_prediction="mc")
    return {"HoeffdingTree": lambda: tree.HoeffdingTreeClassifier(**common),
            "AdaptiveRandomForest": lambda: forest.ARFClassifier(
                n_models=10, lambda_value=6, disable_weighted_vote=True, drift_detector=drift.ADWIN(delta=0.001),
                warning_detector=drift.ADWIN(delta=0.01), seed=42, **common)}


def ours_pass(make, x, y):
    m = make()
    m.fit(x, y)
    return m.predict(x)


def ours_prequential(make, x, y, chunk):
    hits = 0
    for t in range(chunk, len(y), chunk):
        m = make()
        m.fit(x[:t], y[:t])
        hits += int((m.predict(x[t:t + chunk]) == y[t:t + chunk]).sum())
    return hits / (len(y) - chunk)


def river_pass(make, rows, y):
    model = make()
    for xi, yi in zip(rows, y.tolist()):
        model.predict_one(xi)
        model.learn_one(xi, yi)


def river_prequential(make, rows, y, chunk):
    model, hits, labels = make(), 0, y.tolist()
    for t in range(0, len(labels), chunk):
        block = range(t, min(t + chunk, len(labels)))
        if t > 0:
            hits += sum(model.predict_one(rows[i]) == labels[i] for i in block)
        for i in block:
            model.learn_one(rows[i], labels[i])
    return hits / (len(labels) - chunk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--chunk", type=int, default=2_500)
    args = ap.parse_args()
    try:
        peers = river_cases()
    except ImportError:
        print("river is not installed: nothing to compare with")
        return
    ours = ours_cases()
    print(f"{args.rows} rows x 10 features, abrupt drift at 1/3, gradual from 60% to 70%; columns: ours vs river")
    mb = 1 / 2**20
    for kind in ("hyperplane", "sparse"):
        x, y = stream(kind, args.rows)
        rows = [dict(enumerate(r)) for r in x.tolist()]
        for name in ("HoeffdingTree", "AdaptiveRandomForest"):
            _, ot, om = measured(lambda: ours_pass(ours[name], x, y))
            _, pt, pm = measured(lambda: river_pass(peers[name], rows, y))
            oa = ours_prequential(ours[name], x, y, args.chunk)
            pa = river_prequential(peers[name], rows, y, args.chunk)
            print(f"{name:<21} {kind:<10}  pass {ot:7.3f}s vs {pt:7.2f}s ({pt / ot:6.0f}x faster)   "
                  f"peak {om * mb:6.1f} vs {pm * mb:6.1f} MiB   prequential accuracy {oa:.4f} vs {pa:.4f}",
                  flush=True)


if __name__ == "__main__":
    main()
