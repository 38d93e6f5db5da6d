"""Forests against their peers on the same generated data, in one process.

RandomForest and ExtraTrees against scikit-learn's forests (n_jobs=-1),
QuantileForest against the `quantile-forest` package when it is installed,
ObliqueForest against scikit-learn's RandomForest with the same tree count and
depth (and treeple's oblique forest where it installs), DeepForest against a
cascade of scikit-learn forests with the same layer settings (classification
only), and MondrianForest against river's AMF on the same stream of rows
(when river is installed; river learns one row at a time in Python).
Every peer is configured with our Python defaults: 100 trees, depth 10,
bootstrap for the random forest only, sqrt(p) candidate features for
classification and all p for regression; the quantile forests keep leaves of
at least 5 rows.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_forests.py [--rows 100000] [--features 20]
        [--only forests|quantile|oblique|deep|mondrian]

The issue-sized run of the newer forests: --rows 50000 --features 20.
`--only oblique` runs the oblique rows once per thread count of `--threads`
(default: every core, then 1; each in a fresh interpreter, scikit-learn's
forests with as many jobs, treeple's oblique forest on every core) and prints the sha256 of our model files and predictions with a
check of the predictions against a walk of the saved trees in NumPy on the
first 2,000 test rows (of a 5-tree forest: 100 trees of this size can outgrow
a model file).

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE (pinball loss for the quantile forests) side by side,
with our/peer ratios.

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

Each forest keeps the walk-ready copies of its trees (16 bytes a node); the
quantile forest besides each leaf's targets with their least and largest value
(32 more bytes a node); the oblique models their walks (24 bytes a node and 12
a projection term), and a lone row walks an oblique tree with a jump per side.
MondrianForest keeps nothing: its prediction reads the record itself.

                                   one row (us)                     100,000 rows (ms)
    class                threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    RandomForest    c          1     11.7     723  0.02   0.00      181     187  0.96   0.26     2.8M
    RandomForest    c          8     12.0     197  0.06   0.00     30.7    33.1  0.93   0.07     2.8M
    RandomForest    r          1     9.57     903  0.01   0.00      190     182  1.04   0.23     4.4M
    RandomForest    r          8     9.09     176  0.05   0.00     27.0    28.5  0.95   0.08     4.4M
    ExtraTrees      c          1     9.22     446  0.02   0.00      158     165  0.96   0.28     1.7M
    ExtraTrees      c          8     9.09     438  0.02   0.00      155     158  0.98   0.44     1.7M
    ExtraTrees      r          1     10.5     674  0.02   0.00      162     167  0.97   0.24     3.5M
    ExtraTrees      r          8     9.86     623  0.02   0.00      152     153  1.00   0.45     3.5M
    QuantileForest  r          1     28.6   ~2002  0.01      -    ~1574   ~1570  1.00      -     8.7M
    QuantileForest  r          8     24.3   ~1709  0.01      -    ~1208   ~1292  0.93      -     8.7M
    ObliqueTree     c          1    0.865   0.883  0.98   0.01     5.17    9.90  0.52   0.68    64.2K
    ObliqueTree     c          8    0.875   0.867  1.01   0.01     4.82    9.69  0.50   0.64    64.2K
    ObliqueTree     r          1    0.832   0.836  1.00   0.01     4.63    13.0  0.36   0.56    94.1K
    ObliqueTree     r          8    0.843   0.827  1.02   0.01     4.44    12.8  0.35   0.54    94.1K
    ObliqueForest   c          1     3.62    3.71  0.98   0.00     99.4     251  0.40   0.78     1.0M
    ObliqueForest   c          8     3.52    3.92  0.90   0.00      101     249  0.41   0.71     1.0M
    ObliqueForest   r          1     4.28    4.77  0.90   0.00      103     317  0.33   0.64     1.8M
    ObliqueForest   r          8     4.23    4.98  0.85   0.00      104     321  0.32   0.69     1.8M
    MondrianForest  c          1     8.18    12.6  0.65      -    ~1129   ~1277  0.88      -        0
    MondrianForest  c          8     7.14    11.5  0.62      -    ~1226   ~1427  0.86      -        0
    MondrianForest  r          1     7.02    6.43  1.09      -    ~1010   ~1273  0.79      -        0
    MondrianForest  r          8     6.52    6.26  1.04      -     ~948    ~917  1.03      -        0

The large case of bench_predict.py, 100 trees of depth 10 on 100,000 x 20:

    1 thread:  ours 184 ms, e7da934 189 ms, scikit-learn 575 ms: ours/e7da934 0.98, ours/scikit-learn 0.32
    8 threads: ours 32.9 ms, e7da934 35.0 ms, scikit-learn 122 ms: ours/e7da934 0.94, ours/scikit-learn 0.27

DeepForest (20 trees a forest, 2 layers; it saves no file, so it is not in
bench_predict.py) predicts through its forests' kept walks: one thread,
10,000 x 6 rows, one row 557 us at e7da934, 592 at 991f857, 10.3 now;
20,000 rows 44.2, 196 and 45.0 ms.
"""

