"""Prediction speed of every learner class that saves its models, against the
build of commit e7da934 and against the peer a user would pick.

Every class of CASES (each with its Python defaults, ObliqueForest with 20
trees) is fitted on 20,000 x 10 generated rows (a linear signal with a sine
term; the labels are its sign) and timed: the fit; one-row prediction (the
mean of 300 predict calls on one row each, the best of 3 runs); prediction
of 100,000 rows (the best of 3, or of as many as take 50 ms when more do).
Each thread count of --threads (default 1
and every core) runs in fresh interpreters, since the pool's size is read
once, at import: one for ours and one for the reference, with
OMP_NUM_THREADS set to it, the peers in our interpreter with as many jobs or
threads. The two builds take turns case by case: both fit the case, then
each times it --rounds times (default 3), by turns, each round led by the
other build, and the least times are kept; where ours still looks more than
1.1 times slower, up to 4 more rounds follow, so that a spell of load that
met only ours is outlasted (a real slowdown stays). Measured minutes apart,
as whole runs one after the other, the two builds met different spells of
load on a shared machine and one-row figures of about a microsecond differed
by half.
Both builds' one-row calls run on the same processor (the last one the run
may use), and at one thread their whole interpreters do: the processors of
a virtual machine can differ in speed.

The peers, with our defaults on both sides as in the family benchmarks:
scikit-learn for the trees, forests, gradient boosting, AdaBoost, linear
models, naive Bayes and k-NN (ObliqueTree and ObliqueForest against its tree
and random forest of the same size, the extreme learning machine against the
model assembled from its parts of bench_instance.py); xgboost, lightgbm and
catboost; InterpretML's EBM, quantile-forest and river (Hoeffding tree,
adaptive random forest, AMF for MondrianForest) where installed. A missing
peer is named in the table. Peers that take no thread count (scikit-learn's
single trees, gradient boosting, AdaBoost and naive Bayes; river) are
measured once and shown at every count.

The reference is the module built from e7da934, the last build before
prediction paid per call for structures that grow with the model or the
training set. With --reference DIR (or ORVEX_BENCH_REFERENCE=DIR) it is the
module in DIR; otherwise the script extracts e7da934 (git archive) into
build/reference-e7da934/source and builds it in build/reference-e7da934/build
as the quick loop of DEVELOPERS.md does (cmake with ninja, as parallel as
CMAKE_BUILD_PARALLEL_LEVEL says; ccache makes a rebuild fast). --reference
none leaves it out.

kept: the bytes that the first predictions of a freshly fitted model leave
allocated (glibc's mallinfo2: heap in use plus mapped blocks), less what a
second identical call leaves, so that results and transient buffers cancel:
what the model keeps for later predictions. It is measured over a one-row
call, then a 1,000-row call; a model of the same class is fitted and asked
just before, so that what the process sets up once (the thread pool, ...)
is not counted. The reference keeps nothing: the largest of its figures is
printed under the table, the noise of the measure.

Slow measurements are shortened to keep the run within minutes, and marked
"~": a one-row call slower than 2 ms is timed over 30 calls instead of 300;
a prediction of 100,000 rows that would take more than 1 s (projected from
1,000 rows) is timed on 10,000 rows (the best of up to 3 runs within 2 s)
and scaled; a peer learning row by row whose 20,000 rows would take more
than 5 s (projected from its first 2,000) stops there, its fit time scaled
(it then predicts with what it learned from those rows).

The large cases: DecisionTree (depth 10) and RandomForest (100 trees, depth
10) fitted on 100,000 x 20 generated classification rows, predicting
100,000 more (the data and settings of bench_trees.py and bench_forests.py),
against scikit-learn's trees; ours should take at most 0.55x and 0.3x of
their time. These models are fitted once, on every core, and reused
at every thread count.

    PYTHONPATH=build/<dir> python3 benchmarks/bench_predict.py [--threads 1,8] [--reference DIR|none]
        [--only NAME ... | large] [--rounds 3]

A run takes about six minutes on an idle machine; peers that spin their
threads (xgboost, lightgbm) can take much longer on a busy one. For steadier
A/B numbers pin the run to idle cores (taskset -c ...): the thread counts
then default to the cores it may use.
"""

