"""Two small data sets the boosting tests train on."""

import numpy as np
import pytest


@pytest.fixture(scope="module")
def reg():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(600, 4))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=600)
    return x, y


@pytest.fixture(scope="module")
def clf3():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(600, 4))
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1], [-0.5, 0.5]).astype(np.int64)
    return x, y
