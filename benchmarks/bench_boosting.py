"""Tree boosters against their peers on the same generated data, in one process.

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

import _orvex
from _common import arg_parser, bench, generated_data, pinball, row, run_pair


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


def main():
    ap = arg_parser()
    ap.add_argument("--only", choices=["gb", "quantile", "ebm"], default=None)
    args = ap.parse_args()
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