import argparse
import contextlib
import ctypes
import gc
import io
import json
import os
import pickle
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _orvex

REFERENCE_COMMIT = "e7da934"
HERE = Path(__file__).resolve().parent
REPO = HERE.parent

# (class, settings, tasks: "c" classification, "r" regression)
CASES = [
    ("DecisionTree", {}, "cr"),
    ("RandomForest", {}, "cr"),
    ("ExtraTrees", {}, "cr"),
    ("QuantileForest", {}, "r"),
    ("GradientBoosting", {}, "cr"),
    ("QuantileGB", {}, "r"),
    ("EBM", {}, "cr"),
    ("XGBoost", {}, "cr"),
    ("LightGBM", {}, "cr"),
    ("CatBoost", {}, "cr"),
    ("AdaBoost", {}, "c"),
    ("ObliqueTree", {}, "cr"),
    ("ObliqueForest", {"n_estimators": 20}, "cr"),
    ("MondrianForest", {}, "cr"),
    ("HoeffdingTree", {}, "c"),
    ("AdaptiveRandomForest", {}, "c"),
    ("LinearRegression", {}, "r"),
    ("Ridge", {}, "r"),
    ("Lasso", {}, "r"),
    ("ElasticNet", {}, "r"),
    ("LogisticRegression", {}, "c"),
    ("LinearSVM", {}, "c"),
    ("GaussianNB", {}, "c"),
    ("KNearestNeighbors", {}, "cr"),
    ("ExtremeLearningMachine", {}, "cr"),
]
TRAIN_ROWS, BATCH_ROWS, FEATURES, ONE_ROW_CALLS = 20_000, 100_000, 10, 300
# Shortened measurements (marked "~"): past SLOW_CALL seconds a one-row call is
# timed over FEW_CALLS calls; past SLOW_BATCH seconds (projected) a batch on
# SLICE rows, scaled; past SLOW_STREAM seconds (projected) a peer that learns
# row by row stops after STREAM_ROWS rows, its time scaled.
SLOW_CALL, FEW_CALLS, SLOW_BATCH, SLICE, SLOW_STREAM, STREAM_ROWS = 2e-3, 30, 1.0, 10_000, 5.0, 2_000
BRIEF_BATCHES = 0.05
LARGE_TARGETS = {"DecisionTree depth 10": 0.55, "RandomForest 100 trees depth 10": 0.3}


def probe_data(n, seed):
    """x (n x FEATURES), labels and regression targets of one linear signal
    with a sine term."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, FEATURES))
    s = x @ rng.normal(size=FEATURES) + 0.5 * np.sin(3 * x[:, 0])
    return x, (s > 0).astype(np.int64), s + rng.normal(scale=0.3, size=n)


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                       "fsmblks", "uordblks", "fordblks", "keepcost")]


def allocator():
    """A function giving the bytes glibc's malloc holds for the program (all
    arenas' chunks in use and the mapped blocks), or None without glibc 2.33."""
    try:
        f = ctypes.CDLL("libc.so.6").mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = _Mallinfo2

    def allocated():
        m = f()
        return m.uordblks + m.hblkhd
    return allocated


ALLOCATED = allocator()


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def first_calls(predict, row, rows):
    """(kept bytes or None, seconds of a warm one-row call, of a warm call on
    `rows`): each call made twice, the allocations of the first less those of
    the second."""
    gc.collect()
    gc.disable()
    try:
        marks, results, times = [], [], []
        for x in (row, row, rows, rows):
            marks.append(ALLOCATED() if ALLOCATED else 0)
            start = time.perf_counter()
            results.append(predict(x))
            times.append(time.perf_counter() - start)
        marks.append(ALLOCATED() if ALLOCATED else 0)
    finally:
        gc.enable()
    grew = np.diff(marks)
    kept = int(grew[0] - grew[1] + grew[2] - grew[3]) if ALLOCATED else None
    return kept, times[1], times[3]


