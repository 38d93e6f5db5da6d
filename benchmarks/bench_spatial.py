"""Spatial learners against their peers on the same generated located data,
in one process.

GeoXGBoost (a global booster, five out-of-fold boosters for the blend
weights, and one local booster per training location on its `bandwidth`
nearest neighbours under the adaptive bisquare kernel) against the same
procedure written as a per-location loop over the xgboost package: the same
kernel weights as sample weights, the same rounds, depth, learning rate, L2
term and 256 histogram bins, the same folds, the same blend and the same
nearest-location prediction. The peer's boosters train one per thread
(nthread=1; the global model beside the folds) on a pool of as many threads
as ours may use (OMP_NUM_THREADS, else every core), as ours train one per
location on the OpenMP pool (with more threads per booster, xgboost's
threads stall on a loaded machine); threadpoolctl holds the peers' BLAS and
OpenMP to the same count, so a run with OMP_NUM_THREADS=1 is one thread on
both sides. select_bandwidth (the leave-one-out error of the
local models for each candidate) against the same loop per candidate.
Quality is the out-of-sample RMSE of predictions at held-out locations (and
the chosen bandwidth with its criterion for the sweep).

KrigingHybrid against a linear base plus PyKrige's ordinary kriging of the
residuals (see `kriging`).

    PYTHONPATH=build/<dir> python3 benchmarks/bench_spatial.py [--rows 5000] [--test-rows 1000] [--only geo|kriging]

Prints time, peak resident-memory growth and quality side by side, with the
ours/peer time ratio.

What prediction keeps, made by the first prediction: GeoXGBoost a k-d tree
over its training locations (about 49 bytes a location), which finds each
row's nearest one; KrigingHybrid whether its residuals carry a spatial
signal and, where its neighbours are at most a quarter of the locations, a
k-d tree over them (about 40 bytes a location and 72 a node). One thread,
10,000 located rows of 6 features, one row the mean of 200 calls, a batch
20,000 rows (e7da934 / 991f857 / ours): GeoXGBoost one row 67.9 / 56.9 /
2.6 us, batch 663 / 662 / 49.6 ms; KrigingHybrid (ridge base) one row 144 /
159 / 9.3 us, batch 2434 / 2539 / 128 ms.
"""

import argparse
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _orvex
from _common import measured, rmse


def thread_count():
    """The threads ours may use: its pool follows OMP_NUM_THREADS, else takes
    every core. The peers get as many."""
    return int(os.environ.get("OMP_NUM_THREADS") or len(os.sched_getaffinity(0)))


def line(name, ours, peer, quality):
    (_, ot, om), (_, pt, pm) = ours, peer
    print(f"{name:<28} {ot:9.2f}s {pt:9.2f}s {ot / pt:7.2f}x {om / 2**20:9.1f}M {pm / 2**20:9.1f}M   {quality}")


def located_data(n, features, seed=0):
    """A target whose dependence on the features drifts across the plane."""
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0, 100, size=(n, 2))
    x = rng.normal(size=(n, features))
    slope = 1 + coords[:, 0] / 50
    y = slope * x[:, 0] + np.sin(coords[:, 1] / 10) * x[:, 1] + 0.3 * rng.normal(size=n)
    return np.ascontiguousarray(x), y, np.ascontiguousarray(coords)


