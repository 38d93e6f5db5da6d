"""Single trees against scikit-learn on the same generated data, in one process.

DecisionTree against DecisionTreeClassifier / DecisionTreeRegressor (both
single-threaded), at depth 10 and unlimited depth, with every feature a
candidate at every node, minimum split 2 and minimum leaf 1 on both sides.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_trees.py [--rows 100000] [--features 20]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios. Each entry of
`CASES` is one line of the table; further tree learners are added there.
The measuring and printing helpers are those of _common.py. The script
first checks that saved files and predictions are bit for bit those recorded
before the memory work (check_identical).

Peak memory of one DecisionTree fit (depth 10) on 1,000,000 x 10, before and
after the builder stopped copying the features (one column-major copy, the
distinct values, 16-byte sort pairs and three entry lists gave way to 3-byte
ranks, one bit per rank and the task's own matrix), against the peer:
classification 317 -> 129 MiB (peer 93), regression 336 -> 134 MiB (peer 46);
fit time 5.4 -> 5.3 s and 7.3 -> 4.5 s at one thread (peer 22 s, 19 s), the
same at eight. Of ours, 76 MiB is the fit's own float64 copy of the
features and 29 MiB their ranks; the peer holds a float32 copy.

Then fit stopped copying the features at all: it reads the caller's
C-ordered float64 array where it lies. With ORVEX_BENCH_FRESH_PEAKS=1 (each
fit measured alone in a fresh process, _common.py), one thread, 1,000,000 x
10, before -> after (peer): depth 10 classification 137 -> 61 MiB (97-99),
regression 142 -> 65 MiB (51-52); unlimited depth after: 89 (101) and 244
(197) MiB, the nodes of a deep tree. What remains is mostly the ranks
(29 MiB).

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

A decision tree keeps its walk-ready copy (16 bytes a node, a split's left
child next), made by its first prediction; each call made it before, so a one-
row call paid for the whole tree. The batch walk chooses each side by a select
again (it had become a jump that mispredicted on every other step, and a batch
took three to five times as long) and walks blocks of 1,024 rows.

                                 one row (us)                     100,000 rows (ms)
    class              threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    DecisionTree  c          1    0.824    4.94  0.17   0.01     1.82    1.83  1.00   0.25    32.0K
    DecisionTree  c          8    0.812    4.56  0.18   0.01     1.63    1.65  0.99   0.22    32.0K
    DecisionTree  r          1    0.795    5.60  0.14   0.01     1.36    1.38  0.99   0.18    46.8K
    DecisionTree  r          8    0.771    5.69  0.14   0.01     1.38    1.30  1.05   0.18    46.8K

The large case of bench_predict.py, depth 10 on 100,000 x 20 (ours, e7da934,
scikit-learn):

    1 thread:  ours 3.18 ms, e7da934 2.86 ms, scikit-learn 7.44 ms: ours/e7da934 1.11, ours/scikit-learn 0.43
    8 threads: ours 2.91 ms, e7da934 3.07 ms, scikit-learn 7.60 ms: ours/e7da934 0.95, ours/scikit-learn 0.38

At one thread this case moves by a tenth or more from process to process
for both builds (where the rows and the kept copy lie in memory); other runs
gave 0.97 to 1.03, and three processes of each build, timed by turns on one
processor over eight fresh copies of the rows each, gave 2.9 to 3.6 ms
(e7da934) and 2.9 to 3.8 ms (ours).
"""

import _orvex
from _common import arg_parser, bench, check_identical, generated_data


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


# Fits whose saved files and predictions must stay bit for bit as they were
# (check_identical); the digests were recorded before the builder stopped
# copying the features.
IDENTICAL = [(f"DecisionTree {d} {t}", lambda d=d: _orvex.DecisionTree(max_depth=d), t)
             for d in (None, 4) for t in ("classification", "regression")] + [
    (f"{name} {t}", lambda name=name: getattr(_orvex, name)(n_estimators=5, max_depth=None, seed=3), t)
    for name in ("RandomForest", "ExtraTrees") for t in ("classification", "regression")]
EXPECTED = {"DecisionTree None classification": "25ec35c4886f3743", "DecisionTree None regression": "dc02309d6079194d",
            "DecisionTree 4 classification": "5a7b56acd801af3e", "DecisionTree 4 regression": "1aad687308217cb0",
            "RandomForest classification": "04d002a6a0cc81f4", "RandomForest regression": "11fb4262cc1c327f",
            "ExtraTrees classification": "d3e0fd7764b0af63", "ExtraTrees regression": "e5eb70dfa3837464"}


def main():
    ap = arg_parser(test_rows=100_000)
    ap.add_argument("--record-digests", action="store_true", help="print the digests of IDENTICAL and stop")
    args = ap.parse_args()
    check_identical(IDENTICAL, EXPECTED, args.record_digests)
    if not args.record_digests:
        bench(CASES, generated_data(args), args.rows)


if __name__ == "__main__":
    main()
