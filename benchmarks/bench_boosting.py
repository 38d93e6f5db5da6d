"""Tree boosters against their peers on the same generated data, in one process.

XGBoost (histogram, depth-wise) against the xgboost package (tree_method
"hist") and scikit-learn's HistGradientBoosting, all on every core, with the
same depth 6, 100 rounds, learning rate 0.3, L2 term 1 and 256 bins (255 for
scikit-learn, its limit), on 500,000 x 28 generated binary classification
and 200,000 x 100 generated regression: fit and predict time, peak memory
growth, AUC or RMSE. On the same data LightGBM (leaf-wise) against the
lightgbm package, both with 31 leaves, 100 rounds, learning rate 0.1, no L2
term, minimum hessian sum 1 (the package's minimum leaf row count lowered to
1, which we do not have) and 255 bins, once without sampling and once with
one-side sampling (top rate 0.2, other rate 0.1). Run them alone with
`--only hist` (`--hist-scale 0.1` for a quick look).

GradientBoosting against scikit-learn's GradientBoostingClassifier /
GradientBoostingRegressor, QuantileGB against GradientBoostingRegressor with
the quantile loss, and EBM against InterpretML's explainable boosting machine
when `interpret-core` is installed. Every peer is configured with our Python
defaults: 100 rounds, learning rate 0.1 (EBM 0.01), depth 3, minimum split 2,
minimum leaf 1 (EBM 2), no row subsampling; InterpretML's EBM additionally
gets no interaction terms, one outer bag, no inner bags, at most 8 leaves per
tree (depth 3) and no early stopping, so that it runs the same 100 cyclic
rounds of one-feature trees. All of them train on one thread.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_boosting.py [--rows 100000] [--features 20]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE (pinball loss for the quantile boosters) side by side,
with our/peer ratios.
"""

import os

import numpy as np

import _orvex
from _common import arg_parser, bench, generated_data, measured, pinball, rmse, row, run_pair


def gradient_boosting():
    def ours():
        return _orvex.GradientBoosting(n_estimators=100, learning_rate=0.1, max_depth=3, seed=42)

    def peer(classification):
        from sklearn import ensemble

        cls = ensemble.GradientBoostingClassifier if classification else ensemble.GradientBoostingRegressor
        return cls(n_estimators=100, learning_rate=0.1, max_depth=3, min_samples_split=2, min_samples_leaf=1,
                   subsample=1.0, random_state=42)

    return ours, peer


def ebm():
    try:
        from interpret import glassbox
    except ImportError:
        return None

    def ours():
        return _orvex.EBM(n_rounds=100, learning_rate=0.01, max_depth=3, seed=42)

    def peer(classification):
        cls = glassbox.ExplainableBoostingClassifier if classification else glassbox.ExplainableBoostingRegressor
        return cls(max_rounds=100, learning_rate=0.01, interactions=0, outer_bags=1, inner_bags=0, max_leaves=8,
                   min_samples_leaf=2, early_stopping_rounds=0, n_jobs=1, random_state=42)

    return ours, peer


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


def hist_boosters(classification):
    """(name, factory of an unfitted estimator) of the histogram boosters
    that are installed."""
    out = [("orvex", lambda: _orvex.XGBoost(n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0))]
    try:
        import xgboost

        xgb_cls = xgboost.XGBClassifier if classification else xgboost.XGBRegressor
        out.append(("xgboost", lambda: xgb_cls(n_estimators=100, max_depth=6, learning_rate=0.3, reg_lambda=1.0,
                                               max_bin=256, tree_method="hist", n_jobs=os.cpu_count(),
                                               random_state=42)))
    except ImportError:
        print("xgboost: skipped (not installed)")
    from sklearn import ensemble

    hgb_cls = ensemble.HistGradientBoostingClassifier if classification else ensemble.HistGradientBoostingRegressor
    out.append(("sklearn HGB", lambda: hgb_cls(max_iter=100, max_depth=6, max_leaf_nodes=None, learning_rate=0.3,
                                               l2_regularization=1.0, max_bins=255, early_stopping=False,
                                               random_state=42)))
    return out


def leaf_wise_boosters(classification):
    """(name, factory) of the leaf-wise boosters, without and with one-side
    sampling, when the lightgbm package is installed for the peer rows."""
    common = dict(n_estimators=100, num_leaves=31, learning_rate=0.1)
    out = [("orvex LGB", lambda: _orvex.LightGBM(**common)),
           ("orvex GOSS", lambda: _orvex.LightGBM(**common, top_rate=0.2, other_rate=0.1))]
    try:
        import lightgbm
    except ImportError:
        print("lightgbm: skipped (not installed)")
        return out
    cls = lightgbm.LGBMClassifier if classification else lightgbm.LGBMRegressor
    peer = dict(common, reg_lambda=0.0, min_child_weight=1.0, min_child_samples=1, max_bin=255,
                n_jobs=os.cpu_count(), random_state=42, verbose=-1)
    out.insert(1, ("lightgbm", lambda: cls(**peer)))
    out.append(("lightgbm GOSS", lambda: cls(**peer, data_sample_strategy="goss", top_rate=0.2, other_rate=0.1)))
    return out


def bench_histogram(scale):
    from sklearn.datasets import make_classification, make_regression
    from sklearn.metrics import roc_auc_score

    cases = [("binary 500000 x 28", True, int(500_000 * scale), 28),
             ("regression 200000 x 100", False, int(200_000 * scale), 100)]
    print(f"histogram boosting, {os.cpu_count()} cores, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, test rows = 20% of the training rows")
    mb = 1 / 2**20
    for label, classification, n, p in cases:
        test = n // 5
        if classification:
            x, y = make_classification(n_samples=n + test, n_features=p, n_informative=p // 2, random_state=0)
            y = y.astype(np.int64)
        else:
            x, y = make_regression(n_samples=n + test, n_features=p, n_informative=p // 2, noise=10.0,
                                   random_state=1)
        x = np.ascontiguousarray(x)
        xtr, xte, ytr, yte = x[:n], x[n:], y[:n], y[n:]
        for name, make in hist_boosters(classification) + leaf_wise_boosters(classification):
            model = make()
            _, fit_s, fit_mem = measured(lambda: model.fit(xtr, ytr))
            if classification:
                proba, pred_s, pred_mem = measured(lambda: model.predict_proba(xte))
                score = f"AUC {roc_auc_score(yte, proba[:, 1]):.5f}"
            else:
                pred, pred_s, pred_mem = measured(lambda: model.predict(xte))
                score = f"RMSE {rmse(pred, yte):.4f}"
            print(f"{label:<26} {name:<12} fit {fit_s:7.2f}s   predict {pred_s:6.3f}s   "
                  f"peak {max(fit_mem, pred_mem) * mb:7.0f} MiB   {score}", flush=True)


def main():
    ap = arg_parser()
    ap.add_argument("--only", choices=["gb", "quantile", "ebm", "hist"], default=None)
    ap.add_argument("--hist-scale", type=float, default=1.0, help="fraction of the histogram benchmark's rows")
    args = ap.parse_args()
    if args.only in (None, "hist"):
        bench_histogram(args.hist_scale)
    if args.only == "hist":
        return
    data, k = generated_data(args), args.rows
    xr, yr = data["regression"]
    # Unit scale: quantile leaves step by at most the quantile level per round.
    yr = (yr - yr.mean()) / yr.std()
    data["regression"] = (xr, yr)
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
