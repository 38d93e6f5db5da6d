"""Linear learners against scikit-learn on the same generated data, in one process.

LinearRegression, Ridge, Lasso and ElasticNet against their scikit-learn
namesakes on regression data; LogisticRegression against scikit-learn's
LogisticRegression without a penalty (C=inf, as ours has none) and LinearSVM
against LinearSVC with the hinge loss on standardised features (ours
standardises inside fit; the peer's pipeline includes the scaler), both on
classification data. Every peer gets our Python defaults (alpha 1.0, l1_ratio
0.5, at most 1000 iterations, C 1.0) and runs on one thread (BLAS limited
through threadpoolctl). Lasso and ElasticNet keep scikit-learn's own default
tolerance (1e-4 on its duality gap), what a user of it gets: ours has no
tolerance setting and stops at its fixed 1e-6 on the largest coefficient
change, so it is held to the stricter stop. Logistic regression gets
tolerance 1e-6 as ours. Lasso, elastic net,
logistic regression and the SVM follow fixed algorithms (full coordinate
sweeps, full-batch gradient descent, 1000 SGD epochs) whose results are
pinned, so their ratios are reported rather than matched.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_linear.py [--rows 100000] [--features 50]

Prints fit time, predict time, peak resident-memory growth during the call,
and accuracy or RMSE side by side, with our/peer ratios.

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

The linear models keep nothing: a prediction is one product per row with the
stored coefficients.

                                       one row (us)                     100,000 rows (ms)
    class                    threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    LinearRegression    r          1    0.742   0.739  1.00   0.01    0.417   0.420  0.99   0.50        0
    LinearRegression    r          8    0.698   0.704  0.99   0.01    0.415   0.413  1.01   0.97        0
    Ridge               r          1    0.741   0.741  1.00   0.01    0.420   0.409  1.03   0.83        0
    Ridge               r          8    0.702   0.707  0.99   0.01    0.428   0.424  1.01   1.02        0
    Lasso               r          1    0.736   0.742  0.99   0.01    0.437   0.423  1.03   0.85        0
    Lasso               r          8    0.709   0.715  0.99   0.00    0.426   0.420  1.01   0.99        0
    ElasticNet          r          1    0.737   0.744  0.99   0.01    0.418   0.406  1.03   0.81        0
    ElasticNet          r          8    0.733   0.712  1.03   0.01    0.424   0.421  1.01   0.99        0
    LogisticRegression  c          1     1.09    1.08  1.00   0.01     1.72    1.70  1.01   2.64        0
    LogisticRegression  c          8     1.08    1.08  1.00   0.01     1.73    1.67  1.04   2.79        0
    LinearSVM           c          1     1.08    1.09  0.99   0.00     1.79    1.79  0.99   0.55        0
    LinearSVM           c          8     1.09    1.08  1.01   0.00     1.80    1.72  1.05   0.32        0
"""

import numpy as np

import _orvex
from _common import accuracy, arg_parser, check_identical, generated_data, rmse, row, run_pair


def peers():
    from sklearn import linear_model, pipeline, preprocessing, svm

    regression = [
        ("LinearRegression", _orvex.LinearRegression, linear_model.LinearRegression),
        ("Ridge", lambda: _orvex.Ridge(alpha=1.0), lambda: linear_model.Ridge(alpha=1.0)),
        ("Lasso", lambda: _orvex.Lasso(alpha=1.0),
         lambda: linear_model.Lasso(alpha=1.0, max_iter=1000)),
        ("ElasticNet", lambda: _orvex.ElasticNet(alpha=1.0, l1_ratio=0.5),
         lambda: linear_model.ElasticNet(alpha=1.0, l1_ratio=0.5, max_iter=1000)),
    ]
    classification = [
        ("LogisticRegression", _orvex.LogisticRegression,
         lambda: linear_model.LogisticRegression(C=np.inf, max_iter=1000, tol=1e-6)),
        ("LinearSVM", lambda: _orvex.LinearSVM(c=1.0, max_iter=1000, learning_rate=0.01, seed=42),
         lambda: pipeline.make_pipeline(preprocessing.StandardScaler(),
                                        svm.LinearSVC(C=1.0, loss="hinge", max_iter=1000, random_state=42))),
    ]
    return regression, classification


# Logistic regression's models, bit for bit as recorded (check_identical):
# standardising each block of rows in every pass instead of keeping the
# standardised copy gave these same digests at 1.05 -> 2.5 s of CPU time
# (100,000 x 20), so the copy stays.
IDENTICAL = [("LogisticRegression classification", _orvex.LogisticRegression, "classification")]
EXPECTED = {"LogisticRegression classification": "7846583c1a892ca3"}


def main():
    ap = arg_parser()
    ap.set_defaults(features=50)
    ap.add_argument("--only", default=None, help="one learner name")
    ap.add_argument("--record-digests", action="store_true", help="print the digests of IDENTICAL and stop")
    args = ap.parse_args()
    check_identical(IDENTICAL, EXPECTED, args.record_digests)
    if args.record_digests:
        return
    data, k = generated_data(args), args.rows
    regression, classification = peers()
    try:
        from threadpoolctl import threadpool_limits
        limit = threadpool_limits(1)
    except ImportError:
        limit = None
        print("threadpoolctl missing: the peers' BLAS may use several threads")
    for task, cases, score, metric in (("regression", regression, rmse, "RMSE"),
                                       ("classification", classification, accuracy, "accuracy")):
        x, y = data[task]
        xtr, xte, ytr, yte = x[:k], x[k:], y[:k], y[k:]
        for name, ours_new, peer_new in cases:
            if args.only and name != args.only:
                continue

            def ours_fit(ours_new=ours_new):
                m = ours_new()
                m.fit(xtr, ytr)
                return m

            ours, peer = run_pair(ours_fit, lambda m: m.predict(xte), lambda peer_new=peer_new: peer_new().fit(xtr, ytr),
                                  lambda m: m.predict(xte), lambda p: score(p, yte))
            row(f"{name} {task}", ours, peer, metric)
    if limit is not None:
        limit.restore_original_limits()


if __name__ == "__main__":
    main()
