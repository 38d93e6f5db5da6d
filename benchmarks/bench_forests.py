"""Forests against their peers on the same generated data, in one process.

RandomForest and ExtraTrees against scikit-learn's forests (n_jobs=-1), and
QuantileForest against the `quantile-forest` package when it is installed.
Every peer is configured with our Python defaults: 100 trees, depth 10,
bootstrap for the random forest only, sqrt(p) candidate features for
classification and all p for regression; the quantile forests keep leaves of
at least 5 rows.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_forests.py [--rows 100000] [--features 20]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE (pinball loss for the quantile forests) side by side,
with our/peer ratios.
"""

import argparse
import os
import threading
import time

import numpy as np

import _orvex


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measured(fn):
    """(result, seconds, peak RSS growth in bytes) of fn()."""
    base = rss_bytes()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            done.wait(0.005)

    t = threading.Thread(target=sample)
    t.start()
    start = time.perf_counter()
    try:
        out = fn()
    finally:
        elapsed = time.perf_counter() - start
        done.set()
        t.join()
    peak[0] = max(peak[0], rss_bytes())
    return out, elapsed, peak[0] - base


def accuracy(pred, y):
    return float(np.mean(pred == y))


def rmse(pred, y):
    return float(np.sqrt(np.mean((pred - y) ** 2)))


def pinball(pred, y, q):
    d = y - pred
    return float(np.mean(np.maximum(q * d, (q - 1) * d)))


def row(name, ours, peer, metric_name):
    (of, op, om, os_), (pf, pp, pm, ps) = ours, peer
    mb = 1 / 2**20
    print(f"{name:<34} fit {of:7.2f}s vs {pf:7.2f}s (x{of / pf:5.2f})   predict {op:6.2f}s vs {pp:6.2f}s "
          f"(x{op / pp:5.2f})   peak {om * mb:7.0f} vs {pm * mb:7.0f} MiB   "
          f"{metric_name} {os_:.4f} vs {ps:.4f}")


def run_pair(ours_fit, ours_predict, peer_fit, peer_predict, score):
    ours_model, of, om = measured(ours_fit)
    ours_pred, op, om2 = measured(lambda: ours_predict(ours_model))
    peer_model, pf, pm = measured(peer_fit)
    peer_pred, pp, pm2 = measured(lambda: peer_predict(peer_model))
    return (of, op, max(om, om2), score(ours_pred)), (pf, pp, max(pm, pm2), score(peer_pred))


def forest(ours_cls, peer_classifier, peer_regressor):
    """(ours(), peer(classification)) of one forest with our defaults on both sides."""

    def ours():
        return ours_cls(n_estimators=100, max_depth=10, seed=42)

    def peer(classification):
        from sklearn import ensemble

        cls = getattr(ensemble, peer_classifier if classification else peer_regressor)
        return cls(n_estimators=100, max_depth=10, max_features="sqrt" if classification else 1.0,
                   min_samples_split=2, min_samples_leaf=1, n_jobs=-1, random_state=42)

    return ours, peer


# (table label, factory of (ours(), peer(classification))), as in bench_trees.py
CASES = [
    ("RandomForest", lambda: forest(_orvex.RandomForest, "RandomForestClassifier", "RandomForestRegressor")),
    ("ExtraTrees", lambda: forest(_orvex.ExtraTrees, "ExtraTreesClassifier", "ExtraTreesRegressor")),
]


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
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--test-rows", type=int, default=20_000)
    ap.add_argument("--only", choices=["forests", "quantile"], default=None)
    args = ap.parse_args()
    from sklearn.datasets import make_classification, make_regression

    n, k = args.rows + args.test_rows, args.rows
    xc, yc = make_classification(n_samples=n, n_features=args.features, n_informative=args.features // 2,
                                 random_state=0)
    xr, yr = make_regression(n_samples=n, n_features=args.features, n_informative=args.features // 2, noise=10.0,
                             random_state=1)
    xc, xr = np.ascontiguousarray(xc), np.ascontiguousarray(xr)
    print(f"{args.rows} x {args.features} training rows, {args.test_rows} test rows, {os.cpu_count()} cores, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; columns: ours vs peer")
    if args.only != "quantile":
        from bench_trees import bench  # the shared fit/predict/score loop

        bench(CASES, {"classification": (xc, yc.astype(np.int64)), "regression": (xr, yr)}, k)
    if args.only != "forests":
        bench_quantile_forest(xr[:k], xr[k:], yr[:k], yr[k:])


if __name__ == "__main__":
    main()
