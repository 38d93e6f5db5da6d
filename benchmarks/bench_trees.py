"""Single trees against scikit-learn on the same generated data, in one process.

DecisionTree against DecisionTreeClassifier / DecisionTreeRegressor (both
single-threaded), at depth 10 and unlimited depth, with every feature a
candidate at every node, minimum split 2 and minimum leaf 1 on both sides.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_trees.py [--rows 100000] [--features 20]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios. Each entry of
`CASES` is one line of the table; further tree learners are added there.
The measuring and printing helpers are those of _common.py.
"""

import _orvex
from _common import arg_parser, bench, generated_data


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


def main():
    args = arg_parser(test_rows=100_000).parse_args()
    bench(CASES, generated_data(args), args.rows)


if __name__ == "__main__":
    main()
