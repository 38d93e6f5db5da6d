"""Permutation importance and SHAP values on a random forest, ours against
scikit-learn's permutation_importance and the shap package's permutation
explainer (same background size), on the same generated data in one run.

    python benchmarks/bench_explain.py [--rows 10000] [--features 20] [--explained 20]
"""

import argparse
import os
import time

import numpy as np

import _orvex


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--explained", type=int, default=20)
    ap.add_argument("--background", type=int, default=50)
    args = ap.parse_args()

    from sklearn.datasets import make_regression
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.inspection import permutation_importance

    x, y = make_regression(n_samples=args.rows, n_features=args.features, n_informative=args.features // 2,
                           noise=10.0, random_state=1)
    x = np.ascontiguousarray(x)
    print(f"{args.rows} x {args.features}, random forest of 100 trees of depth 10, {os.cpu_count()} cores; "
          "columns: ours vs peer")
    ours = _orvex.RandomForest(n_estimators=100, max_depth=10)
    ours.fit(x, y)
    peer = RandomForestRegressor(n_estimators=100, max_depth=10, max_features=1.0, n_jobs=-1, random_state=0)
    peer.fit(x, y)

    # Both: 5 repeats per feature, the outer loop serial, the forest's own
    # prediction on all cores.
    _, t_ours = timed(lambda: ours.permutation_importance(x, y, n_repeats=5))
    _, t_peer = timed(lambda: permutation_importance(peer, x, y, n_repeats=5, random_state=0,
                                                     scoring="neg_root_mean_squared_error"))
    print(f"{'permutation importance':<28} {t_ours:7.2f}s vs {t_peer:7.2f}s (x{t_ours / t_peer:5.2f})")

    k, b, p = args.explained, args.background, args.features
    rows = x[:k]
    got, t_ours = timed(lambda: ours.shap_values(rows, y[:k], n_background=b))
    ours_evals = 3 * b * (p + 1)
    try:
        import shap
    except ImportError:
        print(f"{'SHAP values':<28} {t_ours:7.2f}s (shap not installed)")
        return
    background = x[np.random.default_rng(0).choice(len(x), b, replace=False)]
    explainer = shap.PermutationExplainer(peer.predict, shap.maskers.Independent(background, max_samples=b))
    # The peer's default evaluation budget (500 masked inputs per row, each
    # against every background row), and one matched to ours: 3 permutations
    # per background row of p + 1 steps each.
    for label, max_evals in (("default budget", 500), ("matched budget", 2 * p + 1)):
        res, t_peer = timed(lambda: explainer(rows, max_evals=max_evals, silent=True))
        peer_evals = max_evals * b
        print(f"{'SHAP ' + label:<28} {t_ours:7.2f}s vs {t_peer:7.2f}s (x{t_ours / t_peer:5.2f})   model rows per "
              f"explained row {ours_evals} vs {peer_evals}   additivity error "
              f"{np.abs(got['values'].sum(1) + got['base_value'] - ours.predict(rows)).max():.1e} vs "
              f"{np.abs(res.values.sum(1) + res.base_values - peer.predict(rows)).max():.1e}")


if __name__ == "__main__":
    main()
