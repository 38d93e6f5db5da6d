"""Single trees against scikit-learn on the same generated data, in one process.

DecisionTree against DecisionTreeClassifier / DecisionTreeRegressor (both
single-threaded), at depth 10 and unlimited depth, with every feature a
candidate at every node, minimum split 2 and minimum leaf 1 on both sides.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_trees.py [--rows 100000] [--features 20]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios. Each entry of
`CASES` is one line of the table; further tree learners are added there.
The measuring and printing helpers are those of bench_forests.py.
"""

import argparse
import os

import numpy as np

import _orvex
from bench_forests import accuracy, rmse, row, run_pair


def decision_tree(max_depth):
    from sklearn import tree

    def ours():
        return _orvex.DecisionTree(max_depth=max_depth)

    def peer(classification):
        cls = tree.DecisionTreeClassifier if classification else tree.DecisionTreeRegressor
        return cls(max_depth=max_depth, min_samples_split=2, min_samples_leaf=1, random_state=0)

    return ours, peer


# (table label, factory of (ours(), peer(classification)))
CASES = [
    ("DecisionTree depth 10", lambda: decision_tree(10)),
    ("DecisionTree unlimited", lambda: decision_tree(None)),
]


def bench(cases, data, k):
    for label, make in cases:
        ours_new, peer_new = make()
        for task, (x, y), metric, score in (
            ("classification", data["classification"], "accuracy", accuracy),
            ("regression", data["regression"], "RMSE", rmse),
        ):
            xtr, xte, ytr, yte = x[:k], x[k:], y[:k], y[k:]

            def ours_fit(xtr=xtr, ytr=ytr):
                m = ours_new()
                m.fit(xtr, ytr)
                return m

            def peer_fit(xtr=xtr, ytr=ytr, classification=task == "classification"):
                return peer_new(classification).fit(xtr, ytr)

            ours, peer = run_pair(ours_fit, lambda m, xte=xte: m.predict(xte), peer_fit,
                                  lambda m, xte=xte: m.predict(xte), lambda p, yte=yte, s=score: s(p, yte))
            row(f"{label} {task}", ours, peer, metric)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--test-rows", type=int, default=100_000)
    args = ap.parse_args()
    from sklearn.datasets import make_classification, make_regression

    n, k = args.rows + args.test_rows, args.rows
    xc, yc = make_classification(n_samples=n, n_features=args.features, n_informative=args.features // 2,
                                 random_state=0)
    xr, yr = make_regression(n_samples=n, n_features=args.features, n_informative=args.features // 2, noise=10.0,
                             random_state=1)
    data = {
        "classification": (np.ascontiguousarray(xc), yc.astype(np.int64)),
        "regression": (np.ascontiguousarray(xr), yr),
    }
    print(f"{args.rows} x {args.features} training rows, {args.test_rows} test rows, {os.cpu_count()} cores; "
          f"columns: ours vs peer")
    bench(CASES, data, k)


if __name__ == "__main__":
    main()