def one_row(predict, rows, call):
    """Mean seconds of a one-row call (best of 3 runs over the rows) and
    whether the calls were few; `call` is the seconds of one warm call."""
    rows = rows[:FEW_CALLS] if call > SLOW_CALL else rows
    best = min(seconds(lambda: [predict(r) for r in rows]) for _ in range(3))
    return best / len(rows), len(rows) < ONE_ROW_CALLS


def batch(predict, xb, thousand):
    """Seconds of a prediction of xb (the best of 3, or of as many as fit in
    BRIEF_BATCHES seconds when more do: a call of a millisecond or less on
    several threads varies with how fast they wake) and whether it was
    projected from a slice; `thousand` is the seconds of a warm call on 1,000
    rows."""
    if thousand * len(xb) / 1000 <= SLOW_BATCH:
        runs = []
        while len(runs) < 3 or sum(runs) < BRIEF_BATCHES:
            runs.append(seconds(lambda: predict(xb)))
        return min(runs), False
    part, runs = xb[:SLICE], []
    while len(runs) < 3 and sum(runs) < 2 * SLOW_BATCH:
        runs.append(seconds(lambda: predict(part)))
    return min(runs) * len(xb) / SLICE, True


def measure(fit, predict, x, y, xb, rows):
    """Fit seconds, one-row and batch timings and kept bytes of one model."""
    start = time.perf_counter()
    model = fit(x, y)
    fit_s = time.perf_counter() - start
    kept, call, thousand = first_calls(lambda a: predict(model, a), rows[0], xb[:1000])
    one, few = one_row(lambda a: predict(model, a), rows, call)
    whole, projected = batch(lambda a: predict(model, a), xb, thousand)
    return {"fit": fit_s, "fit_few": False, "one": one, "few": few, "batch": whole, "projected": projected,
            "kept": kept}


# ------------------------------------------------------------------ peers


@dataclass
class Peer:
    label: str
    make: object             # () -> an unfitted model
    threaded: bool = True    # takes the thread count (else measured once)
    stream: bool = False     # learns and predicts one row (a dict) at a time
    predict: object = None   # (model, x) -> predictions, when not model.predict(x)


def river_peer(label, make):
    return Peer(label, make, threaded=False, stream=True)


