"""The Python resampling classes: folds checked draw for draw against a model
of the seeded generator, the worked examples pinned, refusals with their
texts, and the argument conversions."""
import numpy as np
import pytest

import _orvex as ox

U64_MAX = 2**64 - 1


def cv_reference(rng, n, k, seed):
    order = rng(seed).shuffle(list(range(n)))
    size = n // k
    folds = []
    for i in range(k):
        start = i * size
        end = n if i == k - 1 else start + size
        folds.append((order[:start] + order[end:], order[start:end]))
    return folds


def deal_reference(fold_of_row, k):
    rows = range(len(fold_of_row))
    return [([r for r in rows if fold_of_row[r] != f], [r for r in rows if fold_of_row[r] == f]) for f in range(k)]


def stratified_reference(rng, k, labels, seed):
    gen, fold_of_row = rng(seed), [0] * len(labels)
    for label in sorted(set(labels)):
        members = gen.shuffle([r for r, v in enumerate(labels) if v == label])
        for p, r in enumerate(members):
            fold_of_row[r] = p % k
    return deal_reference(fold_of_row, k)


def group_reference(rng, k, groups, seed):
    shuffled = rng(seed).shuffle(sorted(set(groups)))
    fold_of_group = {g: p % k for p, g in enumerate(shuffled)}
    return deal_reference([fold_of_group[g] for g in groups], k)


# ------------------------------------------------------------ CrossValidation

@pytest.mark.parametrize("n, k, seed", [(10, 3, 42), (7, 3, 0), (5, 5, 7), (100, 10, 123), (33, 2, U64_MAX)])
def test_cross_validation_folds_follow_one_seeded_shuffle(ref_rng, n, k, seed):
    assert ox.CrossValidation(k, seed).splits(n) == cv_reference(ref_rng, n, k, seed)


def test_cross_validation_defaults_are_five_folds_and_seed_42(ref_rng):
    assert ox.CrossValidation().splits(12) == cv_reference(ref_rng, 12, 5, 42)
    assert ox.CrossValidation(n_folds=5, seed=42).splits(n_samples=12) == ox.CrossValidation().splits(12)


@pytest.mark.parametrize("n, k, test_sizes", [(10, 3, [3, 3, 4]), (7, 3, [2, 2, 3]), (4, 4, [1, 1, 1, 1])])
def test_cross_validation_remainder_goes_to_the_last_fold(n, k, test_sizes):
    folds = ox.CrossValidation(k, 1).splits(n)
    assert [len(test) for _, test in folds] == test_sizes
    assert [len(train) for train, _ in folds] == [n - s for s in test_sizes]
    assert sorted(r for _, test in folds for r in test) == list(range(n))


@pytest.mark.parametrize("k, n, message", [
    (0, 10, "CrossValidation requires at least 2 folds, got 0"),
    (1, 10, "CrossValidation requires at least 2 folds, got 1"),
    (5, 4, "CrossValidation with 5 folds requires at least 5 samples, got 4"),
    (2, 0, "CrossValidation with 2 folds requires at least 2 samples, got 0"),
])
def test_cross_validation_refusals(k, n, message):
    cv = ox.CrossValidation(k)  # built without checks
    with pytest.raises(ValueError) as e:
        cv.splits(n)
    assert str(e.value) == "invalid parameter: " + message


# --------------------------------------------------------------- StratifiedCV

@pytest.mark.parametrize("labels, k, seed", [
    ([0, 0, 0, 1, 1, 1], 3, 42),
    ([7, 3, 7, 3, 3, 7, 7, 3, 7], 2, 5),
    ([2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 0], 4, 9),
])
def test_stratified_folds_shuffle_each_class_in_label_order(ref_rng, labels, k, seed):
    assert ox.StratifiedCV(k, labels, seed).splits(len(labels)) == stratified_reference(ref_rng, k, labels, seed)


def test_stratified_example_puts_one_row_of_each_class_in_every_test_list():
    labels = [0, 0, 0, 1, 1, 1]
    folds = ox.StratifiedCV(3, labels).splits(6)
    assert len(folds) == 3
    for train, test in folds:
        assert sorted(labels[r] for r in test) == [0, 1]
        assert test == sorted(test) and train == sorted(train)
        assert sorted(train + test) == list(range(6))


