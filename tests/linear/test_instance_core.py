"""What Python cannot reach of naive Bayes, nearest neighbours and the extreme
learning machine: the registry builds them with the defaults of their Python
classes, and the neighbour search orders equal, infinite and NaN distances by
its rule."""

import pathlib

import pytest

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def out(core_program):
    lines = core_program(HERE / "instance_driver.cpp")()
    return dict(line.split("\t", 1) for line in lines)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("knn", "knn 5"),
        ("elm", "elm 100 0.001 42 0"),  # activation 0: Sigmoid
        ("gaussian_nb", "gaussian_nb"),
        # Distances inf, 1, 1, 2, 1 from training rows 0..4: equal ones keep the row order.
        ("nearest_ties", "1 2 4"),
        ("nearest_all", "1 2 4 3 0"),
        ("nearest_none", ""),
        # A NaN query is equally far from every row; an infinite one meets one
        # NaN distance (inf - inf), which ranks after the infinite ones.
        ("nearest_nan", "0 1"),
        ("nearest_inf", "1 2 3 4 0"),
        ("nearest_empty", ""),
    ],
)
def test_core_results(out, name, expected):
    assert out[name] == expected
