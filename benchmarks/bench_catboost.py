"""CatBoost (ordered boosting, oblivious trees) against the catboost package
on the same data, in one process.

Both grow 100 trees of depth 6 with learning rate 0.1, L2 term 1 and 64
borders, plain boosting. The peer's combinations of categorical features are
turned off (max_ctr_complexity=1): our model encodes each categorical column
on its own, and the combinations would only add work to the peer's fit and
prediction. The peer writes no training files. Each thread count of
`--threads` (default 1, then every core) runs in a fresh interpreter (our
pool's size is fixed when its first loop opens); the peer gets as many
threads for training and for prediction.

Cases: generated 200,000 x 20 rows whose last 5 columns are category codes
(binary and regression), and flights-like rows (month, day, weekday,
departure time with missing values, carrier, origin and destination airports
as category codes, distance; delayed or not, and a three-way delay class).
Training rows and half as many test rows; ours fits on float rows, the peer
on a data frame whose categorical columns are integers, and each predicts
its own form. Fit and prediction are each the fastest of `--repeat` runs.

Printed per case: fit and predict time, peak resident-memory growth during
fit and during prediction (the largest of the runs; glibc's mmap threshold is
fixed so that large blocks show each time), AUC / RMSE / accuracy side by
side with our/peer ratios, and
the identity check: the sha256 of our saved model file and of our
predictions (the same at every thread count, and the loaded model's equal to
the fitted model's bit for bit), compared with the digests that the
prediction walk over raw thresholds gave before the walk on border codes
(EXPECTED below), and for regression our predictions against a walk of the
saved record in NumPy.

Prediction of 100,000 rows before and after the walk on border codes
(fastest of 3, the peer measured beside each; one run of this script on 8
shared cores at load average 6-26), and our prediction's peak memory growth
(most of it the copy of the input rows the module makes; the peer's was 1-6
MiB):

    case                 threads   before: ours / peer     MiB    after: ours / peer      MiB
    synthetic binary        1      0.090 / 0.089 s  x1.01   33    0.028 / 0.086 s  x0.33   17
    synthetic regression    1      0.134 / 0.085 s  x1.56   31    0.028 / 0.084 s  x0.33   16
    flights-like binary     1      0.077 / 0.074 s  x1.04   13    0.022 / 0.066 s  x0.33    9
    flights-like 3 classes  1      0.237 / 0.075 s  x3.16   27    0.048 / 0.079 s  x0.60    8
    synthetic binary        8      0.049 / 0.077 s  x0.63   34    0.021 / 0.108 s  x0.19   18
    synthetic regression    8      0.039 / 0.061 s  x0.64   31    0.020 / 0.073 s  x0.28   16
    flights-like binary     8      0.024 / 0.040 s  x0.61   13    0.012 / 0.079 s  x0.16    9
    flights-like 3 classes  8      0.069 / 0.060 s  x1.15   27    0.028 / 0.093 s  x0.29    9

Saved files and predictions were identical before and after in every case
and at both thread counts (the digests in EXPECTED).

Prediction against the build of e7da934 and the peers, from one run of
bench_predict.py on 8 shared cores (which says how each figure is taken;
/peer - where the peer was not installed).

CatBoost keeps its record check and the plan of its coded walk (the border
range of each feature).

                             one row (us)                     100,000 rows (ms)
    class          threads     ours e7da934   /e7  /peer     ours e7da934   /e7  /peer     kept
    CatBoost  c          1     1.75    2.29  0.76      -     21.4    59.9  0.36      -    14.8K
    CatBoost  c          8     1.74    2.25  0.77      -     4.12    9.74  0.42      -    14.7K
    CatBoost  r          1     1.68    2.34  0.72      -     21.0    59.2  0.35      -    15.0K
    CatBoost  r          8     1.69    2.31  0.73      -     3.58    9.56  0.37      -    14.5K
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

import _orvex
from _common import bits_sha256, measured, rmse, saved_model

N_TREES, DEPTH, LR, L2, BORDERS = 100, 6, 0.1, 1.0, 64

# The first 16 hex digits of the sha256 of (saved model file, predictions)
# per case, from the walk over raw thresholds; the walk on border codes must
# reproduce them bit for bit.
EXPECTED = {
    "synthetic binary 200000 x 20": ("13af7d619f34a7c5", "6d77c66e7cbc2c09"),
    "synthetic regression 200000 x 20": ("f57e15b8c3e99c91", "52ea8ea767dec20f"),
    "flights-like binary 200000 x 8": ("b793c821938e54c1", "20c80a31e7fe5fa9"),
    "flights-like 3 classes 200000 x 8": ("4d6f68a91ece87d6", "1c5f5c89bbf3d490"),
}


def categorical_data(n, p, n_cat, classification, seed=0):
    """n x p normal features whose last `n_cat` columns are category codes
    (10 to 200 categories); the target mixes the numeric columns with one
    random effect per category."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    signal = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3]
    for i, j in enumerate(range(p - n_cat, p)):
        k = 10 * (i + 1) ** 2 if i < 4 else 200
        codes = rng.integers(0, k, size=n)
        x[:, j] = codes
        signal += rng.normal(scale=0.7, size=k)[codes]
    if classification:
        y = (signal + rng.logistic(size=n) > 0).astype(np.int64)
    else:
        y = signal + 0.3 * rng.normal(size=n)
    return np.ascontiguousarray(x), y, list(range(p - n_cat, p))


