"""Tree boosters against their peers on the same generated data, in one process.

XGBoost (histogram, depth-wise) against the xgboost package (tree_method
"hist"), with the same depth 6, 100 rounds, learning rate 0.3, L2 term 1 and
256 bins, and scikit-learn's HistGradientBoosting (255 bins, its limit) beside
them; on the same data LightGBM (leaf-wise) against the lightgbm package, both
with 31 leaves, 100 rounds, learning rate 0.1, no L2 term, minimum hessian sum
1 (the package's minimum leaf row count lowered to 1, which we do not have)
and 255 bins, once without sampling and once with one-side sampling (top rate
0.2, other rate 0.1). Cases: generated 500,000 x 28 and 300,000 x 7 binary
classification, 200,000 x 100 and 1,000,000 x 10 regression; fit and predict
time, peak memory growth, AUC or RMSE. Each thread count of `--threads`
(default: every core, then 1) runs in a fresh interpreter, the peers with as
many threads; ours and the peer run one after the other `--repeat` times and
the fastest run is shown, so that on a busy machine both are compared at
their least-loaded run. Run them alone with `--only hist` (`--hist-scale 0.1`
for a quick look, `--cases "x 7"` for some cases).

GradientBoosting against scikit-learn's GradientBoostingClassifier /
GradientBoostingRegressor, QuantileGB against GradientBoostingRegressor with
the quantile loss, and EBM against InterpretML's explainable boosting machine
when `interpret-core` is installed. Every peer is configured with our Python
defaults: 100 rounds, learning rate 0.1 (EBM 0.01), depth 3, minimum split 2,
minimum leaf 1 (EBM 2), no row subsampling; InterpretML's EBM additionally
gets no interaction terms, one outer bag, no inner bags, at most 8 leaves per
tree (depth 3) and no early stopping, so that it runs the same 100 cyclic
rounds of one-feature trees. All of them train on one thread, except EBM:
`--only ebm` runs it once per thread count of `--threads` (each in a fresh
interpreter, the peer with as many jobs), on the generated columns and on
coded columns (a few dozen values each, like the codes, hours and distances
of a flights table), and prints the sha256 of our model file and of our
predictions with a check of the predictions against a walk of the saved
trees in NumPy (adding tree after tree, as the model must).

    PYTHONPATH=build/<dir> python3 benchmarks/bench_boosting.py [--rows 100000] [--features 20]

CatBoost (ordered boosting, oblivious trees) has its own script,
bench_catboost.py.

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE (pinball loss for the quantile boosters) side by side,
with our/peer ratios.

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

XGBoost and LightGBM keep the walk form of their trees (16 bytes a node, 16 a
tree and 128 besides), EBM the lookup of each shape function; GradientBoosting
keeps its loss and QuantileGB the answer of its record check (a few dozen
bytes). The one-row cost of the depth-wise and leaf-wise boosters was their
walk forms rebuilt and every node checked at each call.

                                     one row (us)                     100,000 rows (ms)
    class                  threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    GradientBoosting  c          1     2.83    4.75  0.60   0.01      137     134  1.03   0.94     -192
    GradientBoosting  c          8     2.82    4.57  0.62   0.01      135     133  1.02   0.93     -192
    GradientBoosting  r          1     2.73    4.66  0.59   0.01      128     124  1.03   0.97     -160
    GradientBoosting  r          8     2.68    4.62  0.58   0.01      126     123  1.03   0.96     -192
    QuantileGB        r          1     1.70    3.72  0.46   0.01      154     158  0.98   1.16        0
    QuantileGB        r          8     1.69    3.40  0.50   0.01      153     158  0.97   1.15        0
    EBM               c          1     4.15    80.4  0.05      -     70.2     266  0.26      -   116.1K
    EBM               c          8     4.13    77.5  0.05      -     13.6     265  0.05      -   116.1K
    EBM               r          1     4.13    83.3  0.05      -     77.8     274  0.28      -   249.3K
    EBM               r          8     4.10    79.2  0.05      -     12.4     266  0.05      -   249.3K
    XGBoost           c          1     2.25    72.3  0.03   0.01     96.3    97.4  0.99   0.91   153.5K
    XGBoost           c          8     2.25    71.1  0.03   0.01     16.4    16.3  1.00   0.68   153.5K
    XGBoost           r          1     2.18    80.9  0.03   0.01     96.4    96.4  1.00   0.91   179.6K
    XGBoost           r          8     2.20    81.0  0.03   0.01     17.4    17.3  1.01   0.71   179.6K
    LightGBM          c          1     2.68    44.7  0.06   0.00      145     147  0.99   0.24    95.3K
    LightGBM          c          8     2.87    44.5  0.06   0.01     25.9    26.1  0.99   0.31    95.3K
    LightGBM          r          1     2.89    44.5  0.06   0.01      157     160  0.98   0.24    95.3K
    LightGBM          r          8     2.94    44.7  0.07   0.01     25.1    23.2  1.08   0.27    95.3K
"""