def peer_of(name, classification, threads):
    """The Peer of one class and task, or a text saying why there is none."""
    from sklearn import ensemble, naive_bayes, neighbors

    import bench_boosting
    import bench_catboost
    import bench_ensembles
    import bench_forests
    import bench_instance
    import bench_linear
    import bench_streaming
    import bench_trees

    sk = "scikit-learn " + ("classifier" if classification else "regressor")
    if name in ("DecisionTree", "ObliqueTree"):
        return Peer(f"{sk} tree depth 10", lambda: bench_trees.decision_tree(10)[1](classification), False)
    if name in ("RandomForest", "ExtraTrees", "ObliqueForest"):
        kind = "ExtraTrees" if name == "ExtraTrees" else "RandomForest"
        peer = bench_forests.forest(None, f"{kind}Classifier", f"{kind}Regressor", threads)[1]
        trees = 20 if name == "ObliqueForest" else 100
        return Peer(f"scikit-learn {kind} {trees}", lambda: peer(classification).set_params(n_estimators=trees))
    if name == "QuantileForest":
        try:
            from quantile_forest import RandomForestQuantileRegressor
        except ImportError:
            return "quantile-forest is not installed"
        return Peer("quantile-forest median", lambda: RandomForestQuantileRegressor(
            n_estimators=100, max_depth=10, min_samples_leaf=5, max_features=1.0, n_jobs=threads, random_state=42),
            predict=lambda m, x: m.predict(x, quantiles=0.5))
    if name == "GradientBoosting":
        return Peer(f"{sk} GB", lambda: bench_boosting.gradient_boosting()[1](classification), False)
    if name == "QuantileGB":
        return Peer("scikit-learn GB quantile 0.5", lambda: ensemble.GradientBoostingRegressor(
            loss="quantile", alpha=0.5, n_estimators=100, learning_rate=0.1, max_depth=3, random_state=42), False)
    if name == "EBM":
        pair = bench_boosting.ebm(threads)
        return Peer("interpret EBM", lambda: pair[1](classification)) if pair else "interpret-core is not installed"
    if name in ("XGBoost", "LightGBM"):
        found = [make for label, _, make in bench_boosting.hist_pairs(classification, threads) if label == name]
        return Peer(name.lower(), found[0]) if found and found[0] else f"{name.lower()} is not installed"
    if name == "CatBoost":
        try:
            import catboost
        except ImportError:
            return "catboost is not installed"
        cls = catboost.CatBoostClassifier if classification else catboost.CatBoostRegressor
        return Peer("catboost", lambda: cls(iterations=100, depth=6, learning_rate=0.3, l2_leaf_reg=1.0,
                                             border_count=bench_catboost.BORDERS, boosting_type="Plain",
                                             thread_count=threads, random_seed=42, verbose=0,
                                             allow_writing_files=False),
                    predict=lambda m, x: m.predict(x, thread_count=threads))
    if name == "AdaBoost":
        return Peer("scikit-learn AdaBoost", lambda: bench_ensembles.adaboost()[1](classification), False)
    if name in ("MondrianForest", "HoeffdingTree", "AdaptiveRandomForest"):
        try:
            from river import forest
        except ImportError:
            return "river is not installed"
        if name == "MondrianForest":
            cls = forest.AMFClassifier if classification else forest.AMFRegressor
            return river_peer("river AMF", lambda: cls(n_estimators=10, seed=42))
        return river_peer(f"river {'HT' if name == 'HoeffdingTree' else 'ARF'}",
                          bench_streaming.river_cases()[name])
    regression, classifiers = bench_linear.peers()
    linear = {n: make for n, _, make in regression + classifiers}
    if name in linear:
        return Peer(f"scikit-learn {name}", linear[name])
    if name == "GaussianNB":
        return Peer("scikit-learn GaussianNB", naive_bayes.GaussianNB, False)
    if name == "KNearestNeighbors":
        cls = neighbors.KNeighborsClassifier if classification else neighbors.KNeighborsRegressor
        return Peer("scikit-learn k-NN 5", lambda: cls(n_neighbors=5, n_jobs=threads))
    if name == "ExtremeLearningMachine":
        return Peer("scikit-learn parts", lambda: bench_instance.RandomFeatureRidge(classification))
    return "no peer"


def measure_peer(peer, x, y, xb, rows):
    if not peer.stream:
        predict = peer.predict or (lambda m, a: m.predict(a))
        return dict(measure(lambda a, b: peer.make().fit(a, b), predict, x, y, xb, rows), kept=None)
    learned = {}

    def fit(a, b):
        m, labels = peer.make(), b.tolist()
        start = time.perf_counter()
        for xi, yi in zip(a[:STREAM_ROWS], labels):
            m.learn_one(xi, yi)
        projected = (time.perf_counter() - start) * len(a) / STREAM_ROWS
        learned.update(fit=projected, fit_few=projected > SLOW_STREAM)
        if not learned["fit_few"]:
            for xi, yi in zip(a[STREAM_ROWS:], labels[STREAM_ROWS:]):
                m.learn_one(xi, yi)
            learned["fit"] = time.perf_counter() - start
        return m

    def predict(m, a):
        return [m.predict_one(xi) for xi in a] if isinstance(a, list) else m.predict_one(a)

    dicts = [dict(enumerate(r)) for r in xb.tolist()]
    out = measure(fit, predict, [dict(enumerate(r)) for r in x.tolist()], y, dicts, dicts[:len(rows)])
    return dict(out, kept=None, **learned)


# ------------------------------------------------------------- one build


