"""SpatialBlockCV and SpatialBufferCV: fold assignments of worked examples,
the folds that are dropped or kept empty, and the refusals with their texts."""
import math

import pytest

import _orvex as ox
from generator_reference import Stream

NO_FOLDS = ("invalid parameter: SpatialBlockCV produced no usable folds ({} requested): every fold had an empty "
            "train or test side -- all samples fall in a single grid cell? Use more samples, a smaller block_size, "
            "or fewer folds")


def fold_tests(folds):
    return [test for _, test in folds]


def check_partition(folds, n):
    for train, test in folds:
        assert train == sorted(train) and test == sorted(test)
        assert sorted(train + test) == list(range(n))


@pytest.mark.parametrize("k, coords, block_size, tests", [
    # 2 x 2 grid: fold = 2 * row + col.
    (4, [(0, 0), (1, 0), (0, 1), (1, 1), (0.2, 0.2), (0.8, 0.9)], None, [[0, 4], [1], [2], [3, 5]]),
    # Two folds: left and right halves (the row term is even).
    (2, [(0, 0), (1, 0), (0, 1), (1, 1), (0.2, 0.9), (0.8, 0.1)], None, [[0, 2, 4], [1, 3, 5]]),
    # 3 x 3 grid dealt to 5 folds: cell (1, 2) joins cell (0, 0) in fold 0;
    # the sample at the maximum (range 3, which absorbs the epsilon) gets
    # col 3 and row 3, cell number 12, fold 2; folds 3 and 4 stay empty.
    (5, [(0, 0), (0.5, 0.5), (2.5, 1.5), (1.5, 0.5), (0.5, 2.5), (3, 3)], None, [[0, 1, 2], [3, 4], [5]]),
    # Equal y: every sample in row 0, fold = col mod k (2 x 2 grid, cells 1.5 wide).
    (3, [(0, 5), (1, 5), (2, 5), (3, 5)], None, [[0, 1], [2], [3]]),
    # Unit cells: n_cols = ceil(2.5) = 3, fold = (3 * row + col) mod 4.
    (4, [(0, 0), (2.5, 0), (0.5, 1.5), (1.5, 1.5)], 1.0, [[0, 3], [1], [2]]),
    # More folds than samples: only the occupied cells' folds come back, in
    # fold order (8 x 8 grid: cells 0, 7 and 56 mod 50 = 6).
    (50, [(0, 0), (1, 0), (0, 1)], None, [[0], [2], [1]]),
])
def test_block_fold_assignment(k, coords, block_size, tests):
    folds = ox.SpatialBlockCV(k, coords, block_size).splits(len(coords))
    check_partition(folds, len(coords))
    assert fold_tests(folds) == tests


def test_block_samples_at_a_large_maximum_start_the_next_row():
    # Range 1000 with a 3 x 3 grid: the epsilon is lost, so the sample at
    # max_x gets col 3 and shares its fold with cell (1, 0).
    coords = [(0, 0), (1000, 0), (0, 500), (500, 500), (600, 1000)]
    folds = ox.SpatialBlockCV(9, coords, None).splits(5)
    assert [1, 2] in fold_tests(folds)


@pytest.mark.parametrize("k, coords, block_size", [
    (1, [(0, 0), (5, 5), (9, 1)], None),
    (3, [(2, 2)] * 4, None),
    (3, [(0, 0), (1, 1)], 10.0),
    (3, [], None),
])
def test_block_without_usable_folds(k, coords, block_size):
    with pytest.raises(ValueError) as e:
        ox.SpatialBlockCV(k, coords, block_size).splits(len(coords))
    assert str(e.value) == NO_FOLDS.format(k)


@pytest.mark.parametrize("block_size, shown", [(0.0, "0"), (-2.5, "-2.5"), (math.nan, "NaN"), (math.inf, "inf")])
def test_block_size_must_be_a_positive_number(block_size, shown):
    with pytest.raises(ValueError) as e:
        ox.SpatialBlockCV(2, [(0, 0), (1, 1)], block_size).splits(2)
    assert str(e.value) == f"invalid parameter: SpatialBlockCV block_size must be positive, got {shown}"


@pytest.mark.parametrize("make, n, text", [
    (lambda: ox.SpatialBlockCV(2, [(0, 0), (1, 1)]), 3, "dimension mismatch: expected 3, got 2"),
    (lambda: ox.SpatialBlockCV(0, [(0, 0), (1, 1)]), 2, "invalid parameter: SpatialBlockCV requires at least 1 fold"),
    (lambda: ox.SpatialBufferCV(2, [(0, 0), (1, 1)], 1.0), 3, "dimension mismatch: expected 3, got 2"),
    (lambda: ox.SpatialBufferCV(0, [(0, 0)] * 3, 1.0), 3,
     "invalid parameter: SpatialBufferCV requires n_folds in 1..=n_samples, got n_folds=0, n_samples=3"),
    (lambda: ox.SpatialBufferCV(4, [(0, 0)] * 3, 1.0), 3,
     "invalid parameter: SpatialBufferCV requires n_folds in 1..=n_samples, got n_folds=4, n_samples=3"),
])
def test_split_refusals(make, n, text):
    splitter = make()
    with pytest.raises(ValueError) as e:
        splitter.splits(n)
    assert str(e.value) == text