import os
import subprocess
import sys

import numpy as np

import _orvex
from _common import (accuracy, arg_parser, bench, bits_sha256, generated_data, measured, pinball, rmse, row,
                     run_pair, saved_model)


def boosting_data(args):
    """generated_data with the regression targets at unit scale: quantile
    leaves step by at most the quantile level per round."""
    data = generated_data(args)
    xr, yr = data["regression"]
    data["regression"] = (xr, (yr - yr.mean()) / yr.std())
    return data


def gradient_boosting():
    def ours():
        return _orvex.GradientBoosting(n_estimators=100, learning_rate=0.1, max_depth=3, seed=42)

    def peer(classification):
        from sklearn import ensemble

        cls = ensemble.GradientBoostingClassifier if classification else ensemble.GradientBoostingRegressor
        return cls(n_estimators=100, learning_rate=0.1, max_depth=3, min_samples_split=2, min_samples_leaf=1,
                   subsample=1.0, random_state=42)

    return ours, peer


def ebm(threads=1):
    try:
        from interpret import glassbox
    except ImportError:
        return None

    def ours():
        return _orvex.EBM(n_rounds=100, learning_rate=0.01, max_depth=3, seed=42)

    def peer(classification):
        cls = glassbox.ExplainableBoostingClassifier if classification else glassbox.ExplainableBoostingRegressor
        return cls(max_rounds=100, learning_rate=0.01, interactions=0, outer_bags=1, inner_bags=0, max_leaves=8,
                   min_samples_leaf=2, early_stopping_rounds=0, n_jobs=threads, random_state=42)

    return ours, peer


def ebm_reference_scores(record, x):
    """The scores of a saved EBM record on x, walked in NumPy: the intercept,
    then for every feature and every tree of it in order the reached leaf's
    value times the learning rate."""
    s = np.full(len(x), record["intercept"])
    lr = record["learning_rate"]
    for j, trees in enumerate(record["shape_trees"]):
        col = x[:, j]
        for tree in trees:
            leaf = np.empty(len(x))
            stack = [(tree, np.arange(len(x)))]
            while stack:
                node, rows = stack.pop()
                if "Leaf" in node:
                    leaf[rows] = node["Leaf"]["Value"]
                    continue
                split = node["Split"]
                left = col[rows] <= split["threshold"]
                stack += [(split["left"], rows[left]), (split["right"], rows[~left])]
            s += leaf * lr
    return s


def coded_columns(x):
    """The generated columns as a few dozen codes each."""
    return np.round(x * 4)


def bench_ebm(args, threads):
    """Ours and InterpretML's EBM on the generated and the coded columns at one
    thread count, and the proof of our results: the model file's and the
    predictions' sha256 (equal before and after a speed change) and the
    predictions checked bit for bit against the NumPy walk of the saved trees
    (the labels for a classifier: its probabilities go through exp)."""
    data, k = boosting_data(args), args.rows
    print(f"EBM, {threads} thread(s) (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}), "
          f"load average {os.getloadavg()[0]:.1f}")
    ours_new, peer_new = ebm(threads)
    for columns, transform in (("generated", lambda a: a), ("coded", coded_columns)):
        for task, (x, y), metric, score in (("classification", data["classification"], "accuracy", accuracy),
                                            ("regression", data["regression"], "RMSE", rmse)):
            x = np.ascontiguousarray(transform(x))
            xtr, xte, ytr, yte = x[:k], x[k:], y[:k], y[k:]
            classification = task == "classification"

            def ours_fit():
                m = ours_new()
                m.fit(xtr, ytr)
                return m

            ours_model, of, om = measured(ours_fit)
            ours_pred, op, om2 = measured(lambda: ours_model.predict(xte))
            peer_model, pf, pm = measured(lambda: peer_new(classification).fit(xtr, ytr))
            peer_pred, pp, pm2 = measured(lambda: peer_model.predict(xte))
            row(f"EBM {columns} {task}", (of, op, max(om, om2), score(ours_pred, yte)),
                (pf, pp, max(pm, pm2), score(peer_pred, yte)), metric)
            record, sha = saved_model(ours_model)
            reference = ebm_reference_scores(record, xte)
            if classification:
                same = np.array_equal(ours_pred, (reference >= 0).astype(ours_pred.dtype))
            else:
                same = np.array_equal(ours_pred.view(np.uint64), reference.view(np.uint64))
            print(f"    model sha256 {sha[:16]}  predictions sha256 "
                  f"{bits_sha256(ours_pred)[:16]}  equal to the NumPy walk: {same}", flush=True)


