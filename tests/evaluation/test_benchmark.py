"""The resampled benchmark and the core-only Holdout scheme, through a C++
driver: scores equal those of the Python classes trained on the same folds,
sub-tasks carry the parent's names, types, classes and weights, truth comes
from the test rows, and every failure ends the call with its own text."""
import collections
import math
import pathlib

import numpy as np
import pytest

import _orvex as ox

HERE = pathlib.Path(__file__).resolve().parent
N = 30


@pytest.fixture(scope="module")
def out(core_program):
    lines = collections.defaultdict(list)
    for line in core_program(HERE / "evaluation_driver.cpp")():
        key, _, value = line.partition("\t")
        lines[key].append(value)
    return lines


def one(out, key):
    (value,) = out[key]
    return value


def folds_of(out, key):
    folds = []
    k = 0
    while f"{key} fold {k}" in out:
        train, test = one(out, f"{key} fold {k}").split("|")
        folds.append(([int(v) for v in train.split()], [int(v) for v in test.split()]))
        k += 1
    return folds


def floats(text):
    return [float(v) for v in text.split()]


# The driver's data, rebuilt.
X = np.array([[(i * 37) % 17 / 4, (i * 5 + 3) % 9, (i * 37 + 22) % 17 / 4] for i in range(N)])
LABELS = np.array([(i * 7 + i // 4) % 3 for i in range(N)], dtype=np.int64)
TARGETS = np.array([(i * 13) % 11 * 0.5 for i in range(N)])
SPY_WEIGHTS = [float(i % 5) for i in range(N)]


# -------------------------------------------------------------------- Holdout

def test_core_cross_validation_is_the_python_class(out):
    assert folds_of(out, "cv 10 3 42") == ox.CrossValidation(3, 42).splits(10)


@pytest.mark.parametrize("ratio, n, seed, n_train", [
    (0.7, 10, 42, 7), (0.5, 3, 1, 1), (0.999, 10, 42, 9), (0.3, 2, 5, 0), (0.5, 1, 9, 0), (0.9, 1, 3, 0), (0.5, 0, 42, 0),
])
def test_holdout_cuts_one_seeded_shuffle(out, ref_rng, ratio, n, seed, n_train):
    order = ref_rng(seed).shuffle(list(range(n)))
    assert folds_of(out, f"holdout {ratio:g} {n} {seed}") == [(order[:n_train], order[n_train:])]


@pytest.mark.parametrize("ratio", ["0", "1", "-0.5", "NaN", "inf", "1.5"])
def test_holdout_refuses_ratios_outside_the_open_unit_interval(out, ratio):
    assert one(out, f"holdout refuses {ratio}") == (
        f"error invalid parameter: Holdout ratio must be in (0, 1), got {ratio} | "
        f'InvalidParameter("Holdout ratio must be in (0, 1), got {ratio}")')


# ------------------------------------------------------------------- numerics

@pytest.mark.parametrize("value, expected", [
    ("NaN", 0), ("-1", 0), ("-0", 0), ("0.75", 0), ("10000000000", 10**10),
    ("18446744073709550000", 18446744073709549568), ("18446744073709552000", 2**64 - 1),
    ("1" + "0" * 300, 2**64 - 1), ("inf", 2**64 - 1),
])
def test_float_to_count_conversion_saturates(out, value, expected):
    assert int(one(out, f"saturating {value}")) == expected


@pytest.mark.parametrize("x", ["0.1", "0.25", "0.5", "1", "2", "3.5", "10", "171.5", "1000"])
def test_ln_gamma_against_the_standard_library(out, x):
    assert float(one(out, f"ln_gamma {x}")) == pytest.approx(math.lgamma(float(x)), rel=1e-12, abs=1e-14)


# ------------------------------------------------------------------ benchmark

def python_scores(folds, y, score_fns):
    rows = []
    for train, test in folds:
        tree = ox.DecisionTree(max_depth=None)
        tree.fit(X[train], y[train])
        pred = tree.predict(X[test])
        rows.append([fn(y[test].tolist(), pred.tolist()) for fn in score_fns])
    return rows


@pytest.mark.parametrize("key, folds, y, measures, score_fns", [
    ("tree classif", ox.CrossValidation(4, 7).splits(N), LABELS, "classif.accuracy classif.balanced_accuracy",
     [ox.accuracy_score, ox.balanced_accuracy_score]),
    ("tree regress", ox.CrossValidation(4, 7).splits(N), TARGETS, "regr.rmse regr.mae",
     [ox.rmse_score, ox.mae_score]),
    ("tree holdout", None, LABELS, "classif.accuracy", [ox.accuracy_score]),
])
def test_fold_scores_match_training_the_python_class_on_each_fold(out, ref_rng, key, folds, y, measures, score_fns):
    if folds is None:
        order = ref_rng(3).shuffle(list(range(N)))
        folds = [(order[:21], order[21:])]
    expected = python_scores(folds, y, score_fns)
    assert one(out, f"{key} learner") == "decision_tree"
    assert one(out, f"{key} measures") == measures
    assert [floats(one(out, f"{key} scores {f}")) for f in range(len(folds))] == expected
    assert f"{key} scores {len(folds)}" not in out
    means = floats(one(out, f"{key} mean"))
    assert means == pytest.approx([sum(col) / len(folds) for col in zip(*expected)], rel=1e-15)


def test_concurrent_calls_share_one_task_and_measure_set(out):
    assert one(out, "concurrent calls agree") == "yes"


def parse_spy(value):
    return dict(field.split("=", 1) for field in value.split("|"))


@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_sub_tasks_keep_the_parents_metadata_and_training_order(out, kind):
    folds = ox.CrossValidation(3, 5).splits(N)
    seen = [parse_spy(v) for v in out[f"spy {kind}"]]
    assert len(seen) == len(folds)
    y = LABELS if kind == "classif" else TARGETS
    for (train, _), task in zip(folds, seen):
        assert [int(float(v)) for v in task["rows"].split()] == train
        assert (task["id"], task["names"], task["types"]) == ("spied", "a,b,c,", "N,C9,N,")
        assert floats(task["y"]) == [float(y[r]) for r in train]
        if kind == "classif":
            # The full class list although no row has label 3.
            assert task["classes"] == "no,yes,maybe,never,"
            assert floats(task["w"]) == [SPY_WEIGHTS[r] for r in train]
        else:
            assert task["w"] == "none"


def test_predictions_are_scored_against_the_test_rows_truth(out):
    # The spy's model answers row r with r % 3 (classification) or r
    # (regression) and brings a wrong truth of its own, which is replaced.
    folds = ox.CrossValidation(3, 5).splits(N)
    for f, (_, test) in enumerate(folds):
        assert floats(one(out, f"spy classif scores {f}")) == [
            ox.accuracy_score(LABELS[test].tolist(), [float(r % 3) for r in test])]
        assert floats(one(out, f"spy regress scores {f}")) == [
            ox.mae_score(TARGETS[test].tolist(), [float(r) for r in test])]


@pytest.mark.parametrize("key, expected", [
    # Only row 0 weighs anything: the fold that tests it has no positive
    # training weight, which is refused rather than aborting.
    ("zero-weight fold", "error invalid parameter: all 20 training weights of fold 2 are zero; every training fold "
                         "needs at least one row with positive weight"),
    ("learner refuses", "error invalid parameter: EBM does not support sample weights yet; remove with_weights() or "
                        "use a weight-aware learner"),
    ("empty training list", "error empty dataset"),
    ("scheme refuses", "error invalid parameter: CrossValidation with 31 folds requires at least 31 samples, got 30"),
    ("measure refuses", "error incompatible prediction: RMSE requires regression prediction with truth"),
    ("feature types refused", "error dimension mismatch: expected 3, got 2"),
])
def test_the_first_failure_ends_the_call(out, key, expected):
    value = one(out, key)
    assert value.split(" | ")[0] == expected


def test_zero_weight_fold_is_the_one_that_tests_the_only_weighted_row():
    folds = ox.CrossValidation(3, 5).splits(N)
    assert [0 in test for _, test in folds].index(True) == 2


@pytest.mark.parametrize("key, expected", [
    ("mean two folds", "0.5"), ("mean no folds", "NaN NaN"), ("mean two measures", "1.5 20"),
])
def test_mean_scores(out, key, expected):
    assert one(out, key) == expected
