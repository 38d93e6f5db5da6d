"""CSV loading and score functions against the readers and metrics users run today.

1. CsvLoader.load_regress on a generated 1,000,000 x 20 numeric CSV (plus the
   target column, numbers written in shortest round-trip form) against
   pandas.read_csv and numpy.loadtxt: wall time, CPU time and peak memory. Peak
   memory is the growth of the peak resident set of a fresh child process
   over its size after imports, so each reader is measured alone.
2. Every score function on 1,000,000 labels or values against sklearn.metrics,
   on the same NumPy inputs, with both scores printed.

Usage: python benchmarks/bench_io_metrics.py [--rows N] [--skip-loadtxt]
The CSV is generated once into the temporary directory and reused.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

N_FEATURES = 20


def generate_csv(rows):
    path = os.path.join(tempfile.gettempdir(), f"orvex_bench_{rows}x{N_FEATURES}.csv")
    if os.path.exists(path):
        return path
    print(f"generating {path} ...", flush=True)
    rng = np.random.default_rng(0)
    tmp = path + ".part"
    with open(tmp, "w") as f:
        f.write(",".join([f"f{i}" for i in range(N_FEATURES)] + ["y"]) + "\n")
        for start in range(0, rows, 50_000):
            block = rng.normal(size=(min(50_000, rows - start), N_FEATURES + 1)).tolist()
            f.write("".join(",".join(map(repr, r)) + "\n" for r in block))
    os.replace(tmp, path)
    return path


# Runs one reader in this process and prints a JSON line (used by the child
# processes of the memory measurement).
def child(reader, path):
    import resource

    if reader == "orvex":
        import _orvex
    else:
        import pandas as pd  # noqa: F401
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t = time.perf_counter()
    if reader == "orvex":
        x, y, _ = _orvex.CsvLoader(path, "y").load_regress()
    elif reader == "pandas":
        df = pd.read_csv(path)
        y = df.pop("y").to_numpy()
        x = df.to_numpy()
    else:
        a = np.loadtxt(path, delimiter=",", skiprows=1)
        x, y = a[:, :-1], a[:, -1]
    wall = time.perf_counter() - t
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"wall": wall, "cpu": (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime),
                      "peak_mb": (peak - base) / 1024, "checksum": float(x[::997].sum() + y[::997].sum())}))


def run_child(reader, path, cpus=None):
    cmd = [sys.executable, __file__, "--child", reader, path]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def bench_csv(rows, skip_loadtxt):
    path = generate_csv(rows)
    size_mb = os.path.getsize(path) / 2 ** 20
    print(f"\n== CSV: {rows} rows x {N_FEATURES} features + target, {size_mb:.0f} MB ==")
    readers = ["orvex", "pandas"] + ([] if skip_loadtxt else ["numpy.loadtxt"])
    results = {r: run_child("loadtxt" if r == "numpy.loadtxt" else r, path) for r in readers}
    # pandas' reader spreads its work over threads; the loader runs on the
    # calling thread, so also show pandas held to one core.
    try:
        results["pandas (1 core)"] = run_child("pandas", path, cpus="0")
    except (OSError, subprocess.CalledProcessError):
        pass
    ours = results["orvex"]
    print(f"{'reader':<18}{'wall s':>9}{'cpu s':>9}{'peak MB':>10}{'wall vs orvex':>15}{'mem vs orvex':>14}  checksum")
    for name, r in results.items():
        print(f"{name:<18}{r['wall']:>9.2f}{r['cpu']:>9.2f}{r['peak_mb']:>10.0f}"
              f"{r['wall'] / ours['wall']:>14.2f}x{r['peak_mb'] / ours['peak_mb']:>13.2f}x  {r['checksum']:.6f}")


def timed(fn, *args, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        value = fn(*args)
        best = min(best, time.perf_counter() - t)
    return best, value


def bench_scores(n):
    import _orvex as ox
    from sklearn import metrics as m

    rng = np.random.default_rng(1)
    k = 5
    t = rng.integers(0, k, n)
    p = np.where(rng.random(n) < 0.7, t, rng.integers(0, k, n))
    pf = p.astype(np.float64)
    proba = rng.dirichlet(np.ones(k), n)
    tb = rng.integers(0, 2, n)
    pb = np.clip(0.35 * tb + rng.random(n) * 0.65, 0, 1)
    yt = rng.normal(5, 2, n)
    yp = yt + rng.normal(0, 1, n)
    macro = dict(average="macro", zero_division=0)
    cases = [
        ("accuracy_score", (t, pf), lambda: m.accuracy_score(t, p)),
        ("precision_score", (t, pf), lambda: m.precision_score(t, p, **macro)),
        ("recall_score", (t, pf), lambda: m.recall_score(t, p, **macro)),
        ("f1_score", (t, pf), lambda: m.f1_score(t, p, **macro)),
        ("balanced_accuracy_score", (t, pf), lambda: m.balanced_accuracy_score(t, p)),
        ("cohens_kappa_score", (t, pf), lambda: m.cohen_kappa_score(t, p)),
        ("mcc_score", (t, pf), lambda: m.matthews_corrcoef(t, p)),
        ("auc_roc_score", (tb, pb), lambda: m.roc_auc_score(tb, pb)),
        ("auc_roc_score 5-class", (t, proba), lambda: m.roc_auc_score(t, proba, multi_class="ovr")),
        ("logloss_score", (t, proba), lambda: m.log_loss(t, proba)),
        ("brier_score", (t, proba), lambda: m.brier_score_loss(t, proba, scale_by_half=False)),
        ("rmse_score", (yt, yp), lambda: m.root_mean_squared_error(yt, yp)),
        ("mae_score", (yt, yp), lambda: m.mean_absolute_error(yt, yp)),
        ("r2_score", (yt, yp), lambda: m.r2_score(yt, yp)),
        ("mape_score", (yt, yp), lambda: m.mean_absolute_percentage_error(yt, yp)),
    ]
    print(f"\n== score functions on {n} samples (NumPy inputs; best of 3) ==")
    print(f"{'function':<26}{'orvex ms':>10}{'sklearn ms':>12}{'speed-up':>10}  {'orvex':>20} {'sklearn':>20}")
    for name, args, ref in cases:
        fn = getattr(ox, name.split()[0])
        ours_t, ours_v = timed(fn, *args)
        ref_t, ref_v = timed(ref)
        print(f"{name:<26}{ours_t * 1e3:>10.1f}{ref_t * 1e3:>12.1f}{ref_t / ours_t:>9.1f}x  {ours_v:>20.12f} "
              f"{ref_v:>20.12f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--skip-loadtxt", action="store_true")
    a = ap.parse_args()
    bench_csv(a.rows, a.skip_loadtxt)
    bench_scores(1_000_000)


if __name__ == "__main__":
    main()