def bench_ebm_threads(args):
    """bench_ebm (when InterpretML is installed) once per thread count of --threads, each in a fresh
    interpreter (the pool size is fixed when the first parallel region
    opens)."""
    if ebm() is None:
        print("EBM: skipped (interpret-core is not installed)")
        return
    counts = [int(t) for t in args.threads.split(",")]
    if len(counts) == 1 and os.environ.get("OMP_NUM_THREADS") == str(counts[0]):
        bench_ebm(args, counts[0])
        return
    for t in counts:
        cmd = [sys.executable, os.path.abspath(__file__), "--only", "ebm", "--threads", str(t), "--rows",
               str(args.rows), "--features", str(args.features), "--test-rows", str(args.test_rows)]
        subprocess.run(cmd, env=dict(os.environ, OMP_NUM_THREADS=str(t)), check=True)


def bench_quantile(xtr, xte, ytr, yte):
    from sklearn import ensemble

    for q in (0.5, 0.9):
        def ours_fit(q=q):
            m = _orvex.QuantileGB(quantile=q, n_estimators=100, learning_rate=0.1, max_depth=3, seed=42)
            m.fit(xtr, ytr)
            return m

        def peer_fit(q=q):
            return ensemble.GradientBoostingRegressor(loss="quantile", alpha=q, n_estimators=100, learning_rate=0.1,
                                                      max_depth=3, min_samples_split=2, min_samples_leaf=1,
                                                      random_state=42).fit(xtr, ytr)

        ours, peer = run_pair(ours_fit, lambda m: m.predict(xte), peer_fit, lambda m: m.predict(xte),
                              lambda p, q=q: pinball(p, yte, q))
        row(f"QuantileGB q={q} regression", ours, peer, "pinball")


def hist_pairs(classification, threads):
    """(name, ours factory, peer factory or None) of the histogram boosters:
    XGBoost against the xgboost package, LightGBM against the lightgbm
    package without and with one-side sampling, and scikit-learn's
    HistGradientBoosting beside XGBoost (no pair: printed alone)."""
    try:
        import xgboost
    except ImportError:
        print("xgboost: skipped (not installed)")
        xgboost = None
    try:
        import lightgbm
    except ImportError:
        print("lightgbm: skipped (not installed)")
        lightgbm = None
    out = []
    xgb_peer = None
    if xgboost:
        xgb_cls = xgboost.XGBClassifier if classification else xgboost.XGBRegressor
        xgb_peer = lambda: xgb_cls(n_estimators=100, max_depth=6, learning_rate=0.3, reg_lambda=1.0, max_bin=256,  # noqa: E731
                                   tree_method="hist", n_jobs=threads, random_state=42)
    out.append(("XGBoost", lambda: _orvex.XGBoost(n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0),
                xgb_peer))
    common = dict(n_estimators=100, num_leaves=31, learning_rate=0.1)
    lgb_peer = lgb_goss = None
    if lightgbm:
        cls = lightgbm.LGBMClassifier if classification else lightgbm.LGBMRegressor
        peer = dict(common, reg_lambda=0.0, min_child_weight=1.0, min_child_samples=1, max_bin=255, n_jobs=threads,
                    random_state=42, verbose=-1)
        lgb_peer = lambda: cls(**peer)  # noqa: E731
        lgb_goss = lambda: cls(**peer, data_sample_strategy="goss", top_rate=0.2, other_rate=0.1)  # noqa: E731
    out.append(("LightGBM", lambda: _orvex.LightGBM(**common), lgb_peer))
    out.append(("LightGBM GOSS", lambda: _orvex.LightGBM(**common, top_rate=0.2, other_rate=0.1), lgb_goss))
    from sklearn import ensemble

    hgb_cls = ensemble.HistGradientBoostingClassifier if classification else ensemble.HistGradientBoostingRegressor
    out.append(("sklearn HGB", lambda: hgb_cls(max_iter=100, max_depth=6, max_leaf_nodes=None, learning_rate=0.3,
                                               l2_regularization=1.0, max_bins=255, early_stopping=False,
                                               random_state=42), None))
    return out


HIST_CASES = [("binary 500000 x 28", True, 500_000, 28), ("regression 200000 x 100", False, 200_000, 100),
              ("binary 300000 x 7", True, 300_000, 7), ("regression 1000000 x 10", False, 1_000_000, 10)]


