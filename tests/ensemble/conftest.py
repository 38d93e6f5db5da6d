"""Fixtures the ensemble tests share: the output of a C++ driver as a
key -> value table, and a bundled data set split for held-out scores."""
import numpy as np
import pytest


@pytest.fixture(scope="session")
def driver_lines(core_program):
    """driver_lines(path): the driver's "key<TAB>value" lines as a dict; the last line is "done<TAB>1"."""
    def read(path):
        lines = {}
        for line in core_program(path)():
            key, _, value = line.partition("\t")
            assert key not in lines, key
            lines[key] = value
        assert lines.pop("done") == "1"
        return lines
    return read


@pytest.fixture
def held_out():
    """held_out(name, seed): scikit-learn's bundled data set `name`, shuffled, two thirds to train on."""
    datasets = pytest.importorskip("sklearn.datasets")

    def split(name, seed):
        x, y = getattr(datasets, name)(return_X_y=True)
        order = np.random.default_rng(seed).permutation(len(y))
        x, y = x[order], y[order]
        cut = len(y) * 2 // 3
        return x[:cut], y[:cut], x[cut:], y[cut:]
    return split