def distance(a, b):
    dx, dy = a[0] - b[0], a[1] - b[1]
    return math.sqrt(dx * dx + dy * dy)


def buffer_reference(coords, k, buffer, seed):
    n = len(coords)
    order = Stream(seed).shuffle(list(range(n)))
    size, folds = n // k, []
    for f in range(k):
        start = f * size
        end = n if f == k - 1 else start + size
        test = order[start:end]
        train = [c for c in order[:start] + order[end:]
                 if all(distance(coords[c], coords[t]) >= buffer for t in test)]
        folds.append((train, test))
    return folds


LINE = [(float(i), 0.0) for i in range(10)]
SCATTER = [((i * 37) % 11 * 0.5, (i * 17) % 7 * 0.5) for i in range(23)]


@pytest.mark.parametrize("coords, k, buffer, seed", [
    (LINE, 3, 1.5, 42),
    (LINE, 10, 2.0, 5),     # leave-one-out
    (SCATTER, 4, 1.0, 9),
    (SCATTER, 23, 0.75, 1),
    ([(0.0, 0.0), (3.0, 4.0), (6.0, 8.0)], 3, 5.0, 2),  # exactly at the buffer: kept
])
def test_buffer_folds_follow_the_shuffle_and_the_buffer(coords, k, buffer, seed):
    folds = ox.SpatialBufferCV(k, coords, buffer, seed).splits(len(coords))
    assert [(list(a), list(b)) for a, b in folds] == buffer_reference(coords, k, buffer, seed)


# (A NaN buffer is refused: tests/core/test_param_domains.py.)
@pytest.mark.parametrize("buffer", [0.0, -1.0])
def test_buffer_that_removes_nothing_gives_the_cross_validation_folds(buffer):
    folds = ox.SpatialBufferCV(3, SCATTER, buffer, 7).splits(len(SCATTER))
    assert folds == ox.CrossValidation(3, 7).splits(len(SCATTER))


def test_buffer_sizes_and_empty_training_sides():
    folds = ox.SpatialBufferCV(3, LINE, 100.0).splits(10)
    assert [len(test) for _, test in folds] == [3, 3, 4]
    assert [train for train, _ in folds] == [[], [], []]
    # All at one place: distance 0 removes every training sample.
    assert all(train == [] for train, _ in ox.SpatialBufferCV(2, [(1.0, 1.0)] * 4, 1e-9).splits(4))
    assert ox.SpatialBufferCV(1, [(0.0, 0.0)], 1.0).splits(1) == [([], [0])]


def test_signatures_and_coords_refusal():
    assert ox.SpatialBlockCV.__text_signature__ == "(n_folds, coords, block_size=None)"
    assert ox.SpatialBufferCV.__text_signature__ == "(n_folds, coords, buffer_distance, seed=42)"
    with pytest.raises(ValueError) as e:
        ox.SpatialBlockCV(2, [(0.0, 1.0, 2.0)])
    assert str(e.value) == "coords[0] must have 2 elements, got 3"


# The numbers are converted before the locations are parsed, whatever their
# positions: a wrong number is reported even when the locations are bad too.
@pytest.mark.parametrize("make, exc, start", [
    (lambda: ox.SpatialBlockCV(2, "bad", "bad"), TypeError, "argument 'block_size': "),
    (lambda: ox.SpatialBlockCV(-1, "bad"), OverflowError, "argument 'n_folds': "),
    (lambda: ox.SpatialBufferCV(2, "bad", "bad"), TypeError, "argument 'buffer_distance': "),
    (lambda: ox.SpatialBufferCV(2, "bad", 1.0, "bad"), TypeError, "argument 'seed': "),
    (lambda: ox.SpatialBufferCV(2, "bad", 1.0, -1), OverflowError, "argument 'seed': "),
    (lambda: ox.SpatialBufferCV(2, "bad", 1.0), ValueError,
     "coords must be a numpy array (Nx2), list of (x, y) tuples, or list of [x, y] lists"),
], ids=["block-size", "block-folds", "buffer-distance", "buffer-seed", "buffer-seed-range", "buffer-coords"])
def test_constructor_converts_the_numbers_before_the_coords(make, exc, start):
    with pytest.raises(exc) as e:
        make()
    assert str(e.value).startswith(start)