import os
import subprocess
import sys

import numpy as np

import _orvex
from _common import (accuracy, arg_parser, bench, bits_sha256, generated_data, measured, pinball, rmse, row,
                     run_pair, saved_model)


def forest(ours_cls, peer_classifier, peer_regressor, jobs=-1):
    """(ours(), peer(classification)) of one forest with our defaults on both sides."""

    def ours():
        return ours_cls(n_estimators=100, max_depth=10, seed=42)

    def peer(classification):
        from sklearn import ensemble

        cls = getattr(ensemble, peer_classifier if classification else peer_regressor)
        return cls(n_estimators=100, max_depth=10, max_features="sqrt" if classification else 1.0,
                   min_samples_split=2, min_samples_leaf=1, n_jobs=jobs, random_state=42)

    return ours, peer


# (table label, factory of (ours(), peer(classification))), as in bench_trees.py
CASES = [
    ("RandomForest", lambda: forest(_orvex.RandomForest, "RandomForestClassifier", "RandomForestRegressor")),
    ("ExtraTrees", lambda: forest(_orvex.ExtraTrees, "ExtraTreesClassifier", "ExtraTreesRegressor")),
]
OBLIQUE_CASES = [
    ("ObliqueForest vs sklearn RF",
     lambda: forest(_orvex.ObliqueForest, "RandomForestClassifier", "RandomForestRegressor")),
]


def oblique_reference(record, x):
    """Predictions of a saved oblique record on x, walked in NumPy: each
    projection summed term after term from -0.0, rows at or below the
    threshold going left; the reached leaves added tree after tree, divided
    by the tree count (class shares: the largest, ties to the higher class)."""
    trees = record["trees"] if "trees" in record else [record["root"]]
    k = record["n_classes"] if record["is_classifier"] else 1
    acc = np.zeros((len(x), k))
    for tree in trees:
        reached = np.zeros((len(x), k))
        stack = [(tree, np.arange(len(x)))]
        while stack:
            node, rows = stack.pop()
            if "Leaf" in node:
                leaf = node["Leaf"]
                reached[rows] = leaf["Class"][1] if "Class" in leaf else leaf["Value"]
                continue
            split = node["Split"]
            v = np.full(len(rows), -0.0)
            for feature, weight in split["projection"]:
                v = v + weight * x[rows, feature]
            left = v <= split["threshold"]
            stack += [(split["left"], rows[left]), (split["right"], rows[~left])]
        acc += reached
    acc /= len(trees)
    if not record["is_classifier"]:
        return acc[:, 0]
    return (k - 1 - np.argmax(acc[:, ::-1], axis=1)).astype(np.float64)


def bench_oblique(data, k, threads):
    """The oblique rows at one thread count, each followed by the proof of our
    results: the model file's and the predictions' sha256 (equal before and
    after a speed change) and the predictions checked bit for bit against
    the NumPy walk of the saved trees."""
    print(f"ObliqueForest, {threads} thread(s) (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}), "
          f"load average {os.getloadavg()[0]:.1f}")
    ours_new, peer_new = forest(_orvex.ObliqueForest, "RandomForestClassifier", "RandomForestRegressor", threads)
    for task, (x, y), metric, score in (("classification", data["classification"], "accuracy", accuracy),
                                        ("regression", data["regression"], "RMSE", rmse)):
        xtr, xte, ytr, yte = x[:k], x[k:], y[:k], y[k:]
        model, of, om = measured(lambda: fitted(ours_new(), xtr, ytr))
        pred, op, om2 = measured(lambda: model.predict(xte))
        peer_model, pf, pm = measured(lambda: peer_new(task == "classification").fit(xtr, ytr))
        peer_pred, pp, pm2 = measured(lambda: peer_model.predict(xte))
        row(f"ObliqueForest vs sklearn RF {task}", (of, op, max(om, om2), score(pred, yte)),
            (pf, pp, max(pm, pm2), score(peer_pred, yte)), metric)
        # A forest of this size can outgrow a model file; the file and the
        # walk are checked on its first 5 trees (the same trees: tree i
        # depends on the seed and i alone).
        few = fitted(_orvex.ObliqueForest(n_estimators=5, max_depth=10, seed=42), xtr, ytr)
        record, sha = saved_model(few)
        few_pred = np.asarray(few.predict(xte[:2000]), dtype=np.float64)
        same = np.array_equal(few_pred.view(np.uint64), oblique_reference(record, xte[:2000]).view(np.uint64))
        print(f"    predictions sha256 {bits_sha256(pred)[:16]}  5-tree model sha256 {sha[:16]}, its predictions "
              f"sha256 {bits_sha256(few_pred)[:16]}, equal to the NumPy walk: {same}", flush=True)