def test_stratified_with_no_rows_gives_empty_folds():
    assert ox.StratifiedCV(3, []).splits(0) == [([], [])] * 3


@pytest.mark.parametrize("k, labels, n, error, message", [
    (1, [0, 1], 2, ValueError, "invalid parameter: StratifiedCV requires at least 2 folds, got 1"),
    (2, [0, 1, 0], 4, ValueError, "dimension mismatch: expected 4, got 3"),
    # The smallest label whose class is too small is named (5, not 7).
    (3, [7, 7, 3, 3, 3, 5], 6, ValueError,
     "invalid parameter: StratifiedCV: class 5 has only 1 samples, fewer than n_folds=3; reduce n_folds or merge "
     "rare classes"),
])
def test_stratified_refusals(k, labels, n, error, message):
    with pytest.raises(error) as e:
        ox.StratifiedCV(k, labels).splits(n)
    assert str(e.value) == message


# -------------------------------------------------------------------- GroupCV

@pytest.mark.parametrize("groups, k, seed", [
    ([5, 5, 7, 7, 9], 2, 42),
    ([3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7], 3, 11),
    ([2**63, 0, 2**63, 1, 0], 3, 0),
])
def test_group_folds_shuffle_the_sorted_groups(ref_rng, groups, k, seed):
    assert ox.GroupCV(k, groups, seed).splits(len(groups)) == group_reference(ref_rng, k, groups, seed)


def test_group_example_keeps_groups_whole():
    groups = [5, 5, 7, 7, 9]
    folds = ox.GroupCV(2, groups).splits(5)
    assert sorted(len({groups[r] for r in test}) for _, test in folds) == [1, 2]
    for train, test in folds:
        assert not {groups[r] for r in train} & {groups[r] for r in test}
        assert test == sorted(test) and train == sorted(train)


@pytest.mark.parametrize("k, groups, n, message", [
    (1, [0, 1], 2, "invalid parameter: GroupCV requires at least 2 folds, got 1"),
    (2, [0, 1], 3, "dimension mismatch: expected 3, got 2"),
    (2, [4, 4, 4], 3, "invalid parameter: GroupCV: only 1 distinct groups, fewer than n_folds=2"),
    (2, [], 0, "invalid parameter: GroupCV: only 0 distinct groups, fewer than n_folds=2"),
])
def test_group_refusals(k, groups, n, message):
    with pytest.raises(ValueError) as e:
        ox.GroupCV(k, groups).splits(n)
    assert str(e.value) == message


# --------------------------------------------------------------- TimeSeriesCV

def ranges(*pairs):
    return [(list(range(*tr)), list(range(*te))) for tr, te in pairs]


@pytest.mark.parametrize("kwargs, n, expected", [
    ({}, 10, ranges(((0, 2), (2, 4)), ((0, 4), (4, 6)), ((0, 6), (6, 8)), ((0, 8), (8, 10)))),
    ({"max_window": 3}, 10, ranges(((0, 2), (2, 4)), ((1, 4), (4, 6)), ((3, 6), (6, 8)), ((5, 8), (8, 10)))),
    ({"gap": 1}, 10, ranges(((0, 2), (3, 5)), ((0, 4), (5, 7)), ((0, 6), (7, 9)))),
    ({"min_train_size": 3, "step": 1}, 7, ranges(((0, 3), (3, 5)), ((0, 4), (4, 6)), ((0, 5), (5, 7)))),
    ({"min_train_size": 1, "gap": 3}, 6, ranges(((0, 1), (4, 6)))),  # the exact total: one split
    ({"min_train_size": None, "step": None, "max_window": None}, 4, ranges(((0, 2), (2, 4)))),
    ({"step": U64_MAX}, 9, ranges(((0, 2), (2, 4)))),  # the next training end would pass 2^64
])
def test_time_series_splits(kwargs, n, expected):
    assert ox.TimeSeriesCV(2, **kwargs).splits(n) == expected


