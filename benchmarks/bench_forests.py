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

import _orvex
from _common import arg_parser, bench, generated_data, measured, pinball, row, run_pair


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
    ap = arg_parser()
    ap.add_argument("--only", choices=["forests", "quantile"], default=None)
    args = ap.parse_args()
    data, k = generated_data(args), args.rows
    if args.only != "quantile":
        bench(CASES, data, k)
    if args.only != "forests":
        xr, yr = data["regression"]
        bench_quantile_forest(xr[:k], xr[k:], yr[:k], yr[k:])


if __name__ == "__main__":
    main()