def large_models(build, cache, threads, with_peers, kept):
    """The large cases' prediction seconds (ours, and the peer's when asked)
    at this thread count, from models fitted once (saved in `cache`, so that
    every thread count predicts with the same models) and held in `kept`
    between calls."""
    import bench_forests
    import bench_trees
    from _common import arg_parser, generated_data

    if "data" not in kept:
        with contextlib.redirect_stdout(io.StringIO()):
            args = arg_parser(test_rows=100_000).parse_args([])
            x, y = generated_data(args)["classification"]
        k = args.rows
        kept["data"] = x[:k], y[:k], x[k:]
    xtr, ytr, xte = kept["data"]
    cases = [("DecisionTree depth 10", _orvex.DecisionTree, bench_trees.decision_tree(10)),
             ("RandomForest 100 trees depth 10", _orvex.RandomForest,
              bench_forests.forest(_orvex.RandomForest, "RandomForestClassifier", "RandomForestRegressor"))]
    out = {}
    for label, cls, (ours, peer) in cases:
        path = Path(cache) / f"{build}-{label}.json".replace(" ", "-")
        if label not in kept:
            if path.exists():
                model = cls.load(str(path), is_classif=True)
            else:
                model = ours()
                model.fit(xtr, ytr)
                model.save(str(path))
            model.predict(xte[:1])
            kept[label] = model
        model = kept[label]
        rows = xte.copy()  # fresh memory each call (see serve)
        got = {"ours": min(seconds(lambda: model.predict(rows)) for _ in range(3))}
        if with_peers:
            path = path.with_suffix(".pickle")
            if path.exists():
                fitted = pickle.loads(path.read_bytes())
            else:
                fitted = peer(True).fit(xtr, ytr)
                path.write_bytes(pickle.dumps(fitted))
            if "n_jobs" in fitted.get_params():
                fitted.set_params(n_jobs=threads)
            fitted.predict(xte[:1])
            got["peer"] = min(seconds(lambda: fitted.predict(xte)) for _ in range(3))
        out[label] = got
    return out


def serve(args):
    """Answers the orchestrating process's requests, one JSON line each on
    stdin, with one RESULT line each on stdout, measuring the module this
    interpreter imports (and the peers, when asked):

      {"op": "fit", "key": "Class|task"}  fits and keeps a model: its fit
          seconds and kept bytes;
      {"op": "time", "key": ...}          one-row and batch timings of it;
      {"op": "drop", "key": ...}          forgets it;
      {"op": "peer", "key": ..., "all": bool}  the peer's whole measure, a
          text saying why there is none, or None for a peer that takes no
          thread count unless "all";
      {"op": "large", "peers": bool}      the large cases' timings.

    Answering call by call lets the two builds' measures of a case be taken
    by turns, moments apart, rather than minutes apart in two runs."""
    x, yc, yr = probe_data(TRAIN_ROWS, 0)
    xb = probe_data(BATCH_ROWS, 1)[0]
    rows = [np.ascontiguousarray(xb[i:i + 1]) for i in range(ONE_ROW_CALLS)]
    settings = {name: (getattr(_orvex, name), kw) for name, kw, _ in CASES}
    models, large = {}, {}

    def answer(out):
        print("RESULT " + json.dumps(out), flush=True)

    answer({"module": _orvex.__file__})
    for line in sys.stdin:
        req = json.loads(line)
        op, key = req["op"], req.get("key")
        if key:
            name, task = key.split("|")
            y = yc if task == "c" else yr
            cls, kw = settings[name]
        if op == "fit":
            # What the process sets up once is allocated here, not in the measure.
            warm = cls(**kw)
            warm.fit(x[:500], y[:500])
            first_calls(warm.predict, rows[0], xb[:1000])
            del warm
            model = cls(**kw)
            start = time.perf_counter()
            model.fit(x, y)
            fit_s = time.perf_counter() - start
            kept, call, thousand = first_calls(model.predict, rows[0], xb[:1000])
            models[key] = model, call, thousand
            answer({"fit": fit_s, "fit_few": False, "kept": kept})
        elif op == "time":
            model, call, thousand = models[key]
            # A one-row call runs on this thread alone: held to the processor
            # the other build's calls run on too. Threads started meanwhile
            # would inherit the hold, but the pool's have started in the fit.
            everywhere = os.sched_getaffinity(0)
            os.sched_setaffinity(0, {args.cpu})
            try:
                one, few = one_row(model.predict, rows, call)
            finally:
                os.sched_setaffinity(0, everywhere)
            # The rows in fresh memory each round: where a large array lands
            # (in huge pages or not, ...) is drawn anew, and it moved one
            # build's times within a process by a fifth.
            whole, projected = batch(model.predict, xb.copy(), thousand)
            answer({"one": one, "few": few, "batch": whole, "projected": projected})
        elif op == "drop":
            del models[key]
            gc.collect()
            answer(None)
        elif op == "peer":
            peer = peer_of(name, task == "c", args.threads)
            if isinstance(peer, str):
                answer(peer)
            elif peer.threaded or req["all"]:
                answer(dict(measure_peer(peer, x, y, xb, rows), label=peer.label, threaded=peer.threaded))
            else:
                answer(None)
        elif op == "large":
            answer(large_models(args.build, args.cache, args.threads, req["peers"], large))


