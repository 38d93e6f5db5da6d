"""Gaussian naive Bayes, k-nearest neighbours and the extreme learning machine
against their scikit-learn counterparts on the same generated data, in one
process.

GaussianNB against sklearn's GaussianNB (classification only).
KNearestNeighbors (k=5) against KNeighborsClassifier / KNeighborsRegressor
with algorithm="brute", on the first --knn-rows training rows and
--knn-queries test rows of the wide data (with many features both scan every
row). Then k-NN prediction on --big-rows x --big-features (default
200,000 x 6) with as many query rows, where ours searches a k-d tree and the
peer uses its own choice (algorithm="auto"), at each thread count of
--threads (ours through its OpenMP pool, the peer through n_jobs, both
limited by threadpoolctl); each line checks that our predictions are the
same bits at every thread count and equal, bit for bit, to a full stable
sort of all distances (summed column by column) on the first --check-queries
queries.
ExtremeLearningMachine (100 sigmoid units, regularization 1e-3) has no direct
peer: it is timed beside the same model assembled from scikit-learn parts --
StandardScaler, the random sigmoid layer in NumPy and Ridge(alpha=1e-3,
fit_intercept=False) on its outputs (one-hot targets and argmax for
classification).

Outside the thread-count lines, our naive Bayes and ELM run on the calling
thread and k-NN prediction on every core of the pool (OMP_NUM_THREADS);
scikit-learn's neighbour search and NumPy's matrix products use every core
they find.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_instance.py [--rows 100000] [--features 50] [--only big-knn]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios.

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

k-NN keeps its search: a k-d tree over the training rows ((8 + 8d) bytes a row
and (40 + 16d) a node, d features) or, for a few hundred rows, the scan's
blocked rows, and whether every training value is finite, built by the first
prediction (6 to 9 ms here, which e7da934 paid as 1 ms at every call); naive
Bayes keeps its density terms (8 (3dk + k) bytes, k classes); the extreme
learning machine keeps nothing.

                                           one row (us)                     100,000 rows (ms)
    class                        threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    GaussianNB              c          1    0.834    1.01  0.83   0.01     6.55    6.72  0.97   0.57     -192
    GaussianNB              c          8    0.811   0.979  0.83   0.01     6.53    6.53  1.00   0.57     -192
    KNearestNeighbors       c          1     48.8     200  0.24   0.05    ~4643   ~9301  0.50   0.37     2.5M
    KNearestNeighbors       c          8     45.8     186  0.25   0.00     ~571   ~8652  0.07   0.04     2.5M
    KNearestNeighbors       r          1     47.0     194  0.24   0.09    ~4632   ~9010  0.51   0.39     2.5M
    KNearestNeighbors       r          8     45.1     184  0.25   0.00     ~666   ~8668  0.08   0.06     2.5M
    ExtremeLearningMachine  c          1     1.55    1.53  1.01   0.01      114     116  0.98   1.03     -224
    ExtremeLearningMachine  c          8     1.55    1.57  0.99   0.01      112     116  0.97   1.46     -224
    ExtremeLearningMachine  r          1     1.49    1.48  1.00   0.01      112     112  1.00   1.07      256
    ExtremeLearningMachine  r          8     1.47    1.46  1.00   0.01      110     114  0.96   1.55      160
"""

import os

import numpy as np

import _orvex
from _common import accuracy, arg_parser, bits_sha256, generated_data, measured, rmse, row, run_pair


def ours_fitter(make, x, y):
    def fit():
        m = make()
        m.fit(x, y)
        return m
    return fit


def pair(name, task, ours_make, peer_fit, xtr, ytr, xte, yte):
    score, metric = (accuracy, "accuracy") if task == "classification" else (rmse, "RMSE")
    ours, peer = run_pair(ours_fitter(ours_make, xtr, ytr), lambda m: m.predict(xte), lambda: peer_fit(xtr, ytr),
                          lambda m: m.predict(xte), lambda p: score(p, yte))
    row(f"{name} {task}", ours, peer, metric)


class RandomFeatureRidge:
    """The extreme learning machine from scikit-learn parts."""

    def __init__(self, classification, n_hidden=100, regularization=1e-3, seed=42):
        self.classification, self.n_hidden, self.regularization, self.seed = (classification, n_hidden,
                                                                                regularization, seed)

    def _hidden(self, x):
        return 1.0 / (np.exp(-(self.scaler.transform(x) @ self.w + self.b)) + 1.0)

    def fit(self, x, y):
        from sklearn.linear_model import Ridge
        from sklearn.preprocessing import StandardScaler

        rng = np.random.default_rng(self.seed)
        self.scaler = StandardScaler().fit(x)
        self.w = rng.uniform(-1, 1, size=(x.shape[1], self.n_hidden))
        self.b = rng.uniform(-1, 1, size=self.n_hidden)
        t = np.eye(int(y.max()) + 1)[y] if self.classification else y
        self.ridge = Ridge(alpha=self.regularization, fit_intercept=False, solver="cholesky").fit(self._hidden(x), t)
        return self

    def predict(self, x):
        o = self.ridge.predict(self._hidden(x))
        return o.argmax(axis=1) if self.classification else o


