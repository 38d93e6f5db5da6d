"""Fixtures the ensemble tests share: a bundled data set split for held-out scores."""
import numpy as np
import pytest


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