class PeerGeoBoost:
    """The geographically weighted booster written over the xgboost package."""

    def __init__(self, bandwidth=30, n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, seed=42):
        self.bandwidth, self.rounds, self.seed = bandwidth, n_estimators, seed
        self.params = {"max_depth": max_depth, "eta": learning_rate, "lambda": lambda_, "alpha": 0.0, "gamma": 0.0,
                       "min_child_weight": 1.0, "max_bin": 256, "tree_method": "hist", "nthread": 1,
                       "objective": "reg:squarederror", "seed": seed}
        self.pool = ThreadPoolExecutor(thread_count())

    def train(self, x, y, weights=None):
        import xgboost as xgb

        return xgb.train(self.params, xgb.DMatrix(x, label=y, weight=weights), num_boost_round=self.rounds)

    @staticmethod
    def predict_with(model, x):
        import xgboost as xgb

        return model.predict(xgb.DMatrix(x))

    def kernel_rows(self, coords, i, k):
        d = np.sqrt(((coords - coords[i]) ** 2).sum(axis=1))
        h = max(np.partition(d, k)[k], 1e-10)
        w = np.where(d < h, (1 - (d / h) ** 2) ** 2, 0.0)
        w[i] = 0.0
        rows = np.flatnonzero(w > 0)
        return rows, w[rows]

    def local(self, x, y, coords, i, k):
        rows, w = self.kernel_rows(coords, i, k)
        if len(rows) < 3:
            return None, None
        model = self.train(x[rows], y[rows], w)
        return model, self.predict_with(model, x[i:i + 1])[0]

    def fit(self, x, y, coords):
        n = len(y)
        k = min(self.bandwidth, n - 1)
        self.coords = coords
        oob = np.empty(n)

        def fold(f):
            train, test = f
            oob[test] = np.abs(y[test] - self.predict_with(self.train(x[train], y[train]), x[test]))

        # The global model trains beside the folds: xgboost's own threads
        # stall on a machine whose cores are all taken.
        glob = self.pool.submit(self.train, x, y)
        list(self.pool.map(fold, _orvex.CrossValidation(5, self.seed).splits(n)))
        self.glob = glob.result()
        g = self.predict_with(self.glob, x)
        fits = list(self.pool.map(lambda i: self.local(x, y, coords, i, k), range(n)))
        self.locals = [m for m, _ in fits]
        ell = np.array([p if m is not None else g[i] for i, (m, p) in enumerate(fits)])
        loss = np.abs(y - ell)
        self.blend = np.where(oob >= loss, 1.0, np.maximum(0.0, 1 - (loss - oob) / np.maximum(loss, 1e-10)))
        return self

    def predict(self, x, at):
        out = self.predict_with(self.glob, x)
        d2 = ((at[:, None, :] - self.coords[None, :, :]) ** 2).sum(axis=2)
        nearest = np.argmin(d2, axis=1)

        def one(r):
            e = nearest[r]
            if self.locals[e] is not None:
                s = self.blend[e]
                out[r] = s * self.predict_with(self.locals[e], x[r:r + 1])[0] + (1 - s) * out[r]

        list(self.pool.map(one, range(len(x))))
        return out

    def select_bandwidth(self, x, y, coords, candidates):
        n = len(y)
        scores = []
        for c in candidates:
            k = min(c, n - 1)
            fits = list(self.pool.map(lambda i: self.local(x, y, coords, i, k), range(n)))
            errors = [(y[i] - p) ** 2 for i, (m, p) in enumerate(fits) if m is not None]
            scores.append(np.sqrt(np.mean(errors)) if errors else np.inf)
        best = int(np.argmin(scores))
        return {"best": candidates[best], "bandwidths": list(candidates), "cv": scores}


def geo_xgboost(args):
    """Rows of GeoXGBoost's fit (with prediction at held-out locations) and
    select_bandwidth against the xgboost loop."""
    x, y, coords = located_data(args.rows + args.test_rows, args.features)
    k = args.rows
    xtr, ytr, ctr, xte, yte, cte = x[:k], y[:k], coords[:k], x[k:], y[k:], coords[k:]
    settings = {"bandwidth": args.bandwidth, "n_estimators": args.rounds, "max_depth": args.depth}

    def ours_fit():
        m = _orvex.GeoXGBoost(**settings)
        m.fit(xtr, ytr, ctr)
        return m

    ours = measured(ours_fit)
    peer = measured(lambda: PeerGeoBoost(**settings).fit(xtr, ytr, ctr))
    ours_pred = measured(lambda: ours[0].predict(xte, cte))
    peer_pred = measured(lambda: peer[0].predict(xte, cte))
    line("GeoXGBoost fit", ours, peer, f"RMSE {rmse(ours_pred[0], yte):.4f} | {rmse(peer_pred[0], yte):.4f}")
    line("GeoXGBoost predict (coords)", ours_pred, peer_pred, "")

    candidates = args.candidates
    ours = measured(lambda: _orvex.GeoXGBoost(**settings).select_bandwidth(xtr, ytr, ctr, candidates))
    peer = measured(lambda: PeerGeoBoost(**settings).select_bandwidth(xtr, ytr, ctr, candidates))
    quality = " | ".join(f"best {r['best']} (cv {min(c for c in r['cv']):.4f})" for r in (ours[0], peer[0]))
    line(f"select_bandwidth {candidates}", ours, peer, quality)


