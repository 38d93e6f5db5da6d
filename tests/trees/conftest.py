"""Data sets several tree-family test modules train on (a module may define
its own fixture of the same name instead)."""

import numpy as np
import pytest


@pytest.fixture(scope="module")
def clf_data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(300, 5))
    y = (x[:, 0] + 0.5 * x[:, 1] ** 2 + 0.3 * rng.normal(size=300) > 0.5).astype(np.int64)
    return x, y


@pytest.fixture(scope="module")
def reg_data():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 4))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=300)
    return x, y
