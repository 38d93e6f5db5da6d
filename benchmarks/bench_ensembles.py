"""Composite learners against their peers on the same generated data, in one
process.

Bagging of decision trees against scikit-learn's BaggingClassifier and
BaggingRegressor (n_jobs=-1) with the same settings on both sides: 10
members, each on a bootstrap sample of all rows with every feature, each a
fully grown tree (no depth limit, nodes of 2 rows split, leaves of 1 row:
the registry's decision tree, which is what our base identifier builds).
The peer's members run on threads (joblib's threading backend), so that its
peak memory is measured in this process as ours is; its default backend
would train them in worker processes that the measurement does not see.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_ensembles.py [--rows 100000] [--features 20]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios.
"""

import _orvex
from _common import arg_parser, bench, generated_data


def bagging():
    """(ours(), peer(classification)) of bagged decision trees."""

    def ours():
        return _orvex.Bagging("decision_tree", n_estimators=10, seed=42)

    def peer(classification):
        from sklearn import ensemble, tree

        if classification:
            return ensemble.BaggingClassifier(tree.DecisionTreeClassifier(), n_estimators=10, n_jobs=-1,
                                              random_state=42)
        return ensemble.BaggingRegressor(tree.DecisionTreeRegressor(), n_estimators=10, n_jobs=-1, random_state=42)

    return ours, peer


CASES = [("Bagging(decision_tree)", bagging)]


def main():
    import joblib

    args = arg_parser().parse_args()
    data = generated_data(args)
    with joblib.parallel_backend("threading"):
        bench(CASES, data, args.rows)


if __name__ == "__main__":
    main()
