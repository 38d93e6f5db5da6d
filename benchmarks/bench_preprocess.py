"""StandardScaler against scikit-learn's StandardScaler on the same generated
matrix, in one process: fit, transform and fit_transform time, peak
resident-memory growth during the call, and the largest difference between
the two transformed matrices.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_preprocess.py [--rows 1000000] [--features 50]
"""

import argparse

import numpy as np

import _orvex
from _common import measured


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--features", type=int, default=50)
    args = p.parse_args()
    from sklearn.preprocessing import StandardScaler as Peer

    x = np.random.default_rng(0).normal(loc=3.0, scale=2.0, size=(args.rows, args.features))
    ours, peer = _orvex.StandardScaler(), Peer()
    print(f"{args.rows} x {args.features}")
    print(f"{'step':<14}{'ours s':>10}{'peer s':>10}{'ratio':>8}{'ours MB':>10}{'peer MB':>10}")
    results = {}
    for step in ("fit", "transform", "fit_transform"):
        o, to, mo = measured(lambda: getattr(ours, step)(x))
        r, tp, mp = measured(lambda: getattr(peer, step)(x))
        results[step] = (o, r)
        print(f"{step:<14}{to:>10.3f}{tp:>10.3f}{to / tp:>8.2f}{mo / 2**20:>10.1f}{mp / 2**20:>10.1f}")
    o, r = results["transform"]
    print(f"largest |ours - peer| of the transformed matrix: {np.max(np.abs(o - r)):.3g}")


if __name__ == "__main__":
    main()
