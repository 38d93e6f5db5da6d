"""Model files: save and load of an unlimited-depth DecisionTree against
pickling the scikit-learn tree fitted on the same data.

Run: python benchmarks/bench_model_files.py
"""
import os
import pickle
import tempfile
import time

import numpy as np

import _orvex

try:
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
except ImportError:  # the peer is optional
    DecisionTreeClassifier = DecisionTreeRegressor = None


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def data(n, p, classification, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    signal = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=n)
    if classification:
        return x, (signal > 0).astype(np.int64)
    return x, signal


def main():
    n, p = 100_000, 20
    print(f"unlimited-depth DecisionTree on {n} x {p}; best of 3")
    print(f"{'case':<16}{'file MB':>9}{'save s':>9}{'load s':>9}{'pickle MB':>11}{'dump s':>9}{'undump s':>10}"
          f"{'save/dump':>11}{'load/undump':>13}")
    for task, n_rows in (("classification", n), ("regression", n // 4)):
        x, y = data(n_rows, p, task == "classification")
        ours = _orvex.DecisionTree(max_depth=None)
        ours.fit(x, y)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tree.json")
            try:
                t_save, _ = timed(lambda: ours.save(path))
            except RuntimeError as e:  # files over the size limit are refused
                print(f"{task:<16} save refused: {e}")
                continue
            size = os.path.getsize(path) / 1e6
            t_load, again = timed(lambda: _orvex.DecisionTree.load(path, is_classif=task == "classification"))
            assert np.array_equal(again.predict(x[:1000]), ours.predict(x[:1000]))
        line = f"{task + (' /4' if n_rows != n else ''):<16}{size:>9.1f}{t_save:>9.3f}{t_load:>9.3f}"
        if DecisionTreeClassifier is not None:
            peer = (DecisionTreeClassifier if task == "classification" else DecisionTreeRegressor)(random_state=0)
            peer.fit(x, y)
            t_dump, blob = timed(lambda: pickle.dumps(peer, protocol=pickle.HIGHEST_PROTOCOL))
            t_undump, _ = timed(lambda: pickle.loads(blob))
            line += (f"{len(blob) / 1e6:>11.1f}{t_dump:>9.3f}{t_undump:>10.3f}"
                     f"{t_save / t_dump:>11.1f}{t_load / t_undump:>13.1f}")
        print(line)


if __name__ == "__main__":
    main()