def bench_oblique_threads(args):
    """bench_oblique once per thread count of --threads, each in a fresh
    interpreter (the pool size is fixed when the first parallel region
    opens)."""
    counts = [int(t) for t in args.threads.split(",")]
    if len(counts) == 1 and os.environ.get("OMP_NUM_THREADS") == str(counts[0]):
        data = generated_data(args)
        bench_oblique(data, args.rows, counts[0])
        bench_treeple(data, args.rows)
        return
    for t in counts:
        cmd = [sys.executable, os.path.abspath(__file__), "--only", "oblique", "--threads", str(t), "--rows",
               str(args.rows), "--features", str(args.features), "--test-rows", str(args.test_rows)]
        subprocess.run(cmd, env=dict(os.environ, OMP_NUM_THREADS=str(t)), check=True)


def bench_treeple(data, k):
    try:
        from treeple import ObliqueRandomForestClassifier
    except (ImportError, ValueError) as e:  # a treeple built against another scikit-learn fails with ValueError
        print(f"ObliqueForest vs treeple: skipped ({e.__class__.__name__}: treeple is not installed or does not "
              "load with this scikit-learn)")
        return
    x, y = data["classification"]
    ours, peer = run_pair(lambda: fitted(_orvex.ObliqueForest(n_estimators=100, max_depth=10, seed=42), x[:k], y[:k]),
                          lambda m: m.predict(x[k:]),
                          lambda: ObliqueRandomForestClassifier(n_estimators=100, max_depth=10, n_jobs=-1,
                                                                random_state=42).fit(x[:k], y[:k]),
                          lambda m: m.predict(x[k:]), lambda p: accuracy(p, y[k:]))
    row("ObliqueForest vs treeple classification", ours, peer, "accuracy")


def fitted(model, x, y):
    model.fit(x, y)
    return model


# The cascade's layer settings on both sides: kept small enough that a layer
# of 50,000 rows trains in seconds.
CASCADE = {"n_forests_per_type": 1, "n_estimators_per_forest": 20, "max_depth": 10, "cv_folds": 3, "max_layers": 3,
           "early_stopping_rounds": 2, "seed": 42}


class SklearnCascade:
    """The same cascade from scikit-learn's forests: per layer, random forests
    and extra-trees forests in turn, out-of-fold probabilities by k-fold
    (cross_val_predict) appended to the features of the next layer, growth
    stopped after `early_stopping_rounds` layers without an accuracy gain."""

    def __init__(self, n_forests_per_type, n_estimators_per_forest, max_depth, cv_folds, max_layers,
                 early_stopping_rounds, seed):
        self.c = dict(n=n_forests_per_type, trees=n_estimators_per_forest, depth=max_depth, folds=cv_folds,
                      layers=max_layers, rounds=early_stopping_rounds, seed=seed)

    def _forests(self, layer):
        from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier

        c = self.c
        return [(RandomForestClassifier if i % 2 == 0 else ExtraTreesClassifier)(
            n_estimators=c["trees"], max_depth=c["depth"], max_features="sqrt", n_jobs=-1,
            random_state=c["seed"] + 1000 * (layer + 1) + i) for i in range(2 * c["n"])]

    def fit(self, x, y):
        import numpy as np
        from sklearn.model_selection import KFold, cross_val_predict

        c, xin, best, stale, self.layers = self.c, x, -np.inf, 0, []
        best_count = 0
        for layer in range(c["layers"]):
            folds = KFold(c["folds"], shuffle=True, random_state=c["seed"] + layer)
            forests = self._forests(layer)
            oof = [cross_val_predict(f, xin, y, cv=folds, method="predict_proba") for f in forests]
            self.layers.append([f.fit(xin, y) for f in forests])
            acc = float(np.mean(np.argmax(sum(oof) / len(oof), axis=1) == y))
            if acc > best + 1e-6:
                best, best_count, stale = acc, len(self.layers), 0
            else:
                stale += 1
                if stale >= c["rounds"]:
                    break
            xin = np.hstack([x] + oof)
        self.layers = self.layers[:max(best_count, 1)]
        return self

    def predict(self, x):
        import numpy as np

        xin = x
        for i, layer in enumerate(self.layers):
            probs = [f.predict_proba(xin) for f in layer]
            if i + 1 < len(self.layers):
                xin = np.hstack([x] + probs)
        return np.argmax(sum(probs) / len(probs), axis=1)


