"""Preprocessing against scikit-learn on the same generated data, in one
process: time, peak resident-memory growth during the call, and how far the
results differ.

- StandardScaler against scikit-learn's StandardScaler: fit, transform and
  fit_transform.
- Feature selection: each filter and recursive feature elimination against
  scikit-learn's counterpart where one exists. The information filters are
  set beside scikit-learn's mutual information of discrete features, given
  the same ten equal-width bins (its binning, done in NumPy, is timed with
  it), so both compute the same quantity. The greedy filters and Relief have
  no scikit-learn counterpart and run alone.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_preprocess.py [--part scaler|selection] [--rows 1000000]
"""

import argparse
import os

import numpy as np

import _orvex
from _common import measured


def bench_scaler(args):
    from sklearn.preprocessing import StandardScaler as Peer

    x = np.random.default_rng(0).normal(loc=3.0, scale=2.0, size=(args.rows, args.features))
    ours, peer = _orvex.StandardScaler(), Peer()
    print(f"{args.rows} x {args.features}")
    print(f"{'step':<14}{'ours s':>10}{'peer s':>10}{'ratio':>8}{'ours MB':>10}{'peer MB':>10}")
    results = {}
    for step in ("fit", "transform", "fit_transform"):
        o, to, mo = measured(lambda: getattr(ours, step)(x))
        r, tp, mp = measured(lambda: getattr(peer, step)(x))
        results[step] = (o, r)
        print(f"{step:<14}{to:>10.3f}{tp:>10.3f}{to / tp:>8.2f}{mo / 2**20:>10.1f}{mp / 2**20:>10.1f}")
    o, r = results["transform"]
    print(f"largest |ours - peer| of the transformed matrix: {np.max(np.abs(o - r)):.3g}")


# ------------------------------------------------------------ feature selection

def bins_of(x):
    """Ten equal-width bins per column (NaN-free data)."""
    lo, hi = x.min(axis=0), x.max(axis=0)
    width = np.maximum(hi - lo, 1e-10)
    return np.minimum((x - lo) / width * 10, 9).astype(np.int64)


def scores(result, p):
    got = {int(name[1:]): s for name, s in result}
    return np.array([got[j] for j in range(p)])


def row(name, ours, peer, agreement):
    (_, ot, om), mb = ours, 1 / 2**20
    if peer is None:
        print(f"{name:<36} {ot:8.3f}s {'-':>9} {'':>8}   peak {om * mb:6.0f} MiB {'':>10}   {agreement}")
        return
    _, pt, pm = peer
    print(f"{name:<36} {ot:8.3f}s vs {pt:8.3f}s (x{ot / pt:6.2f})   peak {om * mb:6.0f} vs {pm * mb:6.0f} MiB   "
          f"{agreement}")


def best_of(fn, repeats):
    """measured(fn) with the shortest time of `repeats` runs (the machine is
    shared; the first run also pays for first-touch page faults)."""
    runs = [measured(fn) for _ in range(repeats)]
    return runs[0][0], min(r[1] for r in runs), max(r[2] for r in runs)


