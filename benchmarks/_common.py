"""What the tree benchmarks share: the command line, the generated data, the
measuring of one call (time and peak resident-memory growth), the scores,
the fit/predict/score loop over a table of cases and the printed rows.

With ORVEX_BENCH_FRESH_PEAKS=1 in the environment, `bench` takes each fit's
peak memory from a run of its own: the script is started again to fit that
one case alone. A process that already ran other fits keeps much of the
memory they freed and reuses it without growing, which hides growth, so
only these figures compare across cases and against the peer."""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

# "{label}|{task}|ours" or "...|peer" in a run started by peak_alone: the
# one fit whose peak that run measures.
ALONE = os.environ.get("ORVEX_BENCH_PEAK_ALONE")
FRESH_PEAKS = os.environ.get("ORVEX_BENCH_FRESH_PEAKS") == "1"


def arg_parser(test_rows=20_000):
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--test-rows", type=int, default=test_rows)
    return ap


def generated_data(args):
    """{"classification": (x, y), "regression": (x, y)} of rows + test-rows
    generated rows each (training rows first), with a banner line."""
    from sklearn.datasets import make_classification, make_regression

    n = args.rows + args.test_rows
    xc, yc = make_classification(n_samples=n, n_features=args.features, n_informative=args.features // 2,
                                 random_state=0)
    xr, yr = make_regression(n_samples=n, n_features=args.features, n_informative=args.features // 2, noise=10.0,
                             random_state=1)
    print(f"{args.rows} x {args.features} training rows, {args.test_rows} test rows, {os.cpu_count()} cores, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; columns: ours vs peer")
    return {"classification": (np.ascontiguousarray(xc), yc.astype(np.int64)),
            "regression": (np.ascontiguousarray(xr), yr)}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measured(fn):
    """(result, seconds, peak RSS growth in bytes) of fn()."""
    base = rss_bytes()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            done.wait(0.001)

    t = threading.Thread(target=sample)
    t.start()
    start = time.perf_counter()
    try:
        out = fn()
    finally:
        elapsed = time.perf_counter() - start
        done.set()
        t.join()
    peak[0] = max(peak[0], rss_bytes())
    return out, elapsed, peak[0] - base


def accuracy(pred, y):
    return float(np.mean(pred == y))


def rmse(pred, y):
    return float(np.sqrt(np.mean((pred - y) ** 2)))


def pinball(pred, y, q):
    d = y - pred
    return float(np.mean(np.maximum(q * d, (q - 1) * d)))


def row(name, ours, peer, metric_name):
    (of, op, om, os_), (pf, pp, pm, ps) = ours, peer
    mb = 1 / 2**20
    print(f"{name:<34} fit {of:7.2f}s vs {pf:7.2f}s (x{of / pf:5.2f})   predict {op:6.2f}s vs {pp:6.2f}s "
          f"(x{op / pp:5.2f})   peak {om * mb:7.0f} vs {pm * mb:7.0f} MiB   "
          f"{metric_name} {os_:.4f} vs {ps:.4f}")


def run_pair(ours_fit, ours_predict, peer_fit, peer_predict, score):
    ours_model, of, om = measured(ours_fit)
    ours_pred, op, om2 = measured(lambda: ours_predict(ours_model))
    peer_model, pf, pm = measured(peer_fit)
    peer_pred, pp, pm2 = measured(lambda: peer_predict(peer_model))
    return (of, op, max(om, om2), score(ours_pred)), (pf, pp, max(pm, pm2), score(peer_pred))