def bench_deep_forest(data, k):
    x, y = data["classification"]
    ours, peer = run_pair(lambda: fitted(_orvex.DeepForest(**CASCADE), x[:k], y[:k]), lambda m: m.predict(x[k:]),
                          lambda: SklearnCascade(**CASCADE).fit(x[:k], y[:k]), lambda m: m.predict(x[k:]),
                          lambda p: accuracy(p, y[k:]))
    row("DeepForest vs sklearn cascade", ours, peer, "accuracy")


def bench_mondrian(data, k):
    try:
        from river.forest import AMFClassifier, AMFRegressor
    except ImportError:
        print("MondrianForest: skipped (river is not installed)")
        return
    for task, peer_cls, metric, score in (("classification", AMFClassifier, "accuracy", accuracy),
                                          ("regression", AMFRegressor, "RMSE", rmse)):
        x, y = data[task]
        names = [f"x{j}" for j in range(x.shape[1])]

        def peer_fit(x=x, y=y, peer_cls=peer_cls):
            m = peer_cls(n_estimators=10, seed=42)
            for xi, yi in zip(x[:k], y[:k]):
                m.learn_one(dict(zip(names, xi)), yi.item())
            return m

        def peer_predict(m, x=x):
            import numpy as np

            return np.array([m.predict_one(dict(zip(names, xi))) for xi in x[k:]], dtype=float)

        ours, peer = run_pair(lambda x=x, y=y: fitted(_orvex.MondrianForest(n_trees=10, seed=42), x[:k], y[:k]),
                              lambda m, x=x: m.predict(x[k:]), peer_fit, peer_predict,
                              lambda p, y=y, s=score: s(p, y[k:]))
        row(f"MondrianForest vs river AMF {task}", ours, peer, metric)


def bench_quantile_forest(xtr, xte, ytr, yte):
    try:
        from quantile_forest import RandomForestQuantileRegressor
    except ImportError:
        print("QuantileForest: skipped (quantile-forest is not installed)")
        return

    def ours_fit():
        m = _orvex.QuantileForest(n_estimators=100, max_depth=10, min_samples_leaf=5, seed=42)
        m.fit(xtr, ytr)
        return m

    def peer_fit():
        return RandomForestQuantileRegressor(n_estimators=100, max_depth=10, min_samples_leaf=5, max_features=1.0,
                                             n_jobs=-1, random_state=42).fit(xtr, ytr)

    for q in (0.5, 0.9):
        ours, peer = run_pair(ours_fit, lambda m, q=q: m.predict_quantile(xte, q), peer_fit,
                              lambda m, q=q: m.predict(xte, quantiles=q), lambda p, q=q: pinball(p, yte, q))
        row(f"QuantileForest q={q}", ours, peer, "pinball")

    model = ours_fit()
    _, t, _ = measured(lambda: model.predict_interval(xte))
    print(f"QuantileForest predict_interval (three quantiles from one pool per row): {t:.2f}s")


def main():
    ap = arg_parser()
    ap.add_argument("--only", choices=["forests", "quantile", "oblique", "deep", "mondrian"], default=None)
    ap.add_argument("--threads", default=f"{os.cpu_count()},1",
                    help="thread counts of the oblique rows with --only oblique, comma-separated")
    args = ap.parse_args()
    if args.only == "oblique":
        bench_oblique_threads(args)
        return
    data, k = generated_data(args), args.rows
    if args.only in (None, "forests"):
        bench(CASES, data, k)
    if args.only in (None, "quantile"):
        xr, yr = data["regression"]
        bench_quantile_forest(xr[:k], xr[k:], yr[:k], yr[k:])
    if args.only in (None, "oblique"):
        bench(OBLIQUE_CASES, data, k)
        bench_treeple(data, k)
    if args.only in (None, "deep"):
        bench_deep_forest(data, k)
    if args.only in (None, "mondrian"):
        bench_mondrian(data, k)


if __name__ == "__main__":
    main()
