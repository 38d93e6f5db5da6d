"""Gaussian naive Bayes, k-nearest neighbours and the extreme learning machine
against their scikit-learn counterparts on the same generated data, in one
process.

GaussianNB against sklearn's GaussianNB (classification only).
KNearestNeighbors (k=5) against KNeighborsClassifier / KNeighborsRegressor
with algorithm="brute", on the first --knn-rows training rows and
--knn-queries test rows (a brute-force search costs rows x queries).
ExtremeLearningMachine (100 sigmoid units, regularization 1e-3) has no direct
peer: it is timed beside the same model assembled from scikit-learn parts --
StandardScaler, the random sigmoid layer in NumPy and Ridge(alpha=1e-3,
fit_intercept=False) on its outputs (one-hot targets and argmax for
classification).

Our learners run on the calling thread; scikit-learn's neighbour search and
NumPy's matrix products use every core they find.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_instance.py [--rows 100000] [--features 50]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios.
"""

import numpy as np

import _orvex
from _common import accuracy, arg_parser, generated_data, rmse, row, run_pair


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


def main():
    ap = arg_parser()
    ap.set_defaults(features=50)
    ap.add_argument("--knn-rows", type=int, default=20_000)
    ap.add_argument("--knn-queries", type=int, default=5_000)
    args = ap.parse_args()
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


if __name__ == "__main__":
    main()
