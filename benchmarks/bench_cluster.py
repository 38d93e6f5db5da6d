"""K-means, the silhouette score, DBSCAN, the isolation forest and SMOTE
against their peers on the same generated data, in one process.

KMeans (k-means++ seeding, Lloyd iterations until no label changes) against
scikit-learn's KMeans(algorithm="lloyd", tol=0) with the same k, n_init and
max_iter; quality is the inertia and the adjusted Rand index against the
generating blobs. silhouette_score and DBSCAN run on the first --small-rows
rows (both cost grows with the square of the rows for silhouette); DBSCAN's
labels are compared with scikit-learn's (adjusted Rand index 1.0 means the
same clustering). IsolationForest (100 trees, subsamples of 256) against
scikit-learn's IsolationForest with the same settings; quality is the ROC
AUC of the scores for the planted anomalies. Smote (k_neighbors=5) against
imbalanced-learn's SMOTE where that package is installed; quality is the
number of rows per class after balancing.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_cluster.py [--rows 100000] [--small-rows 20000]

Prints time, peak resident-memory growth and quality side by side, with the
ours/peer time ratio.
"""

import argparse
import os

import numpy as np

import _orvex
from _common import measured


def inertia(x, labels, centroids):
    return float(((x - centroids[labels]) ** 2).sum())


def line(name, ours, peer, quality):
    (_, ot, om), (_, pt, pm) = ours, peer
    print(f"{name:<18} {ot:9.3f}s {pt:9.3f}s {ot / pt:7.2f}x {om / 2**20:9.1f}M {pm / 2**20:9.1f}M   {quality}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--small-rows", type=int, default=20_000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--k", type=int, default=8)
    ap.add_argument("--n-init", type=int, default=3)
    args = ap.parse_args()

    from sklearn.cluster import DBSCAN, KMeans
    from sklearn.datasets import make_blobs, make_classification
    from sklearn.ensemble import IsolationForest
    from sklearn.metrics import adjusted_rand_score, roc_auc_score, silhouette_score

    print(f"{args.rows} x {args.features} rows ({args.small_rows} for silhouette and DBSCAN), {os.cpu_count()} cores, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'':<18} {'ours':>10} {'peer':>10} {'ratio':>8} {'ours mem':>10} {'peer mem':>10}   quality (ours | peer)")

    x, truth = make_blobs(n_samples=args.rows, n_features=args.features, centers=args.k, cluster_std=2.0,
                          random_state=0)
    x = np.ascontiguousarray(x)

    ours = measured(lambda: _orvex.KMeans(args.k, max_iter=300, n_init=args.n_init, seed=0).fit_predict(x))
    peer = measured(lambda: KMeans(args.k, n_init=args.n_init, max_iter=300, tol=0, algorithm="lloyd",
                                   random_state=0).fit(x))
    labels, centroids = np.array(ours[0][0]), ours[0][1]
    line("KMeans", ours, peer,
         f"inertia {inertia(x, labels, centroids):.6g} | {peer[0].inertia_:.6g}; "
         f"ARI {adjusted_rand_score(truth, labels):.4f} | {adjusted_rand_score(truth, peer[0].labels_):.4f}")

    xs, ts = x[:args.small_rows], truth[:args.small_rows]
    ours = measured(lambda: _orvex.KMeans(1).silhouette_score(xs, ts.tolist()))
    peer = measured(lambda: silhouette_score(xs, ts))
    line("silhouette", ours, peer, f"{ours[0]:.12f} | {peer[0]:.12f}")

    eps, min_pts = 5.0, 10
    ours = measured(lambda: _orvex.DBSCAN(eps, min_pts).fit_predict(xs))
    peer = measured(lambda: DBSCAN(eps=eps, min_samples=min_pts).fit_predict(xs))
    ol, pl = np.array(ours[0]), peer[0]
    line("DBSCAN", ours, peer,
         f"{ol.max() + 1} clusters, {(ol < 0).sum()} noise | {pl.max() + 1}, {(pl < 0).sum()}; "
         f"ARI ours vs peer {adjusted_rand_score(ol, pl):.4f}")

    rng = np.random.default_rng(1)
    n_out = args.rows // 100
    xa = np.vstack([rng.normal(0, 1, size=(args.rows - n_out, args.features)),
                    rng.uniform(-6, 6, size=(n_out, args.features))])
    is_out = np.r_[np.zeros(args.rows - n_out), np.ones(n_out)]
    ours = measured(lambda: _orvex.IsolationForest(100, None, 0.01, 0).fit_predict(xa))
    peer = measured(lambda: IsolationForest(n_estimators=100, contamination=0.01, random_state=0).fit(xa))
    peer_scores = -peer[0].score_samples(xa)
    line("IsolationForest", ours, peer,
         f"AUC {roc_auc_score(is_out, ours[0][0]):.4f} | {roc_auc_score(is_out, peer_scores):.4f}")

    xc, yc = make_classification(n_samples=args.rows, n_features=args.features, weights=[0.9, 0.1], random_state=2)
    xc = np.ascontiguousarray(xc)
    ours = measured(lambda: _orvex.Smote(5, 42).balance(xc, yc))
    try:
        from imblearn.over_sampling import SMOTE
    except ImportError:
        print(f"{'Smote':<18} {ours[1]:9.3f}s  (imbalanced-learn is not installed)")
    else:
        peer = measured(lambda: SMOTE(k_neighbors=5, random_state=42).fit_resample(xc, yc))
        line("Smote", ours, peer,
             f"classes {np.bincount(ours[0][1]).tolist()} | {np.bincount(peer[0][1]).tolist()}")


if __name__ == "__main__":
    main()