def reference_predictions(x_train, targets, queries, k, n_classes=None):
    """k-NN predictions from a full stable sort of every distance (squares
    summed column by column, NaN last): target means added nearest first, or
    vote shares per class."""
    out = []
    for q in queries:
        sq = np.zeros(len(x_train))
        for j in range(x_train.shape[1]):
            sq = sq + (x_train[:, j] - q[j]) ** 2
        order = np.argsort(np.sqrt(sq), kind="stable")[:k]
        if n_classes is None:
            total = 0.0
            for i in order:
                total += targets[i]
            out.append(total / len(order))
        else:
            out.append(np.bincount(targets[order], minlength=n_classes) / len(order))
    return np.array(out)


def big_knn(args):
    """Prediction on many rows with few features, per thread count."""
    from sklearn import neighbors
    from threadpoolctl import threadpool_limits

    n, d = args.big_rows, args.big_features
    rng = np.random.default_rng(7)
    x = rng.normal(size=(2 * n, d))
    signal = x[:, 0] - x[:, 1] * x[:, 2]
    xtr, xte = x[:n], x[n:]
    print(f"k-NN k=5 prediction, {n} x {d} training rows, {n} query rows; columns: ours vs peer")
    for task, y in (("classification", (signal > 0).astype(np.int64)),
                    ("regression", signal + 0.3 * rng.normal(size=2 * n))):
        classif = task == "classification"
        score, metric = (accuracy, "accuracy") if classif else (rmse, "RMSE")
        ytr, yte = y[:n], y[n:]
        ours = _orvex.KNearestNeighbors(5)
        ours.fit(xtr, ytr)
        peer_cls = neighbors.KNeighborsClassifier if classif else neighbors.KNeighborsRegressor
        peer = peer_cls(n_neighbors=5, algorithm="auto").fit(xtr, ytr)
        check = slice(0, args.check_queries)
        reference = reference_predictions(xtr, ytr, xte[check], 5, 2 if classif else None)
        first = None
        for t in args.threads:
            peer.set_params(n_jobs=t)
            with threadpool_limits(t):
                (pred, proba), ot, om = measured(lambda: (ours.predict(xte), ours.predict_proba(xte) if classif
                                                          else None))
                peer_pred, pt, pm = measured(lambda: (peer.predict(xte), peer.predict_proba(xte) if classif
                                                      else None))
            bits = (proba if classif else pred).view(np.uint64)
            first = bits if first is None else first
            same_threads = np.array_equal(bits, first)
            same_reference = np.array_equal((proba if classif else pred)[check].view(np.uint64),
                                            reference.view(np.uint64))
            print(f"{task:<15} {t} thread(s): predict {ot:7.2f}s vs {pt:7.2f}s (x{ot / pt:5.2f})   "
                  f"peak {om / 2**20:5.0f} vs {pm / 2**20:5.0f} MiB   {metric} {score(pred, yte):.4f} vs "
                  f"{score(peer_pred[0], yte):.4f}   identical: threads {same_threads}, full sort {same_reference} "
                  f"({args.check_queries} queries)   sha256 {bits_sha256(bits)[:16]}",
                  flush=True)


def main():
    ap = arg_parser()
    ap.set_defaults(features=50)
    ap.add_argument("--knn-rows", type=int, default=20_000)
    ap.add_argument("--knn-queries", type=int, default=5_000)
    ap.add_argument("--big-rows", type=int, default=200_000)
    ap.add_argument("--big-features", type=int, default=6)
    ap.add_argument("--check-queries", type=int, default=200)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count()])
    ap.add_argument("--only", choices=["big-knn"], help="run the large k-NN lines only")
    args = ap.parse_args()
    if args.only == "big-knn":
        big_knn(args)
        return
    from sklearn import naive_bayes, neighbors

    data, k = generated_data(args), args.rows
    for task, (x, y) in data.items():
        xtr, xte, ytr, yte = x[:k], x[k:], y[:k], y[k:]
        if task == "classification":
            pair("GaussianNB", task, _orvex.GaussianNB, lambda a, b: naive_bayes.GaussianNB().fit(a, b),
                 xtr, ytr, xte, yte)
        peer_knn = neighbors.KNeighborsClassifier if task == "classification" else neighbors.KNeighborsRegressor
        pair(f"KNN k=5 ({args.knn_rows} x {args.knn_queries})", task, lambda: _orvex.KNearestNeighbors(5),
             lambda a, b, cls=peer_knn: cls(n_neighbors=5, algorithm="brute").fit(a, b),
             xtr[:args.knn_rows], ytr[:args.knn_rows], xte[:args.knn_queries], yte[:args.knn_queries])
        pair("ELM 100 sigmoid units", task, _orvex.ExtremeLearningMachine,
             lambda a, b, c=task == "classification": RandomFeatureRidge(c).fit(a, b), xtr, ytr, xte, yte)
    big_knn(args)


if __name__ == "__main__":
    main()