def bench(cases, data, k):
    """One row per case and task. `cases` holds (label, factory of
    (ours(), peer(classification))) and optionally the tasks it runs (both by
    default); the first k rows of `data` train."""
    for label, make, *only in cases:
        ours_new, peer_new = make()
        for task, (x, y), metric, score in (
            ("classification", data["classification"], "accuracy", accuracy),
            ("regression", data["regression"], "RMSE", rmse),
        ):
            if only and task not in only[0]:
                continue
            xtr, xte, ytr, yte = x[:k], x[k:], y[:k], y[k:]

            def ours_fit(xtr=xtr, ytr=ytr):
                m = ours_new()
                m.fit(xtr, ytr)
                return m

            def peer_fit(xtr=xtr, ytr=ytr, classification=task == "classification"):
                return peer_new(classification).fit(xtr, ytr)

            key = f"{label}|{task}"
            if ALONE is not None:
                if ALONE.rpartition("|")[0] == key:
                    release_free_memory()
                    _, _, grew = measured(ours_fit if ALONE.endswith("|ours") else peer_fit)
                    print("peak-alone", grew)
                    sys.exit(0)
                continue
            ours, peer = run_pair(ours_fit, lambda m, xte=xte: m.predict(xte), peer_fit,
                                  lambda m, xte=xte: m.predict(xte), lambda p, yte=yte, s=score: s(p, yte))
            if FRESH_PEAKS:
                ours, peer = (ours[:2] + (peak_alone(key, "ours"),) + ours[3:],
                              peer[:2] + (peak_alone(key, "peer"),) + peer[3:])
            row(f"{label} {task}", ours, peer, metric)



def release_free_memory():
    """Hands the memory that making the data freed back to the system (where
    the C library can), so that the fit measured next grows from there."""
    import ctypes
    import gc

    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_alone(key, who):
    """Peak resident-memory growth of one fit ("{label}|{task}", ours or the
    peer's), measured in a new run of this script that fits it alone."""
    env = dict(os.environ, ORVEX_BENCH_PEAK_ALONE=f"{key}|{who}")
    run = subprocess.run([sys.executable, *sys.argv], env=env, capture_output=True, text=True, check=True)
    return int(run.stdout.rsplit("peak-alone ", 1)[1].split()[0])


def saved_model(model):
    """(record, sha256) of the model file `model.save` writes: the record (its
    "model" member) for a reference computation, the hash to show, equal
    before and after a speed change, that the fit is unchanged."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.json")
        model.save(path)
        with open(path, "rb") as f:
            raw = f.read()
    return json.loads(raw)["model"], hashlib.sha256(raw).hexdigest()


def bits_sha256(values):
    """sha256 of an array's bytes: predictions equal to the last bit hash alike."""
    return hashlib.sha256(np.ascontiguousarray(values).tobytes()).hexdigest()


def result_digest(model, x):
    """A digest of the model's saved file (when it can be saved), its
    predictions (and class probabilities where it has them) and the
    predictions of the model loaded back, all bit for bit."""
    parts = [bits_sha256(model.predict(x))]
    if hasattr(model, "predict_proba"):
        try:
            parts.append(bits_sha256(model.predict_proba(x)))
        except (RuntimeError, ValueError):  # a regressor's refusal
            pass
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.json")
        try:
            model.save(path)
        except NotImplementedError:  # composites have no model file
            pass
        else:
            with open(path, "rb") as f:
                parts.append(hashlib.sha256(f.read()).hexdigest())
            parts.append(bits_sha256(type(model).load(path).predict(x)))
    return hashlib.sha256(" ".join(parts).encode()).hexdigest()[:16]


def check_identical(cases, expected, record=False):
    """Fits every (name, make(), task) of `cases` on small fixed data and
    prints whether each result_digest equals the one in `expected` (recorded
    with `record` on the build before a speed or memory change: the change
    must leave saved files and predictions bit for bit as they were)."""
    if ALONE is not None:  # a run that measures one fit's memory
        return
    from sklearn.datasets import make_classification, make_regression

    xc, yc = make_classification(n_samples=3000, n_features=8, n_informative=4, n_classes=3,
                                 n_clusters_per_class=1, random_state=5)
    xr, yr = make_regression(n_samples=3000, n_features=8, n_informative=4, noise=5.0, random_state=5)
    data = {"classification": (xc, yc.astype(np.int64)), "regression": (xr, yr)}
    got = {}
    for name, make, task in cases:
        x, y = data[task]
        m = make()
        m.fit(x, y)
        got[name] = result_digest(m, x)
    if record:
        print("expected digests:", got)
        return
    differ = [n for n in got if got[n] != expected.get(n)]
    print(f"identical results (saved files and predictions, bit for bit, against the recorded digests): "
          f"{len(got) - len(differ)}/{len(got)}" + (f"; DIFFERENT: {', '.join(differ)}" if differ else ""))