def bench_histogram(scale, threads, repeat, cases, boosters=None):
    """Ours and the peer fit and predict one after the other, `repeat` times;
    the least time of each is kept (on a busy machine the least-loaded run),
    with the peak memory growth of that run."""
    from sklearn.datasets import make_classification, make_regression
    from sklearn.metrics import roc_auc_score

    print(f"histogram boosting, {os.cpu_count()} cores, {threads} thread(s) (OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}), best of {repeat}, test rows = 20% of the training rows,"
          f" load average {os.getloadavg()[0]:.1f}")
    mb = 1 / 2**20
    for label, classification, n, p in HIST_CASES:
        if cases and not any(c in label for c in cases):
            continue
        n = int(n * scale)
        test = n // 5
        if classification:
            x, y = make_classification(n_samples=n + test, n_features=p, n_informative=max(p // 2, 2),
                                       n_redundant=min(2, p // 3), random_state=0)
            y = y.astype(np.int64)
        else:
            x, y = make_regression(n_samples=n + test, n_features=p, n_informative=max(p // 2, 2), noise=10.0,
                                   random_state=1)
        x = np.ascontiguousarray(x)
        xtr, xte, ytr, yte = x[:n], x[n:], y[:n], y[n:]

        def run(make):
            model = make()
            _, fit_s, fit_mem = measured(lambda: model.fit(xtr, ytr))
            if classification:
                proba, pred_s, pred_mem = measured(lambda: model.predict_proba(xte))
                score = f"AUC {roc_auc_score(yte, proba[:, 1]):.5f}"
            else:
                pred, pred_s, pred_mem = measured(lambda: model.predict(xte))
                score = f"RMSE {rmse(pred, yte):.4f}"
            return fit_s, pred_s, max(fit_mem, pred_mem) * mb, score

        def best(runs):
            fastest = min(runs, key=lambda r: r[0])
            return fastest[0], min(r[1] for r in runs), fastest[2], fastest[3]

        for name, ours_make, peer_make in hist_pairs(classification, threads):
            if boosters and name not in boosters:
                continue
            ours_runs, peer_runs = [], []
            for _ in range(repeat):
                ours_runs.append(run(ours_make))
                if peer_make:
                    peer_runs.append(run(peer_make))
            of, op, om, os_ = best(ours_runs)
            line = f"{label:<24} {name:<14} fit {of:7.2f}s"
            if peer_runs:
                pf, pp, pm, ps = best(peer_runs)
                line += (f" vs {pf:7.2f}s (x{of / pf:5.2f})   predict {op:6.3f}s vs {pp:6.3f}s (x{op / pp:5.2f})   "
                         f"peak {om:6.0f} vs {pm:6.0f} MiB   {os_} vs {ps}")
            else:
                line += f"   predict {op:6.3f}s   peak {om:6.0f} MiB   {os_}"
            print(line, flush=True)


def bench_histogram_threads(args):
    """The histogram benchmark once per thread count of --threads, each in a
    fresh interpreter (the pool size is fixed when the first parallel region
    opens)."""
    counts = [int(t) for t in args.threads.split(",")]
    if len(counts) == 1 and os.environ.get("OMP_NUM_THREADS") == str(counts[0]):
        bench_histogram(args.hist_scale, counts[0], args.repeat, args.cases, args.boosters)
        return
    for t in counts:
        cmd = [sys.executable, os.path.abspath(__file__), "--only", "hist", "--threads", str(t),
               "--hist-scale", str(args.hist_scale), "--repeat", str(args.repeat)]
        if args.cases:
            cmd += ["--cases", *args.cases]
        if args.boosters:
            cmd += ["--boosters", *args.boosters]
        subprocess.run(cmd, env=dict(os.environ, OMP_NUM_THREADS=str(t)), check=True)


def main():
    ap = arg_parser()
    ap.add_argument("--only", choices=["gb", "quantile", "ebm", "hist"], default=None)
    ap.add_argument("--hist-scale", type=float, default=1.0, help="fraction of the histogram benchmark's rows")
    ap.add_argument("--threads", default=f"{os.cpu_count()},1",
                    help="thread counts of the histogram benchmark, comma-separated")
    ap.add_argument("--repeat", type=int, default=2, help="runs of each histogram booster; the best is shown")
    ap.add_argument("--cases", nargs="*", default=None, help="histogram cases whose label contains one of these")
    ap.add_argument("--boosters", nargs="*", default=None,
                    help='histogram rows to run, e.g. XGBoost LightGBM "LightGBM GOSS" "sklearn HGB" (default: all)')
    args = ap.parse_args()
    if args.only in (None, "hist"):
        bench_histogram_threads(args)
    if args.only == "hist":
        return
    if args.only == "ebm":
        bench_ebm_threads(args)
        return
    data, k = boosting_data(args), args.rows
    xr, yr = data["regression"]
    if args.only in (None, "gb"):
        bench([("GradientBoosting", gradient_boosting)], data, k)
    if args.only in (None, "quantile"):
        bench_quantile(xr[:k], xr[k:], yr[:k], yr[k:])
    if args.only in (None, "ebm"):
        if ebm() is None:
            print("EBM: skipped (interpret-core is not installed)")
        else:
            bench([("EBM", ebm)], data, k)


if __name__ == "__main__":
    main()
