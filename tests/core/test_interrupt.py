"""Ctrl-C stops a long call: every call below would run for hours; an
interrupt sent shortly after it starts raises KeyboardInterrupt, and an object
that held a fitted model still holds it, unchanged and usable."""

import textwrap

import pytest

from interpreter import run_python

# (name, the object, a quick call that fits it, the long call), as expressions
CASES = [
    ("XGBoost", "_orvex.XGBoost(n_estimators=5)", "m.fit(x, y)", "(m.set_params(n_estimators=10**9), m.fit(x, y))"),
    ("XGBoost-classes", "_orvex.XGBoost(n_estimators=5)", "m.fit(x, c)",
     "(m.set_params(n_estimators=10**9), m.fit(x, c))"),
    ("LightGBM", "_orvex.LightGBM(n_estimators=5)", "m.fit(x, y)", "(m.set_params(n_estimators=10**9), m.fit(x, y))"),
    ("GradientBoosting", "_orvex.GradientBoosting(n_estimators=5)", "m.fit(x, c)",
     "(m.set_params(n_estimators=10**9), m.fit(x, c))"),
    ("QuantileGB", "_orvex.QuantileGB(n_estimators=5)", "m.fit(x, y)",
     "(m.set_params(n_estimators=10**9), m.fit(x, y))"),
    ("EBM", "_orvex.EBM(n_rounds=5)", "m.fit(x, y)", "(m.set_params(n_rounds=10**9), m.fit(x, y))"),
    ("RandomForest", "_orvex.RandomForest(n_estimators=5)", "m.fit(x, c)",
     "(m.set_params(n_estimators=10**6), m.fit(x, c))"),
    ("QuantileForest", "_orvex.QuantileForest(n_estimators=5)", "m.fit(x, y)",
     "(m.set_params(n_estimators=10**6), m.fit(x, y))"),
    ("AdaptiveRandomForest", "_orvex.AdaptiveRandomForest(n_trees=2)", "m.fit(x, c)",
     "(m.set_params(lambda_=1000.0), m.fit(np.repeat(x, 200, axis=0), np.repeat(c, 200)))"),
    # Setting up many members takes a while before the first row is learnt.
    # Each member holds about 17 KB, so the count stays where a late
    # interrupt cannot take the machine's memory (3.4 GB at most).
    ("AdaptiveRandomForest-members", "_orvex.AdaptiveRandomForest(n_trees=2)", "m.fit(x, c)",
     "(m.set_params(n_trees=2 * 10**5), m.fit(x, c))"),
    # One node on a few rows tries an endless number of projections.
    ("ObliqueTree", "_orvex.ObliqueTree(n_projections=2)", "m.fit(x[:60], c[:60])",
     "(m.set_params(n_projections=2**63), m.fit(x[:60], c[:60]))"),
    ("LinearSVM", "_orvex.LinearSVM(max_iter=5)", "m.fit(x, c)", "(m.set_params(max_iter=10**15), m.fit(x, c))"),
    # Memory grows with the hidden units times the rows, so this fit is long
    # rather than endless: its normal equations alone take a minute.
    ("ExtremeLearningMachine", "_orvex.ExtremeLearningMachine(n_hidden=5)", "m.fit(x, y)",
     "(m.set_params(n_hidden=6000), m.fit(np.repeat(x, 5, axis=0), np.repeat(y, 5)))"),
    # Every training location a neighbour of every query: each query solves
    # a system of 2001 unknowns.
    ("KrigingHybrid", "_orvex.KrigingHybrid('linear_regression', n_neighbors=2000)", "m.fit(x, y, x[:, 1:3])",
     "m.predict(np.repeat(x, 10, axis=0), coords=np.repeat(x[:, 1:3], 10, axis=0))"),
    ("permutation_importance", "_orvex.DecisionTree(max_depth=3)", "m.fit(x, y)",
     "m.permutation_importance(x, y, metric='rmse', n_repeats=2**64 - 1)"),
    ("shap_values", "_orvex.XGBoost(n_estimators=20)", "m.fit(x, y)",
     "m.shap_values(np.repeat(x, 100, axis=0), np.repeat(y, 100), n_background=5000)"),
    ("bootstrap_ci", "None", "None", "_orvex.bootstrap_ci(list(y), n_bootstrap=10**7)"),
    ("KMeans", "None", "None", "_orvex.KMeans(3, n_init=10**12).fit_predict(x)"),
    # A subsample far larger than the data: memory stays bounded by the rows.
    ("IsolationForest", "None", "None", "_orvex.IsolationForest(2, max_samples=10**15).fit_predict(x)"),
    # Every training row a neighbour of every query: few columns search a
    # k-d tree, many columns scan.
    ("KNearestNeighbors-tree", "None", "None",
     "(k := _orvex.KNearestNeighbors(10**6), w := np.repeat(x, 200, axis=0), k.fit(w, np.repeat(c, 200)), "
     "k.predict(w))"),
    ("KNearestNeighbors-scan", "None", "None",
     "(k := _orvex.KNearestNeighbors(10**6), w := np.repeat(np.tile(x, 6), 50, axis=0), k.fit(w, np.repeat(y, 50)), "
     "k.predict(w))"),
]

SCRIPT = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np, _orvex
    # Whoever started the tests may have set interrupts to be ignored (a
    # shell does so for the commands it runs in the background), and the
    # interpreter then keeps that for this child: the script answers Ctrl-C
    # as an interactive interpreter does.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    y = x[:, 0] - x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=2000)
    c = np.digitize(y, [-1.0, 0.0, 1.0]).astype(np.int64)
    for name, make, quick, long in eval(sys.argv[1]):
        m = eval(make)
        eval(quick)
        before = m.predict(x) if m is not None else None
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        # A function, not exec: an interrupt escaping exec'd text makes the
        # interpreter end with SIGINT even when caught.
        call = eval("lambda: " + long)
        try:
            call()
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "interrupted"
        took = time.monotonic() - start
        timer.join()
        same = before is None or np.array_equal(m.predict(x), before)
        print(name, outcome, "unchanged" if same else "changed", took < 30, flush=True)
    """
)


@pytest.fixture(scope="module")
def outcomes():
    # A call that ignores the interrupt would run for hours: the script is
    # stopped long before, and its output names the cases that finished.
    lines = run_python(SCRIPT, repr(CASES), timeout=600).splitlines()
    return {line.split()[0]: line.split()[1:] for line in lines}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_an_interrupt_stops_a_long_call_and_keeps_the_object(outcomes, case):
    # The bound only tells "stopped" from "ran on": the calls take hours.
    assert outcomes[case[0]] == ["interrupted", "unchanged", "True"]