def kriging_data(n, features, seed=3):
    """A linear part in the features plus a smooth field over the plane (the
    truth), observed with noise."""
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0, 100, size=(n, 2))
    x = rng.normal(size=(n, features))
    field = np.sin(coords[:, 0] / 15) * np.cos(coords[:, 1] / 20) + 0.5 * np.sin((coords[:, 0] + coords[:, 1]) / 30)
    truth = x @ np.linspace(1.0, 0.2, features) + field
    return np.ascontiguousarray(x), truth + 0.2 * rng.normal(size=n), truth, np.ascontiguousarray(coords)


def kriging(args):
    """Rows of KrigingHybrid (linear base, spherical variogram of the
    residuals, ordinary kriging from the nearest locations) against the same
    procedure over scikit-learn's LinearRegression and PyKrige's
    OrdinaryKriging with the same variogram family, lag count and
    neighbourhood (PyKrige fits its variogram by least squares). Quality is
    the RMSE against the noise-free truth at held-out locations; the last line
    gives PyKrige the variogram ours fitted and reports how far the two kriged
    predictions are apart."""
    try:
        from pykrige.ok import OrdinaryKriging
        from sklearn.linear_model import LinearRegression
    except ImportError as e:
        print(f"KrigingHybrid rows skipped: {e}")
        return
    x, y, truth, coords = kriging_data(args.rows + args.test_rows, args.features)
    k = args.rows
    xtr, ytr, ctr, xte, cte, tte = x[:k], y[:k], coords[:k], x[k:], coords[k:], truth[k:]
    neighbours, lags = args.kriging_neighbors, 15

    def ours_fit():
        m = _orvex.KrigingHybrid("linear_regression", "spherical", n_lags=lags, n_neighbors=neighbours)
        m.fit(xtr, ytr, ctr)
        return m

    def peer_fit(variogram=None):
        base = LinearRegression().fit(xtr, ytr)
        extra = {"variogram_parameters": variogram} if variogram else {"nlags": lags}
        ok = OrdinaryKriging(ctr[:, 0], ctr[:, 1], ytr - base.predict(xtr), variogram_model="spherical", **extra)
        return base, ok

    def peer_predict(model):
        base, ok = model
        z, _ = ok.execute("points", cte[:, 0], cte[:, 1], n_closest_points=neighbours, backend="loop")
        return base.predict(xte) + np.asarray(z)

    ours = measured(ours_fit)
    peer = measured(peer_fit)
    ours_pred = measured(lambda: ours[0].predict(xte, cte))
    peer_pred = measured(lambda: peer_predict(peer[0]))
    base_only = rmse(ours[0].predict(xte), tte)
    line("KrigingHybrid fit", ours, peer,
         f"RMSE vs truth {rmse(ours_pred[0], tte):.4f} | {rmse(peer_pred[0], tte):.4f} (base alone {base_only:.4f})")
    line("KrigingHybrid predict", ours_pred, peer_pred, "")
    v = ours[0].variogram_fit_
    same = peer_predict(peer_fit({"sill": v["sill"], "range": v["range"], "nugget": v["nugget"]}))
    print(f"{'':<28} with our variogram (nugget {v['nugget']:.4g}, sill {v['sill']:.4g}, range {v['range']:.4g}) "
          f"PyKrige's predictions differ from ours by at most {np.max(np.abs(same - ours_pred[0])):.2e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5_000)
    ap.add_argument("--test-rows", type=int, default=1_000)
    ap.add_argument("--features", type=int, default=5)
    ap.add_argument("--bandwidth", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=100)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--candidates", type=int, nargs="+", default=[30, 50])
    ap.add_argument("--kriging-neighbors", type=int, default=20)
    ap.add_argument("--only", choices=["geo", "kriging"], help="run one learner's rows")
    args = ap.parse_args()
    print(f"{args.rows} located training rows x {args.features} features, {args.test_rows} test rows, "
          f"{os.cpu_count()} cores, {thread_count()} thread(s) each (OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')})")
    print(f"{'':<28} {'ours':>10} {'peer':>10} {'ratio':>8} {'ours mem':>10} {'peer mem':>10}   quality (ours | peer)")
    try:
        from threadpoolctl import threadpool_limits
        limit = threadpool_limits(thread_count())
    except ImportError:
        limit = None
        print("threadpoolctl missing: the peers' BLAS may use more threads")
    if args.only != "kriging":
        geo_xgboost(args)
    if args.only != "geo":
        kriging(args)
    if limit is not None:
        limit.restore_original_limits()


if __name__ == "__main__":
    main()