# ------------------------------------------------------------- orchestration


def reference_module(arg):
    """The directory of the reference module: the given one, or a build of
    REFERENCE_COMMIT made here (None for "none")."""
    if arg == "none":
        return None
    if arg:
        return Path(arg).resolve()
    root = REPO / "build" / f"reference-{REFERENCE_COMMIT}"
    source, build = root / "source", root / "build"
    stamp = source / ".extracted"
    if not stamp.exists():
        source.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(REPO), "archive", REFERENCE_COMMIT], capture_output=True)
        if archive.returncode != 0:
            sys.exit(f"cannot extract commit {REFERENCE_COMMIT} ({archive.stderr.decode().strip()}); "
                     "give a build of it with --reference DIR, or --reference none")
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout, check=True)
        stamp.touch()
    print(f"building the reference module ({REFERENCE_COMMIT}) in {build}", flush=True)
    # cmake and ninja may have come with the interpreter's environment.
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    for cmd in (["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}"], ["cmake", "--build", str(build), "--target", "_orvex"]):
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    return build


class Child:
    """A measuring interpreter (serve) for one build at one thread count. Its
    one-row calls run on processor `cpu`; `pinned`, all of it does."""

    def __init__(self, build, threads, cache, cpu, module_dir=None, pinned=False):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        if module_dir is not None:
            env["PYTHONPATH"] = os.pathsep.join([str(module_dir)] + [p for p in [env.get("PYTHONPATH")] if p])
        cmd = [sys.executable, str(Path(__file__).resolve()), "--child", build, "--threads", str(threads),
               "--cache", cache, "--cpu", str(cpu)]
        self.build = build
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, {cpu})) if pinned else None)
        module = self.read()["module"]
        expected = str(module_dir) if module_dir is not None else _orvex.__file__
        if not module.startswith(expected):
            self.close()
            sys.exit(f"the {build} run imported {module}, not {expected}")

    def read(self):
        for line in self.proc.stdout:
            if line.startswith("RESULT "):
                return json.loads(line[len("RESULT "):])
        sys.exit(f"the {self.build} run stopped (exit status {self.proc.wait()})")

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# A case in which ours looks more than SLOWER times slower than the reference
# after the rounds is timed again, by turns, up to MORE_ROUNDS more times.
SLOWER, MORE_ROUNDS = 1.1, 4


def looks_slower(ours, ref):
    """Whether a time of `ours` passes SLOWER times the reference's. `ours`
    and `ref` are one case's measures, or the large cases' by label."""
    if all(isinstance(v, dict) for v in ours.values()):
        return any(looks_slower(v, ref.get(label, {})) for label, v in ours.items())
    return any(k in ours and k in ref and ours[k] > SLOWER * ref[k] for k in ("one", "batch", "ours"))