@pytest.mark.parametrize("args, n, message", [
    ((0, 0, 0, 0), 10, "TimeSeriesCV horizon must be at least 1"),
    ((2, 0, 0, 0), 10, "TimeSeriesCV step must be at least 1"),
    ((2, 0, 1, 0), 10, "TimeSeriesCV min_train_size must be at least 1"),
    ((2, 2, 1, 0), 10, "TimeSeriesCV sliding window must be at least 1 sample"),
    ((2, 3, 1, None, 1), 5,
     "TimeSeriesCV needs at least min_train_size + gap + horizon = 6 samples for one split, got 5"),
    # Sums beyond 2^64 are reported exactly, never wrapped into a small total.
    ((U64_MAX, None, None, None, U64_MAX), 5,
     f"TimeSeriesCV needs at least min_train_size + gap + horizon = {3 * U64_MAX} samples for one split, got 5"),
    ((1, U64_MAX, None, None, 1), U64_MAX,
     f"TimeSeriesCV needs at least min_train_size + gap + horizon = {U64_MAX + 2} samples for one split, "
     f"got {U64_MAX}"),
])
def test_time_series_refusals_in_check_order(args, n, message):
    cv = ox.TimeSeriesCV(*args)  # built without checks
    with pytest.raises(ValueError) as e:
        cv.splits(n)
    assert str(e.value) == "invalid parameter: " + message


# ----------------------------------------------------------- the Python layer

@pytest.mark.parametrize("make, signature", [
    (lambda: ox.CrossValidation, "(n_folds=5, seed=42)"),
    (lambda: ox.StratifiedCV, "(n_folds, labels, seed=42)"),
    (lambda: ox.GroupCV, "(n_folds, groups, seed=42)"),
    (lambda: ox.TimeSeriesCV, "(horizon, min_train_size=None, step=None, max_window=None, gap=0)"),
])
def test_classes_carry_only_their_signatures(make, signature):
    cls = make()
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == ""
    assert cls.splits.__text_signature__ == "($self, n_samples)" and cls.splits.__doc__ is None
    assert [m for m in vars(cls) if not m.startswith("__")] == ["splits"]


@pytest.mark.parametrize("call, error, message", [
    (lambda: ox.CrossValidation(2.0), TypeError, "argument 'n_folds': 'float' object cannot be interpreted as an integer"),
    (lambda: ox.CrossValidation(seed="1"), TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
    (lambda: ox.CrossValidation(None), TypeError, "argument 'n_folds': 'NoneType' object cannot be interpreted"),
    (lambda: ox.CrossValidation(-1), OverflowError, "argument 'n_folds': can't convert negative int to unsigned"),
    (lambda: ox.CrossValidation(2, 2**64), OverflowError, "argument 'seed': "),
    (lambda: ox.StratifiedCV(2, "0101"), TypeError, "argument 'labels': "),
    (lambda: ox.StratifiedCV(2, [0, -1]), OverflowError, "argument 'labels': "),
    (lambda: ox.GroupCV(2, [0, 1.5]), TypeError, "argument 'groups': 'float' object cannot be interpreted"),
    (lambda: ox.GroupCV(2), TypeError, "missing required argument 'groups'"),
    (lambda: ox.TimeSeriesCV(2, gap=None), TypeError, "argument 'gap': 'NoneType' object cannot be interpreted"),
    (lambda: ox.TimeSeriesCV(2, max_window=-3), OverflowError, "argument 'max_window': "),
    (lambda: ox.CrossValidation().splits(-1), OverflowError, "argument 'n_samples': "),
    (lambda: ox.CrossValidation().splits(10.0), TypeError, "argument 'n_samples': "),
    (lambda: ox.CrossValidation.splits(ox.GroupCV(2, [0, 1]), 2), TypeError, "CrossValidation"),
])
def test_argument_conversion_errors_name_the_argument(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)


def test_integer_like_arguments_and_sequences_are_accepted():
    labels = [0, 1, 0, 1, 0, 1]
    expected = ox.StratifiedCV(2, labels, 3).splits(6)
    assert ox.StratifiedCV(np.uint8(2), tuple(labels), np.int64(3)).splits(np.int32(6)) == expected
    assert ox.StratifiedCV(2, np.array(labels, dtype=np.int16), 3).splits(6) == expected
    assert ox.GroupCV(n_folds=2, groups=np.array([1, 2, 3], dtype=np.uint64)).splits(3) == \
        ox.GroupCV(2, [1, 2, 3]).splits(3)


def test_labels_are_copied_at_construction():
    labels = [0, 1, 0, 1]
    cv = ox.StratifiedCV(2, labels)
    before = cv.splits(4)
    labels[:] = [0, 0, 0, 0]
    assert cv.splits(4) == before