def bench_selection(args):
    ox = _orvex
    from sklearn.datasets import make_classification, make_regression
    from sklearn.feature_selection import RFE, VarianceThreshold, f_classif, mutual_info_classif, r_regression
    from sklearn.linear_model import Ridge
    from sklearn.tree import DecisionTreeClassifier

    n, p = args.selection_rows, args.features
    xc, yc = make_classification(n_samples=n, n_features=p, n_informative=p // 2, n_classes=3, random_state=0)
    xr, yr = make_regression(n_samples=n, n_features=p, n_informative=p // 2, noise=10.0, random_state=1)
    xc, xr = np.ascontiguousarray(xc), np.ascontiguousarray(xr)
    labels = yc.astype(np.int64).tolist()
    print(f"{n} x {p} rows (greedy filters {args.greedy_rows} x {args.greedy_features}, Relief {args.relief_rows} "
          f"x {p}), {os.cpu_count()} cores, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; "
          "columns: ours vs scikit-learn")

    def pair(name, ours_fn, peer_fn, compare, repeats=3):
        ours = best_of(ours_fn, repeats)
        peer = best_of(peer_fn, repeats)
        row(name, ours, peer, compare(ours[0], peer[0]))

    def max_diff(a, b):
        return f"max |diff| {np.max(np.abs(a - b)):.1e}"

    pair("variance", lambda: scores(ox.filter_variance(xr, yr, [], p), p),
         lambda: VarianceThreshold().fit(xr).variances_, max_diff)
    pair("correlation", lambda: scores(ox.filter_correlation(xr, yr, [], p), p),
         lambda: np.abs(r_regression(xr, yr)), max_diff)
    pair("anova_f", lambda: scores(ox.filter_anova_f(xc, labels, [], p), p),
         lambda: f_classif(xc, yc)[0], lambda a, b: f"max rel diff {np.max(np.abs(a - b) / np.abs(b)):.1e}")
    pair("information_gain", lambda: scores(ox.filter_information_gain(xc, labels, [], p), p),
         lambda: mutual_info_classif(bins_of(xc), yc, discrete_features=True), max_diff)
    pair("mutual_information", lambda: scores(ox.filter_mutual_information(xr, yr, [], p), p),
         lambda: mutual_info_classif(bins_of(xr), bins_of(yr[:, None])[:, 0], discrete_features=True), max_diff)

    gx, gy = make_regression(n_samples=args.greedy_rows, n_features=args.greedy_features,
                             n_informative=args.greedy_features // 4, noise=5.0, random_state=2)
    gx = np.ascontiguousarray(gx)
    for name in ["mrmr", "jmi", "jmim", "cmim"]:
        fn = getattr(ox, f"filter_{name}")
        ours = best_of(lambda fn=fn: fn(gx, gy, [], 10), 3)
        row(f"{name} ({args.greedy_rows} x {args.greedy_features})", ours, None,
            "first chosen: " + ", ".join(c for c, _ in ours[0][:5]))
    rx = np.ascontiguousarray(xr[: args.relief_rows])
    ours = best_of(lambda: ox.filter_relief(rx, yr[: args.relief_rows], [], 5), 1)
    row(f"relief ({args.relief_rows} x {p})", ours, None, "best: " + ", ".join(c for c, _ in ours[0]))

    def kept(result):
        return [c for _, c in result]

    def same(a, b):
        return "same selection" if a == b else f"selections differ in {len(set(a) ^ set(b))} columns"

    pair("rfe ridge (to 5 columns)", lambda: kept(ox.rfe(xr, yr, "ridge", 5)),
         lambda: np.flatnonzero(RFE(Ridge(alpha=1.0), n_features_to_select=5).fit(xr, yr).support_).tolist(), same,
         repeats=1)
    pair(f"rfe decision_tree (to {args.rfe_keep} columns)",
         lambda: kept(ox.rfe(xc, labels, "decision_tree", args.rfe_keep)),
         lambda: np.flatnonzero(RFE(DecisionTreeClassifier(random_state=0), n_features_to_select=args.rfe_keep)
                                .fit(xc, yc).support_).tolist(), same, repeats=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--part", choices=["all", "scaler", "selection"], default="all")
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of the scaler's matrix")
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--selection-rows", type=int, default=100_000)
    ap.add_argument("--greedy-rows", type=int, default=20_000)
    ap.add_argument("--greedy-features", type=int, default=100)
    ap.add_argument("--relief-rows", type=int, default=5_000)
    ap.add_argument("--rfe-keep", type=int, default=45, help="columns the decision-tree elimination keeps")
    args = ap.parse_args()
    if args.part in ("all", "scaler"):
        bench_scaler(args)
    if args.part in ("all", "selection"):
        bench_selection(args)


if __name__ == "__main__":
    main()