# Each time a measure gives, with the flag that goes with it.
TIMES = {"one": "few", "batch": "projected", "ours": None, "peer": None}


def keep_least(into, got):
    """Each time of `got` (and its flag) where `into` has none or a longer one."""
    for k, flag in TIMES.items():
        if k in got and (k not in into or got[k] < into[k]):
            into[k] = got[k]
            if flag:
                into[flag] = got[flag]


def measure_count(threads, cache, reference, only, rounds, all_peers, cpu, pinned):
    """The results of ours and of the reference (or None) at one thread
    count. Both builds fit each case, then time it by turns, `rounds` times
    each (each round led by the other build), keeping each one's least time:
    a spell of load on the machine then slows both alike or is outlasted."""
    keys = [f"{name}|{task}" for name, _, tasks in CASES if not only or name in only for task in tasks]
    print(f"  {threads} thread(s){f', on processor {cpu}' if pinned else ''}...", file=sys.stderr, flush=True)
    ours = Child("ours", threads, cache, cpu, pinned=pinned)
    ref = Child("reference", threads, cache, cpu, reference, pinned) if reference else None
    sides = [c for c in (ours, ref) if c]
    results = {c.build: {"cases": {}, "large": {}} for c in sides}
    try:
        def by_turns(ask, got):
            """Rounds of ask(child) by turns, each answer kept in got(child),
            then more while ours looks slower."""
            r = 0
            while r < rounds or (ref and r < rounds + MORE_ROUNDS and looks_slower(got(ours), got(ref))):
                for c in sides if r % 2 == 0 else sides[::-1]:
                    answer = ask(c)
                    for into, times in answer if isinstance(answer, list) else [(got(c), answer)]:
                        keep_least(into, times)
                r += 1

        for key in keys:
            for c in sides:
                results[c.build]["cases"][key] = c.ask(op="fit", key=key)
            by_turns(lambda c: c.ask(op="time", key=key), lambda c: results[c.build]["cases"][key])
            for c in sides:
                c.ask(op="drop", key=key)
        # The peers after every case of ours: threads they leave spinning
        # must not slow the measures of either build.
        results["ours"]["peers"] = {k: p for k in keys if (p := ours.ask(op="peer", key=k, all=all_peers))}
        if not only or "large" in only:
            asked = set()

            def large(c):
                large_of = results[c.build]["large"]
                got = c.ask(op="large", peers=c is ours and c not in asked)
                asked.add(c)
                return [(large_of.setdefault(label, {}), t) for label, t in got.items()]
            by_turns(large, lambda c: results[c.build]["large"])
    finally:
        for c in sides:
            c.close()
    return results["ours"], results.get("reference")


def number(v, mark=False, width=8):
    if v is None:
        return f"{'-':>{width}}"
    text = f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}" if v >= 1 else f"{v:.3f}"
    return f"{('~' if mark else '') + text:>{width}}"


def ratio(a, b):
    return f"{a / b:7.2f}" if a is not None and b else f"{'-':>7}"


def kept_text(v):
    if v is None:
        return f"{'-':>9}"
    for unit, size in (("M", 2**20), ("K", 2**10)):
        if abs(v) >= size:
            return f"{v / size:8.1f}{unit}"
    return f"{v:9d}"