def flights_like(n, classes, seed=0):
    """Rows shaped like airline departures: month, day of month, weekday,
    departure time as hhmm (missing for 2% of flights), carrier (22),
    origin and destination (300 airports each, a few of them busy) as
    category codes, and the distance. The target is a delay of more than 15
    minutes (classes 2) or none / short / long (classes 3), driven by the
    hour, the month, the carrier and both airports."""
    rng = np.random.default_rng(seed)
    month = rng.integers(1, 13, size=n)
    day = rng.integers(1, 32, size=n)
    weekday = rng.integers(1, 8, size=n)
    hour = np.clip(rng.normal(13.5, 4.5, size=n), 0, 23.99)
    dep = np.floor(hour) * 100 + np.floor((hour % 1) * 60)
    airports = 300
    busy = rng.zipf(1.6, size=(n, 2)) % airports
    carrier = rng.integers(0, 22, size=n)
    origin, dest = busy[:, 0], busy[:, 1]
    place = rng.uniform(0, 3000, size=(airports, 2))
    distance = np.hypot(*(place[origin] - place[dest]).T) + 30
    delay = (0.12 * (hour - 12) + 0.25 * np.isin(month, (6, 7, 12)) + 0.1 * (weekday == 5)
             + rng.normal(0, 0.4, size=22)[carrier] + rng.normal(0, 0.5, size=airports)[origin]
             + rng.normal(0, 0.3, size=airports)[dest] + 0.0001 * distance + rng.logistic(size=n) - 1.2)
    x = np.column_stack([month, day, weekday, dep, carrier, origin, dest, distance]).astype(np.float64)
    x[rng.random(n) < 0.02, 3] = np.nan
    y = (delay > 0).astype(np.int64) if classes == 2 else np.digitize(delay, [0.0, 1.5]).astype(np.int64)
    return np.ascontiguousarray(x), y, [4, 5, 6]


CASES = [
    ("synthetic binary 200000 x 20", "binary", lambda n: categorical_data(n, 20, 5, True)),
    ("synthetic regression 200000 x 20", "regression", lambda n: categorical_data(n, 20, 5, False)),
    ("flights-like binary 200000 x 8", "binary", lambda n: flights_like(n, 2)),
    ("flights-like 3 classes 200000 x 8", "multi", lambda n: flights_like(n, 3)),
]
ROWS = 200_000


def record_walk(rec, x):
    """Raw scores of a saved regression record over the rows of `x`, walked
    in NumPy over raw thresholds: every tree's leaf weight times the learning
    rate added on its own, tree after tree."""
    enc = x.copy()
    for column, pairs in (rec["cat_encodings"][0] if rec["cat_encodings"] else []):
        table = dict((code, v) for code, v in pairs)
        col = enc[:, column]
        known = ~np.isnan(col)
        codes = np.trunc(col[known]).astype(np.int64)
        col[known] = [table.get(int(c), rec["prior"][0]) for c in codes]
    s = np.full(len(x), rec["initial"][0])
    for t in rec["trees"]:
        index = np.zeros(len(x), dtype=np.int64)
        for level, (f, threshold) in enumerate(t["splits"]):
            v = enc[:, f]
            nan_right = level < len(t["nan_left"]) and not t["nan_left"][level]
            bit = np.where(np.isnan(v), nan_right, v >= threshold)
            index = (index << 1) | bit
        s += rec["learning_rate"] * np.asarray(t["leaf_weights"])[index]
    return s


def score(kind, y, out):
    from sklearn.metrics import roc_auc_score

    if kind == "binary":
        return f"AUC {roc_auc_score(y, out[:, 1]):.5f}"
    if kind == "multi":
        return f"acc {np.mean(np.argmax(out, axis=1) == y):.5f}"
    return f"RMSE {rmse(out, y):.4f}"


