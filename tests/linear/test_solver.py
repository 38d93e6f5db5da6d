"""The pivoting solver behind least squares and ridge: its exact values,
pivot choice and singularity threshold, checked through a small driver."""

import math
import pathlib

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def solve(core_program):
    run = core_program(HERE / "solver_driver.cpp")

    def solve(g, b):
        g, b = np.asarray(g, dtype=float), np.asarray(b, dtype=float)
        n = g.shape[0]
        m = 1 if b.ndim == 1 else b.shape[1]
        out = run(n, m, *map(repr, g.ravel().tolist()), *map(repr, b.ravel().tolist()))
        if out == ["singular"]:
            return None
        return [float(v) for v in out]
    return solve


@pytest.mark.parametrize("g, b, expected", [
    # Rows exchanged at column 0 (3 beats 1); these last bits are the fixed
    # order of operations, the exact solution being [-4, 4.5].
    ([[1, 2], [3, 4]], [5, 6], [-3.9999999999999987, 4.499999999999999]),
    ([[4.0]], [2.0], [0.5]),
    ([[1e-12]], [1.0], [1e12]),                  # a pivot of exactly 1e-12 passes
    ([[-1e-12]], [1.0], [-1e12]),
    ([[2, 1], [4, 3]], [3, 7], [1.0, 1.0]),
    (np.zeros((0, 0)), np.zeros(0), []),          # n = 0: an empty solution
])
def test_solutions(solve, g, b, expected):
    assert solve(g, b) == expected


@pytest.mark.parametrize("g", [
    [[9.99e-13]],
    [[0.0]],
    [[1, 0, 2], [3, 0, 1], [1, 0, 1]],           # a zero column
    [[1, 2, 3], [0, 0, 0], [4, 5, 7]],           # a zero row
    [[1, 2], [2, 4]],
    [[1.0, 0.0], [0.0, 9e-13]],
])
def test_singular_systems(solve, g):
    assert solve(g, np.ones(len(g))) is None


@pytest.mark.parametrize("g, b, expected", [
    # The two candidates of column 0 tie in absolute value: row 0 stays the
    # pivot (exchanging would give x0 = 3.4999999999999987).
    ([[0.1, -2.9], [-0.1, -2.9]], [1.2, 0.5], [3.500000000000001, -0.29310344827586204]),
    # Symmetric positive definite, yet column 0 pivots on row 1 (5 > 2); the
    # diagonal pivot would give [3.142857142857143, -0.45714285714285713].
    ([[2.0, 5.0], [5.0, 30.0]], [4.0, 2.0], [3.1428571428571432, -0.4571428571428572]),
])
def test_pivot_choice(solve, g, b, expected):
    assert solve(g, b) == expected


def test_nan_pivot_is_kept_and_propagates(solve):
    x = solve([[math.nan, 1.0], [2.0, 1.0]], [1.0, 1.0])
    assert x is not None and all(math.isnan(v) for v in x)


def test_several_right_hand_sides_match_separate_solves(solve):
    rng = np.random.default_rng(4)
    g = rng.normal(size=(6, 6))
    b = rng.normal(size=(6, 3))
    together = np.array(solve(g, b)).reshape(6, 3)
    for c in range(3):
        assert together[:, c].tolist() == solve(g, b[:, c])
    np.testing.assert_allclose(together, np.linalg.solve(g, b), rtol=1e-10)