def print_table(threads, ours, ref, peers):
    print(f"\n{threads} thread(s): fit s, one-row us (mean of {ONE_ROW_CALLS} calls, best of 3 x rounds), "
          f"{BATCH_ROWS:,} rows ms (best of 3 or more x rounds); ours, e7da934 (e7), peer; ratios ours/e7 and ours/peer")
    print(f"{'class':<22} {'':1} {'fit':>6} {'e7':>6} {'peer':>6} | {'one':>8} {'e7':>8} {'peer':>8} "
          f"{'/e7':>7} {'/peer':>7} | {'batch':>8} {'e7':>8} {'peer':>8} {'/e7':>7} {'/peer':>7} | "
          f"{'kept':>9}  peer")
    for key, o in ours["cases"].items():
        name, task = key.split("|")
        r = ref["cases"].get(key, {}) if ref else {}
        p = peers.get(key)
        note = p if isinstance(p, str) else p["label"] if p else ""
        p = p if isinstance(p, dict) else {}

        def get(d, k, scale):
            return d[k] * scale if k in d else None

        o1, r1, p1 = (get(d, "one", 1e6) for d in (o, r, p))
        ob, rb, pb = (get(d, "batch", 1e3) for d in (o, r, p))
        fits = " ".join(number(get(d, "fit", 1), d.get("fit_few"), width=6) for d in (o, r, p))
        ones = " ".join(number(v, d.get("few")) for v, d in ((o1, o), (r1, r), (p1, p)))
        batches = " ".join(number(v, d.get("projected")) for v, d in ((ob, o), (rb, r), (pb, p)))
        print(f"{name:<22} {task:1} {fits} | {ones} {ratio(o1, r1)} {ratio(o1, p1)} | {batches} {ratio(ob, rb)} "
              f"{ratio(ob, pb)} | {kept_text(o['kept'])}  {note}")
    for label, o in ours["large"].items():
        r = ref["large"].get(label, {}) if ref else {}
        ms = [v * 1e3 if v else None for v in (o["ours"], r.get("ours"), o.get("peer"))]
        print(f"large: {label}, {BATCH_ROWS:,} rows: ours {number(ms[0], width=1)} ms, e7da934 "
              f"{number(ms[1], width=1)} ms, scikit-learn {number(ms[2], width=1)} ms; ours/e7da934 "
              f"{ratio(ms[0], ms[1]).strip()}, ours/scikit-learn {ratio(ms[0], ms[2]).strip()} "
              f"(target {LARGE_TARGETS[label]})")
    if ref:
        kept = [abs(c["kept"]) for c in ref["cases"].values() if c["kept"] is not None]
        if kept:
            print(f"kept by e7da934 (nothing; the noise of the measure): at most {max(kept)} bytes")


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", default=f"1,{cores}", help="thread counts, comma-separated")
    ap.add_argument("--reference", default=os.environ.get("ORVEX_BENCH_REFERENCE"),
                    help=f"directory of a built {REFERENCE_COMMIT} module, or none (default: build it here)")
    ap.add_argument("--only", nargs="*", help="class names to run, and 'large' for the large cases")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--cache", help=argparse.SUPPRESS)
    ap.add_argument("--cpu", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--rounds", type=int, default=3,
                    help="times each build times each case, by turns (the least time is kept)")
    args = ap.parse_args()
    unknown = set(args.only or ()) - {name for name, _, _ in CASES} - {"large"}
    if unknown:
        ap.error(f"--only: no case named {', '.join(sorted(unknown))}")
    if args.child:
        warnings.simplefilter("ignore")  # the peers' convergence notes
        args.build, args.threads = args.child, int(args.threads)
        serve(args)
        return
    import tempfile

    start = time.perf_counter()
    counts = [int(t) for t in args.threads.split(",")]
    reference = reference_module(args.reference)
    print(f"ours: {_orvex.__file__}\nreference: {reference or 'none'}\n{TRAIN_ROWS:,} x {FEATURES} training rows; "
          f"{os.cpu_count()} cores, {cores} usable; load average {os.getloadavg()[0]:.1f}", flush=True)
    results = {}
    # One-row calls, and whole runs at one thread, run on one processor for
    # both builds: on a shared machine processors can differ in speed, and the
    # two builds must not each land on another.
    cpu = max(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as cache:
        # The most threads first: the large cases are fitted there, once.
        for i, t in enumerate(sorted(set(counts), reverse=True)):
            results[t] = measure_count(t, cache, reference, args.only, args.rounds, i == 0, cpu, t == 1)
    once = results[max(counts)][0]["peers"]
    for t in counts:
        ours, ref = results[t]
        print_table(t, ours, ref, {**once, **ours["peers"]})
    print(f"\n{time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