def run_case(label, kind, make, threads, repeat):
    import catboost
    import pandas as pd

    x, y, cat = make(ROWS + ROWS // 2)
    xtr, xte, ytr, yte = x[:ROWS], x[ROWS:], y[:ROWS], y[ROWS:]
    classification = kind != "regression"

    def frame(a):
        return pd.DataFrame({f"f{j}": (a[:, j].astype(np.int64) if j in cat else a[:, j])
                             for j in range(a.shape[1])})

    ftr, fte = frame(xtr), frame(xte)

    def ours_predict(m):
        return m.predict_proba(xte) if classification else m.predict(xte)

    def peer_predict(m):
        if classification:
            return m.predict_proba(fte, thread_count=threads)
        return m.predict(fte, thread_count=threads)

    def best(fit, predict):
        """Fastest fit and prediction, largest peak growth of each, over
        `repeat` runs; the last model and its predictions."""
        runs, model, out = [], None, None
        for _ in range(repeat):
            model, fit_s, fit_mem = measured(fit)
            out, pred_s, pred_mem = measured(lambda: predict(model))
            runs.append((fit_s, pred_s, fit_mem / 2**20, pred_mem / 2**20))
        return [min(r[i] for r in runs) for i in (0, 1)] + [max(r[i] for r in runs) for i in (2, 3)], model, out

    def ours_fit():
        m = _orvex.CatBoost(n_estimators=N_TREES, depth=DEPTH, learning_rate=LR, lambda_=L2, seed=42)
        m.fit(xtr, ytr, cat_features=cat)
        return m

    peer_cls = catboost.CatBoostClassifier if classification else catboost.CatBoostRegressor

    def peer_fit():
        m = peer_cls(iterations=N_TREES, depth=DEPTH, learning_rate=LR, l2_leaf_reg=L2, border_count=BORDERS,
                     boosting_type="Plain", max_ctr_complexity=1, thread_count=threads, random_seed=42,
                     verbose=0, allow_writing_files=False)
        return m.fit(ftr, ytr, cat_features=[f"f{j}" for j in cat])

    (of, op, ofm, opm), model, out = best(ours_fit, ours_predict)
    (pf, pp, pfm, ppm), _, peer_out = best(peer_fit, peer_predict)
    print(f"{label:<34} fit {of:6.2f}s vs {pf:6.2f}s (x{of / pf:5.2f})   predict {op:6.3f}s vs {pp:6.3f}s "
          f"(x{op / pp:5.2f})   peak fit {ofm:4.0f} vs {pfm:4.0f} MiB, predict {opm:4.0f} vs {ppm:4.0f} MiB   "
          f"{score(kind, yte, out)} vs {score(kind, yte, peer_out)}", flush=True)

    rec, file_digest = saved_model(model)
    file_digest = file_digest[:16]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.json")
        model.save(path)
        loaded = _orvex.CatBoost.load(path, is_classif=classification)
        same_loaded = np.array_equal(ours_predict(loaded).view(np.uint64), out.view(np.uint64))
    walk = "" if classification else (
        "   record walk: " + ("equal" if np.array_equal(record_walk(rec, xte).view(np.uint64),
                                                         out.view(np.uint64)) else "DIFFERENT"))
    pred_digest = bits_sha256(out)[:16]
    want = EXPECTED.get(label)
    verdict = "no digests recorded" if want is None else (
        "identical to before" if want == (file_digest, pred_digest) else "DIFFERENT FROM BEFORE")
    print(f"{'':<34} file {file_digest}  predictions {pred_digest}   loaded model: "
          f"{'equal' if same_loaded else 'DIFFERENT'}{walk}   {verdict}", flush=True)


def main():
    import argparse

    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default=f"1,{os.cpu_count()}", help="thread counts, comma-separated")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each fit and prediction; the fastest is shown")
    ap.add_argument("--cases", nargs="*", default=None, help="cases whose label contains one of these")
    args = ap.parse_args()
    try:
        import catboost  # noqa: F401
        import pandas  # noqa: F401
    except ImportError:
        print("catboost: skipped (catboost or pandas not installed)")
        return
    counts = [int(t) for t in args.threads.split(",")]
    if len(counts) == 1 and os.environ.get("OMP_NUM_THREADS") == str(counts[0]):
        t = counts[0]
        print(f"ordered boosting, {ROWS} training and {ROWS // 2} test rows, {os.cpu_count()} cores, {t} thread(s), "
              f"fastest of {args.repeat}, load average {os.getloadavg()[0]:.1f}; ours vs peer", flush=True)
        for label, kind, make in CASES:
            if not args.cases or any(c in label for c in args.cases):
                run_case(label, kind, make, t, args.repeat)
        return
    for t in counts:
        cmd = [sys.executable, os.path.abspath(__file__), "--threads", str(t), "--repeat", str(args.repeat)]
        if args.cases:
            cmd += ["--cases", *args.cases]
        # A fixed mmap threshold: every large block is mapped afresh and shows
        # in the resident size, instead of being served from memory an earlier
        # call freed (glibc raises the threshold as blocks are freed).
        subprocess.run(cmd, env=dict(os.environ, OMP_NUM_THREADS=str(t), MALLOC_MMAP_THRESHOLD_="65536"), check=True)


if __name__ == "__main__":
    main()
